// The text builtins: len, index, substr, translit, regexp, patsubst and
// format (on the format engine of format.cpp).
#include "builtins.h"

#include "../../lib/obstack.h"
#include "../common.h"
#include "../messages.h"
#include "../builtin.h"
#include "../number_text.h"
#include "../format.h"
#include "../regex_engine.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

// len, index, substr, translit, regexp and patsubst: computations on the
// bytes of their arguments.  Positions and lengths count bytes, and every
// argument is taken by its length, so a NUL inside one is an ordinary byte.

namespace {

// Set when "\0" in a replacement has been reported; the warning is given
// once per run.
bool substitute_warned;

// Appends to `obs` the bytes of `text` with each range "a-b" replaced by
// the run of bytes from a to b, and finishes them as an object of their
// own, so that the expansion text can be grown after it.  The end of a
// range starts the next one ("a-c-e" is a to e); a "-" first or last is
// literal.  Returns the object; its length goes to `*result_len`.
const char *expand_ranges(const char *text, size_t len, obstack *obs, size_t *result_len) {
  const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
  int before = -1;  // the byte a following "-" ranges from; none at first
  for (size_t i = 0; i < len; i++) {
    if (s[i] == '-' && before >= 0 && i + 1 < len) {
      int last = s[++i];
      if (before < last) {
        for (int c = before + 1; c <= last; c++) obstack_1grow(obs, c);
      } else {
        for (int c = before - 1; c >= last; c--) obstack_1grow(obs, c);
      }
      before = last;
    } else {
      obstack_1grow(obs, s[i]);
      before = s[i];
    }
  }
  *result_len = obstack_object_size(obs);
  return static_cast<const char *>(obstack_finish(obs));
}

// Appends `replacement` with "\&" (and the old spelling "\0") standing for
// the whole match in `victim` and \1 to \9 for its groups, of which the
// expression has `groups`.  A backslash before any other byte quotes it.
void substitute(obstack *obs, const char *victim, const char *replacement, size_t len,
                size_t groups, const regex_registers *regs) {
  const char *p = replacement;
  const char *end = replacement + len;
  while (p < end) {
    const char *backslash = static_cast<const char *>(memchr(p, '\\', end - p));
    if (!backslash) {
      obstack_grow(obs, p, end - p);
      return;
    }
    obstack_grow(obs, p, backslash - p);
    p = backslash + 1;
    if (p == end) {
      qx_error(warning_status, 0, "Warning: trailing \\ ignored in replacement");
      return;
    }
    char c = *p++;
    unsigned group;
    if (c == '&') {
      group = 0;
    } else if (c == '0') {
      if (!substitute_warned) {
        qx_error(warning_status, 0, "Warning: \\0 will disappear, use \\& instead in replacements");
        substitute_warned = true;
      }
      group = 0;
    } else if (c >= '1' && c <= '9') {
      group = c - '0';
      if (group > groups) {
        qx_error(warning_status, 0, "Warning: sub-expression %d not present",
                 static_cast<int>(group));
        continue;
      }
    } else {
      obstack_1grow(obs, c);
      continue;
    }
    // A group that took no part in the match has the offsets -1.
    if (group < regs->start.size() && regs->start[group] >= 0 &&
        regs->end[group] >= regs->start[group])
      obstack_grow(obs, victim + regs->start[group], regs->end[group] - regs->start[group]);
  }
}

// The spans of the last match, kept between calls so that a search
// allocates nothing once they have grown.
regex_registers registers;

// Compiles the expression argument; on failure reports it with `format`
// (which takes the expression and the engine's message) and returns null.
regex *compile_pattern(token_value **argv, const char *format) {
  const char *msg;
  regex *re = regex_compile_cached(arg_text(argv, 2), arg_len(argv, 2), &msg);
  if (!re) qx_error(warning_status, 0, format, arg_text(argv, 2), msg);
  return re;
}

// translit when `from` has one or two bytes: scans for the next of them
// and copies the runs between in blocks.  A mapping of -1 deletes.
void translit_few(obstack *obs, const unsigned char *p, const unsigned char *end,
                  const unsigned char *from, size_t from_len, const unsigned char *to,
                  size_t to_len) {
  unsigned char c0 = from[0];
  unsigned char c1 = from_len == 2 ? from[1] : from[0];
  int m0 = to_len > 0 ? to[0] : -1;
  int m1 = c1 == c0 ? m0 : to_len > 1 ? to[1] : -1;
  while (p < end) {
    const unsigned char *q = p;
    while (q < end && *q != c0 && *q != c1) q++;
    obstack_grow(obs, p, q - p);
    if (q == end) return;
    int m = *q == c0 ? m0 : m1;
    if (m >= 0) obstack_1grow(obs, m);
    p = q + 1;
  }
}

}  // namespace

