// The byte scanner: the searches of the expansion loop and of the input
// stack, many bytes a step.  A step classifies a block of bytes into bit
// masks, one bit for each byte, lowest address first: word bytes, letters
// (which start words), stop bytes and newlines; the loop over the set bits
// then does what the byte-at-a-time twin does byte by byte.  With SSE2 and
// NEON a block is 32 bytes and a byte one bit; in the portable form a
// block is a 64-bit word of 8 bytes and a byte the top bit of its lane.
#include "scan.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define QX_SCAN_SSE2 1
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define QX_SCAN_NEON 1
#endif

namespace {

inline bool is_letter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
inline bool is_word(unsigned char c) {
  return is_letter(c) || is_digit(c);
}

inline bool plain_word_start(const unsigned char *q, const scan_top_tables &t) {
  uint16_t pair;
  memcpy(&pair, q, 2);
  return t.plain_pair[pair];
}

// The masks of one block: `width` bits, `stride` bits a byte, the flag of
// each byte at bit stride - 1 of its lane.
struct block_masks {
  uint64_t word, letter, stop, newline;
};

#if defined(QX_SCAN_SSE2)
constexpr unsigned block_bytes = 64, stride = 1;

inline unsigned in_range(__m128i v, char lo, int n) {
  // v - lo below n, unsigned: shifted into signed order.
  __m128i x = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(-128 - lo)));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmplt_epi8(x, _mm_set1_epi8(static_cast<char>(-128 + n)))));
}

inline void classify16(const unsigned char *q, unsigned char s1, unsigned char s2, unsigned *word,
                       unsigned *letter, unsigned *stop, unsigned *newline) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
  unsigned l = in_range(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26) |
               static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('_'))));
  *letter = l;
  *word = l | in_range(v, '0', 10);
  __m128i s = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_setzero_si128()),
                           _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(s1))),
                                        _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(s2)))));
  *stop = static_cast<unsigned>(_mm_movemask_epi8(s));
  *newline = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
}

inline unsigned equal3_bits(const unsigned char *q, __m128i v1, __m128i v2) {
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
  __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_setzero_si128()),
                              _mm_or_si128(_mm_cmpeq_epi8(x, v1), _mm_cmpeq_epi8(x, v2)));
  return static_cast<unsigned>(_mm_movemask_epi8(hits));
}

#elif defined(QX_SCAN_NEON)
constexpr unsigned block_bytes = 64, stride = 1;

// One bit for each lane of a comparison, lowest lane first.
inline unsigned lane_bits(uint8x16_t m) {
  static const uint8_t weights[16] = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  uint8x16_t x = vandq_u8(m, vld1q_u8(weights));
  return vaddv_u8(vget_low_u8(x)) | (static_cast<unsigned>(vaddv_u8(vget_high_u8(x))) << 8);
}

inline void classify16(const unsigned char *q, unsigned char s1, unsigned char s2, unsigned *word,
                       unsigned *letter, unsigned *stop, unsigned *newline) {
  uint8x16_t v = vld1q_u8(q);
  uint8x16_t lower = vorrq_u8(v, vdupq_n_u8(0x20));
  uint8x16_t l = vorrq_u8(vcltq_u8(vsubq_u8(lower, vdupq_n_u8('a')), vdupq_n_u8(26)),
                          vceqq_u8(v, vdupq_n_u8('_')));
  uint8x16_t w = vorrq_u8(l, vcltq_u8(vsubq_u8(v, vdupq_n_u8('0')), vdupq_n_u8(10)));
  uint8x16_t s = vorrq_u8(vceqq_u8(v, vdupq_n_u8(0)),
                          vorrq_u8(vceqq_u8(v, vdupq_n_u8(s1)), vceqq_u8(v, vdupq_n_u8(s2))));
  *letter = lane_bits(l);
  *word = lane_bits(w);
  *stop = lane_bits(s);
  *newline = lane_bits(vceqq_u8(v, vdupq_n_u8('\n')));
}

inline unsigned equal3_bits(const unsigned char *q, uint8x16_t v1, uint8x16_t v2) {
  uint8x16_t x = vld1q_u8(q);
  return lane_bits(
      vorrq_u8(vceqq_u8(x, vdupq_n_u8(0)), vorrq_u8(vceqq_u8(x, v1), vceqq_u8(x, v2))));
}

