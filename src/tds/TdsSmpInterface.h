// The part of the SMP session multiplexer that the protocol object calls: one
// session's send and receive. The multiplexer itself derives from it.
#pragma once

#include <cstdint>

class TSmpSessionIO {
 public:
  virtual ~TSmpSessionIO() = default;
  // Sends count bytes from buffer + offset in the session; raises on failure.
  virtual void Send(int sid, const uint8_t* buffer, int offset, int count) = 0;
  // Reads up to count bytes of the session into buffer + offset; 0 when the
  // session has closed; raises on failure.
  virtual int Receive(int sid, uint8_t* buffer, int offset, int count) = 0;
};
