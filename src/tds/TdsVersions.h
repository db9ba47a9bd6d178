// TDS version words as LOGIN7 sends them and LOGINACK stores them (TTDSProtocol::TdsVersion).
// Words a version may be compared with: a later protocol version has a larger word.
#pragma once

#include <cstdint>

inline constexpr uint32_t TDS5Version50 = 0x05000000;
inline constexpr uint32_t TDS7Version70 = 0x70000000;
inline constexpr uint32_t TDS7Version71 = 0x71000001;
inline constexpr uint32_t TDS7Version72 = 0x72090002;
inline constexpr uint32_t TDS7Version73A = 0x730A0003;
// The second word servers report for 7.3.
inline constexpr uint32_t TDS7Version73B = 0x730B0003;
inline constexpr uint32_t TDS7Version74 = 0x74000004;
