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

// As printf("%d", volume).
char* writeVolume(char* out, std::int32_t volume);

char* writeZeroPaddedAnyValue(char* out, int value, int width);

// As printf("%0*d", width, value): the sign counts towards the width.
inline char* writeZeroPadded(char* out, int value, int width) {
  if (width == 2 && static_cast<unsigned>(value) < 100) {
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
    return out + 2;
  }
  return writeZeroPaddedAnyValue(out, value, width);
}

// As printf("%f", double(price)): the exact binary value rounded to six
// decimals, ties to even. Non-finite values print as "nan", "-nan", "inf" and
// "-inf" on every platform.
char* writePrice(char* out, float price);

// writePrice with the texts of recent prices kept, for runs of trades at a
// few prices; any float's text is the same as writePrice gives.
class PriceTexts {
 public:
  char* write(char* out, float price);

 private:
  struct Entry {
    std::uint32_t bits = 0;
    std::uint8_t length = 0;  // 0: empty
    char text[27];
  };
  Entry entries_[256];
};

// The same through the standard library alone; the reference for writePrice.
inline char* writePriceToChars(char* out, float price) {
  return std::to_chars(out, out + kMaxPriceText, static_cast<double>(price),
                       std::chars_format::fixed, 6)
      .ptr;
}

}  // namespace dump
