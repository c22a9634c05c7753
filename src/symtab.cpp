// The symbol table: a fixed array of buckets, each a chain of symbol
// records sorted by name, where one name may carry a stack of definitions
// and void records keep trace marks alive.
//
// The chains give the order in which the records are visited and written
// out; lookups go through an index instead, a hash table of the first
// record of every name that grows with the table, so that a name is found
// in constant expected time however long the chains are.  A new name is
// linked into a chain of its own, the pending chain, and moves to its bucket
// only when something walks the buckets: then each bucket that received a
// name is sorted again (stably, so the records of one name keep their
// order).  Defining a name thus touches neither its bucket nor the records
// already there.  With the fast paths off there is
// no index: every operation walks the sorted chain and links new records in
// sorted position.
#include "symtab.h"

#include "../lib/xalloc.h"
#include "common.h"
#include "messages.h"
#include "scan.h"

#include <cstdlib>
#include <cstring>

symbol **symtab;
uint64_t symtab_prefixes[1024];
uint64_t symtab_name_filter[1024];
uint32_t symtab_trigrams[1024];
symtab_slot *symtab_index;
uint32_t symtab_index_mask;
unsigned symtab_index_shift;
unsigned symtab_prefix_generation;

namespace {

unsigned index_count;     // names in the index
symbol *pending;          // new names not yet moved to their buckets
unsigned char *unsorted;  // per bucket: a new name went to its head
bool any_unsorted;        // some bucket is marked unsorted
constexpr unsigned initial_index_bits = 10;

// Enters a new name into the prefix table and the two filters of the scan
// of plain text.
void note_name(const unsigned char *u, size_t len) {
  unsigned bit = (u[0] << 8) | (len > 1 ? u[1] : 0u);
  uint64_t mask = uint64_t{1} << (bit & 63);
  if (!(symtab_prefixes[bit >> 6] & mask)) {
    symtab_prefixes[bit >> 6] |= mask;
    symtab_prefix_generation++;
  }
  unsigned fbit = name_filter_bit(u, len);
  symtab_name_filter[fbit >> 6] |= uint64_t{1} << (fbit & 63);
  trigram_add(symtab_trigrams, u, len);
}

symbol *new_symbol(const char *name, size_t len, size_t room = 0) {
  note_name(reinterpret_cast<const unsigned char *>(name), len);
  // The name is copied right behind the record, in the same block, and
  // behind it lies the room asked for.
  auto *s = static_cast<symbol *>(xmalloc(sizeof(symbol) + len + 1 + room));
  s->next = nullptr;
  s->pprev = nullptr;
  s->traced = s->hidden = s->builtin_args = s->needs_parens = s->numeric = s->doomed = false;
  s->text_room = room > 0;
  s->text_in_block = false;
  s->called = s->plan_tried = s->text_plain = s->shape_known = s->shape_plain = false;
  s->direct_misses = 0;
  s->plan = nullptr;
  s->active_calls = 0;
  s->name = reinterpret_cast<char *>(s + 1);
  memcpy(s->name, name, len);
  s->name[len] = '\0';
  s->name_len = len;
  s->value = token_value();
  return s;
}

// Byte-wise comparison of a counted name with a record's name, ordered as
// strcmp orders NUL-terminated strings.
inline int compare(const char *name, size_t len, const symbol *s) {
  size_t n = len < s->name_len ? len : s->name_len;
  int c = memcmp(name, s->name, n);
  if (c) return c;
  return len < s->name_len ? -1 : len > s->name_len ? 1 : 0;
}

// ---------------------------------------------------------------- chains

// Links `n` at `link`, in front of the record that was there.
void link_at(symbol **link, symbol *n) {
  n->next = *link;
  n->pprev = link;
  if (n->next) n->next->pprev = &n->next;
  *link = n;
}

void unlink(symbol *s) {
  *s->pprev = s->next;
  if (s->next) s->next->pprev = s->pprev;
  s->next = nullptr;
  s->pprev = nullptr;
}

// Merges two sorted chains; on equal names the records of `a` go first.
symbol *merge(symbol *a, symbol *b) {
  symbol *head = nullptr;
  symbol **tail = &head;
  while (a && b) {
    if (compare(b->name, b->name_len, a) < 0) {
      *tail = b;
      b = b->next;
    } else {
      *tail = a;
      a = a->next;
    }
    tail = &(*tail)->next;
  }
  *tail = a ? a : b;
  return head;
}

// A stable merge sort of one chain: part[i] holds a sorted run of 2^i
// records taken before those of every lower part.
void sort_chain(symbol **head) {
  symbol *part[64] = {};
  symbol *s = *head;
  while (s) {
    symbol *run = s;
    s = s->next;
    run->next = nullptr;
    int i = 0;
    for (; part[i]; i++) {
      run = merge(part[i], run);
      part[i] = nullptr;
    }
    part[i] = run;
  }
  symbol *sorted = nullptr;
  for (symbol *p : part)
    if (p) sorted = sorted ? merge(p, sorted) : p;
  *head = sorted;
  for (symbol **link = head; *link; link = &(*link)->next) (*link)->pprev = link;
}

// ---------------------------------------------------------------- index

// The slot of `name`, or the empty slot where it would go.
uint32_t find_slot(const char *name, size_t len, uint32_t h) {
  for (uint32_t i = symtab_home_slot(h);; i = (i + 1) & symtab_index_mask) {
    const symtab_slot &e = symtab_index[i];
    if (!e.sym || (e.hash == h && compare(name, len, e.sym) == 0)) return i;
  }
}

uint32_t first_empty_slot(uint32_t h) {
  uint32_t i = symtab_home_slot(h);
  while (symtab_index[i].sym) i = (i + 1) & symtab_index_mask;
  return i;
}

// The slots are cleared by a write rather than taken zeroed from calloc:
// fresh zero pages that a probe reads first fault once to be read and once
// more when an entry is written.
void make_index(unsigned bits) {
  size_t bytes = (size_t{1} << bits) * sizeof(symtab_slot);
  symtab_index = static_cast<symtab_slot *>(xmalloc(bytes));
  memset(symtab_index, 0, bytes);
  symtab_index_mask = static_cast<uint32_t>((uint64_t{1} << bits) - 1);
  symtab_index_shift = 32 - bits;
}

// Enters a name that the index does not hold, doubling the index first when
// it would be more than two thirds full.
void add_to_index(uint32_t h, symbol *sym) {
  uint64_t slots = uint64_t{symtab_index_mask} + 1;
  if ((uint64_t{index_count} + 1) * 3 > slots * 2) {
    symtab_slot *old = symtab_index;
    make_index(33 - symtab_index_shift);
    for (uint64_t i = 0; i < slots; i++)
      if (old[i].sym) symtab_index[first_empty_slot(old[i].hash)] = old[i];
    free(old);
  }
  symtab_index[first_empty_slot(h)] = {sym, h};
  index_count++;
}

// Empties slot `i`, moving back each later entry of the probe run that
// may take the freed place, so that no search ever stops early.
void remove_from_index(uint32_t i) {
  symtab_index[i].sym = nullptr;
  index_count--;
  for (uint32_t j = (i + 1) & symtab_index_mask; symtab_index[j].sym;
       j = (j + 1) & symtab_index_mask) {
    uint32_t home = symtab_home_slot(symtab_index[j].hash);
    if (((j - home) & symtab_index_mask) >= ((j - i) & symtab_index_mask)) {
      symtab_index[i] = symtab_index[j];
      symtab_index[j].sym = nullptr;
      i = j;
    }
  }
}

// Links the first record of a name that the table does not hold: at `link`,
// its sorted position, with the fast paths off; otherwise at the head of
// the pending chain, and into the index.
void link_new_name(symbol **link, uint32_t h, symbol *n) {
  if (fast_paths) {
    link = &pending;
    add_to_index(h, n);
  }
  link_at(link, n);
}

// Moves the records of the pending chain to the heads of their buckets and
// marks those buckets unsorted.  The records of one name lie together on
// the pending chain, first record first; the chain is taken from its end so
// that they keep that order on arriving at their bucket.
void move_pending() {
  symbol *rev = nullptr;
  while (pending) {
    symbol *s = pending;
    pending = s->next;
    s->next = rev;
    rev = s;
  }
  while (rev) {
    symbol *s = rev;
    rev = s->next;
    unsigned bucket = hash(s->name) % hash_table_size;
    link_at(&symtab[bucket], s);
    if (s->next) {
      unsorted[bucket] = 1;
      any_unsorted = true;
    }
  }
}

// Makes `sym` the first record of the name in slot `slot`, or, when `sym`
// is null, takes the name out of the index.
void set_first(uint32_t slot, symbol *sym) {
  if (fast_paths) {
    if (sym)
      symtab_index[slot].sym = sym;
    else
      remove_from_index(slot);
  }
}

}  // namespace

