// Bit patterns of floating-point values, for comparisons that must be exact.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace fieldlink::calibration::testing {

inline std::uint32_t bits_of(float v) { return std::bit_cast<std::uint32_t>(v); }
inline std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }
inline float float_from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }
inline double double_from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

// The same IEEE value bit for bit. Any two NaNs count as the same: IEEE
// arithmetic leaves a NaN's sign and payload open (on x86 they follow operand
// order, which the compiler may choose for a commutative operation), so they
// are no part of the result. Infinities, signed zeros and every finite value
// must match exactly.
inline bool same_bits(double a, double b) {
  return bits_of(a) == bits_of(b) || (std::isnan(a) && std::isnan(b));
}

// "0x3ff0000000000000 (1)" for failure messages.
inline std::string describe(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "0x%016llx (%.17g)", static_cast<unsigned long long>(bits_of(v)),
                v);
  return text;
}

}  // namespace fieldlink::calibration::testing
