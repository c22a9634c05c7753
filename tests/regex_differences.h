// The places where the C library's regular-expression engine contradicts
// its own answers on similar expressions, and qx's engine gives the
// consistent one.  The comparisons of the two engines (regex_test and the
// regex_diff fuzz target) pass over them; tests/cases/regex_quirks.txt
// shows each with qx's answer.
#ifndef QX_TESTS_REGEX_DIFFERENCES_H
#define QX_TESTS_REGEX_DIFFERENCES_H

#include <string>
#include <vector>

#include "../src/regex_engine.h"

inline bool has_anchor(const std::string &p) {
  if (p.find('^') != std::string::npos || p.find('$') != std::string::npos) return true;
  for (size_t i = 0; i + 1 < p.size(); i++)
    if (p[i] == '\\' && std::string("bB<>`'").find(p[i + 1]) != std::string::npos) return true;
  return false;
}

inline bool has_backref(const std::string &p) {
  for (size_t i = 0; i + 1 < p.size(); i++)
    if (p[i] == '\\' && p[i + 1] >= '1' && p[i + 1] <= '9') return true;
  return false;
}

// How many groups the expression repeats with "*", "+" or "?".
inline int repeated_groups(const std::string &p) {
  int n = 0;
  for (size_t i = 0; i + 2 < p.size(); i++)
    if (p[i] == '\\' && p[i + 1] == ')' && (p[i + 2] == '*' || p[i + 2] == '+' || p[i + 2] == '?'))
      n++;
  return n;
}

inline bool has_empty_group(long match, const std::vector<long> &start,
                            const std::vector<long> &end) {
  if (match < 0) return false;
  for (size_t g = 1; g < start.size(); g++)
    if (start[g] >= 0 && start[g] == end[g]) return true;
  return false;
}

// Whether a difference between the two engines on `pattern` is one of the
// known ones: each engine's match start and spans are given.
inline bool known_difference(const std::string &p, long ours, const std::vector<long> &our_start,
                             const std::vector<long> &our_end, long theirs,
                             const std::vector<long> &their_start,
                             const std::vector<long> &their_end) {
  // "\B" after a repetition: `b*\B` in "ab" gives an empty match at 2,
  // after the last word byte, and none at 1, where `x*\B` finds one.
  for (const char *op : {"*\\B", "+\\B", "?\\B"})
    if (p.find(op) != std::string::npos) return true;
  // An anchor in a group repeated by "+": `\(\<a\)+` finds nothing in
  // "aaa", and `\(\b\w\)+` takes "baa" of " baa", where
  // `\(\b\w\)\(\b\w\)*` takes "b".
  if (p.find("\\)+") != std::string::npos && has_anchor(p)) return true;
  // A group repeated by "+" that holds a repeated group: `\(\(\)+.\)+` in
  // "ab" gives the groups (1,2) and (1,1), `\(\(\)+.\)*` (0,2) and (0,0).
  if (p.find("\\)+") != std::string::npos && repeated_groups(p) >= 2) return true;
  // A back reference with a repeated group: `\(.\)+\(.\)+\2` in "abcc"
  // gives group 1 (0,1), `\(.\)*\(.\)*\2` (1,2); `\(.\|\)*\1` in "xx"
  // reports group 1 as (1,2) where the back reference matched nothing.
  if (has_backref(p) && repeated_groups(p) >= 1) return true;
  // Spans that are no spans: with back references the C library's engine
  // can give a group a start and no end, or an end before its start, and
  // a match that the groups do not explain (`\(\(.?\)*..\)\2`).
  for (size_t g = 1; theirs >= 0 && g < their_start.size(); g++)
    if (their_start[g] >= 0 && their_end[g] < their_start[g]) return true;
  // A back reference to a group that matched the empty string:
  // `\(\<\)?\1` finds nothing in "a a", where `\(\<\)\1` matches at 0.
  if (has_backref(p) && (has_empty_group(ours, our_start, our_end) ||
                         has_empty_group(theirs, their_start, their_end)))
    return true;
  // An anchor ending one alternative of a group, with an anchor ending the
  // expression: `\(x$\|\)x?$` in "x" gives group 1 the empty span (0,0),
  // where `\(x$\)?x?$` and `\(x\|\)x?$` give it "x".  Only the groups
  // differ there, never the match.
  if (p.size() >= 2 && p.back() == '$' && p[p.size() - 2] != '\\' &&
      (p.find("$\\|") != std::string::npos || p.find("$\\)") != std::string::npos) &&
      ours >= 0 && ours == theirs && our_start[0] == their_start[0] && our_end[0] == their_end[0])
    return true;
  return false;
}

// Whether the C library's answer is none that the expression can give (as
// regex_check finds with qx's compiled form of the same expression): in
// `\(\(a\|\)*.\)*` on "ba" it gives group 1 the span (0,2), which no
// round of `\(a\|\)*.` can match.
inline bool impossible_answer(const regex *re, const std::string &text, long theirs,
                              const std::vector<long> &their_start,
                              const std::vector<long> &their_end) {
  if (theirs < 0) return false;
  regex_registers regs;
  regs.start = their_start;
  regs.end = their_end;
  return regex_check(re, text.data(), text.size(), regs) != nullptr;
}

#endif
