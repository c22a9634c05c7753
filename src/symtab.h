// The symbol table: hash chains of records sorted by name, where one name
// may carry a stack of definitions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common.h"
#include "fast_paths.h"

enum symbol_lookup { lookup_find, lookup_insert, lookup_delete, lookup_push, lookup_pop };

// The body of a text macro cut at its argument references (macro_body.cpp).
struct body_plan;

struct symbol {
  symbol *next;
  symbol **pprev;  // the link that points at this record; null out of any chain
  bool traced : 1;
  bool hidden : 1;
  bool builtin_args : 1;
  bool needs_parens : 1;
  bool numeric : 1;  // a builtin whose expansion is a number (builtin::numeric)
  bool doomed : 1;
  bool text_room : 1;      // unused room for a text lies behind the name
  bool text_in_block : 1;  // the text of value lies behind the name
  bool called : 1;         // the text macro was called since it was defined
  bool plan_tried : 1;     // a plan of its text was asked for
  bool text_plain : 1;     // its text has no `$`: it expands to itself
  // What the expansion loop found out about the shape of the text, under
  // the delimiters of generation `shape_generation` (macro.cpp).
  bool shape_known : 1;
  bool shape_plain : 1;
  // Consecutive calls whose argument list the direct path of the expansion
  // loop could not take (saturating); it then tries one call in 2^n.
  unsigned direct_misses : 3;
  uint16_t shape_generation;
  int32_t active_calls;
  char *name;
  size_t name_len;
  token_value value;  // text owned by the record
  body_plan *plan;    // of the text, made at its second call when it has a `$`; owned
};

extern symbol **symtab;

// The lookup index: an open-addressing table, with linear probing, of the
// first record of every name in the table, under the name's hash.  A slot
// whose `sym` is null is empty; `symtab_index_shift` is 32 less the base-2
// logarithm of the slot count.
struct symtab_slot {
  symbol *sym;
  uint32_t hash;
};
extern symtab_slot *symtab_index;
extern uint32_t symtab_index_mask;
extern unsigned symtab_index_shift;
inline uint32_t symtab_home_slot(uint32_t h) {
  return (h * 0x9e3779b1u) >> symtab_index_shift;
}
// Moves the names defined since the last call to their buckets and puts
// every chain back in sorted order; code that walks `symtab` calls this
// first.
void symtab_sort();
// Unlinks a record from its chain and frees it (or dooms it while it runs).
void remove_symbol(symbol *sym);

void symtab_init();
uint32_t hash(const char *name);
// The hash of a name and, in `len`, its length: one pass over it.
uint32_t hash_and_length(const char *name, size_t *len);
symbol *lookup_symbol(const char *name, symbol_lookup mode);
// lookup_symbol of a name whose length and hash the caller has.  A record
// it makes has `room` bytes behind its name, in the same block, and
// `text_room` set, so that the caller can store a text there at once.
symbol *lookup_symbol_hashed(const char *name, size_t len, uint32_t h, symbol_lookup mode,
                             size_t room = 0);
// Where the room behind a record's name begins.
inline char *symbol_room(symbol *sym) {
  return sym->name + sym->name_len + 1;
}
// Frees the text of a record's definition, unless it lies in the record's
// own block, before the value is replaced.
inline void free_symbol_text(symbol *sym) {
  if (sym->value.kind == value_text && !sym->text_in_block)
    free(const_cast<char *>(sym->value.text));
  sym->text_in_block = false;
  free(sym->plan);
  sym->plan = nullptr;
  sym->called = sym->plan_tried = sym->text_plain = sym->shape_known = false;
}
// Starts loading the part of the index where a lookup of hash `h` begins,
// for a caller that has other work to do before the lookup.
inline void symtab_prefetch(uint32_t h) {
  if (fast_paths) __builtin_prefetch(&symtab_index[symtab_home_slot(h)]);
}
symbol *lookup_chain(symbol *s, const char *name, size_t len);
// The first record of a name, searched from slot `i` of the index.
symbol *lookup_index(const char *name, size_t len, uint32_t h, uint32_t i);
// lookup_find of a name given by pointer and length, with its hash.
inline symbol *lookup_find_word(const char *name, size_t len, uint32_t h) {
  if (fast_paths) {
    uint32_t i = symtab_home_slot(h);
    return symtab_index[i].sym ? lookup_index(name, len, h, i) : nullptr;
  }
  symbol *s = symtab[h % hash_table_size];
  return s ? lookup_chain(s, name, len) : nullptr;
}
// Whether some name ever entered in the table starts with the bytes c0, c1
// (c1 is 0 for a name of one byte).  A cheap test that most plain words fail.
extern uint64_t symtab_prefixes[1024];
// The bits of name_filter_bit (scan.h) of every name ever entered in the
// table: a word whose bit is clear names nothing.
extern uint64_t symtab_name_filter[1024];
// The trigram filter (trigram_add, scan.h) of every name ever entered.
extern uint32_t symtab_trigrams[1024];
// Counts the bits ever set in symtab_prefixes.
extern unsigned symtab_prefix_generation;
inline bool symtab_prefix_possible(unsigned char c0, unsigned char c1) {
  unsigned bit = (static_cast<unsigned>(c0) << 8) | c1;
  return (symtab_prefixes[bit >> 6] >> (bit & 63)) & 1;
}
void free_symbol(symbol *sym);
void hack_all_symbols(void (*func)(symbol *, void *), void *data);
