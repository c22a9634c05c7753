// The byte scanner: finds the next byte that matters in a run of input,
// many bytes a step.  On x86-64 it reads 64 bytes a step with SSE2, or
// with AVX2 where the processor has it, on aarch64 with NEON, elsewhere 8
// bytes a step in a 64-bit word.  This is
// the only unit that uses the vector instructions of a processor; every
// search has a byte-at-a-time twin (the _scalar functions), which gives
// the same answer for every input and which the tests compare it with.
//
// The texts scanned are the buffers of input sources: the byte at `end`
// can be read and is a NUL, which no scan reads past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// What the scan of plain text at top level needs to know about the
// current syntax and names, rebuilt by its user when they change.
struct scan_top_tables {
  // By the first two bytes of a word, read as one native 16-bit value:
  // true when no name starts with them.
  const bool *plain_pair;
  // A coarser filter of the first two bytes, read first: some name may
  // start with bytes c0, c1 only when bit (c1 & 7) of
  // pair_nibbles[(c1 & 8) * 2 + (c0 & 15)] is set.  For a name of one byte
  // c0, all sixteen bits of the row of c0 & 15 are set (the byte after a
  // one-byte word is anything).
  const unsigned char *pair_nibbles;
  // The trigram filter of the symbol table (trigram_add): a word whose
  // bit is clear names nothing.
  const uint32_t *trigrams;
  // The name filter of the symbol table (name_filter_bit): a word whose
  // bit is clear names nothing.
  const uint64_t *names;
  // The bytes that need the scanner where a token may start: NUL and the
  // first bytes of the left quote and of the comment opener (NUL again
  // when there is none).  Set with scan_top_set_stops.
  unsigned char stop1, stop2;
  // The classes of the bytes by their low and by their high four bits,
  // for the wider scans, made from the stop bytes.
  alignas(16) unsigned char classes[32];
};

// Sets the stop bytes of `t`.
void scan_top_set_stops(scan_top_tables *t, unsigned char stop1, unsigned char stop2);

// Skips plain text at top level from `q`, a token boundary, adding the
// newlines skipped to `*newlines`: bytes that are tokens of their own,
// newlines, and words that name nothing by the pair filter, by their
// first two bytes, by the trigram filter or by the name filter.  In a run
// of word bytes that starts with digits the digits are tokens of their own
// and the word starts at the first letter.  Stops at a stop byte where a token starts,
// a word that may name a macro, or a word that runs on to `end`; returns
// where it stopped.
const unsigned char *scan_top_plain(const unsigned char *q, const unsigned char *end,
                                    const scan_top_tables &t, int *newlines);
const unsigned char *scan_top_plain_scalar(const unsigned char *q, const unsigned char *end,
                                           const scan_top_tables &t, int *newlines);

// The first byte in [q, end) that is NUL, `b1` or `b2`, or `end`.
const unsigned char *scan_find3(const unsigned char *q, const unsigned char *end, unsigned char b1,
                                unsigned char b2);
const unsigned char *scan_find3_scalar(const unsigned char *q, const unsigned char *end,
                                       unsigned char b1, unsigned char b2);

// The end of quoted text under one-byte quotes `lq` and `rq` from `q`,
// `*depth` (above 0) adjusted for the quotes on the way: the right quote
// that brings the depth to zero, a NUL byte, or `end`.  The right quote is
// tested first, so equal quotes never nest.
const unsigned char *scan_quote_end(const unsigned char *q, const unsigned char *end,
                                    unsigned char lq, unsigned char rq, int *depth);
const unsigned char *scan_quote_end_scalar(const unsigned char *q, const unsigned char *end,
                                           unsigned char lq, unsigned char rq, int *depth);

// The right quote that closes quoted text under one-byte quotes starting
// (after its left quote) at `q`, when it lies before `end` with no NUL
// byte on the way; otherwise null.
const unsigned char *scan_closing_quote(const unsigned char *q, const unsigned char *end,
                                        unsigned char lq, unsigned char rq);

// The newlines in [p, q).
size_t scan_count_newlines(const unsigned char *p, const unsigned char *q);
size_t scan_count_newlines_scalar(const unsigned char *p, const unsigned char *q);