void symtab_init() {
  symtab = static_cast<symbol **>(xcalloc(hash_table_size, sizeof(symbol *)));
  if (fast_paths) {
    unsorted = static_cast<unsigned char *>(xcalloc(hash_table_size, 1));
    make_index(initial_index_bits);
  }
}

void symtab_sort() {
  if (pending) move_pending();
  if (!any_unsorted) return;
  for (unsigned i = 0; i < hash_table_size; i++) {
    if (!unsorted[i]) continue;
    sort_chain(&symtab[i]);
    unsorted[i] = 0;
  }
  any_unsorted = false;
}

uint32_t hash(const char *name) {
  size_t len;
  return hash_and_length(name, &len);
}

uint32_t hash_and_length(const char *name, size_t *len) {
  uint32_t h = 0;
  const char *p = name;
  for (; *p; p++)
    h = (h << 7) + (h >> 25) +
        static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
  *len = static_cast<size_t>(p - name);
  return h;
}

symbol *lookup_chain(symbol *s, const char *name, size_t len) {
  for (; s; s = s->next) {
    int c = compare(name, len, s);
    if (c <= 0) return c == 0 ? s : nullptr;
  }
  return nullptr;
}

namespace {

// Whether the `n` bytes at `a` and `b` are the same.  Names are short and a
// hash seldom matches another name: a few fixed-size loads, which may
// overlap, beat a call of memcmp here.
inline bool same_bytes(const char *a, const char *b, size_t n) {
  if (n < 4) {
    for (size_t k = 0; k < n; k++)
      if (a[k] != b[k]) return false;
    return true;
  }
  if (n <= 8) {
    uint32_t x0, y0, x1, y1;
    memcpy(&x0, a, 4);
    memcpy(&y0, b, 4);
    memcpy(&x1, a + n - 4, 4);
    memcpy(&y1, b + n - 4, 4);
    return ((x0 ^ y0) | (x1 ^ y1)) == 0;
  }
  for (size_t k = 0; k + 8 <= n; k += 8) {
    uint64_t x, y;
    memcpy(&x, a + k, 8);
    memcpy(&y, b + k, 8);
    if (x != y) return false;
  }
  uint64_t x, y;
  memcpy(&x, a + n - 8, 8);
  memcpy(&y, b + n - 8, 8);
  return x == y;
}

}  // namespace

