// The regular-expression engine.  An expression is parsed without
// recursion straight into a small automaton (one node per character test,
// anchor, group boundary or choice), which is searched in three ways:
//
//  - the span of the match: one pass over the text with a set of active
//    nodes, each remembering the earliest offset its match started at, so
//    that the leftmost start and the longest match there come out of a
//    single scan, in time proportional to the text times the expression;
//  - the groups of that span: a pass backwards from the end of the match
//    marks, for each offset, the nodes from which the end is still
//    reachable; a walk forwards then takes at each choice the preferred
//    branch among those that can still reach the end;
//  - with back references, which no automaton can follow, a backtracking
//    search over the paths of the automaton, kept to the starts and the
//    nodes from which a match could go on if back references matched any
//    text (one pass backwards over the text), with a bounded memory of
//    the states it has tried.
//
// Every answer can be checked against the expression (regex_check); builds
// with QX_REGEX_CHECK do so on every search.
//
// The preferred branch: the first alternative before the second (but a
// non-empty alternative before an empty one), another round of a loop
// before leaving it.  Within one offset a loop whose round matched nothing
// is not entered again by the same way.
#include "regex_engine.h"

#ifdef QX_PLATFORM_REGEX
#include "../lib/gnu_regex.h"
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace {

// The messages of failed compiles.
const char msg_trailing_backslash[] = "Trailing backslash";
const char msg_unmatched_open[] = "Unmatched ( or \\(";
const char msg_unmatched_close[] = "Unmatched ) or \\)";
const char msg_unmatched_bracket[] = "Unmatched [, [^, [:, [., or [=";
const char msg_bad_backref[] = "Invalid back reference";
const char msg_bad_range[] = "Invalid range end";
const char msg_bad_collation[] = "Invalid collation character";
const char msg_bad_pattern[] = "Invalid regular expression";

enum node_kind : uint8_t {
  k_char,     // the byte `c`
  k_set,      // a byte of set `arg`
  k_any,      // any byte but newline
  k_assert,   // the condition `c` at the offset
  k_backref,  // the text of group `arg` again
  k_open,     // group `arg` starts
  k_close,    // group `arg` ends
  k_split,    // out0, else out1
  k_nop,      // an empty alternation
  k_match,
};

enum assert_kind : uint8_t {
  a_line_first,
  a_line_last,
  a_buf_first,
  a_buf_last,
  a_word_first,
  a_word_last,
  a_word_delim,
  a_not_word_delim,
};

struct node {
  node_kind kind;
  uint8_t c;
  int32_t arg;
  int32_t out0;
  int32_t out1;
  int32_t loop;  // the innermost "+" loop whose body holds the node, or -1
};

struct byte_set {
  uint64_t bits[4];
  bool has(unsigned char b) const { return bits[b >> 6] >> (b & 63) & 1; }
  void add(unsigned char b) { bits[b >> 6] |= uint64_t{1} << (b & 63); }
};

// A "+" loop: its body runs once, then `split` chooses between another
// round (out0, back to `first`) and the rest.  The first round and the
// later ones count as different places for the rule on empty rounds.
struct plus_loop {
  int32_t split;
  int32_t first;
  int32_t parent;  // the enclosing "+" loop, or -1
  int32_t mark;    // the nodes from `mark` to `split` make the loop
};

// A group written directly under "*" or "?" is optional in every round;
// one under "+" in all rounds but the first.
enum optional_kind : uint8_t { opt_never, opt_always, opt_after_first };

}  // namespace

// The spans that the threads of the span search carry, in blocks of one
// entry per group boundary.  Its room is kept between searches and grows
// without being filled: every block is written before it is read.
struct span_pool {
  std::unique_ptr<long[]> data;
  size_t size = 0, room = 0;

  // Makes room for a block of `k` entries at the end; returns where it is.
  size_t add(size_t k) {
    if (size + k > room) {
      size_t grown = std::max(std::max(2 * room, size + k), size_t{1024});
      std::unique_ptr<long[]> more(new long[grown]);
      if (size) memcpy(more.get(), data.get(), size * sizeof(long));
      data.swap(more);
      room = grown;
    }
    size_t at = size;
    size += k;
    return at;
  }
  long *at(size_t i) { return data.get() + i; }
  void clear() { size = 0; }
};

namespace {

// Copies a block of `k` spans (an even number: two for each group), a few
// dozen bytes that a string instruction of the C library's copy would be
// slow to start on, in moves of two.
inline void copy_spans(long *to, const long *from, size_t k) {
  if (k > 8) {
    memcpy(to, from, k * sizeof(long));
    return;
  }
  // Up to four pairs, the second two ending at the end.
  long a[2], b[2], c[2], d[2];
  memcpy(a, from, sizeof a);
  memcpy(b, from + k - 2, sizeof b);
  if (k > 4) {
    memcpy(c, from + 2, sizeof c);
    memcpy(d, from + k - 4, sizeof d);
    memcpy(to + 2, c, sizeof c);
    memcpy(to + k - 4, d, sizeof d);
  }
  memcpy(to, a, sizeof a);
  memcpy(to + k - 2, b, sizeof b);
}

}  // namespace

// A thread of the span search: a consuming node and where its match began.
struct regex_thread {
  int32_t n;
  long start;
  size_t regs;  // with groups in the forward pass: where its spans are in the pool
};

struct regex {
  std::vector<node> nodes;
  std::vector<byte_set> sets;
  std::vector<plus_loop> loops;
  std::vector<int32_t> enters_loop;         // per node: the loop whose body starts there, or -1
  std::vector<uint8_t> group_optional;      // per group (index 0 unused)
  std::vector<int32_t> group_loop;          // per group: the "+" loop it is written under, or -1
  std::vector<int32_t> group_last;          // per group: the last group inside it (itself if none)
  std::vector<std::vector<int32_t>> preds;  // per node: the choice-free nodes leading to it
  std::vector<int32_t> consumers;           // the nodes that consume a byte
  int loop_depth = 0;                       // the deepest nesting of "+" loops
  std::vector<int32_t> backref_groups;      // the groups that back references name
  // The groups come out of the forward pass itself: see find_one_pass.
  bool one_pass = false;
  // Whether a path can come to a place twice between two bytes, and
  // whether an empty round can be undone: without them the walks keep no
  // record of places passed, or of the changes an undoing would need.
  bool empty_cycles = true;
  bool undoable_rounds = true;
  span_pool pool, next_pool;
  std::vector<long> best_regs;
  int32_t start = 0;
  size_t groups = 0;
  bool has_backrefs = false;
  // The bytes a match can start with, when every match starts with one.
  bool first_known = false;
  byte_set first;
  // Work space of the searches, kept between calls.
  std::vector<uint32_t> mark;
  uint32_t generation = 0;
  std::vector<int32_t> stack;
  std::vector<int32_t> closure_stack;  // 2 entries per node and one more
  std::vector<regex_thread> cur, next;
  std::vector<uint64_t> live;
  // Work space of the backtracking search.
  std::vector<uint64_t> relaxed_live;
  std::vector<int32_t> relaxed_cur, relaxed_next;
  bool can_end_unanchored = true;
#ifdef QX_PLATFORM_REGEX
  gnu_regex *platform = nullptr;
  ~regex() {
    if (platform) gnu_regex_free(platform);
  }
#endif
};

