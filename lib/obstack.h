// A growing-object arena: objects are built byte by byte at the end of the
// arena, finished (which fixes their address), and released last-in
// first-out by freeing back to an object's address.  This is the memory
// discipline of the input stack, argument collection and trace lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct obstack_chunk {
  obstack_chunk *prev;
  char *limit;  // one past the last usable byte
  // the chunk's bytes follow the header
  char *contents() { return reinterpret_cast<char *>(this + 1); }
};

struct obstack {
  obstack_chunk *chunk = nullptr;  // newest chunk
  char *object_base = nullptr;     // start of the growing object
  char *next_free = nullptr;       // end of the growing object
  char *chunk_limit = nullptr;     // end of the newest chunk
  // The last chunk released while the arena stayed in use, kept for the
  // next growth so that an arena going back and forth across a chunk
  // boundary does not allocate and free a chunk every time.
  obstack_chunk *spare = nullptr;
  // Set for an arena that is filled and released again and again, such as
  // the arguments of one call after another: a chunk made for more room
  // while a chunk of an earlier round is kept gets a quarter more than
  // asked for, and the largest chunk released is
  // kept as the spare whatever its size, until a round needs no chunk
  // beyond its first (rounds end with obstack_end_round).  Each round of a growing series then
  // reuses the memory of the last, rather than leaving it as a hole that the next, slightly larger
  // round cannot use.
  bool reuse_chunks = false;
};

void obstack_init(obstack *h);
// Frees the spare chunk.
void obstack_drop_spare(obstack *h);
// Makes room for at least `n` more bytes in the growing object, moving it
// to a new chunk when needed.
void obstack_newchunk(obstack *h, size_t n);

inline size_t obstack_object_size(const obstack *h) {
  return h->next_free - h->object_base;
}
inline size_t obstack_room(const obstack *h) {
  return h->chunk_limit - h->next_free;
}
inline char *obstack_base(const obstack *h) {
  return h->object_base;
}
inline char *obstack_next_free(const obstack *h) {
  return h->next_free;
}

// Copies n > 16 bytes with moves of 16 bytes up to 128 bytes, for C
// libraries whose memcpy is slow to start (musl's string instruction).
void copy_long_bytes(char *dst, const char *src, size_t n);

// Copies n bytes; short copies, the common case, are done with a few
// overlapping fixed-size moves instead of a call.
inline void copy_bytes(char *dst, const void *data, size_t n) {
  const char *src = static_cast<const char *>(data);
  if (n > 16) {
#if QX_HAVE_GLIBC
    memcpy(dst, src, n);
#else
    copy_long_bytes(dst, src, n);
#endif
  } else if (n >= 8) {
    memcpy(dst, src, 8);
    memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4) {
    memcpy(dst, src, 4);
    memcpy(dst + n - 4, src + n - 4, 4);
  } else if (n) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  }
}

inline void obstack_grow(obstack *h, const void *data, size_t n) {
  if (obstack_room(h) < n) obstack_newchunk(h, n);
  copy_bytes(h->next_free, data, n);
  h->next_free += n;
}

inline void obstack_grow0(obstack *h, const void *data, size_t n) {
  if (obstack_room(h) < n + 1) obstack_newchunk(h, n + 1);
  if (n) memcpy(h->next_free, data, n);
  h->next_free[n] = '\0';
  h->next_free += n + 1;
}

inline void obstack_1grow(obstack *h, int c) {
  if (h->next_free == h->chunk_limit) obstack_newchunk(h, 1);
  *h->next_free++ = static_cast<char>(c);
}

inline void obstack_str_grow(obstack *h, const char *s) {
  obstack_grow(h, s, strlen(s));
}

// Adds `n` uninitialised bytes to the growing object.
inline void obstack_blank(obstack *h, size_t n) {
  if (obstack_room(h) < n) obstack_newchunk(h, n);
  h->next_free += n;
}

// Advances the end of the growing object over bytes already written into
// the room after it (at most obstack_room bytes).
inline void obstack_blank_fast(obstack *h, size_t n) {
  h->next_free += n;
}

// Removes the last `n` bytes of the growing object.
inline void obstack_shrink(obstack *h, size_t n) {
  h->next_free -= n;
}

void *obstack_finish_1(obstack *h);

// Fixes the growing object and returns its address; the next object starts
// after it, aligned for any type.
inline void *obstack_finish(obstack *h) {
  if (!h->chunk) return obstack_finish_1(h);
  char *value = h->object_base;
  uintptr_t n = reinterpret_cast<uintptr_t>(h->next_free);
  n = (n + alignof(std::max_align_t) - 1) & ~static_cast<uintptr_t>(alignof(std::max_align_t) - 1);
  char *next = reinterpret_cast<char *>(n);
  if (next > h->chunk_limit) next = h->chunk_limit;
  h->next_free = h->object_base = next;
  return value;
}

void obstack_free_1(obstack *h, void *p);

// Releases `p` and everything allocated after it; null releases everything
// (the arena stays usable).
inline void obstack_free(obstack *h, void *p) {
  char *obj = static_cast<char *>(p);
  obstack_chunk *c = h->chunk;
  if (obj && c && obj >= c->contents() && obj <= c->limit) {
    h->object_base = h->next_free = obj;
    return;
  }
  obstack_free_1(h, p);
}

// Ends a round of an arena that reuses its chunks: frees back to `p`, and
// lets the spare go when the round needed no chunk beyond its first.
inline void obstack_end_round(obstack *h, void *p) {
  char *obj = static_cast<char *>(p);
  obstack_chunk *c = h->chunk;
  if (obj && c && obj >= c->contents() && obj <= c->limit) {
    h->object_base = h->next_free = obj;
    if (h->spare && h->reuse_chunks) obstack_drop_spare(h);
    return;
  }
  obstack_free_1(h, p);
}

inline void *obstack_alloc(obstack *h, size_t n) {
  obstack_blank(h, n);
  return obstack_finish(h);
}

inline void *obstack_copy(obstack *h, const void *data, size_t n) {
  obstack_grow(h, data, n);
  return obstack_finish(h);
}

inline char *obstack_copy0(obstack *h, const void *data, size_t n) {
  obstack_grow0(h, data, n);
  return static_cast<char *>(obstack_finish(h));
}
