// The expansion of a text macro's body.  A body is read reference by
// reference, or, from its second call on, by a plan of where its
// references are; arguments that hold forwarded-argument markers keep them
// or are written flat, as the body allows.
#include "macro_body.h"

#include "../lib/obstack.h"
#include "../lib/xalloc.h"
#include "common.h"
#include "input.h"
#include "scan.h"
#include "symtab.h"
#include "forward.h"
#include "number_text.h"
#include "fast_paths.h"

#include <climits>
#include <cstdint>
#include <cstring>

void dump_args(obstack *obs, int argc, token_value **argv, const char *sep, bool quoted) {
  if (argc < 2) return;
  size_t seplen = sep[0] && !sep[1] ? 1 : strlen(sep);
  size_t lq = quoted ? lquote.length : 0, rq = quoted ? rquote.length : 0;
  // The room for the whole list is made once; the pieces are then stored.
  size_t total = (argc - 2) * seplen + (argc - 1) * (lq + rq);
  for (int i = 1; i < argc; i++) total += arg_len(argv, i);
  if (obstack_room(obs) < total) obstack_newchunk(obs, total);
  char *out = obstack_next_free(obs);
  if (seplen == 1 && lq == 1 && rq == 1) {
    // A quoted list under one-byte quotes, the common case.
    const char s0 = sep[0], l0 = lquote.string[0], r0 = rquote.string[0];
    for (int i = 1; i < argc; i++) {
      if (i > 1) *out++ = s0;
      *out++ = l0;
      size_t len = arg_len(argv, i);
      copy_bytes(out, arg_text(argv, i), len);
      out += len;
      *out++ = r0;
    }
  } else {
    for (int i = 1; i < argc; i++) {
      if (i > 1) {
        copy_bytes(out, sep, seplen);
        out += seplen;
      }
      copy_bytes(out, lquote.string, lq);
      out += lq;
      size_t len = arg_len(argv, i);
      copy_bytes(out, arg_text(argv, i), len);
      out += len;
      copy_bytes(out, rquote.string, rq);
      out += rq;
    }
  }
  obstack_blank_fast(obs, total);
}