namespace {

bool is_word(int c) {
  return c >= 0 &&
         ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
}

bool is_space_byte(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// ----------------------------------------------------------------- parser

// A piece of automaton under construction: its first node (-1 for none:
// it matches the empty string) and the list of its dangling exits, threaded
// through the exit slots themselves (slot = node * 2 + which).
struct fragment {
  int32_t first = -1;
  int32_t holes = -1;
  int32_t tail = -1;
};

struct compiler {
  regex *re;
  const unsigned char *p;
  const unsigned char *end;
  const unsigned char *pattern;
  const char *error = nullptr;
  // The groups a back reference may name: those closed before it, but not
  // in an earlier alternative of the same alternation.  closed_order lists
  // them in the order they closed.
  std::vector<bool> group_closed;
  std::vector<int32_t> closed_order;

  int32_t &slot(int32_t s) { return s & 1 ? re->nodes[s >> 1].out1 : re->nodes[s >> 1].out0; }

  int32_t add(node_kind kind, uint8_t c = 0, int32_t arg = 0) {
    re->nodes.push_back(node{kind, c, arg, -1, -1, -1});
    re->enters_loop.push_back(-1);
    return static_cast<int32_t>(re->nodes.size() - 1);
  }

  // A one-node fragment whose exit is the node's out0.
  fragment single(int32_t n) {
    fragment f;
    f.first = n;
    f.holes = f.tail = n * 2;
    return f;
  }

  void patch(const fragment &f, int32_t target) {
    for (int32_t s = f.holes; s != -1;) {
      int32_t next = slot(s);
      slot(s) = target;
      if (s == f.tail) break;
      s = next;
    }
  }

  // Joins the exit lists of two fragments; either may be empty.
  static void join_holes(fragment *into, const fragment &more, compiler *c) {
    if (more.holes == -1) return;
    if (into->holes == -1) {
      into->holes = more.holes;
      into->tail = more.tail;
      return;
    }
    c->slot(into->tail) = more.holes;
    into->tail = more.tail;
  }

  fragment concat(fragment a, const fragment &b) {
    if (a.first == -1) return b;
    if (b.first == -1) return a;
    patch(a, b.first);
    fragment f;
    f.first = a.first;
    f.holes = b.holes;
    f.tail = b.tail;
    return f;
  }

  // A choice between `a` (preferred) and `b`; an empty side is taken last.
  fragment alternate(fragment a, fragment b) {
    if (a.first == -1 && b.first == -1) return single(add(k_nop));
    int32_t s = add(k_split);
    fragment f;
    f.first = s;
    if (a.first == -1) std::swap(a, b);
    re->nodes[s].out0 = a.first;
    f.holes = a.holes;
    f.tail = a.tail;
    if (b.first == -1) {
      fragment hole;
      hole.holes = hole.tail = s * 2 + 1;
      join_holes(&f, hole, this);
    } else {
      re->nodes[s].out1 = b.first;
      join_holes(&f, b, this);
    }
    return f;
  }
};

// The pieces of one level of nesting while it is parsed: the alternatives
// so far, the current branch, and the last atom of the branch (which a
// repetition operator applies to), kept apart until the next atom.
struct level {
  fragment alternatives;
  bool has_alternatives = false;
  fragment branch;
  fragment atom;
  bool has_atom = false;
  int32_t atom_group = 0;  // the group the atom is, or 0
  int32_t atom_mark = 0;   // the first node made for the atom
  int32_t group = 0;       // the group this level is the inside of (0: the top)
  int32_t first_node = 0;  // the first node made inside the group
  size_t closed_mark = 0;  // closed_order's length when the level began
  std::vector<int32_t> closed_in_alternatives;  // closed in earlier alternatives
};

enum repeat_op { rep_star, rep_plus, rep_opt };

// Parses a bracket expression after its "["; fills `set`.  Returns false
// with c->error set on failure.
bool parse_bracket(compiler *c, byte_set *set) {
  const unsigned char *&p = c->p;
  const unsigned char *end = c->end;
  bool negate = false;
  memset(set, 0, sizeof *set);
  if (p < end && *p == '^') {
    negate = true;
    p++;
  }
  if (p >= end) return c->error = msg_bad_pattern, false;
  bool first_round = true;
  // One element: a byte, or a collating symbol [.x.] or equivalence class
  // [=x=] of one byte.  Returns 0 on success, with the byte in `*out` and
  // whether it was an equivalence class in `*equiv`.
  auto element = [&](int *out, bool *equiv, bool accept_hyphen) -> const char * {
    *equiv = false;
    if (p >= end) return msg_unmatched_bracket;
    if (*p == '[' && p + 1 < end && (p[1] == '.' || p[1] == '=')) {
      unsigned char delim = p[1];
      p += 2;
      const unsigned char *name = p;
      if (p >= end) return msg_unmatched_bracket;
      for (int i = 0;; i++) {
        if (i >= 32) return msg_unmatched_bracket;
        if (p >= end) return msg_unmatched_bracket;
        unsigned char ch = *p++;
        if (p >= end) return msg_unmatched_bracket;
        if (ch == delim && *p == ']') break;
      }
      size_t name_len = static_cast<size_t>(p - 1 - name);
      p++;
      *equiv = delim == '=';
      // A bad name is reported by the caller: an equivalence class at
      // once (as a range end it is a bad range whatever its name), a
      // collating symbol once the next element shows the bracket goes on.
      if (name_len != 1) {
        *out = -1;
        return nullptr;
      }
      *out = *name;
      return nullptr;
    }
    if (*p == '-' && !accept_hyphen) {
      if (!(p + 1 < end && p[1] == ']')) return msg_bad_range;
    }
    *out = *p++;
    return nullptr;
  };
  for (;;) {
    if (p >= end) return c->error = msg_unmatched_bracket, false;
    int lo;
    bool lo_equiv;
    // The first "]" is a member, as is a "-" first or last.
    const char *err;
    if (first_round && *p == ']') {
      lo = *p++;
      lo_equiv = false;
    } else {
      err = element(&lo, &lo_equiv, first_round);
      if (err) return c->error = err, false;
      if (lo_equiv && lo < 0) return c->error = msg_bad_collation, false;
    }
    first_round = false;
    if (p >= end) return c->error = msg_unmatched_bracket, false;
    bool range = false;
    if (!lo_equiv && *p == '-') {
      if (p + 1 >= end) return c->error = msg_unmatched_bracket, false;
      if (p[1] != ']') {
        p++;
        range = true;
      }
    }
    if (range) {
      int hi;
      bool hi_equiv;
      err = element(&hi, &hi_equiv, true);
      if (err) return c->error = err, false;
      if (hi_equiv) return c->error = msg_bad_range, false;
      if (lo < 0 || hi < 0) return c->error = msg_bad_collation, false;
      for (int b = lo; b <= hi; b++) set->add(static_cast<unsigned char>(b));
    } else {
      if (lo < 0) return c->error = msg_bad_collation, false;
      set->add(static_cast<unsigned char>(lo));
    }
    if (p >= end) return c->error = msg_unmatched_bracket, false;
    if (*p == ']') {
      p++;
      break;
    }
  }
  if (negate)
    for (uint64_t &w : set->bits) w = ~w;
  return true;
}

int32_t add_set(compiler *c, const byte_set &s) {
  c->re->sets.push_back(s);
  return c->add(k_set, 0, static_cast<int32_t>(c->re->sets.size() - 1));
}

int32_t add_class(compiler *c, bool (*test)(unsigned char), bool negate) {
  byte_set s;
  memset(&s, 0, sizeof s);
  for (int b = 0; b < 256; b++)
    if (test(static_cast<unsigned char>(b)) != negate) s.add(static_cast<unsigned char>(b));
  return add_set(c, s);
}

bool word_byte(unsigned char b) {
  return is_word(b);
}

// At the end of an alternation, the groups of all its alternatives count
// as closed.
void reopen_alternatives(compiler *c, level *lv) {
  for (int32_t g : lv->closed_in_alternatives) {
    c->group_closed[g] = true;
    c->closed_order.push_back(g);
  }
  lv->closed_in_alternatives.clear();
}

// Finishes the pending atom of `lv` into its branch.
void flush_atom(compiler *c, level *lv) {
  if (!lv->has_atom) return;
  lv->branch = c->concat(lv->branch, lv->atom);
  lv->has_atom = false;
}

// Makes `f` the pending atom; `mark` is the first node made for it.
void set_atom(compiler *c, level *lv, fragment f, int32_t group, int32_t mark) {
  flush_atom(c, lv);
  lv->atom = f;
  lv->has_atom = true;
  lv->atom_group = group;
  lv->atom_mark = mark;
}

// An atom of one node.
void set_single(compiler *c, level *lv, int32_t n) {
  set_atom(c, lv, c->single(n), 0, n);
}

// Applies a run of repetition operators to the pending atom.
void repeat_atom(compiler *c, level *lv, repeat_op op) {
  regex *re = c->re;
  fragment a = lv->atom;
  int32_t g = lv->atom_group;
  if (op == rep_plus) {
    int32_t id = static_cast<int32_t>(re->loops.size());
    int32_t s = c->add(k_split);
    re->loops.push_back(plus_loop{s, a.first, -1, lv->atom_mark});
    re->enters_loop[a.first] = id;
    c->patch(a, s);
    re->nodes[s].out0 = a.first;
    fragment f;
    f.first = a.first;
    f.holes = f.tail = s * 2 + 1;
    lv->atom = f;
    if (g) {
      re->group_optional[g] = opt_after_first;
      re->group_loop[g] = id;
    }
  } else {
    int32_t s = c->add(k_split);
    c->re->nodes[s].out0 = a.first;
    fragment f;
    f.first = s;
    f.holes = f.tail = s * 2 + 1;
    if (op == rep_star) {
      c->patch(a, s);
    } else {
      c->join_holes(&f, a, c);
    }
    lv->atom = f;
    if (g) re->group_optional[g] = opt_always;
  }
  lv->atom_group = 0;
}

void compile(compiler *c) {
  regex *re = c->re;
  const unsigned char *&p = c->p;
  const unsigned char *end = c->end;
  std::vector<level> levels(1);
  re->group_optional.push_back(opt_never);
  re->group_loop.push_back(-1);
  re->group_last.push_back(0);
  c->group_closed.push_back(false);
  bool branch_start = true;  // just after the start, "\(" or "\|"
  bool after_anchor = false;
  while (p < end) {
    level *lv = &levels.back();
    unsigned char ch = *p;
    bool was_start = branch_start;
    bool was_anchor = after_anchor;
    branch_start = false;
    after_anchor = false;
    if (ch == '*' || ch == '+' || ch == '?') {
      if (was_start || was_anchor || !lv->has_atom) {
        set_single(c, lv, c->add(k_char, ch));
        p++;
        // A run of operators after a literal one applies to it.
        if (!(p < end && (*p == '*' || *p == '+' || *p == '?'))) continue;
        ch = *p;
      }
      bool all_plus = true, all_opt = true;
      while (p < end && (*p == '*' || *p == '+' || *p == '?')) {
        all_plus = all_plus && *p == '+';
        all_opt = all_opt && *p == '?';
        p++;
      }
      repeat_atom(c, lv, all_plus ? rep_plus : all_opt ? rep_opt : rep_star);
      continue;
    }
    if (ch == '^' && (was_start || p == c->pattern)) {
      flush_atom(c, lv);
      lv->branch = c->concat(lv->branch, c->single(c->add(k_assert, a_line_first)));
      after_anchor = true;
      p++;
      continue;
    }
    if (ch == '$' &&
        (p + 1 == end || (p + 2 < end && p[1] == '\\' && (p[2] == '|' || p[2] == ')')))) {
      flush_atom(c, lv);
      lv->branch = c->concat(lv->branch, c->single(c->add(k_assert, a_line_last)));
      after_anchor = true;
      p++;
      continue;
    }
    if (ch == '[') {
      p++;
      byte_set s;
      if (!parse_bracket(c, &s)) return;
      set_single(c, lv, add_set(c, s));
      continue;
    }
    if (ch == '.') {
      p++;
      set_single(c, lv, c->add(k_any));
      continue;
    }
    if (ch != '\\') {
      p++;
      set_single(c, lv, c->add(k_char, ch));
      continue;
    }
    if (p + 1 >= end) {
      c->error = msg_trailing_backslash;
      return;
    }
    unsigned char e = p[1];
    p += 2;
    int anchor = -1;
    switch (e) {
      case '(': {
        flush_atom(c, lv);
        level inner;
        inner.group = static_cast<int32_t>(++re->groups);
        inner.first_node = static_cast<int32_t>(re->nodes.size());
        inner.closed_mark = c->closed_order.size();
        re->group_optional.push_back(opt_never);
        re->group_loop.push_back(-1);
        re->group_last.push_back(0);
        c->group_closed.push_back(false);
        levels.push_back(inner);
        branch_start = true;
        continue;
      }
      case ')': {
        if (levels.size() == 1) {
          c->error = msg_unmatched_close;
          return;
        }
        flush_atom(c, lv);
        fragment body = lv->branch;
        if (lv->has_alternatives) body = c->alternate(lv->alternatives, body);
        int32_t g = lv->group;
        int32_t mark = lv->first_node;
        re->group_last[g] = static_cast<int32_t>(re->groups);
        reopen_alternatives(c, lv);
        levels.pop_back();
        level *outer = &levels.back();
        int32_t open = c->add(k_open, 0, g);
        fragment f = c->single(open);
        f = c->concat(f, body);
        f = c->concat(f, c->single(c->add(k_close, 0, g)));
        c->group_closed[g] = true;
        c->closed_order.push_back(g);
        set_atom(c, outer, f, g, mark);
        continue;
      }
      case '|': {
        flush_atom(c, lv);
        lv->alternatives =
            lv->has_alternatives ? c->alternate(lv->alternatives, lv->branch) : lv->branch;
        lv->has_alternatives = true;
        lv->branch = fragment();
        // Groups of the finished alternative cannot be named in the next.
        while (c->closed_order.size() > lv->closed_mark) {
          int32_t done = c->closed_order.back();
          c->closed_order.pop_back();
          c->group_closed[done] = false;
          lv->closed_in_alternatives.push_back(done);
        }
        branch_start = true;
        continue;
      }
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        size_t g = e - '0';
        if (g >= c->group_closed.size() || !c->group_closed[g]) {
          c->error = msg_bad_backref;
          return;
        }
        re->has_backrefs = true;
        set_single(c, lv, c->add(k_backref, 0, static_cast<int32_t>(g)));
        continue;
      }
      case 'w':
        set_single(c, lv, add_class(c, word_byte, false));
        continue;
      case 'W':
        set_single(c, lv, add_class(c, word_byte, true));
        continue;
      case 's':
        set_single(c, lv, add_class(c, is_space_byte, false));
        continue;
      case 'S':
        set_single(c, lv, add_class(c, is_space_byte, true));
        continue;
      case '<':
        anchor = a_word_first;
        break;
      case '>':
        anchor = a_word_last;
        break;
      case 'b':
        anchor = a_word_delim;
        break;
      case 'B':
        anchor = a_not_word_delim;
        break;
      case '`':
        anchor = a_buf_first;
        break;
      case '\'':
        anchor = a_buf_last;
        break;
      default:
        set_single(c, lv, c->add(k_char, e));
        continue;
    }
    flush_atom(c, lv);
    lv->branch = c->concat(lv->branch, c->single(c->add(k_assert, static_cast<uint8_t>(anchor))));
    after_anchor = true;
  }
  if (levels.size() > 1) {
    c->error = msg_unmatched_open;
    return;
  }
  level *lv = &levels.back();
  flush_atom(c, lv);
  fragment all = lv->branch;
  if (lv->has_alternatives) all = c->alternate(lv->alternatives, all);
  int32_t m = c->add(k_match);
  c->patch(all, m);
  re->start = all.first == -1 ? m : all.first;
}

// Gives each node the innermost "+" loop holding it, and each loop the one
// around it.  The nodes of a loop were made one after another, so the
// loops are nested ranges of node numbers.
void assign_loops(regex *re) {
  std::vector<int32_t> by_mark(re->loops.size());
  for (size_t i = 0; i < by_mark.size(); i++) by_mark[i] = static_cast<int32_t>(i);
  // Loops are made innermost first; order them by their first node, the
  // outer one first where two start together.
  std::sort(by_mark.begin(), by_mark.end(), [re](int32_t a, int32_t b) {
    const plus_loop &x = re->loops[a], &y = re->loops[b];
    return x.mark != y.mark ? x.mark < y.mark : x.split > y.split;
  });
  std::vector<int32_t> open;
  size_t next = 0;
  for (int32_t n = 0; n < static_cast<int32_t>(re->nodes.size()); n++) {
    while (!open.empty() && re->loops[open.back()].split < n) open.pop_back();
    while (next < by_mark.size() && re->loops[by_mark[next]].mark == n) {
      int32_t id = by_mark[next++];
      re->loops[id].parent = open.empty() ? -1 : open.back();
      open.push_back(id);
    }
    re->nodes[n].loop = open.empty() ? -1 : open.back();
    if (static_cast<int>(open.size()) > re->loop_depth)
      re->loop_depth = static_cast<int>(open.size());
  }
}

bool is_epsilon(node_kind k) {
  return k == k_assert || k == k_open || k == k_close || k == k_split || k == k_nop;
}

// The links backwards along the edges out of nodes that consume nothing,
// for the pass that finds where the end of a match is still reachable.
void link_predecessors(regex *re) {
  re->preds.assign(re->nodes.size(), {});
  for (int32_t n = 0; n < static_cast<int32_t>(re->nodes.size()); n++) {
    const node &x = re->nodes[n];
    if (x.kind <= k_any) re->consumers.push_back(n);
    if (!is_epsilon(x.kind)) continue;
    if (x.out0 >= 0) re->preds[x.out0].push_back(n);
    if (x.kind == k_split && x.out1 >= 0 && x.out1 != x.out0) re->preds[x.out1].push_back(n);
  }
}

// Whether some cycle of nodes can be gone round without consuming (a
// back reference may match nothing): only then can a path come to a place
// twice between two bytes.  A depth-first search that meets a node still
// on its path has found one.
bool has_empty_cycle(const regex *re) {
  size_t count = re->nodes.size();
  auto empty = [re](int32_t n) {
    return is_epsilon(re->nodes[n].kind) || re->nodes[n].kind == k_backref;
  };
  std::vector<uint8_t> state(count, 0);  // 0 new, 1 on the path, 2 done
  std::vector<std::pair<int32_t, int>> path;
  for (size_t root = 0; root < count; root++) {
    if (state[root] || !empty(static_cast<int32_t>(root))) continue;
    path.push_back({static_cast<int32_t>(root), 0});
    state[root] = 1;
    while (!path.empty()) {
      auto &[n, edge] = path.back();
      const node &x = re->nodes[n];
      int32_t to = -1;
      if (edge == 0) to = x.out0;
      if (edge == 1 && x.kind == k_split) to = x.out1;
      if (edge > 1 || (edge == 1 && x.kind != k_split)) {
        state[n] = 2;
        path.pop_back();
        continue;
      }
      edge++;
      if (to < 0 || !empty(to)) continue;
      if (state[to] == 1) return true;
      if (state[to] == 0) {
        state[to] = 1;
        path.push_back({to, 0});
      }
    }
  }
  return false;
}

// Whether the forward pass can keep the groups of its threads and give
// those of the preferred path, which is so when none of the rules that
// make the walk depend on where a path has been can apply: no cycle of
// nodes that consume nothing (an empty round of a loop), no optional group
// that can match the empty string, no anchor just before the end.
void find_one_pass(regex *re) {
  re->one_pass = false;
  size_t count = re->nodes.size();
  if (re->has_backrefs || re->groups == 0 || count > 4096) return;
  // No anchor reaches the end without consuming.
  std::vector<uint8_t> seen(count, 0);
  std::vector<int32_t> todo{static_cast<int32_t>(count - 1)};
  seen[count - 1] = 1;
  while (!todo.empty()) {
    int32_t z = todo.back();
    todo.pop_back();
    for (int32_t y : re->preds[z]) {
      if (seen[y]) continue;
      if (re->nodes[y].kind == k_assert) return;
      seen[y] = 1;
      todo.push_back(y);
    }
  }
  if (has_empty_cycle(re)) return;
  // No optional group whose inside can be passed without consuming.
  std::vector<int32_t> open(re->groups + 1, -1), close(re->groups + 1, -1);
  for (size_t n = 0; n < count; n++) {
    if (re->nodes[n].kind == k_open) open[re->nodes[n].arg] = static_cast<int32_t>(n);
    if (re->nodes[n].kind == k_close) close[re->nodes[n].arg] = static_cast<int32_t>(n);
  }
  for (size_t g = 1; g <= re->groups; g++) {
    if (re->group_optional[g] == opt_never) continue;
    std::fill(seen.begin(), seen.end(), 0);
    todo.assign(1, open[g]);
    while (!todo.empty()) {
      int32_t z = todo.back();
      todo.pop_back();
      if (z < 0 || seen[z]) continue;
      seen[z] = 1;
      if (z == close[g]) return;
      const node &x = re->nodes[z];
      if (!is_epsilon(x.kind)) continue;
      todo.push_back(x.out0);
      if (x.kind == k_split) todo.push_back(x.out1);
    }
  }
  re->one_pass = true;
}

// The bytes a match can start with: the consuming nodes reachable from the
// start without consuming, anchors taken as passed.  Unknown when the
// start reaches the end or a back reference that way.
void find_first_bytes(regex *re) {
  memset(&re->first, 0, sizeof re->first);
  std::vector<bool> seen(re->nodes.size());
  std::vector<int32_t> todo{re->start};
  while (!todo.empty()) {
    int32_t n = todo.back();
    todo.pop_back();
    if (n < 0 || seen[n]) continue;
    seen[n] = true;
    const node &x = re->nodes[n];
    switch (x.kind) {
      case k_char:
        re->first.add(x.c);
        break;
      case k_set:
        for (int w = 0; w < 4; w++) re->first.bits[w] |= re->sets[x.arg].bits[w];
        break;
      case k_any:
        for (int b = 0; b < 256; b++)
          if (b != '\n') re->first.add(static_cast<unsigned char>(b));
        break;
      case k_backref:
      case k_match:
        re->first_known = false;
        return;
      case k_split:
        todo.push_back(x.out1);
        todo.push_back(x.out0);
        break;
      default:
        todo.push_back(x.out0);
        break;
    }
  }
  re->first_known = true;
}

// ----------------------------------------------------------------- search

// What the anchors see at an offset.
struct context {
  const unsigned char *text;
  size_t len;
};

bool holds(const context &t, uint8_t kind, size_t p) {
  int before = p > 0 ? t.text[p - 1] : -1;
  int after = p < t.len ? t.text[p] : -1;
  switch (kind) {
    case a_line_first:
      return p == 0 || before == '\n';
    case a_line_last:
      return p == t.len || after == '\n';
    case a_buf_first:
      return p == 0;
    case a_buf_last:
      return p == t.len;
    case a_word_first:
      return !is_word(before) && is_word(after);
    case a_word_last:
      return is_word(before) && !is_word(after);
    case a_word_delim:
      return is_word(before) != is_word(after);
    default:
      return is_word(before) == is_word(after);
  }
}

// Whether consuming node `x` takes byte `b`.
bool takes(const regex *re, const node &x, unsigned char b) {
  switch (x.kind) {
    case k_char:
      return x.c == b;
    case k_set:
      return re->sets[x.arg].has(b);
    case k_any:
      return b != '\n';
    default:
      return false;
  }
}

uint32_t next_generation(regex *re) {
  if (++re->generation == 0) {
    std::fill(re->mark.begin(), re->mark.end(), 0);
    re->generation = 1;
  }
  return re->generation;
}

// Adds node `n` and everything reachable from it without consuming at
// offset `p` to `list`, with the match start `start`; nodes already there
// keep their (earlier) start.  Reports reaching the end in `*matched`.
void add_closure(regex *re, const context &t, std::vector<regex_thread> *list, int32_t n,
                 long start, size_t p, uint32_t gen, bool *matched) {
  // Each node is expanded once and pushes at most two more, so the stack
  // made at compile time is deep enough.
  int32_t *stack = re->closure_stack.data();
  size_t top = 0;
  stack[top++] = n;
  while (top > 0) {
    int32_t x = stack[--top];
    if (re->mark[x] == gen) continue;
    re->mark[x] = gen;
    const node &d = re->nodes[x];
    switch (d.kind) {
      case k_match:
        *matched = true;
        break;
      case k_char:
      case k_set:
      case k_any:
        list->push_back(regex_thread{x, start, 0});
        break;
      case k_assert:
        if (holds(t, d.c, p)) stack[top++] = d.out0;
        break;
      case k_split:
        stack[top++] = d.out1;
        stack[top++] = d.out0;
        break;
      case k_backref:
        break;
      default:
        stack[top++] = d.out0;
        break;
    }
  }
}

// Adds node `n` at offset `p` as add_closure does, with the spans at
// `regs` in re->next_pool, in the order of preference (so the first thread
// to reach a node is the preferred one); group boundaries copy the spans.
// The end reached records the spans in re->best_regs when `*matched` was
// still false.
void add_closure_groups(regex *re, const context &t, std::vector<regex_thread> *list, int32_t n,
                        long start, size_t regs, size_t p, uint32_t gen, bool *matched) {
  for (;;) {
    if (re->mark[n] == gen) return;
    re->mark[n] = gen;
    const node &d = re->nodes[n];
    switch (d.kind) {
      case k_match:
        if (!*matched) {
          *matched = true;
          size_t k = 2 * (re->groups + 1);
          re->best_regs.assign(re->next_pool.at(regs), re->next_pool.at(regs) + k);
        }
        return;
      case k_char:
      case k_set:
      case k_any:
        list->push_back(regex_thread{n, start, regs});
        return;
      case k_assert:
        if (!holds(t, d.c, p)) return;
        n = d.out0;
        break;
      case k_split:
        add_closure_groups(re, t, list, d.out0, start, regs, p, gen, matched);
        n = d.out1;
        break;
      case k_open:
      case k_close: {
        size_t k = 2 * (re->groups + 1);
        size_t copy = re->next_pool.add(k);
        long *to = re->next_pool.at(copy);
        copy_spans(to, re->next_pool.at(regs), k);
        if (d.kind == k_open) {
          to[2 * d.arg] = static_cast<long>(p);
          to[2 * d.arg + 1] = -1;
        } else {
          to[2 * d.arg + 1] = static_cast<long>(p);
        }
        regs = copy;
        n = d.out0;
        break;
      }
      default:
        n = d.out0;
        break;
    }
  }
}

// The leftmost-longest span of a match starting from `from` to `last`:
// returns the start (or -1) and the end in `*end`.  The list of threads is
// kept in the order of their starts, so the first thread to reach a node
// has the earliest start, and the first to reach the end the leftmost one.
// With `groups` (expressions for which find_one_pass holds), each thread
// also carries its spans, in the order of preference, and the spans of the
// match are left in re->best_regs.
long search_span(regex *re, const context &t, size_t from, size_t last, bool groups, size_t *end) {
  std::vector<regex_thread> &cur = re->cur;
  std::vector<regex_thread> &next = re->next;
  size_t k = 2 * (re->groups + 1);
  cur.clear();
  re->next_pool.clear();
  long best = -1;
  size_t best_end = 0;
  size_t p = from;
  uint32_t gen = next_generation(re);
  for (;;) {
    // cur holds the threads at p, and the marks of `gen` are those of p;
    // their spans are in next_pool.
    if (best < 0 && p <= last) {
      if (cur.empty() && re->first_known) {
        // Nothing is under way: skip to a byte a match can start with.
        size_t q = p;
        while (q < t.len && q <= last && !re->first.has(t.text[q])) q++;
        if (q >= t.len || q > last) break;
        if (q != p) {
          p = q;
          gen = next_generation(re);
        }
      }
      bool matched = false;
      if (groups) {
        size_t fresh = re->next_pool.add(k);
        std::fill_n(re->next_pool.at(fresh), k, -1);
        add_closure_groups(re, t, &cur, re->start, static_cast<long>(p), fresh, p, gen, &matched);
      } else {
        add_closure(re, t, &cur, re->start, static_cast<long>(p), p, gen, &matched);
      }
      if (matched) {
        best = static_cast<long>(p);
        best_end = p;
      }
    }
    if (p >= t.len) break;
    if (cur.empty()) {
      if (best >= 0 || p >= last) break;
      p++;
      gen = next_generation(re);
      continue;
    }
    unsigned char b = t.text[p];
    gen = next_generation(re);
    next.clear();
    if (groups) {
      std::swap(re->pool, re->next_pool);  // the spans of cur are now in pool
      re->next_pool.clear();
    }
    // Only the first thread to reach the end at an offset gets there: the
    // end node is marked like any other.
    bool matched = false;
    for (const regex_thread &th : cur) {
      if (best >= 0 && th.start > best) break;
      const node &x = re->nodes[th.n];
      if (!takes(re, x, b)) continue;
      bool was = matched;
      if (groups) {
        size_t copy = re->next_pool.add(k);
        copy_spans(re->next_pool.at(copy), re->pool.at(th.regs), k);
        add_closure_groups(re, t, &next, x.out0, th.start, copy, p + 1, gen, &matched);
      } else {
        add_closure(re, t, &next, x.out0, th.start, p + 1, gen, &matched);
      }
      if (matched && !was) {
        if (best < 0 || th.start < best) {
          best = th.start;
          best_end = p + 1;
        } else if (th.start == best) {
          best_end = p + 1;
        }
      }
    }
    std::swap(cur, next);
    p++;
  }
  *end = best_end;
  return best;
}

// ----------------------------------------------------------------- groups

bool bit(const uint64_t *set, int32_t n) {
  return set[n >> 6] >> (n & 63) & 1;
}

void set_bit(uint64_t *set, int32_t n) {
  set[n >> 6] |= uint64_t{1} << (n & 63);
}

size_t words(const regex *re) {
  return (re->nodes.size() + 63) / 64;
}

// Marks for each offset from `s` to `e` the nodes from which the end of
// the match at `e` can still be reached: row p - s of re->live.  With
// `strict`, the end counts only when reached without passing an anchor
// after the last byte.
void mark_live(regex *re, const context &t, size_t s, size_t e, bool strict) {
  size_t w = words(re);
  re->live.assign((e - s + 1) * w, 0);
  int32_t count = static_cast<int32_t>(re->nodes.size());
  for (size_t p = e + 1; p-- > s;) {
    uint64_t *row = &re->live[(p - s) * w];
    std::vector<int32_t> &stack = re->stack;
    stack.clear();
    if (p == e) {
      set_bit(row, count - 1);
      stack.push_back(count - 1);
    } else {
      const uint64_t *after = row + w;
      unsigned char b = t.text[p];
      for (int32_t n : re->consumers) {
        const node &x = re->nodes[n];
        if (!bit(after, x.out0) || !takes(re, x, b)) continue;
        set_bit(row, n);
        stack.push_back(n);
      }
    }
    while (!stack.empty()) {
      int32_t z = stack.back();
      stack.pop_back();
      for (int32_t y : re->preds[z]) {
        if (bit(row, y)) continue;
        const node &d = re->nodes[y];
        if (d.kind == k_assert && (!holds(t, d.c, p) || (strict && p == e))) continue;
        set_bit(row, y);
        stack.push_back(y);
      }
    }
  }
}

// The state of a walk along one path of the automaton, kept so that going
// back to a choice costs only what changed since: every value that depends
// on the path is a cell, and each change of a cell is written to a trail
// with the value before, which going back restores.
struct walk_state {
  // The cells: the start and end of each group, in pairs; per group, for
  // its round under way, the length of `log` when it began and the group's
  // start before it; the round of each "+" loop (0 the first, 1 a later
  // one); without nested "+" loops, for each place (a node and the round
  // of its loop) the stretch in which it was last passed.
  std::vector<long> cells;
  long *regs, *open_mark, *open_before, *round, *seen;
  std::vector<std::pair<long *, long>> trail;
  // Every change of a group's span along the path, with the value before:
  // an empty round is undone by going back along it to where the round
  // began.  Entries from `log_base` on were made since the last byte.
  std::vector<std::pair<int32_t, long>> log;
  size_t log_base = 0;
  bool keep_log = true;  // whether an empty round can be undone at all
  // The stretches between two bytes consumed are numbered.
  long stretch = 1;
  // With nested "+" loops a place is a node with the rounds of all the
  // loops around it, and the stretch it was passed in is kept here.
  std::unordered_map<std::string, long> passed;
  std::string place_key;
};

// Where the walk can go back to.
struct walk_mark {
  size_t trail, log, log_base;
  long stretch;
};

walk_mark mark_of(const walk_state &w) {
  return walk_mark{w.trail.size(), w.log.size(), w.log_base, w.stretch};
}

void go_back(walk_state *w, const walk_mark &m) {
  while (w->trail.size() > m.trail) {
    *w->trail.back().first = w->trail.back().second;
    w->trail.pop_back();
  }
  w->log.resize(m.log);
  w->log_base = m.log_base;
  w->stretch = m.stretch;
}

void set_cell(walk_state *w, long *cell, long v) {
  w->trail.push_back({cell, *cell});
  *cell = v;
}

void set_reg(walk_state *w, int32_t i, long v) {
  if (w->keep_log) w->log.push_back({i, w->regs[i]});
  set_cell(w, &w->regs[i], v);
}

// A round of group `g` begins at offset p.
void open_group(walk_state *w, int32_t g, long p) {
  if (w->keep_log) {
    set_cell(w, &w->open_mark[g], static_cast<long>(w->log.size()));
    set_cell(w, &w->open_before[g], w->regs[2 * g]);
  }
  set_reg(w, 2 * g, p);
  set_reg(w, 2 * g + 1, -1);
}

// The round of loop l that the edge from `from` to `to` is in.
long round_of_edge(const regex *re, const walk_state &w, int32_t l, int32_t from, int32_t to) {
  const node &f = re->nodes[from];
  if (f.kind == k_split && re->loops[l].split == from && f.out0 == to) return 1;
  return re->enters_loop[to] == l ? 0 : w.round[l];
}

// The place reached by the edge from `from` to `to`, with nested loops.
const std::string &place(const regex *re, walk_state *w, int32_t from, int32_t to) {
  std::string &key = w->place_key;
  key.assign(reinterpret_cast<const char *>(&to), sizeof to);
  for (int32_t l = re->nodes[to].loop; l >= 0; l = re->loops[l].parent)
    key += static_cast<char>(round_of_edge(re, *w, l, from, to));
  return key;
}

// With "+" loops at most one deep, a place is a node and the round of its
// loop: an index into `seen`.
int32_t place_index(const regex *re, const walk_state &w, int32_t from, int32_t to) {
  int32_t l = re->nodes[to].loop;
  if (l < 0) return 2 * to;
  return 2 * to + static_cast<int32_t>(round_of_edge(re, w, l, from, to));
}

// Whether the place the edge from `from` to `to` reaches was passed since
// the last byte.
bool was_passed(const regex *re, walk_state *w, int32_t from, int32_t to) {
  if (!re->empty_cycles) return false;
  if (re->loop_depth <= 1) return w->seen[place_index(re, *w, from, to)] == w->stretch;
  auto it = w->passed.find(place(re, w, from, to));
  return it != w->passed.end() && it->second == w->stretch;
}

// Marks the place of that edge as passed; call before take_edge.  With
// `undoable`, going back unmarks it.
void mark_passed(const regex *re, walk_state *w, int32_t from, int32_t to, bool undoable) {
  if (!re->empty_cycles) return;
  // The map's entries stay where they are, so the trail can point at them.
  long *cell = re->loop_depth <= 1 ? &w->seen[place_index(re, *w, from, to)]
                                   : &w->passed[place(re, w, from, to)];
  if (undoable)
    set_cell(w, cell, w->stretch);
  else
    *cell = w->stretch;
}

// A byte was consumed: a new stretch begins.
void next_stretch(walk_state *w) {
  w->stretch++;
  w->log_base = w->log.size();
}

// Follows the edge from `from` to `to`: the rounds of the loops change
// where it goes back to a loop's start or enters a loop.
void take_edge(const regex *re, walk_state *w, int32_t from, int32_t to) {
  int32_t l = re->enters_loop[to];
  if (l < 0) return;
  const node &f = re->nodes[from];
  set_cell(w, &w->round[l], f.kind == k_split && re->loops[l].split == from && f.out0 == to);
}

bool optional_group(const regex *re, const walk_state &w, int32_t g) {
  uint8_t k = re->group_optional[g];
  return k == opt_always || (k == opt_after_first && w.round[re->group_loop[g]] == 1);
}

// The effect of passing a group's end at offset p: a group that matched
// something takes its span; an empty round of an optional group that was
// set before is undone, so that the group and the groups inside it keep
// the spans of their round before.
void close_group(const regex *re, walk_state *w, int32_t g, long p) {
  if (w->regs[2 * g] == p && optional_group(re, *w, g) && w->open_before[g] != -1) {
    for (size_t k = w->log.size(); k-- > static_cast<size_t>(w->open_mark[g]);) {
      std::pair<int32_t, long> change = w->log[k];
      set_reg(w, change.first, change.second);
    }
  } else {
    set_reg(w, 2 * g + 1, p);
  }
}

void init_walk(const regex *re, walk_state *w, size_t s, size_t e) {
  size_t g = re->groups + 1;
  size_t places = re->loop_depth <= 1 ? 2 * re->nodes.size() : 0;
  w->cells.assign(2 * g + 2 * g + re->loops.size() + places, 0);
  w->regs = w->cells.data();
  w->open_mark = w->regs + 2 * g;
  w->open_before = w->open_mark + g;
  w->round = w->open_before + g;
  w->seen = w->round + re->loops.size();
  std::fill(w->regs, w->regs + 2 * g, -1);
  std::fill(w->open_before, w->open_before + g, -1);
  w->regs[0] = static_cast<long>(s);
  w->regs[1] = static_cast<long>(e);
  w->trail.clear();
  w->log.clear();
  w->log_base = 0;
  w->keep_log = re->undoable_rounds;
  w->stretch = 1;
  w->passed.clear();
}

// A choice the walk left open between two bytes: the branch not taken and
// where to go back to for it.
struct walk_choice {
  int32_t from, to;
  walk_mark back;
};

// The groups of the match from `s` to `e` when the expression has no back
// references: at each choice the preferred branch that can still reach the
// end, except that a branch whose place was passed at this offset already
// gives way to the other one.  Where that leaves no branch, or the walk
// goes round without passing a new place (a round that would go on
// without end), it returns to the last choice made since the last byte
// and takes its other branch.  (It never needs to go back further: from a consuming
// node that can reach the end, some path without a repeated place does.)
// Places passed on an abandoned branch stay passed.  Returns false when no
// path was found.
bool walk_groups(regex *re, const context &t, size_t s, size_t e, walk_state *w,
                 std::vector<walk_choice> *choices) {
  // A path that reaches the end without an anchor after its last byte is
  // preferred to one that passes an anchor there.
  size_t nw = words(re);
  mark_live(re, t, s, e, true);
  if (!bit(&re->live[0], re->start)) mark_live(re, t, s, e, false);
  init_walk(re, w, s, e);
  choices->clear();
  int32_t n = re->start;
  size_t p = s;
  mark_passed(re, w, n, n, false);
  // The steps since a place was passed for the first time at this offset:
  // the walk goes the same way from the same place as long as no new place
  // is passed, so that after more steps than there are places it would go
  // round without end.
  size_t stale = 0, limit = 4 * re->nodes.size() + 16;
  while (re->nodes[n].kind != k_match) {
    const node &x = re->nodes[n];
    const uint64_t *row = &re->live[(p - s) * nw];
    int32_t from = n, to = x.out0;
    if (x.kind <= k_any) {
      p++;
      stale = 0;
      next_stretch(w);
      // No way back from here: the trail need not grow without end.
      choices->clear();
      w->trail.clear();
    } else {
      if (x.kind == k_open) {
        open_group(w, x.arg, static_cast<long>(p));
      } else if (x.kind == k_close) {
        close_group(re, w, x.arg, static_cast<long>(p));
      }
      if (x.kind == k_split) {
        bool v0 = x.out0 >= 0 && bit(row, x.out0);
        bool v1 = x.out1 >= 0 && bit(row, x.out1);
        bool dead = false;
        if (++stale > limit) {
          dead = true;
        } else if (v0 && v1) {
          if (was_passed(re, w, n, x.out0))
            to = x.out1;
          else
            choices->push_back(walk_choice{n, x.out1, mark_of(*w)});
        } else if (v1) {
          to = x.out1;
        } else if (!v0) {
          dead = true;
        }
        if (dead) {
          // Back to the last choice left open since the last byte.
          if (choices->empty()) return false;
          walk_choice c = choices->back();
          choices->pop_back();
          go_back(w, c.back);
          from = c.from;
          to = c.to;
          stale = 0;
        }
      }
    }
    // The place is that of the edge: mark it before the rounds change.
    if (!was_passed(re, w, from, to)) stale = 0;
    mark_passed(re, w, from, to, false);
    take_edge(re, w, from, to);
    n = to;
  }
  return true;
}

// A choice left open by the backtracking search: the split, the branch not
// taken, and the state to go back to for it.  A loop over one byte test
// leaves one choice for the whole run of bytes it took: the branch out of
// the loop at each offset from `p` down to `low`, the longest first.
struct choice {
  int32_t from, to;
  size_t p, low;
  size_t steps;
  bool anchored;  // an anchor was passed after the last byte
  walk_mark back;
};

// What decides how a path of the backtracking search can go on: its node
// and offset, the spans of the groups that back references name, what an
// undone round would bring back (the changes since the last byte and where
// the rounds under way began among them), which groups are open, the
// rounds of the "+" loops and the places passed since the last byte.  Two
// paths that agree on all of it end the same way.
void state_key(const regex *re, const walk_state &w, int32_t n, size_t p, bool anchored,
               std::string &k) {
  k.clear();
  auto put = [&k](const void *v, size_t len) { k.append(static_cast<const char *>(v), len); };
  put(&n, sizeof n);
  put(&p, sizeof p);
  k += static_cast<char>(anchored);
  for (int32_t g : re->backref_groups) put(&w.regs[2 * g], 2 * sizeof(long));
  for (size_t i = w.log_base; i < w.log.size(); i++) {
    put(&w.log[i].first, sizeof w.log[i].first);
    put(&w.log[i].second, sizeof w.log[i].second);
  }
  for (size_t g = 1; g <= re->groups; g++) {
    bool open_now = w.regs[2 * g] >= 0 && w.regs[2 * g + 1] == -1;
    k += static_cast<char>(open_now);
    if (open_now && w.regs[2 * g] == static_cast<long>(p)) {
      long at = w.open_mark[g] - static_cast<long>(w.log_base);
      put(&at, sizeof at);
      put(&w.open_before[g], sizeof w.open_before[g]);
    }
  }
  for (size_t l = 0; l < re->loops.size(); l++) k += static_cast<char>(w.round[l]);
  if (re->loop_depth <= 1) {
    for (uint32_t i = 0; i < 2 * re->nodes.size(); i++)
      if (w.seen[i] == w.stretch) put(&i, sizeof i);
  } else {
    for (const auto &[where, stretch] : w.passed)
      if (stretch == w.stretch) k += where + '\0';
  }
}

// The set of states a backtracking search has seen, as 128-bit hashes of
// their keys in an open-addressed table that grows as needed up to a fixed
// room (two million states in four million slots, 96 MiB) and is emptied
// when full, so that a search costs more time rather than more memory.
// Entries of earlier searches are told apart by a number, so that
// beginning a search costs nothing.
struct state_memo {
  struct slot {
    uint64_t a, b;
    uint32_t search;
  };
  std::vector<slot> slots;
  size_t used = 0, room = 0;
  uint32_t search = 0;

