// The tone length as typed after "t": a 32-bit "%lu" conversion, read digit by digit.
#include <limits>

#include "tuner.h"

namespace {

bool IsSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<uint32_t> ReadUnsigned32(std::istream& in) {
  using Traits = std::istream::traits_type;
  // peek() and get() flush the tied output first, so a prompt is on screen while we wait.
  while (IsSpace(in.peek())) in.get();

  bool negative = false;
  int c = in.peek();
  if (c == '-' || c == '+') {
    negative = c == '-';
    in.get();
    c = in.peek();
  }
  if (c == Traits::eof() || !IsDigit(c)) {
    // A failed read must not leave the stream failed: the command loop reads on.
    in.clear(in.rdstate() & ~std::ios::failbit);
    return std::nullopt;
  }

  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  uint32_t magnitude = 0;
  bool overflow = false;
  while (IsDigit(c)) {
    uint32_t digit = static_cast<uint32_t>(c - '0');
    if (magnitude > (kMax - digit) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
    in.get();
    c = in.peek();
  }
  // Reaching the end of input after the digits is no failure of the number.
  in.clear(in.rdstate() & ~std::ios::failbit);
  if (overflow) return kMax;
  return negative ? 0u - magnitude : magnitude;
}
