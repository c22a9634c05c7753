// The byte scanner: the searches of the expansion loop and of the input
// stack, many bytes a step.  A step classifies a block of bytes into bit
// masks, one bit for each byte, lowest address first: word bytes, letters
// (which start words), stop bytes, newlines and, with AVX2, the word
// starts the pair filter lets through; the loop over the set bits then
// does what the byte-at-a-time twin does byte by byte.  With SSE2, AVX2
// and NEON a block is 64 bytes; in the portable form it is a 64-bit word
// of 8 bytes, whose lanes' flags are gathered into 8 bits.
#include "scan.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#define QX_SCAN_SSE2 1
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define QX_SCAN_AVX2 1
#endif
#elif defined(__aarch64__) && defined(__ARM_NEON)
#include <arm_neon.h>
#define QX_SCAN_NEON 1
#endif

namespace {

inline bool plain_word_start(const unsigned char *q, const scan_top_tables &t) {
  uint16_t pair;
  memcpy(&pair, q, 2);
  return t.plain_pair[pair];
}

inline bool is_letter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
inline bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
inline bool is_word(unsigned char c) {
  return is_letter(c) || is_digit(c);
}

// The masks of one block, one bit for each byte, lowest address first:
// word bytes, letters, stop bytes, newlines, and the bytes where the pair
// filter (pair_hit) lets a word through, when the classification finds
// them (`pairs`, set to every byte where it does not).
struct block_masks {
  uint64_t word, letter, stop, newline, pairs;
};

// The pair filter: whether some name may start with the byte `c0`
// followed by `c1`, by their low four bits.
inline bool pair_hit(const unsigned char *p, const scan_top_tables &t) {
  unsigned c1 = p[1] & 15;
  return (t.pair_nibbles[(c1 & 8) * 2 + (p[0] & 15)] >> (c1 & 7)) & 1;
}

// Eight bytes in a 64-bit word, the first byte in the lowest lane whatever
// the byte order; a flag is the top bit of its lane.  The portable blocks
// and the short tails of the byte search read them.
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

#if defined(QX_SCAN_SSE2)
constexpr unsigned block_bytes = 64;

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
constexpr unsigned block_bytes = 64;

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
constexpr unsigned block_bytes = 8;

// The lanes of `x` from lo to hi (both below 128).
inline uint64_t range_lanes(uint64_t x, unsigned lo, unsigned hi) {
  uint64_t low = x & lanes_7f;
  uint64_t at_least = low + lanes_low * (128 - lo);
  uint64_t above = low + lanes_low * (127 - hi);
  return at_least & ~above & ~x & lanes_top;
}

// The flags of the eight lanes as eight bits, the first lane lowest: the
// multiplication moves the flag of lane k to bit 56 + k, and no two of its
// partial products meet.
inline uint64_t lane_flags(uint64_t flags) {
  return ((flags >> 7) * 0x0102040810204080u) >> 56;
}

inline block_masks classify(const unsigned char *q, unsigned char s1, unsigned char s2) {
  uint64_t x = load_lanes(q);
  uint64_t l = range_lanes(x | lanes_low * 0x20, 'a', 'z') | zero_lanes(x ^ lanes_low * '_');
  uint64_t s = zero_lanes(x) | zero_lanes(x ^ lanes_low * s1) | zero_lanes(x ^ lanes_low * s2);
  return {lane_flags(l | range_lanes(x, '0', '9')), lane_flags(l), lane_flags(s),
          lane_flags(zero_lanes(x ^ lanes_low * '\n')), 0xff};
}
#endif

#if defined(QX_SCAN_SSE2) || defined(QX_SCAN_NEON)
// A block of 64 bytes from four vectors of 16, each one's flags in its
// own 16 bits.
inline block_masks classify(const unsigned char *q, unsigned char s1, unsigned char s2) {
  block_masks m = {0, 0, 0, 0, ~uint64_t{0}};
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

// Every bit of a block, and the last one.
constexpr uint64_t block_all = block_bytes == 64 ? ~uint64_t{0} : (uint64_t{1} << block_bytes) - 1;
constexpr unsigned block_last = block_bytes - 1;

}  // namespace

namespace {

// Whether the word of `len` bytes at `p` may name a macro: the pair table,
// the pair filter, the trigram and the name filter all let it through (the
// table first, the cheapest test that most words fail).
inline bool may_name(const unsigned char *p, size_t len, const scan_top_tables &t) {
  return !plain_word_start(p, t) && pair_hit(p, t) && trigram_has(t.trigrams, p) &&
         name_filter_has(t.names, p, len);
}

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
    // Digits are tokens of their own, as are the other bytes that start
    // no word.
    if (!is_letter(c)) {
      q++;
      continue;
    }
    const unsigned char *w = q + 1;
    while (is_word(*w)) w++;
    if (w >= end) break;
    if (may_name(q, w - q, t)) break;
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

// What the scan of one block leaves for the next: whether its last byte
// continues a word into the next block, or is a digit of a run of word
// bytes that began with digits (each a token of its own); the newlines
// skipped.
struct block_carry {
  uint64_t in_word = 0, in_digits = 0;
  int newlines = 0;
};

// Scans the block at `q` from its masks: returns the byte where the scan
// stops, or null when it goes on in the next block.  With `pairs_found`
// the masks hold the pair filter's answers; otherwise it is asked for each
// word.
inline const unsigned char *scan_block(const unsigned char *q, const unsigned char *end,
                                       const block_masks &m, const scan_top_tables &t,
                                       bool pairs_found, block_carry *c) {
  // In a run of word bytes that begins with digits, the digits are tokens
  // of their own and a word starts at the first letter after them: adding
  // a bit at the start of each such run carries through its digits, which
  // the sum clears.
  uint64_t digits = m.word & ~m.letter;
  uint64_t lone = 0;  // digits that are tokens of their own
  if (digits | c->in_digits) {
    uint64_t inside = m.word & ((m.word << 1) | c->in_word | c->in_digits);
    uint64_t led = (m.word & ~inside & digits) | (c->in_digits & m.word & 1);
    lone = digits & ~(digits + led);
  }
  uint64_t joined = m.word & ~lone;  // bytes that a following word byte continues
  uint64_t inside = m.word & ((joined << 1) | c->in_word);
  uint64_t words = m.letter & ~inside;
  uint64_t stops = m.stop & ~inside;
  uint64_t before = stops ? (stops & (0 - stops)) - 1 : block_all;
  for (uint64_t todo = words & ~m.stop & m.pairs & before; todo; todo &= todo - 1) {
    unsigned i = static_cast<unsigned>(std::countr_zero(todo));
    const unsigned char *p = q + i;
    if (!pairs_found && !pair_hit(p, t)) continue;
    if (plain_word_start(p, t) || !trigram_has(t.trigrams, p)) continue;
    // The length of the word, from the masks when it ends in the block.
    uint64_t rest = (~m.word & block_all) >> i;
    size_t len;
    bool stop = false;
    if (rest) {
      len = static_cast<size_t>(std::countr_zero(rest));
    } else {
      len = block_bytes - i;
      while (is_word(p[len])) len++;
      stop = p + len >= end;
    }
    if (stop || name_filter_has(t.names, p, len)) {
      c->newlines += std::popcount(m.newline & ((uint64_t{1} << i) - 1));
      return p;
    }
  }
  if (stops) {
    c->newlines += std::popcount(m.newline & before);
    return q + std::countr_zero(stops);
  }
  c->newlines += std::popcount(m.newline);
  c->in_word = (joined >> block_last) & 1;
  c->in_digits = (lone >> block_last) & 1;
  return nullptr;
}

// After the blocks: the rest byte by byte, from the start of a word that
// runs on past the last block.
inline const unsigned char *finish_blocks(const unsigned char *start, const unsigned char *q,
                                          const unsigned char *end, const scan_top_tables &t,
                                          int *newlines, const block_carry &c) {
  bool stopped;
  *newlines += c.newlines;
  if (c.in_word) {
    // Back to the start of the word: after the first byte that is no word
    // byte or is a digit of its own, or at the start of the scan, a token
    // boundary.
    while (q > start && is_word(q[-1])) q--;
    while (!is_letter(*q)) q++;
  }
  return top_plain_bytes(q, end, end + 1, t, newlines, &stopped);
}

// scan_top_plain a block at a time, then the rest byte by byte.  A block
// is scanned while a byte follows it: the filters read up to two bytes
// past the start of a word, and a word may start at the block's last byte.
__attribute__((noinline)) const unsigned char *top_plain_blocks(const unsigned char *q,
                                                                const unsigned char *end,
                                                                const scan_top_tables &t,
                                                                int *newlines) {
  const unsigned char *start = q;
  block_carry c;
  for (; end - q > static_cast<ptrdiff_t>(block_bytes); q += block_bytes) {
    block_masks m = classify(q, t.stop1, t.stop2);
    if (const unsigned char *p = scan_block(q, end, m, t, false, &c)) {
      *newlines += c.newlines;
      return p;
    }
  }
  return finish_blocks(start, q, end, t, newlines, c);
}

#if defined(QX_SCAN_AVX2)
// The same with AVX2, 32 bytes a vector, where the processor has it.  A
// byte's classes come from two table shuffles, by its low and its high
// four bits, whose answers are ANDed: bits 0 to 2 for the letters (0x41 to
// 0x4f and 0x61 to 0x6f, 0x50 to 0x5a and 0x70 to 0x7a, '_'), bit 3 for
// the digits, bit 4 for the newline, bits 5 to 7 for the stop bytes (NUL,
// stop1, stop2); the pair filter is looked up for every byte the same way.
struct avx2_tables {
  __m256i low_classes, high_classes, rows_low, rows_high;
};

// The masks of 32 bytes, as block_masks has them, shifted by `shift`.
__attribute__((target("avx2"))) inline void classify32(const unsigned char *q, const avx2_tables &k,
                                                       unsigned shift, block_masks *m) {
  const __m256i nibble = _mm256_set1_epi8(15);
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
  const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 1));
  __m256i low0 = _mm256_and_si256(v, nibble);
  __m256i cls = _mm256_and_si256(
      _mm256_shuffle_epi8(k.low_classes, low0),
      _mm256_shuffle_epi8(k.high_classes, _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
  // A group of class bits is tested by shifting it to the top of the byte
  // (the bits shifted in from the byte below stay under it) and adding
  // with saturation what brings any of them to bit 7.
  __m256i word = _mm256_adds_epu8(_mm256_slli_epi16(cls, 4), _mm256_set1_epi8(0x70));
  __m256i letter = _mm256_adds_epu8(_mm256_slli_epi16(cls, 5), _mm256_set1_epi8(0x60));
  __m256i stop = _mm256_adds_epu8(cls, _mm256_set1_epi8(0x60));
  // The pair filter: the row of the first byte's low four bits, in two
  // halves by the second byte's bit 3, and the bit of its low three bits.
  __m256i row =
      _mm256_blendv_epi8(_mm256_shuffle_epi8(k.rows_low, low0),
                         _mm256_shuffle_epi8(k.rows_high, low0), _mm256_slli_epi16(next, 4));
  __m256i bit = _mm256_shuffle_epi8(
      _mm256_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16,
                       32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128),
      _mm256_and_si256(next, nibble));
  __m256i pair = _mm256_adds_epu8(_mm256_and_si256(row, bit), _mm256_set1_epi8(0x7f));
  m->word |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(word))} << shift;
  m->letter |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(letter))} << shift;
  m->stop |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(stop))} << shift;
  m->newline |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(cls, 3)))}
                << shift;
  m->pairs |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(pair))} << shift;
}

