// The growing-object arena: chunk management.
#include "obstack.h"

#include <cstdint>

#include "xalloc.h"

namespace {

constexpr size_t chunk_default = 4064;
// Larger chunks are not kept as the spare, so that one long object does not
// hold its memory for the rest of the run.
constexpr size_t spare_max = 1 << 16;

}  // namespace

void copy_long_bytes(char *dst, const char *src, size_t n) {
  // Moves of 16 bytes, the last ones ending at the last byte, without a
  // loop: several times faster than the string instruction that starts
  // every copy on musl.  The source and the destination do not overlap.
  auto move = [&](size_t at) { memcpy(dst + at, src + at, 16); };
  if (n > 128) {
    memcpy(dst, src, n);
    return;
  }
  if (n > 64) {
    move(32);
    move(48);
    move(n - 64);
    move(n - 48);
  }
  if (n > 32) {
    move(16);
    move(n - 32);
  }
  move(0);
  move(n - 16);
}

void obstack_init(obstack *h) {
  *h = obstack();
}

void obstack_drop_spare(obstack *h) {
  free(h->spare);
  h->spare = nullptr;
}

void obstack_newchunk(obstack *h, size_t n) {
  size_t used = h->next_free - h->object_base;
  size_t want = used + n + used / 8 + 100;
  // What a spare must hold to be taken.
  size_t need = want;
  if (h->reuse_chunks) {
    // A quarter more when an earlier round grew too (its chunk is the
    // spare): a series of growing rounds then takes the last round's
    // chunk; a chunk needed once gets the usual room.
    need = used + n;
    if (h->spare) want = need + need / 4 + 100;
  }
  if (want < chunk_default) want = chunk_default;
  obstack_chunk *c = h->spare;
  obstack_chunk *old = h->chunk;
  if (c && static_cast<size_t>(c->limit - c->contents()) >= need) {
    h->spare = nullptr;
  } else {
    // Too small for what is asked now: the new chunk takes its place.
    if (c && h->reuse_chunks) obstack_drop_spare(h);
    if (old && h->object_base == old->contents()) {
      // The chunk holds the growing object alone: it grows where it is
      // when the allocator can (a large block is remapped, not copied),
      // and the old and the new block are never held at once.
#if !QX_HAVE_GLIBC
      // Below 256 KiB it doubles: an allocator that moves every block it
      // grows (musl) then copies a growing object a few times, not
      // thirty.  glibc grows it in place.
      if (used < (size_t{1} << 18) && want < 2 * used + n) want = 2 * used + n;
#endif
      c = static_cast<obstack_chunk *>(xrealloc(old, sizeof(obstack_chunk) + want));
      c->limit = c->contents() + want;
      h->chunk = c;
      h->object_base = c->contents();
      h->next_free = h->object_base + used;
      h->chunk_limit = c->limit;
      return;
    }
    c = static_cast<obstack_chunk *>(xmalloc(sizeof(obstack_chunk) + want));
    c->limit = c->contents() + want;
  }
  c->prev = h->chunk;
  if (used) memcpy(c->contents(), h->object_base, used);
  // A chunk that held nothing but the moving object is released at once.
  if (old && h->object_base == old->contents()) {
    c->prev = old->prev;
    free(old);
  }
  h->chunk = c;
  h->object_base = c->contents();
  h->next_free = h->object_base + used;
  h->chunk_limit = c->limit;
}

void *obstack_finish_1(obstack *h) {
  obstack_newchunk(h, 0);
  return obstack_finish(h);
}

void obstack_free_1(obstack *h, void *p) {
  char *obj = static_cast<char *>(p);
  obstack_chunk *c = h->chunk;
  while (c && !(obj && obj >= c->contents() && obj <= c->limit)) {
    obstack_chunk *prev = c->prev;
    if (obj && h->reuse_chunks) {
      // The larger of the two stays.
      if (h->spare && h->spare->limit - h->spare->contents() < c->limit - c->contents()) {
        free(h->spare);
        h->spare = nullptr;
      }
      if (h->spare)
        free(c);
      else
        h->spare = c;
    } else if (obj && !h->spare && c->limit - c->contents() <= static_cast<ptrdiff_t>(spare_max)) {
      h->spare = c;
    } else {
      free(c);
    }
    c = prev;
  }
  if (!obj && h->spare) {
    free(h->spare);
    h->spare = nullptr;
  }
  h->chunk = c;
  if (c) {
    h->object_base = h->next_free = obj;
    h->chunk_limit = c->limit;
  } else {
    h->object_base = h->next_free = h->chunk_limit = nullptr;
  }
}
