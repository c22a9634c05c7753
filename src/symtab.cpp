// The symbol table: a fixed array of buckets, each a chain of symbol
// records sorted by name, where one name may carry a stack of definitions
// and void records keep trace marks alive.
#include "symtab.h"

#include "../lib/xalloc.h"
#include "common.h"
#include "messages.h"

#include <cstdlib>
#include <cstring>

symbol **symtab;
uint64_t symtab_prefixes[1024];

namespace {

symbol *new_symbol(const char *name, size_t len) {
  auto *s = static_cast<symbol *>(xmalloc(sizeof(symbol)));
  s->next = nullptr;
  s->traced = s->hidden = s->builtin_args = s->needs_parens = s->doomed = false;
  s->active_calls = 0;
  s->name = xmemdup0(name, len);
  s->name_len = len;
  unsigned bit = (static_cast<unsigned char>(name[0]) << 8) |
                 (len > 1 ? static_cast<unsigned char>(name[1]) : 0u);
  symtab_prefixes[bit >> 6] |= uint64_t{1} << (bit & 63);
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

}  // namespace

void symtab_init() {
  symtab = static_cast<symbol **>(xcalloc(hash_table_size, sizeof(symbol *)));
}

uint32_t hash(const char *name) {
  uint32_t h = 0;
  for (const char *p = name; *p; p++)
    h = (h << 7) + (h >> 25) +
        static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
  return h;
}

symbol *lookup_chain(symbol *s, const char *name, size_t len) {
  for (; s; s = s->next) {
    int c = compare(name, len, s);
    if (c <= 0) return c == 0 ? s : nullptr;
  }
  return nullptr;
}

void free_symbol(symbol *sym) {
  if (sym->active_calls > 0) {
    sym->doomed = true;
    return;
  }
  free(sym->name);
  if (sym->value.kind == value_text) free(const_cast<char *>(sym->value.text));
  free(sym);
}

symbol *lookup_symbol(const char *name, symbol_lookup mode) {
  size_t len = strlen(name);
  symbol **link = &symtab[hash(name) % hash_table_size];
  symbol *s = *link;
  while (s && compare(name, len, s) > 0) {
    link = &s->next;
    s = *link;
  }
  bool found = s && compare(name, len, s) == 0;

  switch (mode) {
    case lookup_find:
      return found ? s : nullptr;

    case lookup_insert: {
      if (found && s->active_calls <= 0) return s;
      symbol *n = new_symbol(name, len);
      if (found) {
        s->doomed = true;
        n->traced = s->traced;
        n->next = s->next;
        s->next = nullptr;
      } else {
        n->next = s;
      }
      *link = n;
      return n;
    }

    case lookup_push: {
      symbol *n = new_symbol(name, len);
      n->next = s;
      if (found) {
        s->hidden = true;
        n->traced = s->traced;
      }
      *link = n;
      return n;
    }

    case lookup_delete:
    case lookup_pop: {
      if (!found) return nullptr;
      bool traced = false;
      if (mode == lookup_pop && s->next && s->next->hidden) {
        s->next->hidden = false;
        s->next->traced = s->traced;
      } else {
        traced = s->traced;
      }
      *link = s->next;
      free_symbol(s);
      if (mode == lookup_delete) {
        while (*link && (*link)->hidden) {
          symbol *h = *link;
          *link = h->next;
          free_symbol(h);
        }
      }
      if (traced) {
        symbol *n = new_symbol(name, len);
        n->traced = true;
        n->next = *link;
        *link = n;
      }
      return nullptr;
    }
  }
  qx_internal_error("INTERNAL ERROR: invalid mode to symbol_lookup ()");
}

void hack_all_symbols(void (*func)(symbol *, void *), void *data) {
  for (unsigned i = 0; i < hash_table_size; i++) {
    symbol *s = symtab[i];
    while (s) {
      symbol *n = s->next;
      func(s, data);
      s = n;
    }
  }
}