  void reset(size_t max_room) {
    room = std::max<size_t>(1024, std::min<size_t>(max_room, size_t{1} << 22));
    used = 0;
    if (++search == 0) {
      for (slot &x : slots) x.search = 0;
      search = 1;
    }
    // A table grown large by one search is not kept for all the others.
    if (slots.empty() || slots.size() > 65536) std::vector<slot>(1024, slot{0, 0, 0}).swap(slots);
  }

  static uint64_t mix(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53u;
    return h ^ (h >> 33);
  }

  void put(uint64_t a, uint64_t b) {
    size_t mask = slots.size() - 1;
    size_t at = a & mask;
    while (slots[at].search == search) at = (at + 1) & mask;
    slots[at] = slot{a, b, search};
    used++;
  }

  // Adds the key; false when it was there already.
  bool insert(const std::string &k) {
    uint64_t a = 0x9e3779b97f4a7c15u ^ k.size(), b = 0x632be59bd9b4e019u + k.size();
    size_t i = 0;
    for (; i + 8 <= k.size(); i += 8) {
      uint64_t v;
      memcpy(&v, k.data() + i, 8);
      a = mix(a ^ v);
      b = mix(b + v * 0x9fb21c651e98df25u);
    }
    uint64_t v = 0;
    memcpy(&v, k.data() + i, k.size() - i);
    a = mix(a ^ v ^ 0x5851f42d4c957f2du);
    b = mix(b + v * 0x9fb21c651e98df25u + 1);
    size_t mask = slots.size() - 1;
    for (size_t at = a & mask; slots[at].search == search; at = (at + 1) & mask)
      if (slots[at].a == a && slots[at].b == b) return false;
    if (2 * (used + 1) > slots.size()) {
      if (slots.size() < room) {
        // Twice the room, the entries of this search moved along.
        std::vector<slot> old(2 * slots.size(), slot{0, 0, 0});
        old.swap(slots);
        used = 0;
        for (const slot &x : old)
          if (x.search == search) put(x.a, x.b);
      } else {
        for (slot &x : slots) x.search = 0;
        used = 0;
      }
    }
    put(a, b);
    return true;
  }
};

// Rows of node bits from offset `from` to the end of the text: the nodes
// from which some end can be reached at offset p when every back reference
// may match any text.  A path of the backtracking search that leaves them
// can end nowhere.
void mark_live_relaxed(regex *re, const context &t, size_t from, std::vector<uint64_t> *rows) {
  size_t w = words(re);
  size_t len = t.len;
  rows->assign((len - from + 1) * w, 0);
  int32_t count = static_cast<int32_t>(re->nodes.size());
  std::vector<int32_t> refs;
  for (int32_t n = 0; n < count; n++)
    if (re->nodes[n].kind == k_backref) refs.push_back(n);
  // Per back reference: whether its exit can be reached at an offset
  // after the current one.
  std::vector<uint8_t> later(refs.size(), 0);
  std::vector<int32_t> &stack = re->stack;
  for (size_t p = len + 1; p-- > from;) {
    uint64_t *row = &(*rows)[(p - from) * w];
    stack.clear();
    set_bit(row, count - 1);
    stack.push_back(count - 1);
    if (p < len) {
      const uint64_t *after = row + w;
      unsigned char b = t.text[p];
      for (int32_t n : re->consumers) {
        const node &x = re->nodes[n];
        if (!bit(after, x.out0) || !takes(re, x, b)) continue;
        set_bit(row, n);
        stack.push_back(n);
      }
    }
    for (size_t i = 0; i < refs.size(); i++)
      if (later[i]) {
        set_bit(row, refs[i]);
        stack.push_back(refs[i]);
      }
    for (;;) {
      while (!stack.empty()) {
        int32_t z = stack.back();
        stack.pop_back();
        for (int32_t y : re->preds[z]) {
          if (bit(row, y)) continue;
          const node &d = re->nodes[y];
          if (d.kind == k_assert && !holds(t, d.c, p)) continue;
          set_bit(row, y);
          stack.push_back(y);
        }
      }
      // A back reference may match nothing.
      for (int32_t y : refs)
        if (!bit(row, y) && bit(row, re->nodes[y].out0)) {
          set_bit(row, y);
          stack.push_back(y);
        }
      if (stack.empty()) break;
    }
    for (size_t i = 0; i < refs.size(); i++)
      if (bit(row, re->nodes[refs[i]].out0)) later[i] = 1;
  }
}

// The furthest end of a match from `s` when every back reference may
// match any text, or -1: a bound on the end of a real match.
long relaxed_end(regex *re, const context &t, size_t s) {
  std::vector<int32_t> &cur = re->relaxed_cur, &next = re->relaxed_next;
  std::vector<int32_t> &stack = re->stack;
  long best = -1;
  cur.clear();
  auto closure = [&](std::vector<int32_t> *list, int32_t n, size_t p, uint32_t gen) {
    stack.clear();
    stack.push_back(n);
    while (!stack.empty()) {
      int32_t x = stack.back();
      stack.pop_back();
      if (x < 0 || re->mark[x] == gen) continue;
      re->mark[x] = gen;
      const node &d = re->nodes[x];
      switch (d.kind) {
        case k_match:
          best = static_cast<long>(p);
          break;
        case k_char:
        case k_set:
        case k_any:
          list->push_back(x);
          break;
        case k_backref:
          list->push_back(x);
          stack.push_back(d.out0);
          break;
        case k_assert:
          if (holds(t, d.c, p)) stack.push_back(d.out0);
          break;
        case k_split:
          stack.push_back(d.out1);
          stack.push_back(d.out0);
          break;
        default:
          stack.push_back(d.out0);
          break;
      }
    }
  };
  closure(&cur, re->start, s, next_generation(re));
  for (size_t p = s; p < t.len && !cur.empty(); p++) {
    uint32_t gen = next_generation(re);
    next.clear();
    for (int32_t n : cur) {
      const node &x = re->nodes[n];
      if (x.kind == k_backref)
        closure(&next, n, p + 1, gen);
      else if (takes(re, x, t.text[p]))
        closure(&next, x.out0, p + 1, gen);
    }
    std::swap(cur, next);
  }
  return best;
}

// Whether some path reaches the end without passing an anchor after its
// last byte.
bool find_can_end_unanchored(const regex *re) {
  size_t count = re->nodes.size();
  std::vector<uint8_t> seen(count, 0);
  std::vector<int32_t> todo{static_cast<int32_t>(count - 1)};
  seen[count - 1] = 1;
  while (!todo.empty()) {
    int32_t z = todo.back();
    todo.pop_back();
    for (int32_t y : re->preds[z]) {
      if (seen[y] || re->nodes[y].kind == k_assert) continue;
      seen[y] = 1;
      todo.push_back(y);
    }
  }
  if (seen[re->start]) return true;
  for (const node &x : re->nodes)
    if ((x.kind <= k_any || x.kind == k_backref) && seen[x.out0]) return true;
  return false;
}

// The backtracking search, for expressions with back references, from the
// start `s`: returns the furthest end a path reaches (-1 for none), with
// the groups of the first path in the order of preference that ends there
// in `out->regs` (one that passes no anchor after its last byte before one
// that does).  With `want` at 0 or more only a path ending there counts.
// `bound` is the furthest end possible (-2: not known yet, to be found
// when needed): a path reaching it ends the search when no better path can
// follow.  With `live` (rows from offset
// `live_from`, see mark_live_relaxed), paths that leave the live nodes are
// cut.  A path that comes to a choice in a state seen before goes no
// further: the first time, everything after it was tried (or is still to
// be tried, earlier on the stack), so that the search costs at most one
// visit per state.  Without `fresh` the states remembered by the search
// before (from an earlier start, which found no match) count as seen.
long backtrack(regex *re, const context &t, size_t s, long want, long bound,
               const std::vector<uint64_t> *live, size_t live_from, bool fresh,
               std::vector<long> *out) {
  // Kept between calls, so that they keep their room.
  static walk_state w;
  static std::vector<choice> pending;
  static state_memo memo;
  static std::string key;
  // The states tried from an earlier start that found no match lead to
  // none from this one either: they stay remembered.
  if (fresh) memo.reset(size_t{1} << 22);
  // States are remembered only once the search has come to more choices
  // than a search that never returns to a state would: until then the
  // memory traffic would cost more than it saves.
  size_t choices = 0, remember_after = 4 * (t.len - s + 1) + 16;
  // A search that has come to this many choices looks for the furthest end
  // it could reach, to stop there.
  size_t bound_after = 2 * (t.len - s + 1) + 64;
  pending.clear();
  init_walk(re, &w, s, s);
  int32_t n = re->start;
  size_t p = s, steps = 0;
  bool anchored = false;
  long best = -1;
  bool best_unanchored = false;
  size_t limit = 4 * re->nodes.size() + 16;
  size_t nw = words(re);
  for (;;) {
    // Follow the path until it ends or fails.
    for (;;) {
      if (live && !bit(&(*live)[(p - live_from) * nw], n)) break;
      const node &x = re->nodes[n];
      int32_t to = x.out0;
      if (x.kind == k_match) {
        long e = static_cast<long>(p);
        if (want >= 0 && e != want) break;
        if (e < best || (e == best && (best_unanchored || anchored))) break;
        bool open_group = false;
        for (size_t g = 1; g <= re->groups; g++)
          if (w.regs[2 * g] >= 0 && w.regs[2 * g + 1] == -1) open_group = true;
        if (open_group) break;
        best = e;
        best_unanchored = !anchored;
        out->assign(w.regs, w.regs + 2 * (re->groups + 1));
        (*out)[0] = static_cast<long>(s);
        (*out)[1] = e;
        // The furthest end a match from s could have, found once a path
        // has reached an end: a path that reaches it ends the search.
        if (e == static_cast<long>(t.len)) bound = e;
        if (bound == -2 && choices > bound_after) bound = relaxed_end(re, t, s);
        if (e == bound && (best_unanchored || !re->can_end_unanchored)) return best;
        break;
      }
      bool consumed = false;
      if (x.kind <= k_any) {
        if (p >= t.len || !takes(re, x, t.text[p])) break;
        p++;
        consumed = true;
      } else if (x.kind == k_backref) {
        long a = w.regs[2 * x.arg], b = w.regs[2 * x.arg + 1];
        if (a < 0 || b < a) break;
        size_t k = static_cast<size_t>(b - a);
        if (k > t.len - p || memcmp(t.text + a, t.text + p, k) != 0) break;
        p += k;
        consumed = k > 0;
      } else {
        if (++steps > limit) break;
        if (x.kind == k_assert) {
          if (!holds(t, x.c, p)) break;
          anchored = true;
        } else if (x.kind == k_open) {
          open_group(&w, x.arg, static_cast<long>(p));
        } else if (x.kind == k_close) {
          close_group(re, &w, x.arg, static_cast<long>(p));
        } else if (x.kind == k_split && x.out1 >= 0) {
          if (++choices > remember_after) {
            state_key(re, w, n, p, anchored, key);
            if (!memo.insert(key)) break;
          }
          const node &body = re->nodes[x.out0];
          if (was_passed(re, &w, n, x.out0)) {
            to = x.out1;
          } else if (body.kind <= k_any && body.out0 == n && re->enters_loop[x.out0] < 0 &&
                     !re->empty_cycles) {
            // A loop over one byte test takes its whole run at once and
            // leaves one choice for the ways out of it at the offsets of
            // the run; the longest is taken first.
            size_t q = p;
            while (q < t.len && takes(re, body, t.text[q]) &&
                   (!live || (bit(&(*live)[(q - live_from) * nw], x.out0) &&
                              bit(&(*live)[(q + 1 - live_from) * nw], n))))
              q++;
            choices += q - p + 1;
            if (q > p) {
              pending.push_back(choice{n, x.out1, q - 1, p, steps, anchored, mark_of(w)});
              next_stretch(&w);
              w.stretch += static_cast<long>(q - p - 1);
              steps = 0;
              anchored = false;
              p = q;
            }
            to = x.out1;
          } else {
            pending.push_back(choice{n, x.out1, p, p, steps, anchored, mark_of(w)});
          }
        }
      }
      if (consumed) {
        next_stretch(&w);
        steps = 0;
        anchored = false;
      }
      mark_passed(re, &w, n, to, true);
      take_edge(re, &w, n, to);
      n = to;
    }
    // Back to the last choice left open.
    if (pending.empty()) return best;
    choice c = pending.back();
    if (c.p > c.low)
      pending.back().p--;
    else
      pending.pop_back();
    go_back(&w, c.back);
    if (c.p > c.low) {
      // Within a run of a loop: c.p - c.low bytes taken since the choice.
      next_stretch(&w);
      w.stretch += static_cast<long>(c.p - c.low - 1);
      steps = 0;
      anchored = false;
    } else {
      steps = c.steps;
      anchored = c.anchored;
    }
    p = c.p;
    mark_passed(re, &w, c.from, c.to, true);
    take_edge(re, &w, c.from, c.to);
    n = c.to;
  }
}

void fill_registers(const regex *re, const long *spans, regex_registers *regs) {
  size_t n = re->groups + 1;
  regs->start.resize(n);
  regs->end.resize(n);
  for (size_t g = 0; g < n; g++) {
    regs->start[g] = spans[2 * g];
    regs->end[g] = spans[2 * g + 1];
  }
}

void set_whole_match(const regex *re, long s, long e, regex_registers *regs) {
  size_t n = re->groups + 1;
  regs->start.assign(n, -1);
  regs->end.assign(n, -1);
  regs->start[0] = s;
  regs->end[0] = e;
}

}  // namespace

