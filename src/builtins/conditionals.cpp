// The builtins that choose and loop: ifdef and ifelse pick one of their
// arguments, shift drops the first so that recursion can walk a list.
#include "builtins.h"

#include "../../lib/obstack.h"
#include "../common.h"
#include "../symtab.h"
#include "../builtin.h"
#include "../macro_body.h"
#include "../fast_paths.h"
#include "../forward.h"

#include <cstring>

void qx_ifdef(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 3, 4)) return;
  int pick;
  if (is_defined(lookup_symbol(arg_text(argv, 1), lookup_find)))
    pick = 2;
  else if (argc >= 4)
    pick = 3;
  else
    return;
  obstack_grow(obs, arg_text(argv, pick), arg_len(argv, pick));
}

namespace {

// Appends the chosen branch of ifelse; its markers stay.
inline void grow_branch(obstack *obs, token_value **a, int i) {
  obstack_grow(obs, arg_text(a, i), arg_len(a, i));
  if (a[i]->marked) note_marked_expansion();
}

// Whether two texts are equal up to their first NUL, as strcmp tells;
// short ones are compared here instead of through a call.
inline bool same_text(const char *a, const char *b, size_t len) {
  if (len > 16) return strcmp(a, b) == 0;
  for (;; a++, b++) {
    if (*a != *b) return false;
    if (!*a) return true;
  }
}

}  // namespace

void qx_ifelse(obstack *obs, int argc, token_value **argv) {
  if (argc == 2) return;
  if (bad_argc(argv[0], argc, 4, 0)) return;
  // One argument too many after the last triple: argc 6, 9, ...
  if (argc > 5) bad_argc(argv[0], (argc + 2) % 3, 0, 1);
  int n = argc - 1;
  token_value **a = argv + 1;
  while (true) {
    if (a[0]->len == a[1]->len && same_text(arg_text(a, 0), arg_text(a, 1), a[0]->len)) {
      grow_branch(obs, a, 2);
      return;
    }
    if (n == 3) return;
    if (n == 4 || n == 5) {
      grow_branch(obs, a, 3);
      return;
    }
    a += 3;
    n -= 3;
  }
}

void qx_shift(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 0)) return;
  if (fast_paths && forward_args(obs, argc - 1, argv + 1)) return;
  dump_args(obs, argc - 1, argv + 1, ",", true);
}

// name, extension, builtin args, needs parens, handler; a null name ends
// the part.
const builtin conditional_builtins[] = {
    {"ifdef", false, false, true, qx_ifdef},
    {"ifelse", false, false, true, qx_ifelse},
    {"shift", false, false, true, qx_shift},
    {nullptr, false, false, false, nullptr},
};