__attribute__((target("avx2"), noinline)) const unsigned char *top_plain_blocks_avx2(
    const unsigned char *q, const unsigned char *end, const scan_top_tables &t, int *newlines) {
  avx2_tables k;
  k.low_classes =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(t.classes)));
  k.high_classes = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i *>(t.classes + 16)));
  k.rows_low = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(t.pair_nibbles)));
  k.rows_high = _mm256_broadcastsi128_si256(
      _mm_loadu_si128(reinterpret_cast<const __m128i *>(t.pair_nibbles + 16)));
  const unsigned char *start = q;
  block_carry c;
  for (; end - q > static_cast<ptrdiff_t>(block_bytes); q += block_bytes) {
    block_masks m = {0, 0, 0, 0, 0};
    classify32(q, k, 0, &m);
    classify32(q + 32, k, 32, &m);
    if (const unsigned char *p = scan_block(q, end, m, t, true, &c)) {
      *newlines += c.newlines;
      return p;
    }
  }
  return finish_blocks(start, q, end, t, newlines, c);
}

// Whether the processor has AVX2 and the system saves its registers (the
// bits of the XMM and YMM state in XCR0), asked of the processor itself:
// not every C runtime has the compiler's helpers for this.
bool cpu_has_avx2() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  if (!(c & (1u << 27)) || !(c & (1u << 28))) return false;  // OSXSAVE, AVX
  unsigned xcr0_low, xcr0_high;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 6) != 6) return false;
  if (__get_cpuid_max(0, nullptr) < 7) return false;
  __cpuid_count(7, 0, a, b, c, d);
  return (b & (1u << 5)) != 0;
}