#else
// Eight bytes in a 64-bit word, the first byte in the lowest lane whatever
// the byte order; a flag is the top bit of its lane.
constexpr unsigned block_bytes = 8, stride = 8;
constexpr uint64_t lanes_low = 0x0101010101010101u, lanes_top = 0x8080808080808080u;
constexpr uint64_t lanes_7f = 0x7f7f7f7f7f7f7f7fu;

inline uint64_t load_lanes(const unsigned char *q) {
  uint64_t x;
  memcpy(&x, q, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  x = __builtin_bswap64(x);
#endif
  return x;
}

// The lanes of `x` that are zero.
inline uint64_t zero_lanes(uint64_t x) {
  return ~(((x & lanes_7f) + lanes_7f) | x) & lanes_top;
}

// The lanes of `x` from lo to hi (both below 128).
inline uint64_t range_lanes(uint64_t x, unsigned lo, unsigned hi) {
  uint64_t low = x & lanes_7f;
  uint64_t at_least = low + lanes_low * (128 - lo);
  uint64_t above = low + lanes_low * (127 - hi);
  return at_least & ~above & ~x & lanes_top;
}

inline block_masks classify(const unsigned char *q, unsigned char s1, unsigned char s2) {
  uint64_t x = load_lanes(q);
  uint64_t l = range_lanes(x | lanes_low * 0x20, 'a', 'z') | zero_lanes(x ^ lanes_low * '_');
  return {l | range_lanes(x, '0', '9'), l,
          zero_lanes(x) | zero_lanes(x ^ lanes_low * s1) | zero_lanes(x ^ lanes_low * s2),
          zero_lanes(x ^ lanes_low * '\n')};
}
#endif

#if defined(QX_SCAN_SSE2) || defined(QX_SCAN_NEON)
// A block of 64 bytes from four vectors of 16, each one's flags in its
// own 16 bits.
inline block_masks classify(const unsigned char *q, unsigned char s1, unsigned char s2) {
  block_masks m = {0, 0, 0, 0};
  for (unsigned k = 0; k < 4; k++) {
    unsigned w, l, st, n;
    classify16(q + 16 * k, s1, s2, &w, &l, &st, &n);
    m.word |= uint64_t{w} << (16 * k);
    m.letter |= uint64_t{l} << (16 * k);
    m.stop |= uint64_t{st} << (16 * k);
    m.newline |= uint64_t{n} << (16 * k);
  }
  return m;
}
#endif

// Every flag of a block.
constexpr uint64_t block_all = stride == 8 ? uint64_t{0x8080808080808080u} : ~uint64_t{0};

}  // namespace

namespace {

// scan_top_plain_scalar up to `limit`: returns where it stopped, or the
// first token boundary at or after `limit`, with `*stopped` telling which.
inline const unsigned char *top_plain_bytes(const unsigned char *q, const unsigned char *end,
                                            const unsigned char *limit, const scan_top_tables &t,
                                            int *newlines, bool *stopped) {
  int n = 0;
  *stopped = true;
  while (true) {
    if (q >= limit) {
      *stopped = false;
      break;
    }
    unsigned char c = *q;
    if (c == 0 || c == t.stop1 || c == t.stop2) break;
    if (c == '\n') {
      n++;
      q++;
      continue;
    }
    if (is_digit(c)) break;
    if (!is_letter(c)) {
      q++;
      continue;
    }
    const unsigned char *w = q + 1;
    while (is_word(*w)) w++;
    if (w >= end) break;
    if (!plain_word_start(q, t) && name_filter_has(t.names, q, w - q)) break;
    q = w;
  }
  *newlines += n;
  return q;
}

}  // namespace

const unsigned char *scan_top_plain_scalar(const unsigned char *q, const unsigned char *end,
                                           const scan_top_tables &t, int *newlines) {
  bool stopped;
  return top_plain_bytes(q, end, end + 1, t, newlines, &stopped);
}

