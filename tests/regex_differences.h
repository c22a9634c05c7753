// The places where the C library's regular-expression engine contradicts
// its own answers on similar expressions, and qx's engine gives the
// consistent one.  The comparisons of the two engines (regex_test and the
// regex_diff fuzz target) pass over them; tests/cases/regex_quirks.txt
// shows each with qx's answer.
#ifndef QX_TESTS_REGEX_DIFFERENCES_H
#define QX_TESTS_REGEX_DIFFERENCES_H

#include <string>
#include <vector>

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
  // A back reference to a group that matched the empty string:
  // `\(\<\)?\1` finds nothing in "a a", where `\(\<\)\1` matches at 0.
  if (has_backref(p) && (has_empty_group(ours, our_start, our_end) ||
                         has_empty_group(theirs, their_start, their_end)))
    return true;
  return false;
}

#endif
