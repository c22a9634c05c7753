// The text of numbers: ntoa into a static buffer and the decimal text of a
// value appended to an obstack.
#include "number_text.h"

#include "../lib/obstack.h"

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

void shipout_int(obstack *obs, int value) {
  if (value >= 0 && value <= 9) {
    obstack_1grow(obs, '0' + value);
    return;
  }
  // ntoa's text for radix 10, built here with a constant divisor.
  char buf[16];
  char *end = buf + sizeof buf;
  char *s = end;
  uint32_t u = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do {
    *--s = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (value < 0) *--s = '-';
  obstack_grow(obs, s, end - s);
}