// len(string): the byte length of the string.
void qx_len(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 2)) return;
  shipout_int(obs, static_cast<int>(arg_len(argv, 1)));
}

// index(string, substring): the offset of the first occurrence, or -1.
void qx_index(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 3, 3)) {
    if (argc == 2) shipout_int(obs, 0);
    return;
  }
  const char *haystack = arg_text(argv, 1);
  const void *found = memmem(haystack, arg_len(argv, 1), arg_text(argv, 2), arg_len(argv, 2));
  shipout_int(obs, found ? static_cast<int>(static_cast<const char *>(found) - haystack) : -1);
}

// substr(string, from, [length]): the bytes from `from` on, at most
// `length` of them (all the rest without a length).
void qx_substr(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 3, 4)) {
    if (argc == 2) obstack_grow(obs, arg_text(argv, 1), arg_len(argv, 1));
    return;
  }
  size_t len = arg_len(argv, 1);
  int start;
  if (!numeric_arg(argv[0], arg_text(argv, 2), &start)) return;
  long long length = static_cast<long long>(len);
  if (argc >= 4) {
    int n;
    if (!numeric_arg(argv[0], arg_text(argv, 3), &n)) return;
    length = n;
  }
  if (start < 0 || length <= 0 || static_cast<size_t>(start) >= len) return;
  size_t rest = len - static_cast<size_t>(start);
  size_t count =
      static_cast<unsigned long long>(length) > rest ? rest : static_cast<size_t>(length);
  obstack_grow(obs, arg_text(argv, 1) + start, count);
}

// translit(string, from, [to]): each byte of `from` in the string becomes
// the byte of `to` at the same position, or is deleted when `to` is
// shorter; the first occurrence of a byte in `from` decides.  Ranges
// "a-b" are expanded in `to`, and in `from` when it has three bytes or more.
void qx_translit(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 3, 4)) {
    if (argc == 2) obstack_grow(obs, arg_text(argv, 1), arg_len(argv, 1));
    return;
  }
  const char *data = arg_text(argv, 1);
  size_t data_len = arg_len(argv, 1);
  const char *from = arg_text(argv, 2);
  size_t from_len = arg_len(argv, 2);
  if (data_len == 0 || from_len == 0) {
    obstack_grow(obs, data, data_len);
    return;
  }
  const char *to = "";
  size_t to_len = 0;
  if (argc >= 4) {
    to = arg_text(argv, 3);
    to_len = arg_len(argv, 3);
    if (memchr(to, '-', to_len)) to = expand_ranges(to, to_len, obs, &to_len);
  }
  if (from_len >= 3 && memchr(from, '-', from_len))
    from = expand_ranges(from, from_len, obs, &from_len);

  const unsigned char *p = reinterpret_cast<const unsigned char *>(data);
  const unsigned char *end = p + data_len;
  const unsigned char *f = reinterpret_cast<const unsigned char *>(from);
  const unsigned char *t = reinterpret_cast<const unsigned char *>(to);
  if (from_len <= 2) {
    translit_few(obs, p, end, f, from_len, t, to_len);
    return;
  }

  bool seen[256] = {};
  short mapping[256];  // the byte to write, or -1 to delete
  for (int c = 0; c < 256; c++) mapping[c] = static_cast<short>(c);
  for (size_t i = 0; i < from_len; i++) {
    if (seen[f[i]]) continue;
    seen[f[i]] = true;
    mapping[f[i]] = i < to_len ? t[i] : -1;
  }
  for (; p < end; p++) {
    short m = mapping[*p];
    if (m >= 0) obstack_1grow(obs, m);
  }
}

