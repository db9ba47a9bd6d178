// A connection to the test server for the dataset tests, and a value read back with
// a statement of its own.
#pragma once

#include <gtest/gtest.h>

#include "MSComponentTestUtil.h"
#include "MSTestServer.h"
#include "sqlserver/MSAccess.h"
#include "sqlserver/MSDataSet.h"

class TMSDataSetServer : public TServerSuite<TMSTestServer> {
 protected:
  void SetUp() override {
    ASSERT_NE(server_->Port(), 0);
    PointAtTestServer(c_, server_->Port());
    c_.Connect();
  }
  // The Null makes Result a variant: it comes back as whatever the expression is.
  Variant Scalar(const String& expr) { return c_.ExecSQL(u"SET :Result = (" + expr + u")", {Null()}); }
  // A query on the connection, not yet open.
  void Bind(TCustomMSDataSet& q, const String& sql) {
    q.SetConnection(&c_);
    q.SetSQLText(sql);
  }

  TMSConnection c_;
};