// Whether the AVX2 forms are used: the processor has AVX2, and the tests
// have not asked for the baseline.
bool use_avx2 = cpu_has_avx2();
#endif

// The classes by low and by high four bits (see top_plain_blocks_avx2),
// without the stop bytes 1 and 2.
const unsigned char low_classes[16] = {
    2 | 8 | 32, 1 | 2 | 8, 1 | 2 | 8,  1 | 2 | 8, 1 | 2 | 8, 1 | 2 | 8, 1 | 2 | 8, 1 | 2 | 8,
    1 | 2 | 8,  1 | 2 | 8, 1 | 2 | 16, 1,         1,         1,         1,         1 | 4};
const unsigned char high_classes[16] = {16 | 32, 0, 0, 8, 1, 2 | 4, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

void scan_top_set_stops(scan_top_tables *t, unsigned char stop1, unsigned char stop2) {
  t->stop1 = stop1;
  t->stop2 = stop2;
  for (unsigned i = 0; i < 16; i++) {
    t->classes[i] = low_classes[i];
    t->classes[16 + i] = high_classes[i];
  }
  t->classes[stop1 & 15u] |= 64;
  t->classes[16 + (stop1 >> 4)] |= 64;
  t->classes[stop2 & 15u] |= 128;
  t->classes[16 + (stop2 >> 4)] |= 128;
}

const unsigned char *scan_top_plain(const unsigned char *q, const unsigned char *end,
                                    const scan_top_tables &t, int *newlines) {
  // Most runs between calls are short: their first bytes are read one at
  // a time.
  bool stopped;
  q = top_plain_bytes(q, end, end - q > 32 ? q + 12 : end + 1, t, newlines, &stopped);
  if (stopped) return q;
#if defined(QX_SCAN_AVX2)
  if (use_avx2) return top_plain_blocks_avx2(q, end, t, newlines);
#endif
  return top_plain_blocks(q, end, t, newlines);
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
#if defined(QX_SCAN_AVX2)
  return use_avx2 ? "avx2" : "sse2";
#elif defined(QX_SCAN_SSE2)
  return "sse2";
#elif defined(QX_SCAN_NEON)
  return "neon";
#else
  return "word";
#endif
}

bool scan_use_baseline() {
#if defined(QX_SCAN_AVX2)
  bool wider = use_avx2;
  use_avx2 = false;
  return wider;
#else
  return false;
#endif
}

namespace {

// The lanes of `x` equal to `c`, flagged by their top bits.
inline uint64_t lanes_equal(uint64_t x, unsigned char c) {
  return zero_lanes(x ^ lanes_low * c);
}

}  // namespace

const unsigned char *scan_find_byte_scalar(const unsigned char *p, const unsigned char *end,
                                           unsigned char c) {
  while (p < end && *p != c) p++;
  return p;
}

const unsigned char *scan_find_byte(const unsigned char *p, const unsigned char *end,
                                    unsigned char c) {
#if defined(QX_SCAN_SSE2) || defined(QX_SCAN_NEON)
  if (end - p >= 16) {
#if defined(QX_SCAN_SSE2)
    const __m128i v = _mm_set1_epi8(static_cast<char>(c));
    auto equal = [&](const unsigned char *q) {
      return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q)), v);
    };
    auto bits = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
    // 64 bytes a step, looked at one by one only when one of them is `c`.
    for (; end - p >= 64; p += 64) {
      __m128i a = equal(p), b = equal(p + 16), x = equal(p + 32), y = equal(p + 48);
      if (bits(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(x, y)))) {
        uint64_t all = bits(a) | bits(b) << 16 | uint64_t{bits(x)} << 32 | uint64_t{bits(y)} << 48;
        return p + std::countr_zero(all);
      }
    }
    auto hits = [&](const unsigned char *q) { return bits(equal(q)); };