symbol *lookup_index(const char *name, size_t len, uint32_t h, uint32_t i) {
  for (;; i = (i + 1) & symtab_index_mask) {
    const symtab_slot &e = symtab_index[i];
    if (!e.sym) return nullptr;
    if (e.hash != h || e.sym->name_len != len) continue;
    if (same_bytes(e.sym->name, name, len)) return e.sym;
  }
}

void free_symbol(symbol *sym) {
  if (sym->active_calls > 0) {
    sym->doomed = true;
    return;
  }
  free_symbol_text(sym);
  free(sym);
}

symbol *lookup_symbol(const char *name, symbol_lookup mode) {
  size_t len;
  uint32_t h = hash_and_length(name, &len);
  return lookup_symbol_hashed(name, len, h, mode);
}

symbol *lookup_symbol_hashed(const char *name, size_t len, uint32_t h, symbol_lookup mode,
                             size_t room) {
  // `s` is the first record of the name, or null; `link` is the link that
  // points at it, or where a new name would go in its sorted chain.
  symbol **link;
  symbol *s;
  uint32_t slot = 0;
  if (fast_paths) {
    slot = find_slot(name, len, h);
    s = symtab_index[slot].sym;
    link = s ? s->pprev : nullptr;
  } else {
    link = &symtab[h % hash_table_size];
    s = *link;
    while (s && compare(name, len, s) > 0) {
      link = &s->next;
      s = *link;
    }
    if (s && compare(name, len, s) != 0) s = nullptr;
  }
  bool found = s != nullptr;

  switch (mode) {
    case lookup_find:
      return s;

    case lookup_insert: {
      if (found && s->active_calls <= 0) return s;
      symbol *n = new_symbol(name, len, room);
      if (found) {
        s->doomed = true;
        n->traced = s->traced;
        link_at(link, n);
        unlink(s);
        set_first(slot, n);
      } else {
        link_new_name(link, h, n);
      }
      return n;
    }

    case lookup_push: {
      symbol *n = new_symbol(name, len, room);
      if (found) {
        s->hidden = true;
        n->traced = s->traced;
        link_at(link, n);
        set_first(slot, n);
      } else {
        link_new_name(link, h, n);
      }
      return n;
    }

    case lookup_delete:
    case lookup_pop: {
      if (!found) return nullptr;
      bool traced = false;
      symbol *first = nullptr;  // the name's first record afterwards
      if (mode == lookup_pop && s->next && s->next->hidden) {
        first = s->next;
        first->hidden = false;
        first->traced = s->traced;
      } else {
        traced = s->traced;
      }
      unlink(s);
      free_symbol(s);
      if (mode == lookup_delete) {
        while (*link && (*link)->hidden) {
          symbol *o = *link;
          unlink(o);
          free_symbol(o);
        }
      }
      if (traced) {
        first = new_symbol(name, len);
        first->traced = true;
        link_at(link, first);
      }
      set_first(slot, first);
      return nullptr;
    }
  }
  qx_internal_error("INTERNAL ERROR: invalid mode to symbol_lookup ()");
}

void remove_symbol(symbol *sym) {
  if (!sym->pprev) return;
  if (fast_paths) {
    uint32_t slot = find_slot(sym->name, sym->name_len, hash(sym->name));
    if (symtab_index[slot].sym == sym)
      set_first(slot, sym->next && sym->next->hidden ? sym->next : nullptr);
  }
  unlink(sym);
  free_symbol(sym);
}

void hack_all_symbols(void (*func)(symbol *, void *), void *data) {
  symtab_sort();
  for (unsigned i = 0; i < hash_table_size; i++) {
    symbol *s = symtab[i];
    while (s) {
      symbol *n = s->next;
      func(s, data);
      s = n;
    }
  }
}