// ---------------------------------------------------------------- the API

regex *regex_compile(const char *pattern, size_t len, const char **message) {
  regex *re = new regex;
#ifdef QX_PLATFORM_REGEX
  // Built on the C library's engine instead, the reference of this one.
  re->platform = gnu_regex_compile(pattern, len, message);
  if (!re->platform) {
    delete re;
    return nullptr;
  }
  re->groups = gnu_regex_groups(re->platform);
  return re;
#endif
  compiler c;
  c.re = re;
  c.pattern = reinterpret_cast<const unsigned char *>(pattern);
  c.p = c.pattern;
  c.end = c.pattern + len;
  compile(&c);
  if (c.error) {
    *message = c.error;
    delete re;
    return nullptr;
  }
  assign_loops(re);
  link_predecessors(re);
  find_one_pass(re);
  for (const node &x : re->nodes)
    if (x.kind == k_backref && std::find(re->backref_groups.begin(), re->backref_groups.end(),
                                         x.arg) == re->backref_groups.end())
      re->backref_groups.push_back(x.arg);
  find_first_bytes(re);
  re->can_end_unanchored = find_can_end_unanchored(re);
  re->empty_cycles = has_empty_cycle(re);
  re->undoable_rounds = false;
  for (size_t g = 1; g <= re->groups; g++)
    if (re->group_optional[g] != opt_never) re->undoable_rounds = true;
  re->mark.assign(re->nodes.size(), 0);
  re->closure_stack.assign(2 * re->nodes.size() + 1, 0);
  return re;
}

