// Number texts with exactly the characters printf gives for %d, %0Nd and %f,
// written straight into a caller's buffer.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>

namespace dump {

// Longest "%f" text of a float: sign, 39 integer digits, point, 6 decimals.
inline constexpr std::size_t kMaxPriceText = 48;
inline constexpr std::size_t kMaxIntegerText = 21;

inline char* writeInteger(char* out, std::int64_t value) {
  return std::to_chars(out, out + kMaxIntegerText, value).ptr;
}

// As printf("%0*d", width, value): the sign counts towards the width.
char* writeZeroPadded(char* out, int value, int width);

// As printf("%f", double(price)). Non-finite values print as "nan", "-nan",
// "inf" and "-inf" on every platform.
inline char* writePrice(char* out, float price) {
  return std::to_chars(out, out + kMaxPriceText, static_cast<double>(price),
                       std::chars_format::fixed, 6)
      .ptr;
}

}  // namespace dump