// The bit of the name filter from the bytes of a name or word already
// read: the first three (0 past the end), the last, and the length (the
// low eight bits of it).
inline unsigned name_filter_mix(uint32_t c0, uint32_t c1, uint32_t c2, uint32_t last, size_t len) {
  uint32_t x = c0 | (c1 << 8) | (c2 << 16) | (static_cast<uint32_t>(len) << 24);
  return ((x * 0x9e3779b1u) ^ (last * 0x85ebca6bu)) >> 16;
}
// The bit of the name filter for the name or word of `len` bytes at `w`
// (or name of none, `w` then at its NUL).
inline unsigned name_filter_bit(const unsigned char *w, size_t len) {
  uint32_t c1 = len > 1 ? w[1] : 0, c2 = len > 2 ? w[2] : 0;
  uint32_t last = w[len > 0 ? len - 1 : 0];  // an empty name has its NUL
  return name_filter_mix(w[0], c1, c2, last, len);
}
inline bool name_filter_has(const uint64_t *names, const unsigned char *w, size_t len) {
  unsigned bit = name_filter_bit(w, len);
  return (names[bit >> 6] >> (bit & 63)) & 1;
}

// The trigram filter, 32768 bits in 1024 rows of 32: the low five bits of
// the first two bytes of a word choose the row, those of the third byte
// (the byte after a shorter word included, which it can read) the bit.  A
// name sets the bit of its first three bytes; a name of two bytes sets its
// whole row, one of one byte the rows of every second byte.
inline unsigned trigram_row(uint32_t c0, uint32_t c1) {
  return ((c0 & 31u) << 5) | (c1 & 31u);
}
inline bool trigram_has(const uint32_t *trigrams, const unsigned char *w) {
  return (trigrams[trigram_row(w[0], w[1])] >> (w[2] & 31u)) & 1;
}
inline void trigram_add(uint32_t *trigrams, const unsigned char *name, size_t len) {
  if (len >= 3) {
    trigrams[trigram_row(name[0], name[1])] |= uint32_t{1} << (name[2] & 31u);
  } else if (len == 2) {
    trigrams[trigram_row(name[0], name[1])] = ~uint32_t{0};
  } else if (len == 1) {
    for (unsigned i = 0; i < 32; i++) trigrams[trigram_row(name[0], i)] = ~uint32_t{0};
  }
}

// Which way the scans go on this build and processor: "avx2", "sse2",
// "neon" or "word".
const char *scan_method();
// For the tests: the scans go the baseline way of the build from now on
// (SSE2 on x86-64); true when they went a wider way before.
bool scan_use_baseline();

// The first byte `c` in [p, end), or `end`: memchr, whatever the C
// library's costs.  Reads no byte outside [p, end).
const unsigned char *scan_find_byte(const unsigned char *p, const unsigned char *end,
                                    unsigned char c);
const unsigned char *scan_find_byte_scalar(const unsigned char *p, const unsigned char *end,
                                           unsigned char c);
// The same over chars: the first `c` among the `n` bytes at `p`, or null.
// glibc's memchr picks vector code by processor and length, and may read
// beyond the bytes within their page: there it is faster on short texts.
inline const char *scan_find_char(const char *p, size_t n, char c) {
#if QX_HAVE_GLIBC
  return static_cast<const char *>(memchr(p, c, n));
#else
  auto *b = reinterpret_cast<const unsigned char *>(p);
  const unsigned char *x = scan_find_byte(b, b + n, static_cast<unsigned char>(c));
  return x == b + n ? nullptr : reinterpret_cast<const char *>(x);
#endif
}
// The newlines among the `n` bytes at `p`: a search for each with glibc's
// memchr, elsewhere scan_count_newlines.
inline size_t scan_newlines_in(const char *p, size_t n) {
#if QX_HAVE_GLIBC
  size_t k = 0;
  for (const char *end = p + n; (p = static_cast<const char *>(memchr(p, '\n', end - p))); p++) k++;
  return k;
#else
  auto *b = reinterpret_cast<const unsigned char *>(p);
  return scan_count_newlines(b, b + n);
#endif
}
