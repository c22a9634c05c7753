// The text of numbers: ntoa into a static buffer and the decimal text of a
// value appended to an obstack.
#include "number_text.h"

#include "../lib/obstack.h"

#include <cstring>

const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

const char *ntoa(int32_t value, int radix) {
  static char buf[256];
  char *s = buf + sizeof buf - 1;
  *s = '\0';
  uint32_t u = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    *--s = digits[u % static_cast<uint32_t>(radix)];
    u /= static_cast<uint32_t>(radix);
  } while (u);
  if (value < 0) *--s = '-';
  return s;
}

namespace {

// "00" to "99", two bytes a pair.
constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The number of decimal digits of `u`.
inline int decimal_digits(uint32_t u) {
  if (u < 100000) return u < 100 ? 1 + (u >= 10) : u < 10000 ? 3 + (u >= 1000) : 5;
  return u < 10000000 ? 6 + (u >= 1000000) : u < 1000000000 ? 8 + (u >= 100000000) : 10;
}

}  // namespace

void shipout_int(obstack *obs, int value) {
  if (value >= 0 && value <= 9) {
    obstack_1grow(obs, '0' + value);
    return;
  }
  // ntoa's text for radix 10, written in place two digits a step.
  uint32_t u = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  int len = decimal_digits(u) + (value < 0);
  if (obstack_room(obs) < static_cast<size_t>(len)) obstack_newchunk(obs, len);
  char *out = obstack_next_free(obs);
  char *s = out + len;
  while (u >= 100) {
    uint32_t rest = u / 100;
    uint32_t pair = u - rest * 100;
    u = rest;
    s -= 2;
    memcpy(s, digit_pairs + 2 * pair, 2);
  }
  if (u >= 10) {
    s -= 2;
    memcpy(s, digit_pairs + 2 * u, 2);
  } else {
    *--s = static_cast<char>('0' + u);
  }
  if (value < 0) *--s = '-';
  obstack_blank_fast(obs, len);
}