namespace {

// scan_top_plain a block at a time, then the rest byte by byte.
__attribute__((noinline)) const unsigned char *top_plain_blocks(const unsigned char *q,
                                                                const unsigned char *end,
                                                                const scan_top_tables &t,
                                                                int *newlines) {
  bool stopped;
  int n = 0;
  uint64_t carry = 0;                   // the byte before the block is in a word
  const unsigned char *word = nullptr;  // the start of the last word skipped
  for (; end - q >= static_cast<ptrdiff_t>(block_bytes); q += block_bytes) {
    block_masks m = classify(q, t.stop1, t.stop2);
    uint64_t inside = m.word & ((m.word << stride) | (carry << (stride - 1)));
    uint64_t starts = m.word & ~inside;
    uint64_t words = starts & m.letter & ~m.stop;
    // The words whose first two bytes some name starts with, found without
    // a branch on each: most are plain text.
    uint64_t named = 0;
    for (uint64_t todo = words; todo; todo &= todo - 1) {
      unsigned i = static_cast<unsigned>(std::countr_zero(todo));
      named |= uint64_t{!plain_word_start(q + i / stride, t)} << i;
    }
    // Then in order: those words, stops, digits that start a run, and
    // newlines.
    uint64_t special = (m.stop & ~inside) | (starts & ~m.letter) | m.newline;
    for (uint64_t todo = named | special; todo; todo &= todo - 1) {
      unsigned i = static_cast<unsigned>(std::countr_zero(todo));
      uint64_t bit = uint64_t{1} << i;
      const unsigned char *p = q + i / stride;
      if (named & bit) {
        // The length of the word, from the masks when it ends in the block.
        uint64_t rest = (~m.word & block_all) >> i;
        size_t len;
        if (rest) {
          len = static_cast<size_t>(std::countr_zero(rest)) / stride;
        } else {
          len = block_bytes - i / stride;
          while (is_word(p[len])) len++;
          if (p + len >= end) {
            *newlines += n;
            return p;
          }
        }
        if (name_filter_has(t.names, p, len)) {
          *newlines += n;
          return p;
        }
      } else if ((m.newline & bit) && !(m.stop & bit)) {
        n++;
      } else {
        *newlines += n;
        return p;
      }
    }
    // The start of the word that the block ends in, if any.
    if (starts) word = q + (63 - static_cast<unsigned>(std::countl_zero(starts))) / stride;
    carry = (m.word >> (block_bytes * stride - 1)) & 1;
  }
  // A word that runs on past the last block is read again from its start.
  if (carry) q = word;
  *newlines += n;
  return top_plain_bytes(q, end, end + 1, t, newlines, &stopped);
}

}  // namespace

const unsigned char *scan_top_plain(const unsigned char *q, const unsigned char *end,
                                    const scan_top_tables &t, int *newlines) {
  // Most runs between calls are short: their first bytes are read one at
  // a time.
  bool stopped;
  q = top_plain_bytes(q, end, end - q > 32 ? q + 12 : end + 1, t, newlines, &stopped);
  return stopped ? q : top_plain_blocks(q, end, t, newlines);
}

const unsigned char *scan_find3_scalar(const unsigned char *q, const unsigned char *end,
                                       unsigned char b1, unsigned char b2) {
  while (q < end && *q && *q != b1 && *q != b2) q++;
  return q;
}

const unsigned char *scan_find3(const unsigned char *q, const unsigned char *end, unsigned char b1,
                                unsigned char b2) {
#if defined(QX_SCAN_SSE2)
  const __m128i v1 = _mm_set1_epi8(static_cast<char>(b1));
  const __m128i v2 = _mm_set1_epi8(static_cast<char>(b2));
  for (; end - q >= 16; q += 16)
    if (unsigned bits = equal3_bits(q, v1, v2)) return q + std::countr_zero(bits);
#elif defined(QX_SCAN_NEON)
  const uint8x16_t v1 = vdupq_n_u8(b1), v2 = vdupq_n_u8(b2);
  for (; end - q >= 16; q += 16)
    if (unsigned bits = equal3_bits(q, v1, v2)) return q + std::countr_zero(bits);
#else
  for (; end - q >= 8; q += 8) {
    uint64_t x = load_lanes(q);
    uint64_t hits = zero_lanes(x) | zero_lanes(x ^ lanes_low * b1) | zero_lanes(x ^ lanes_low * b2);
    if (hits) return q + std::countr_zero(hits) / 8;
  }
#endif
  return scan_find3_scalar(q, end, b1, b2);
}

namespace {

// The quote byte `c` met at depth `*depth`: true at the right quote that
// closes the text, or at a NUL byte.
inline bool quote_stop(unsigned char c, unsigned char rq, int *depth) {
  if (c == 0) return true;
  if (c == rq) return --*depth == 0;
  ++*depth;
  return false;
}

}  // namespace

