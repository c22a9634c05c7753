// The C library's GNU regular-expression interface behind the calls of
// gnu_regex.h.
#include "gnu_regex.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <regex.h>
#include <string>

struct gnu_regex {
  re_pattern_buffer buf;
  re_registers regs;
};

namespace {

// This engine compiles each repetition operator by copying the expression
// it applies to, so a run of stacked operators ("a+++", "a?*+?") costs time
// exponential in its length.  A run matches the same strings as one
// operator: all "+" is "+", all "?" is "?", any other mix is "*".  This
// rewrites such runs before compiling; an operator taken literally (at the
// start, after "\(", "\|" or an anchor) is left alone, and so is everything
// inside brackets.
std::string collapse_repetitions(const char *p, size_t len) {
  std::string out;
  out.reserve(len);
  const char *end = p + len;
  bool after_atom = false;  // the last item can take a repetition
  bool at_start = true;     // at the start of the expression, a group or an alternative
  char run = 0;             // the merged operator of the current run
  while (p < end) {
    char c = *p;
    if (c == '*' || c == '+' || c == '?') {
      p++;
      if (run) {
        if (run != c) run = '*';
        out.back() = run;
        continue;
      }
      out += c;
      if (after_atom)
        run = c;
      else
        after_atom = true;  // taken literally, it is an atom itself
      at_start = false;
      continue;
    }
    run = 0;
    if (c == '\\' && p + 1 < end) {
      char e = p[1];
      out += c;
      out += e;
      p += 2;
      at_start = e == '(' || e == '|';
      after_atom =
          !(at_start || e == 'b' || e == 'B' || e == '<' || e == '>' || e == '`' || e == '\'');
      continue;
    }
    if (c == '[') {
      const char *q = p + 1;
      if (q < end && *q == '^') q++;
      if (q < end && *q == ']') q++;
      while (q < end && *q != ']') {
        // A collating symbol [.x.] or an equivalence class [=x=] may hold
        // a "]" and the operators: it ends at its own ".]" or "=]".
        if (*q == '[' && q + 1 < end && (q[1] == '.' || q[1] == '=')) {
          char delim = q[1];
          q += 2;
          while (q + 1 < end && !(q[0] == delim && q[1] == ']')) q++;
          q += q + 1 < end ? 2 : 1;
          continue;
        }
        q++;
      }
      if (q < end) q++;
      out.append(p, q - p);
      p = q;
      after_atom = true;
      at_start = false;
      continue;
    }
    out += c;
    p++;
    // "^" anchors only at a start; "$" anchors only at an end, where no
    // operator can follow it.
    after_atom = !(c == '^' && at_start);
    at_start = false;
  }
  return out;
}

}  // namespace

gnu_regex *gnu_regex_compile(const char *pattern, size_t len, const char **message) {
  gnu_regex *re = static_cast<gnu_regex *>(calloc(1, sizeof(gnu_regex)));
  if (!re) {
    *message = "Memory exhausted";
    return nullptr;
  }
  re_set_registers(&re->buf, &re->regs, 0, nullptr, nullptr);
  std::string collapsed = collapse_repetitions(pattern, len);
  const char *msg = re_compile_pattern(collapsed.data(), collapsed.size(), &re->buf);
  if (msg) {
    *message = msg;
    regfree(&re->buf);
    free(re);
    return nullptr;
  }
  return re;
}

size_t gnu_regex_groups(const gnu_regex *re) {
  return re->buf.re_nsub;
}

long gnu_regex_search(gnu_regex *re, const char *text, size_t len, size_t from, size_t range,
                      std::vector<long> *start, std::vector<long> *end) {
  if (len > static_cast<size_t>(INT_MAX)) return -2;
  if (range > len - from) range = len - from;
  regoff_t r = re_search(&re->buf, text, static_cast<regoff_t>(len), static_cast<regoff_t>(from),
                         static_cast<regoff_t>(range), start ? &re->regs : nullptr);
  if (r >= 0 && start) {
    size_t n = re->buf.re_nsub + 1;
    start->resize(n);
    end->resize(n);
    for (size_t g = 0; g < n; g++) {
      (*start)[g] = g < re->regs.num_regs ? re->regs.start[g] : -1;
      (*end)[g] = g < re->regs.num_regs ? re->regs.end[g] : -1;
    }
  }
  return r;
}

void gnu_regex_free(gnu_regex *re) {
  regfree(&re->buf);
  free(re->regs.start);
  free(re->regs.end);
  free(re);
}