size_t regex_groups(const regex *re) {
  return re->groups;
}

namespace {

long find_match(regex *re, const char *text, size_t len, size_t from, size_t range,
                regex_registers *regs) {
#ifdef QX_PLATFORM_REGEX
  return gnu_regex_search(re->platform, text, len, from, range, regs ? &regs->start : nullptr,
                          regs ? &regs->end : nullptr);
#endif
  size_t last = range > len - from ? len : from + range;
  context t{reinterpret_cast<const unsigned char *>(text), len};
  if (re->has_backrefs) {
    // Only the starts from which the expression could match if back
    // references matched any text are tried, each up to the furthest end
    // such a match could have.
    std::vector<uint64_t> &live = re->relaxed_live;
    mark_live_relaxed(re, t, from, &live);
    size_t nw = words(re);
    static std::vector<long> spans;
    bool fresh = true;
    for (size_t s = from; s <= last; s++) {
      if (!bit(&live[(s - from) * nw], re->start)) continue;
      long e = backtrack(re, t, s, -1, -2, &live, from, fresh, &spans);
      fresh = false;
      if (e < 0) continue;
      if (regs) fill_registers(re, spans.data(), regs);
      return static_cast<long>(s);
    }
    return -1;
  }
  size_t end;
  if (regs && re->one_pass) {
    long s = search_span(re, t, from, last, true, &end);
    if (s < 0) return s;
    size_t n = re->groups + 1;
    regs->start.resize(n);
    regs->end.resize(n);
    for (size_t g = 1; g < n; g++) {
      regs->start[g] = re->best_regs[2 * g];
      regs->end[g] = re->best_regs[2 * g + 1];
    }
    regs->start[0] = s;
    regs->end[0] = static_cast<long>(end);
    return s;
  }
  long s = search_span(re, t, from, last, false, &end);
  if (s < 0 || !regs) return s;
  if (re->groups == 0) {
    set_whole_match(re, s, static_cast<long>(end), regs);
    return s;
  }
  // Kept between calls, so that its vectors keep their room.
  static walk_state w;
  static std::vector<walk_choice> choices;
  static std::vector<long> spans;
  if (walk_groups(re, t, static_cast<size_t>(s), end, &w, &choices))
    fill_registers(re, w.regs, regs);
  else if (backtrack(re, t, static_cast<size_t>(s), static_cast<long>(end), static_cast<long>(end),
                     nullptr, 0, true, &spans) == static_cast<long>(end))
    fill_registers(re, spans.data(), regs);
  else
    set_whole_match(re, s, static_cast<long>(end), regs);
  return s;
}

}  // namespace

