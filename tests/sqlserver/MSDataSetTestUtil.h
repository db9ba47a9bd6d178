// A connection to the test server for the dataset tests, and a value read back with
// a statement of its own.
#pragma once

#include <gtest/gtest.h>

#include "MSTestServer.h"
#include "sqlserver/MSAccess.h"

class TMSDataSetServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TMSTestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_->Port(), 0);
    c_.SetLoginPrompt(false);
    c_.SetServer(u"127.0.0.1");
    c_.SetPort(server_->Port());
    c_.SetUsername(u"test");
    c_.SetPassword(u"Test-Passw0rd");
    c_.Connect();
  }
  // The Null makes Result a variant: it comes back as whatever the expression is.
  Variant Scalar(const String& expr) { return c_.ExecSQL(u"SET :Result = (" + expr + u")", {Null()}); }
  // A query on the connection, not yet open.
  void Bind(TCustomMSDataSet& q, const String& sql) {
    q.SetConnection(&c_);
    q.SetSQLText(sql);
  }

  static inline TMSTestServer* server_ = nullptr;
  TMSConnection c_;
};
