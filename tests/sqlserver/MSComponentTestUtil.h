// Connection components pointed at the test server.
#pragma once

#include "sqlserver/MSAccess.h"

inline void PointAtTestServer(TMSConnection& c, int port) {
  c.SetLoginPrompt(false);
  c.SetServer(u"127.0.0.1");
  c.SetPort(port);
  c.SetUsername(u"test");
  c.SetPassword(u"Test-Passw0rd");
}
