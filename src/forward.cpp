// Argument lists forwarded by reference: the references, the blocks of
// argument values they point into, and the text a marker stands for.
//
// A block holds copies of the arguments of one call (their token values
// and texts) and a vector of pointers to them with one free slot in front,
// so that a call whose whole argument list is a reference can use a slice
// of the vector as its argv, its name borrowing the slot before the slice.
// At most one block exists at a time; a call whose arguments already lie
// in it forwards them by a reference into the same block, without copying.
// The block and every reference live in one arena, released as a whole
// when no call runs and no marked text is left on the input stack.
#include <cstdlib>
#include <cstring>

#include "forward.h"

#include "../lib/obstack.h"
#include "../lib/xalloc.h"
#include "fast_paths.h"
#include "input.h"
#include "macro.h"
#include "scan.h"

int marked_sources;
bool token_marked;
bool forwarding_allowed = true;
bool call_args_marked;
bool forward_live;

struct forward_ref {
  int first;  // index in the block's vector of the first argument
  int count;
  unsigned char lq_len, rq_len;
  char lq[8], rq[8];  // the quotes the marker reads with
};

namespace {

struct arg_block {
  token_value *vals;
  token_value **vec;  // vec[i] is &vals[i - 1]; vec[0] is free
  size_t *before;     // before[i]: the bytes of vals[0, i), i up to count
  int count;
  unsigned char lq0, rq0;  // the texts hold neither byte
};

// Lists shorter than this are written as text: copying them costs less
// than the reference.
constexpr size_t forward_min_bytes = 64;

obstack ref_arena;
bool arena_ready;
arg_block *live_block;

bool quotes_usable_1() {
  if (lquote.length == 0 || lquote.length > 8 || rquote.length == 0 || rquote.length > 8)
    return false;
  unsigned char l0 = lquote.string[0], r0 = rquote.string[0];
  bool word =
      (l0 >= 'a' && l0 <= 'z') || (l0 >= 'A' && l0 <= 'Z') || (l0 >= '0' && l0 <= '9') || l0 == '_';
  return l0 != r0 && l0 != ',' && r0 != ',' && !word;
}

// quotes_usable_1 for the current quotes, worked out once per change of
// the delimiters.
unsigned usable_generation;
bool usable_known, usable_value;

inline bool quotes_usable() {
  if (!usable_known || usable_generation != delimiter_generation) {
    usable_value = quotes_usable_1();
    usable_generation = delimiter_generation;
    usable_known = true;
  }
  return usable_value;
}

// Whether `n` bytes at `a` and `b` are equal; quotes are short.
inline bool same_delimiter(const char *a, const char *b, size_t n) {
  if (n == 1) return a[0] == b[0];
  return memcmp(a, b, n) == 0;
}

bool same_quotes(const forward_ref *ref) {
  return ref->lq_len == lquote.length && ref->rq_len == rquote.length &&
         same_delimiter(ref->lq, lquote.string, lquote.length) &&
         same_delimiter(ref->rq, rquote.string, rquote.length);
}

// Copies arguments 1 to argc - 1 into a new block; null when one of them
// cannot be read back from its quoted text.
arg_block *make_block(int argc, token_value **argv) {
  unsigned char l0 = lquote.string[0], r0 = rquote.string[0];
  size_t bytes = (argc - 1) * (lquote.length + rquote.length + 1);
  for (int i = 1; i < argc && bytes < forward_min_bytes; i++) bytes += argv[i]->len;
  if (bytes < forward_min_bytes) return nullptr;
  for (int i = 1; i < argc; i++) {
    const token_value *v = argv[i];
    if (v->kind != value_text || v->marked) return nullptr;
    if (scan_find_char(v->text, v->len, static_cast<char>(l0)) ||
        scan_find_char(v->text, v->len, static_cast<char>(r0)))
      return nullptr;
  }
  if (!arena_ready) {
    obstack_init(&ref_arena);
    arena_ready = true;
  }
  int n = argc - 1;
  auto *b = static_cast<arg_block *>(obstack_alloc(&ref_arena, sizeof(arg_block)));
  b->vals = static_cast<token_value *>(obstack_alloc(&ref_arena, n * sizeof(token_value)));
  b->vec = static_cast<token_value **>(obstack_alloc(&ref_arena, (n + 1) * sizeof(token_value *)));
  b->before = static_cast<size_t *>(obstack_alloc(&ref_arena, (n + 1) * sizeof(size_t)));
  b->count = n;
  b->lq0 = l0;
  b->rq0 = r0;
  b->vec[0] = nullptr;
  b->before[0] = 0;
  for (int i = 0; i < n; i++) {
    const token_value *v = argv[i + 1];
    token_value *c = &b->vals[i];
    *c = token_value();
    c->kind = value_text;
    c->len = v->len;
    c->text = obstack_copy0(&ref_arena, v->text, v->len);
    b->vec[i + 1] = c;
    b->before[i + 1] = b->before[i] + v->len;
  }
  return b;
}

}  // namespace