const unsigned char *scan_quote_end_scalar(const unsigned char *q, const unsigned char *end,
                                           unsigned char lq, unsigned char rq, int *depth) {
  for (; q < end; q++)
    if ((*q == 0 || *q == lq || *q == rq) && quote_stop(*q, rq, depth)) return q;
  return end;
}

namespace {

inline const unsigned char *quote_end(const unsigned char *q, const unsigned char *end,
                                      unsigned char lq, unsigned char rq, int *depth) {
#if defined(QX_SCAN_SSE2) || defined(QX_SCAN_NEON)
  // The stops of a block of sixteen bytes all come from one mask.
#if defined(QX_SCAN_SSE2)
  const __m128i v1 = _mm_set1_epi8(static_cast<char>(lq));
  const __m128i v2 = _mm_set1_epi8(static_cast<char>(rq));
#else
  const uint8x16_t v1 = vdupq_n_u8(lq), v2 = vdupq_n_u8(rq);
#endif
  for (; end - q >= 16; q += 16) {
    for (unsigned bits = equal3_bits(q, v1, v2); bits; bits &= bits - 1) {
      const unsigned char *x = q + std::countr_zero(bits);
      if (quote_stop(*x, rq, depth)) return x;
    }
  }
#else
  for (; end - q >= 8; q += 8) {
    uint64_t x = load_lanes(q);
    uint64_t hits = zero_lanes(x) | zero_lanes(x ^ lanes_low * lq) | zero_lanes(x ^ lanes_low * rq);
    for (; hits; hits &= hits - 1) {
      const unsigned char *p = q + std::countr_zero(hits) / 8;
      if (quote_stop(*p, rq, depth)) return p;
    }
  }
#endif
  return scan_quote_end_scalar(q, end, lq, rq, depth);
}

}  // namespace

const unsigned char *scan_quote_end(const unsigned char *q, const unsigned char *end,
                                    unsigned char lq, unsigned char rq, int *depth) {
  return quote_end(q, end, lq, rq, depth);
}

const unsigned char *scan_closing_quote(const unsigned char *q, const unsigned char *end,
                                        unsigned char lq, unsigned char rq) {
  int depth = 1;
  const unsigned char *x = quote_end(q, end, lq, rq, &depth);
  return x < end && *x ? x : nullptr;
}

size_t scan_count_newlines_scalar(const unsigned char *p, const unsigned char *q) {
  size_t n = 0;
  for (; p < q; p++) n += *p == '\n';
  return n;
}

size_t scan_count_newlines(const unsigned char *p, const unsigned char *q) {
  size_t n = 0;
#if defined(QX_SCAN_SSE2)
  const __m128i nl = _mm_set1_epi8('\n');
  while (q - p >= 16) {
    // Up to 255 blocks add into the byte lanes before they are summed.
    __m128i sums = _mm_setzero_si128();
    for (int k = 0; k < 255 && q - p >= 16; k++, p += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      sums = _mm_sub_epi8(sums, _mm_cmpeq_epi8(x, nl));
    }
    __m128i total = _mm_sad_epu8(sums, _mm_setzero_si128());
    n += static_cast<size_t>(_mm_cvtsi128_si32(total)) +
         static_cast<size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(total, total)));
  }
#elif defined(QX_SCAN_NEON)
  const uint8x16_t nl = vdupq_n_u8('\n');
  while (q - p >= 16) {
    uint8x16_t sums = vdupq_n_u8(0);
    for (int k = 0; k < 255 && q - p >= 16; k++, p += 16)
      sums = vsubq_u8(sums, vceqq_u8(vld1q_u8(p), nl));
    n += vaddlvq_u8(sums);
  }
#else
  for (; q - p >= 8; p += 8) {
    uint64_t hits = zero_lanes(load_lanes(p) ^ lanes_low * '\n');
    n += static_cast<size_t>(std::popcount(hits));
  }
#endif
  return n + scan_count_newlines_scalar(p, q);
}

const char *scan_method() {
#if defined(QX_SCAN_SSE2)
  return "sse2";
#elif defined(QX_SCAN_NEON)
  return "neon";
#else
  return "word";
#endif
}
