// Connection components pointed at the test server.
#pragma once

#include <chrono>
#include <functional>

#include "base/KXThreads.h"
#include "sqlserver/MSAccess.h"
#include "sqlserver/MSDataSet.h"

inline void PointAtTestServer(TMSConnection& c, int port) {
  c.SetLoginPrompt(false);
  c.SetServer(u"127.0.0.1");
  c.SetPort(port);
  c.SetUsername(u"test");
  c.SetPassword(u"Test-Passw0rd");
}

// The integer column "v" of the first row a query answers.
inline int ScalarValue(TMSConnection& c, const String& sql) {
  TMSQuery q;
  q.SetConnection(&c);
  q.SetSQLText(sql);
  q.Open();
  return q.FieldByName(u"v")->AsInteger();
}

// Pumps the main-thread dispatcher until Done or the time is up; false when the time ran out.
inline bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    TKXDispatcher::WaitAndProcess(20);
  }
  return true;
}