void regex_free(regex *re) {
  delete re;
}

// ------------------------------------------------------------ the checker

namespace {

// A state of the checker's search: a node, an offset, the groups whose
// last round is over and those whose last round is under way.
struct check_state {
  int32_t n;
  size_t p;
  uint64_t done, active;
  bool operator==(const check_state &o) const {
    return n == o.n && p == o.p && done == o.done && active == o.active;
  }
};

struct check_hash {
  size_t operator()(const check_state &c) const {
    uint64_t h = static_cast<uint64_t>(c.n) * 0x9e3779b97f4a7c15u ^ c.p * 0xc2b2ae3d27d4eb4fu;
    h ^= c.done * 0x165667b19e3779f9u ^ c.active * 0x27d4eb2f165667c5u;
    return static_cast<size_t>(h ^ h >> 29);
  }
};

constexpr size_t check_budget = 1000000;

}  // namespace

const char *regex_check(const regex *re, const char *text, size_t len,
                        const regex_registers &regs) {
#ifdef QX_PLATFORM_REGEX
  (void)re, (void)text, (void)len, (void)regs;
  return nullptr;
#else
  size_t groups = re->groups;
  if (regs.start.size() != groups + 1 || regs.end.size() != groups + 1)
    return "the registers do not hold every group";
  long s = regs.start[0], e = regs.end[0];
  if (s < 0 || e < s || static_cast<size_t>(e) > len) return "the match is no span of the text";
  uint64_t set = 0;
  for (size_t g = 1; g <= groups; g++) {
    long a = regs.start[g], b = regs.end[g];
    if (a == -1 && b == -1) continue;
    if (a < s || b < a || b > e) return "a group is no span within the match";
    if (g < 64) set |= uint64_t{1} << g;
  }
  if (groups >= 64) return nullptr;
  context t{reinterpret_cast<const unsigned char *>(text), len};
  // Whether a group can be passed more than once: the end of its inside
  // leads back to its start.
  std::vector<int32_t> open(groups + 1, -1), close(groups + 1, -1);
  for (size_t n = 0; n < re->nodes.size(); n++) {
    if (re->nodes[n].kind == k_open) open[re->nodes[n].arg] = static_cast<int32_t>(n);
    if (re->nodes[n].kind == k_close) close[re->nodes[n].arg] = static_cast<int32_t>(n);
  }
  uint64_t repeatable = 0;
  std::vector<uint8_t> seen(re->nodes.size());
  std::vector<int32_t> todo;
  for (size_t g = 1; g <= groups; g++) {
    std::fill(seen.begin(), seen.end(), 0);
    todo.assign(1, close[g]);
    while (!todo.empty()) {
      int32_t z = todo.back();
      todo.pop_back();
      if (z < 0 || seen[z]) continue;
      seen[z] = 1;
      if (z == open[g]) {
        repeatable |= uint64_t{1} << g;
        break;
      }
      todo.push_back(re->nodes[z].out0);
      if (re->nodes[z].kind == k_split) todo.push_back(re->nodes[z].out1);
    }
  }
  std::unordered_set<check_state, check_hash> visited;
  std::vector<check_state> stack{check_state{re->start, static_cast<size_t>(s), 0, 0}};
  auto go = [&](int32_t n, size_t p, uint64_t done, uint64_t active) {
    if (n >= 0 && p <= static_cast<size_t>(e)) stack.push_back(check_state{n, p, done, active});
  };
  while (!stack.empty()) {
    check_state c = stack.back();
    stack.pop_back();
    if (!visited.insert(c).second) continue;
    if (visited.size() > check_budget) return nullptr;
    const node &x = re->nodes[c.n];
    uint64_t bit =
        x.kind == k_open || x.kind == k_close || x.kind == k_backref ? uint64_t{1} << x.arg : 0;
    switch (x.kind) {
      case k_match:
        if (c.p == static_cast<size_t>(e) && c.done == set && c.active == 0) return nullptr;
        break;
      case k_char:
      case k_set:
      case k_any:
        if (c.p < len && takes(re, x, t.text[c.p])) go(x.out0, c.p + 1, c.done, c.active);
        break;
      case k_assert:
        if (holds(t, x.c, c.p)) go(x.out0, c.p, c.done, c.active);
        break;
      case k_backref: {
        long a = regs.start[x.arg], b = regs.end[x.arg];
        if (!(set & bit)) break;
        if (c.done & bit) {
          size_t k = static_cast<size_t>(b - a);
          if (k <= len - c.p && memcmp(t.text + a, t.text + c.p, k) == 0)
            go(x.out0, c.p + k, c.done, c.active);
        } else {
          // The text of an earlier round, which the answer does not show.
          for (size_t q = c.p; q <= static_cast<size_t>(e); q++) go(x.out0, q, c.done, c.active);
        }
        break;
      }
      case k_open: {
        if (!(set & bit) || (c.done & bit)) break;
        long a = regs.start[x.arg];
        if (c.p == static_cast<size_t>(a)) go(x.out0, c.p, c.done, c.active | bit);
        if ((repeatable & bit) && c.p <= static_cast<size_t>(a))
          go(x.out0, c.p, c.done, c.active & ~bit);
        break;
      }
      case k_close:
        if (c.active & bit) {
          if (c.p == static_cast<size_t>(regs.end[x.arg]))
            go(x.out0, c.p, c.done | bit, c.active & ~bit);
        } else if (c.p <= static_cast<size_t>(regs.start[x.arg])) {
          go(x.out0, c.p, c.done, c.active);
        }
        break;
      case k_split:
        go(x.out1, c.p, c.done, c.active);
        go(x.out0, c.p, c.done, c.active);
        break;
      default:
        go(x.out0, c.p, c.done, c.active);
        break;
    }
  }
  return "no path through the expression gives these groups";
#endif
}

