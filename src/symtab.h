// The symbol table: hash chains of records sorted by name, where one name
// may carry a stack of definitions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common.h"

enum symbol_lookup { lookup_find, lookup_insert, lookup_delete, lookup_push, lookup_pop };

struct symbol {
  symbol *next;
  bool traced : 1;
  bool hidden : 1;
  bool builtin_args : 1;
  bool needs_parens : 1;
  bool doomed : 1;
  int32_t active_calls;
  char *name;
  size_t name_len;
  token_value value;  // text owned by the record
};

extern symbol **symtab;

void symtab_init();
uint32_t hash(const char *name);
symbol *lookup_symbol(const char *name, symbol_lookup mode);
symbol *lookup_chain(symbol *s, const char *name, size_t len);
// lookup_find of a name given by pointer and length, with its hash.
inline symbol *lookup_find_word(const char *name, size_t len, uint32_t h) {
  symbol *s = symtab[h % hash_table_size];
  return s ? lookup_chain(s, name, len) : nullptr;
}
// Whether some name ever entered in the table starts with the bytes c0, c1
// (c1 is 0 for a name of one byte).  A cheap test that most plain words fail.
extern uint64_t symtab_prefixes[1024];
inline bool symtab_prefix_possible(unsigned char c0, unsigned char c1) {
  unsigned bit = (static_cast<unsigned>(c0) << 8) | c1;
  return (symtab_prefixes[bit >> 6] >> (bit & 63)) & 1;
}
void free_symbol(symbol *sym);
void hack_all_symbols(void (*func)(symbol *, void *), void *data);