bool forward_args_1(obstack *obs, int argc, token_value **argv) {
  if (!fast_paths || !forwarding_allowed || argc < 2 || !quotes_usable()) return false;
  arg_block *b = live_block;
  int first;
  if (b) {
    // Only arguments already in the block: a second block could pile up
    // copies while the first is still referenced.
    if (argv < b->vec || argv + argc > b->vec + b->count + 1) return false;
    if (b->lq0 != static_cast<unsigned char>(lquote.string[0]) ||
        b->rq0 != static_cast<unsigned char>(rquote.string[0]))
      return false;
    first = static_cast<int>(argv - b->vec) + 1;
  } else {
    b = make_block(argc, argv);
    if (!b) return false;
    live_block = b;
    forward_live = true;
    first = 1;
  }
  auto *ref = static_cast<forward_ref *>(obstack_alloc(&ref_arena, sizeof(forward_ref)));
  ref->first = first;
  ref->count = argc - 1;
  ref->lq_len = static_cast<unsigned char>(lquote.length);
  ref->rq_len = static_cast<unsigned char>(rquote.length);
  if (lquote.length == 1 && rquote.length == 1) {
    ref->lq[0] = lquote.string[0];
    ref->rq[0] = rquote.string[0];
  } else {
    memcpy(ref->lq, lquote.string, lquote.length);
    memcpy(ref->rq, rquote.string, rquote.length);
  }
  // The marker: a NUL byte and the reference's address.
  if (obstack_room(obs) < forward_marker_len) obstack_newchunk(obs, forward_marker_len);
  char *out = obstack_next_free(obs);
  out[0] = '\0';
  memcpy(out + 1, &ref, sizeof ref);
  obstack_blank_fast(obs, forward_marker_len);
  note_marked_expansion();
  return true;
}

forward_ref *marker_ref(const unsigned char *marker) {
  forward_ref *ref;
  memcpy(&ref, marker + 1, sizeof ref);
  return ref;
}

int forward_first_byte(const unsigned char *marker) {
  return static_cast<unsigned char>(marker_ref(marker)->lq[0]);
}

bool forward_keep_in_string(const unsigned char *marker) {
  return same_quotes(marker_ref(marker));
}

bool forward_takeable(const forward_ref *ref) {
  if (!same_quotes(ref)) return false;
  if (bcomm.length == 0) return true;
  unsigned char c0 = bcomm.string[0];
  return c0 != static_cast<unsigned char>(ref->lq[0]) && c0 != ',';
}

int forward_count(const forward_ref *ref) {
  return ref->count;
}

token_value *forward_arg(const forward_ref *ref, int i) {
  return live_block->vec[ref->first + i];
}

token_value **forward_vector(const forward_ref *ref) {
  return live_block->vec + ref->first - 1;
}

void forward_grow_ref(obstack *obs, const forward_ref *ref, int from, int count) {
  for (int i = from; i < from + count; i++) {
    if (i > from) obstack_1grow(obs, ',');
    obstack_grow(obs, ref->lq, ref->lq_len);
    const token_value *v = forward_arg(ref, i);
    obstack_grow(obs, v->text, v->len);
    obstack_grow(obs, ref->rq, ref->rq_len);
  }
}

void forward_grow_flat(obstack *obs, const char *text, size_t len) {
  const char *end = text + len;
  while (text < end) {
    const char *nul = scan_find_char(text, end - text, '\0');
    if (!nul) nul = end;
    obstack_grow(obs, text, nul - text);
    if (nul == end) break;
    const forward_ref *ref = marker_ref(reinterpret_cast<const unsigned char *>(nul));
    forward_grow_ref(obs, ref, 0, ref->count);
    text = nul + forward_marker_len;
  }
}

namespace {

// Appends `len` bytes at `p` to the `*n` bytes of flat text counted so far,
// copying what falls within the first `max` to `out`.
void flat_piece(const char *p, size_t len, char *out, size_t max, size_t *n) {
  if (*n < max) memcpy(out + *n, p, len < max - *n ? len : max - *n);
  *n += len;
}

}  // namespace

size_t forward_flat_copy(const char *text, size_t len, char *out, size_t max) {
  size_t n = 0;
  const char *end = text + len;
  while (text < end) {
    const char *nul = scan_find_char(text, end - text, '\0');
    if (!nul) nul = end;
    flat_piece(text, nul - text, out, max, &n);
    if (nul == end) break;
    const forward_ref *ref = marker_ref(reinterpret_cast<const unsigned char *>(nul));
    // The length from the block's sums; the bytes only as far as `max`.
    size_t from = n;
    for (int i = 0; i < ref->count && n < max; i++) {
      if (i) flat_piece(",", 1, out, max, &n);
      flat_piece(ref->lq, ref->lq_len, out, max, &n);
      const token_value *v = forward_arg(ref, i);
      flat_piece(v->text, v->len, out, max, &n);
      flat_piece(ref->rq, ref->rq_len, out, max, &n);
    }
    if (ref->count) {
      size_t k = static_cast<size_t>(ref->count);
      const size_t *before = live_block->before + ref->first - 1;
      n = from + (before[k] - before[0]) + k * (ref->lq_len + ref->rq_len) + (k - 1);
    }
    text = nul + forward_marker_len;
  }
  return n;
}

void forward_push_text(const forward_ref *ref, int from, int count) {
  obstack scratch;
  obstack_init(&scratch);
  forward_grow_ref(&scratch, ref, from, count);
  size_t len = obstack_object_size(&scratch);
  auto *s = static_cast<input_source *>(xmalloc(sizeof(input_source) + len + 1));
  *s = input_source{};
  auto *text = reinterpret_cast<unsigned char *>(s + 1);
  memcpy(text, obstack_base(&scratch), len);
  text[len] = '\0';
  obstack_free(&scratch, nullptr);
  s->kind = string_source;
  s->heap = true;
  s->file_name = isp ? isp->file_name : current_file;
  s->line = isp ? isp->line : current_line;
  s->text_pos = text;
  s->text_end = text + len;
  s->below = isp;
  isp = s;
  input_change = true;
}

void forward_release_idle_1() {
  if (expansion_level == 0 && marked_sources == 0 && !token_marked) {
    obstack_free(&ref_arena, nullptr);
    live_block = nullptr;
    forward_live = false;
  }
}
