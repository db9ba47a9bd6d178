// Test suites against one test server per suite, each test on a connection of its own
// logged in as the default test login.
#pragma once

#include <gtest/gtest.h>

#include "MSTestServer.h"
#include "sqlserver/MSClasses.h"

// A connection pointed at the test server as the test login (or with another password).
inline void PointAtTestServer(TMSSQLConnection& c, int port, const String& password = u"Test-Passw0rd") {
  c.SetServer(u"127.0.0.1");
  c.SetPort(port);
  c.SetUsername(u"test");
  c.SetPassword(password);
}

// ... and connected.
inline void ConnectTestLogin(TMSSQLConnection& c, int port) {
  PointAtTestServer(c, port);
  c.Connect(String());
}

class TTDS7ServerSuite : public TServerSuite<TMSTestServer> {
 protected:
  void SetUp() override {
    ASSERT_NE(server_->Port(), 0);
    ConnectTestLogin(c_, server_->Port());
  }
  void TearDown() override { c_.Disconnect(); }

  TMSSQLConnection c_;
};
