// The C library's GNU regular-expression interface (re_compile_pattern,
// re_search), where the C library has it: the reference that qx's own
// engine is compared with, and the engine of builds configured with
// QX_PLATFORM_REGEX.  The same calls as the engine's own, in the default
// syntax of that interface.
#ifndef QX_GNU_REGEX_H
#define QX_GNU_REGEX_H

#include <cstddef>
#include <vector>

struct gnu_regex;

// Compiles `pattern`; null on failure with the library's message.
gnu_regex *gnu_regex_compile(const char *pattern, size_t len, const char **message);
size_t gnu_regex_groups(const gnu_regex *re);
// Searches as re_search does from `from` over `range` more starts; with
// `start` and `end`, fills in the spans of the match and its groups.
// Returns the start of the match, -1 for none, -2 for a failure.
long gnu_regex_search(gnu_regex *re, const char *text, size_t len, size_t from, size_t range,
                      std::vector<long> *start, std::vector<long> *end);
void gnu_regex_free(gnu_regex *re);

#endif
