// Random sources of the base data-access framework's cryptography layer.
// Stands in for the framework's random unit; the process source is the
// operating system's CSPRNG rather than a predictable generator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rtl/RtlException.h"
#include "rtl/RtlString.h"

class IQsRandom {
 public:
  virtual ~IQsRandom() = default;
  // Fills count bytes at data with random bytes.
  virtual void Random(uint8_t* data, size_t count) = 0;
  void RandomBytes(TBytes& data) { Random(data.data(), data.size()); }
};

// The kernel's CSPRNG (getrandom(2)); stateless and safe from any thread.
// A failure of the kernel call raises Exception.
class TOSRandom final : public IQsRandom {
 public:
  void Random(uint8_t* data, size_t count) override;
};

// The process-wide OS source.
IQsRandom& OSRandom();
