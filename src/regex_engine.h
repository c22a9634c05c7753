// The regular-expression engine of regexp, patsubst and
// --warn-macro-sequence: compiles an expression in the traditional syntax
// (groups \( \), alternation \|, the operators * + ?, brackets, anchors,
// back references and the backslash operators \w \W \s \S \b \B \< \> \`
// \') and searches a text for its leftmost-longest match, with the spans of
// its groups.
#ifndef QX_REGEX_ENGINE_H
#define QX_REGEX_ENGINE_H

#include <cstddef>
#include <vector>

struct regex;

// The spans of a match: entry 0 is the whole match, entry g group g; a
// group that took no part in the match has -1 for both offsets.
struct regex_registers {
  std::vector<long> start;
  std::vector<long> end;
};

// Compiles `pattern` (`len` bytes, NUL bytes included).  Returns null on
// failure with the reason in `*message`, a constant text.
regex *regex_compile(const char *pattern, size_t len, const char **message);

// The number of groups of a compiled expression.
size_t regex_groups(const regex *re);

// Searches `text` (`len` bytes) for the leftmost match that starts at an
// offset from `from` to `from + range` (cut at `len`), the longest one
// there.  Returns its start, or -1 when there is none.  With `regs`, fills
// in the spans of the match and of every group.  Anchors see the whole
// text: "^" matches at offset 0 and after a newline, not at `from`.
long regex_search(regex *re, const char *text, size_t len, size_t from, size_t range,
                  regex_registers *regs);

void regex_free(regex *re);

// Checks an answer of regex_search against the expression: every group
// that is set lies within the match with its start before its end, and
// some path through the expression matches the whole span while passing
// the last round of each set group exactly over its span and no round of
// a group that is unset.  Returns null when the answer holds (or is too
// large to check: more than 63 groups, or a search beyond a fixed
// budget), else what is wrong.  Builds with QX_REGEX_CHECK run it on
// every search and abort on a wrong answer.
const char *regex_check(const regex *re, const char *text, size_t len, const regex_registers &regs);

// Compiles through a small cache of recently used expressions: a library
// of macros calls the text builtins with the same few expressions again
// and again.  The result belongs to the cache: release it with
// regex_release, never with regex_free.
regex *regex_compile_cached(const char *pattern, size_t len, const char **message);
void regex_release(regex *re);

#endif
