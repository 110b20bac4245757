/*
 * Builds a quoted, escaped string and a short duration text. Quote makes one pass over the bytes.
 * FormatDuration sets the sign aside, picks the unit by magnitude and leaves the decimals to
 * Fraction, in integer arithmetic throughout, so no digit is lost to rounding.
 */
#include "util/textform.h"

#include <cstdlib>

namespace util {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so bytes from 0x80 up are not taken for control characters and UTF-8 text passes
  // through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {
// Formats v / 10^prec with prec fraction digits, trailing zeros (and a bare point) removed.
std::string Fraction(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string s = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    // Restores the leading zeros that to_string drops: 1050000 with prec 6 leaves 50000, padded to
    // 050000 and trimmed to 05, giving 1.05.
    f.insert(0, static_cast<size_t>(prec) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}
}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Adding 1 before negating keeps the smallest int64_t, whose negation would overflow, in range.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string s;
  if (u < 1000) {
    s = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    s = Fraction(u, 3) + "\xC2\xB5s";
  } else if (u < 1000000000) {
    s = Fraction(u, 6) + "ms";
  } else {
    // Seconds and minutes are kept even when zero below a larger unit: 7200 s gives 2h0m0s.
    uint64_t secs_ns = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    s = Fraction(secs_ns, 9) + "s";
    if (mins > 0) {
      uint64_t hours = mins / 60;
      mins %= 60;
      s = std::to_string(mins) + "m" + s;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
  }
  return neg ? "-" + s : s;
}

}  // namespace util