// regexp(string, regex, [replacement]): the offset of the first match, or
// -1; with a replacement, the replacement for the first match instead (and
// nothing when there is none).
void qx_regexp(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 3, 4)) {
    if (argc == 2) shipout_int(obs, 0);
    return;
  }
  regex *re = compile_pattern(argv, "bad regular expression: `%s': %s");
  if (!re) return;
  const char *victim = arg_text(argv, 1);
  size_t len = arg_len(argv, 1);
  long r = regex_search(re, victim, len, 0, len, argc >= 4 ? &registers : nullptr);
  if (r == -2)
    qx_error(warning_status, 0, "error matching regular expression `%s'", arg_text(argv, 2));
  else if (argc < 4)
    shipout_int(obs, static_cast<int>(r));
  else if (r >= 0)
    substitute(obs, victim, arg_text(argv, 3), arg_len(argv, 3), regex_groups(re), &registers);
  regex_release(re);
}

// patsubst(string, regex, [replacement]): the string with every match
// replaced (deleted without a replacement).  Each search is given the
// whole string, so "^" matches only at its start or after a newline.
void qx_patsubst(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 3, 4)) {
    if (argc == 2) obstack_grow(obs, arg_text(argv, 1), arg_len(argv, 1));
    return;
  }
  regex *re = compile_pattern(argv, "bad regular expression `%s': %s");
  if (!re) return;
  const char *victim = arg_text(argv, 1);
  size_t len = arg_len(argv, 1);
  const char *replacement = argc >= 4 ? arg_text(argv, 3) : "";
  size_t replacement_len = argc >= 4 ? arg_len(argv, 3) : 0;
  size_t groups = regex_groups(re);
  size_t offset = 0;
  while (offset <= len) {
    long r = regex_search(re, victim, len, offset, len - offset, &registers);
    if (r == -2) {
      qx_error(warning_status, 0, "error matching regular expression `%s'", arg_text(argv, 2));
      break;
    }
    if (r < 0) {
      obstack_grow(obs, victim + offset, len - offset);
      break;
    }
    size_t start = static_cast<size_t>(r);
    size_t end = static_cast<size_t>(registers.end[0]);
    obstack_grow(obs, victim + offset, start - offset);
    substitute(obs, victim, replacement, replacement_len, groups, &registers);
    offset = end;
    if (end == start) {
      // An empty match: keep the byte after it, so the next search starts
      // further on.
      if (offset < len) obstack_1grow(obs, victim[offset]);
      offset++;
    }
  }
  regex_release(re);
}

// The handler of the builtin `format`: at least the format string, then any
// number of values; the engine is expand_format in format.cpp.
void qx_format(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 0)) return;
  expand_format(obs, argc - 1, argv + 1);
}

// name, extension, builtin args, needs parens, handler; a null name ends
// the part.
const builtin text_builtins[] = {
    {"format", true, false, true, qx_format},      {"index", false, false, true, qx_index, true},
    {"len", false, false, true, qx_len, true},     {"patsubst", true, false, true, qx_patsubst},
    {"regexp", true, false, true, qx_regexp},      {"substr", false, false, true, qx_substr},
    {"translit", false, false, true, qx_translit}, {nullptr, false, false, false, nullptr},
};