long regex_search(regex *re, const char *text, size_t len, size_t from, size_t range,
                  regex_registers *regs) {
  if (from > len) return -1;
  long s = find_match(re, text, len, from, range, regs);
#ifdef QX_REGEX_CHECK
  if (s >= 0 && regs) {
    const char *wrong = regex_check(re, text, len, *regs);
    if (wrong) {
      fprintf(stderr, "INTERNAL ERROR: regular-expression search: %s\n", wrong);
      abort();
    }
  }
#endif
  return s;
}

namespace {

// The cache: a few compiled expressions with their texts, the most
// recently used first.
struct cache_entry {
  std::string pattern;
  std::unique_ptr<regex> re;
  int users;
};
constexpr size_t cache_size = 8;
constexpr size_t cache_max_pattern = 1024;
std::vector<cache_entry> cache;

}  // namespace

regex *regex_compile_cached(const char *pattern, size_t len, const char **message) {
  for (size_t i = 0; i < cache.size(); i++) {
    if (cache[i].pattern.size() != len || memcmp(cache[i].pattern.data(), pattern, len) != 0)
      continue;
    if (i > 0) std::rotate(cache.begin(), cache.begin() + i, cache.begin() + i + 1);
    cache[0].users++;
    return cache[0].re.get();
  }
  regex *re = regex_compile(pattern, len, message);
  if (!re || len > cache_max_pattern) return re;
  if (cache.size() == cache_size) {
    // Drop the least recently used entry that no call is using.
    for (size_t i = cache.size(); i-- > 0;) {
      if (cache[i].users > 0) continue;
      cache.erase(cache.begin() + static_cast<long>(i));
      break;
    }
  }
  if (cache.size() == cache_size) return re;
  cache.insert(cache.begin(),
               cache_entry{std::string(pattern, len), std::unique_ptr<regex>(re), 1});
  return re;
}

void regex_release(regex *re) {
  for (cache_entry &e : cache)
    if (e.re.get() == re) {
      e.users--;
      return;
    }
  regex_free(re);
}
