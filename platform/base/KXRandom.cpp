/*
 * Fills buffers with random bytes from the operating system through one shared object.
 */
#include "base/KXRandom.h"

#include <cerrno>
#include <cstring>

#include <sys/random.h>

#include "rtl/RtlException.h"

void TOSRandom::Random(uint8_t* data, size_t count) {
  while (count > 0) {
    ssize_t got = getrandom(data, count, 0);
    if (got < 0) {
      // Interrupted by a signal, the call wrote nothing, so it is repeated.
      if (errno == EINTR) continue;
      throw Exception(u"The system random source failed: " + AsciiToString(std::strerror(errno)));
    }
    data += got;
    count -= size_t(got);
  }
}

IQsRandom& OSRandom() {
  static TOSRandom source;
  return source;
}