namespace {

// Whether the expansion of the running call may hold markers: not when the
// body has a NUL byte, which would read as one.
int markers_usable = -1;

bool body_takes_markers(const symbol *sym) {
  if (markers_usable < 0) markers_usable = !scan_find_char(sym->value.text, sym->value.len, '\0');
  return markers_usable;
}

// Appends an argument to the expansion of a text macro.
void grow_arg(obstack *obs, const symbol *sym, const token_value *v) {
  if (!v->marked) {
    obstack_grow(obs, v->text, v->len);
  } else if (body_takes_markers(sym)) {
    obstack_grow(obs, v->text, v->len);
    note_marked_expansion();
  } else {
    forward_grow_flat(obs, v->text, v->len);
  }
}

void grow_all_args(obstack *obs, const symbol *sym, int argc, token_value **argv, bool quoted) {
  for (int i = 1; i < argc; i++) {
    if (i > 1) obstack_1grow(obs, ',');
    if (quoted) obstack_grow(obs, lquote.string, lquote.length);
    if (argv[i]->kind == value_text) grow_arg(obs, sym, argv[i]);
    if (quoted) obstack_grow(obs, rquote.string, rquote.length);
  }
}

// The first `$` in [p, end), or null.  Short spans (most bodies, and the
// text between their references) are looked through here, not by a call.
const char *find_dollar(const char *p, const char *end) {
  if (end - p > 16) return scan_find_char(p, end - p, '$');
  for (; p < end; p++)
    if (*p == '$') return p;
  return nullptr;
}

// The next reference to the arguments in [p, end): returns its `$`, or
// null when there is none, with its kind (an argument index, ref_count,
// ref_star or ref_at) in `*ref` and the byte after it in `*after`.  A `$`
// in the last byte, or before a character that makes no reference, is
// text.  The index has one digit under -G, any number of them otherwise.
const char *next_reference(const char *p, const char *end, int32_t *ref, const char **after) {
  while (p < end) {
    p = find_dollar(p, end);
    if (!p || p + 1 == end) return nullptr;
    const char *q = p + 1;
    if (*q >= '0' && *q <= '9') {
      long index = *q++ - '0';
      if (!no_vek_extensions) {
        while (q < end && *q >= '0' && *q <= '9') {
          if (index <= INT_MAX) index = index * 10 + (*q - '0');
          q++;
        }
      }
      *ref = index > INT_MAX ? INT_MAX : static_cast<int32_t>(index);
    } else if (*q == '#' || *q == '*' || *q == '@') {
      *ref = *q == '#' ? ref_count : *q == '*' ? ref_star : ref_at;
      q++;
    } else {
      p = q;
      continue;
    }
    *after = q;
    return p;
  }
  return nullptr;
}

// Cuts the body of `sym` at its references, as expand_body reads them.
// Null when the body has no `$`, or is too long for the plan's offsets.
body_plan *make_plan(const symbol *sym) {
  const char *text = sym->value.text;
  const char *end = text + sym->value.len;
  if (sym->value.len > UINT32_MAX) return nullptr;
  size_t dollars = 0;
  for (const char *p = text; (p = scan_find_char(p, end - p, '$')); p++) dollars++;
  if (!dollars) return nullptr;
  auto *plan = static_cast<body_plan *>(xmalloc(sizeof(body_plan) + dollars * sizeof(body_op)));
  uint32_t n = 0, literal_len = 0;
  bool args_only = true;
  const char *run = text, *p, *q;
  int32_t ref;
  for (; (p = next_reference(run, end, &ref, &q)); run = q) {
    body_op &op = plan->ops[n++];
    op.start = static_cast<uint32_t>(run - text);
    op.len = static_cast<uint32_t>(p - run);
    op.ref = ref;
    literal_len += static_cast<uint32_t>(p - run);
    args_only &= ref >= 1;
  }
  body_op &last = plan->ops[n++];
  last.start = static_cast<uint32_t>(run - text);
  last.len = static_cast<uint32_t>(end - run);
  last.ref = ref_none;
  plan->count = n;
  plan->literal_len = literal_len + static_cast<uint32_t>(end - run);
  plan->args_only = args_only;
  plan->literals_ready = false;
  plan->literals_checked = false;
  return plan;
}

// The body text [lit, lit + len) and then the text of `v` (none when null),
// with one check for room.
inline void grow_piece(obstack *obs, const char *lit, size_t len, const token_value *v) {
  size_t n = v ? v->len : 0;
  if (obstack_room(obs) < len + n) obstack_newchunk(obs, len + n);
  char *out = obstack_next_free(obs);
  copy_bytes(out, lit, len);
  if (n) copy_bytes(out + len, v->text, n);
  obstack_blank_fast(obs, len + n);
}

// $* and $@ into the expansion of `sym`.
void grow_all(obstack *obs, symbol *sym, int argc, token_value **argv, bool marked, bool at) {
  if (at && fast_paths && body_takes_markers(sym) && forward_args(obs, argc, argv)) {
    // written as a marker
  } else if (marked) {
    grow_all_args(obs, sym, argc, argv, at);
  } else {
    dump_args(obs, argc, argv, ",", at);
  }
}

// The expansion of a body by its plan, for arguments without markers.
void expand_planned(obstack *obs, symbol *sym, const body_plan *plan, int argc,
                    token_value **argv) {
  const char *text = sym->value.text;
  for (const body_op *op = plan->ops;; op++) {
    const char *lit = text + op->start;
    size_t before = op->len;
    if (op->ref >= 0) {
      const token_value *v = op->ref < argc ? argv[op->ref] : nullptr;
      grow_piece(obs, lit, before, v && v->kind == value_text ? v : nullptr);
      continue;
    }
    obstack_grow(obs, lit, before);
    if (op->ref == ref_none) return;
    if (op->ref == ref_count)
      shipout_int(obs, argc - 1);
    else
      grow_all(obs, sym, argc, argv, false, op->ref == ref_at);
  }
}

// The expansion of a body read reference by reference.
void expand_body(obstack *obs, symbol *sym, int argc, token_value **argv, bool marked) {
  const char *text = sym->value.text;
  const char *end = text + sym->value.len;
  // run is the start of the body text not yet copied.
  const char *run = text, *p, *q;
  int32_t ref;
  for (; (p = next_reference(run, end, &ref, &q)); run = q) {
    if (ref < 0) {
      obstack_grow(obs, run, p - run);
      if (ref == ref_count)
        shipout_int(obs, argc - 1);
      else
        grow_all(obs, sym, argc, argv, marked, ref == ref_at);
      continue;
    }
    const token_value *v = ref < argc ? argv[ref] : nullptr;
    if (v && v->kind != value_text) v = nullptr;  // a builtin reference expands to nothing
    if (marked && v) {
      obstack_grow(obs, run, p - run);
      grow_arg(obs, sym, v);
    } else {
      grow_piece(obs, run, p - run, v);
    }
  }
  obstack_grow(obs, run, end - run);
}

}  // namespace

// A body is read reference by reference at its first call after it was
// defined; from the second call on, without markers in the arguments, it
// is expanded by a plan that holds where its references are.  A body
// without `$` is copied as it is from the first call on.
void expand_user_macro(obstack *obs, symbol *sym, int argc, token_value **argv) {
  markers_usable = -1;
  bool marked = call_args_marked;
  if (fast_paths && !marked) {
    if (!sym->called) {
      // At the first call a text without `$` is known as such at once.
      sym->called = true;
      sym->text_plain = !scan_find_char(sym->value.text, sym->value.len, '$');
      sym->plan_tried = sym->text_plain;
    } else if (!sym->plan_tried) {
      sym->plan = make_plan(sym);
      sym->plan_tried = true;
    }
    if (sym->text_plain) {
      obstack_grow(obs, sym->value.text, sym->value.len);
      return;
    }
    if (sym->plan) {
      expand_planned(obs, sym, sym->plan, argc, argv);
      return;
    }
  }
  expand_body(obs, sym, argc, argv, marked);
}