#else
    const uint8x16_t v = vdupq_n_u8(c);
    auto hits = [&](const unsigned char *q) { return lane_bits(vceqq_u8(vld1q_u8(q), v)); };
#endif
    for (; end - p > 16; p += 16)
      if (unsigned h = hits(p)) return p + std::countr_zero(h);
    // The last block ends at `end`, over bytes already passed.
    p = end - 16;
    unsigned h = hits(p);
    return h ? p + std::countr_zero(h) : end;
  }
#endif
  // Eight bytes a step, the last step ending at `end`.
  if (end - p >= 8) {
    const unsigned char *last = end - 8;
    for (;; p += 8) {
      if (p > last) p = last;
      if (uint64_t hits = lanes_equal(load_lanes(p), c)) return p + std::countr_zero(hits) / 8;
      if (p == last) return end;
    }
  }
  if (end - p >= 4) {
    // Two words of four bytes, the second ending at `end`, in one of eight.
    uint32_t a, b;
    memcpy(&a, p, 4);
    memcpy(&b, end - 4, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    a = __builtin_bswap32(a);
    b = __builtin_bswap32(b);
#endif
    uint64_t hits = lanes_equal(a | uint64_t{b} << 32, c);
    if (!hits) return end;
    unsigned lane = static_cast<unsigned>(std::countr_zero(hits)) / 8;
    return lane < 4 ? p + lane : end - 8 + lane;
  }
  return scan_find_byte_scalar(p, end, c);
}
