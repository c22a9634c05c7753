// The byte scanner's searches, a block at a time, against their twins
// that read a byte at a time: both must give the same answer for every
// text, start and syntax.  Random texts are drawn from the bytes that
// matter (letters, digits, newlines, NUL, the stop bytes, high bytes) in
// runs that cross the block boundaries; the tables of names are random
// too.  Prints the method and the number of comparisons; exits 1 at the
// first difference.
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "../src/scan.h"

namespace {

uint64_t seed = 0x9e3779b97f4a7c15u;
unsigned next_random() {
  seed ^= seed << 13;
  seed ^= seed >> 7;
  seed ^= seed << 17;
  return static_cast<unsigned>(seed >> 11);
}

bool word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9');
}

const char alphabet[] = "aaaaeeettnnss_Zq09175  ,()\n\n\t\x01\x7f\x80\xe9\xff`'#";

int failures;
long compared;

void fail(const char *what, size_t start, size_t len, long got, long want) {
  if (failures++ < 10)
    fprintf(stderr, "scan_test: %s differs at start %zu of %zu bytes: %ld, not %ld\n", what, start,
            len, got, want);
}

void check_text(const std::vector<unsigned char> &bytes, const scan_top_tables &t) {
  // A block of the exact size, so that a sanitizer sees any read past the
  // NUL at its end.
  std::unique_ptr<unsigned char[]> copy(new unsigned char[bytes.size()]);
  memcpy(copy.get(), bytes.data(), bytes.size());
  // Texts of 600 bytes and more are compared from fewer starts.
  size_t step = bytes.size() > 600 ? 7 : 1;
  const unsigned char *b = copy.get(), *end = b + bytes.size() - 1;  // the NUL at end
  // Every start that is a token boundary: the first byte, or one after a
  // byte that is no word byte.
  for (const unsigned char *q = b; q < end; q += step) {
    if (q > b && word_byte(q[-1])) continue;
    int n1 = 0, n2 = 0;
    const unsigned char *r1 = scan_top_plain(q, end, t, &n1);
    const unsigned char *r2 = scan_top_plain_scalar(q, end, t, &n2);
    compared++;
    if (r1 != r2) fail("scan_top_plain", q - b, end - b, r1 - b, r2 - b);
    if (n1 != n2) fail("newlines of scan_top_plain", q - b, end - b, n1, n2);
    const unsigned char *f1 = scan_find3(q, end, t.stop1, t.stop2);
    const unsigned char *f2 = scan_find3_scalar(q, end, t.stop1, t.stop2);
    if (f1 != f2) fail("scan_find3", q - b, end - b, f1 - b, f2 - b);
    int d1 = 1 + static_cast<int>(next_random() % 3), d2 = d1;
    const unsigned char *e1 = scan_quote_end(q, end, t.stop1, t.stop2, &d1);
    const unsigned char *e2 = scan_quote_end_scalar(q, end, t.stop1, t.stop2, &d2);
    if (e1 != e2) fail("scan_quote_end", q - b, end - b, e1 - b, e2 - b);
    if (d1 != d2) fail("depth of scan_quote_end", q - b, end - b, d1, d2);
    int d3 = 1;
    const unsigned char *e3 = scan_quote_end_scalar(q, end, t.stop1, t.stop2, &d3);
    const unsigned char *k1 = scan_closing_quote(q, end, t.stop1, t.stop2);
    if (k1 != (e3 < end && *e3 ? e3 : nullptr))
      fail("scan_closing_quote", q - b, end - b, k1 ? k1 - b : -1, e3 - b);
    size_t c1 = scan_count_newlines(q, end), c2 = scan_count_newlines_scalar(q, end);
    if (c1 != c2) fail("scan_count_newlines", q - b, end - b, c1, c2);
  }
}

// scan_find_byte and scan_count_newlines on a text of its own size, so
// that a read past its end is caught under the sanitizers: every start,
// bytes of the text and bytes absent from it.
void check_find_byte(const std::vector<unsigned char> &text) {
  size_t n = text.size();
  std::unique_ptr<unsigned char[]> own(new unsigned char[n ? n : 1]);
  if (n) memcpy(own.get(), text.data(), n);
  const unsigned char *b = own.get(), *end = b + n;
  for (const unsigned char *q = b; q <= end; q++) {
    const int bytes[] = {0, '\n', 'a', 0xff, 0x80, '$', q < end ? *q : 1, end > b ? end[-1] : 2};
    for (int c : bytes) {
      const unsigned char *f1 = scan_find_byte(q, end, static_cast<unsigned char>(c));
      const unsigned char *f2 = scan_find_byte_scalar(q, end, static_cast<unsigned char>(c));
      compared++;
      if (f1 != f2) fail("scan_find_byte", q - b, n, f1 - b, f2 - b);
    }
    size_t c1 = scan_count_newlines(q, end), c2 = scan_count_newlines_scalar(q, end);
    if (c1 != c2) fail("scan_count_newlines to the end", q - b, n, c1, c2);
  }
}

// All the rounds with the scans of this build and processor.
void run_rounds() {
  compared = 0;
  static bool plain_pair[65536];
  static uint32_t trigrams[1024];
  static uint64_t names[1024];
  static unsigned char pair_nibbles[32];
  // The stops are the quotes of the quote searches too, equal ones among them.
  const unsigned char stops[][2] = {{'`', '#'},  {0, 0},     {'a', '\n'},
                                    {'0', 0xe9}, {'(', 'Z'}, {'#', '#'}};
  for (int round = 0; round < 500; round++) {
    // Pairs mostly plain, filter bits mostly clear, in varying shares.
    unsigned plain_share = next_random() % 5, name_share = next_random() % 4;
    for (auto &p : plain_pair) p = next_random() % 5 < plain_share;
    unsigned trigram_share = next_random() % 5;
    for (auto &w : trigrams) {
      w = 0;
      for (int b = 0; b < 32; b++)
        if (next_random() % 5 < trigram_share) w |= uint32_t{1} << b;
    }
    for (auto &w : names) {
      w = 0;
      for (int b = 0; b < 64; b++)
        if (next_random() % 8 < name_share) w |= uint64_t{1} << b;
    }
    unsigned nibble_share = next_random() % 9;
    for (auto &b : pair_nibbles) {
      b = 0;
      for (int k = 0; k < 8; k++)
        if (next_random() % 8 < nibble_share) b |= static_cast<unsigned char>(1u << k);
    }
    scan_top_tables t = {plain_pair, pair_nibbles, trigrams, names, 0, 0, {}};
    scan_top_set_stops(&t, stops[round % 6][0], stops[round % 6][1]);
    // Mostly short texts, now and then one of several blocks.
    size_t len = next_random() % (round < 200 ? 100 : round < 450 ? 600 : 3000);
    std::vector<unsigned char> text;
    while (text.size() < len) {
      // Runs of one byte class now and then, so that words and blanks
      // cross the block boundaries.
      unsigned char c = static_cast<unsigned char>(alphabet[next_random() % (sizeof alphabet - 1)]);
      size_t run = next_random() % 4 == 0 ? next_random() % 40 : 1;
      for (size_t i = 0; i < run && text.size() < len; i++) text.push_back(c);
    }
    text.push_back(0);
    check_text(text, t);
    check_find_byte(text);
  }
  printf("scan_test: %s, %ld starts compared, %d differences\n", scan_method(), compared, failures);
}

}  // namespace

int main() {
  run_rounds();
  // Where the processor has a wider way, the baseline is compared too.
  if (scan_use_baseline()) run_rounds();
  return failures ? 1 : 0;
}
