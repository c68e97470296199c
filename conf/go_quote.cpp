/*
 * Builds the quoted literal in a single pass that decodes one UTF-8 sequence, classifies it, and
 * then copies or escapes it. The decoder reports how many bytes it consumed, at least one even for
 * bad input, and the loop advances by that width, so it ends on arbitrary bytes.
 */
#include "conf/go_quote.h"

#include <cstdint>

namespace robotagent::config {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at the start of `text`. Returns the code point
// and sets `width`; a byte that does not start a valid, shortest-form
// sequence yields width 1 and `valid` false.
char32_t DecodeRune(std::string_view text, size_t& width, bool& valid) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // The bounds test comes first, so a sequence cut off by the end of the text is treated as
  // invalid instead of being read past the end.
  const auto continuation = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  valid = true;
  // Read without a length check: `text` must not be empty, which the loop condition in GoQuote
  // ensures.
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    width = 1;
    return b0;
  }
  // Lead bytes 0xC0 and 0xC1 are left out because they could only encode values below 0x80. For C3
  // A9 the result is (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF && continuation(1)) {
    width = 2;
    return (char32_t(b0 & 0x1F) << 6) | (byte(1) & 0x3F);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && continuation(1) && continuation(2)) {
    const char32_t r =
        (char32_t(b0 & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    // Refuses overlong forms and surrogates: ED A0 80 decodes to 0xD800 and falls through to the
    // invalid result.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      width = 3;
      return r;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && continuation(1) && continuation(2) && continuation(3)) {
    const char32_t r = (char32_t(b0 & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
                       (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    // The lead byte alone is not enough: F0 can still begin an overlong form, and F4 a value above
    // 0x10FFFF.
    if (r >= 0x10000 && r <= 0x10FFFF) {
      width = 4;
      return r;
    }
  }
  valid = false;
  width = 1;
  return 0xFFFD;
}

// Printable as Go's unicode.IsPrint sees it, for the code points that matter
// in practice: controls, separators other than the ASCII space, format
// characters, private use and non-characters are not printable. Unassigned
// code points are treated as printable.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xA0 || r == 0xAD) return false;
  if (r >= 0x600 && r <= 0x605) return false;
  if (r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x8E2 || r == 0x1680 || r == 0x180E)
    return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Catches the last two code points of every plane, for example 0x1FFFE and 0x1FFFF, by ignoring
  // the plane number and the lowest bit.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r == 0x110BD || r == 0x110CD) return false;
  if (r >= 0x13430 && r <= 0x1343F) return false;
  if (r >= 0x1BCA0 && r <= 0x1BCA3) return false;
  if (r >= 0x1D173 && r <= 0x1D17A) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  if (r >= 0xF0000) return false;
  return true;
}

// Writes exactly `digits` digits, highest first and zero-padded: 0x85 with 4 digits gives "0085".
// Higher bits are dropped, so the caller must choose a sufficient width.
void AppendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kLowerHex[(value >> shift) & 0xF];
}

}  // namespace

std::string GoQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    size_t width = 1;
    bool valid = true;
    const char32_t r = DecodeRune(text.substr(i), width, valid);
    // Validity must be tested before the code point, because the 0xFFFD returned for a bad byte
    // counts as printable and would let that byte through raw. A properly encoded U+FFFD is copied
    // unchanged.
    if (!valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintable(r)) {
      out.append(text.substr(i, width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += width;
  }
  out += '"';
  return out;
}

}  // namespace robotagent::config
