// libFuzzer target for qx's regular-expression engine alone: the input is
// split at its first two NUL bytes into the expression, the text and one
// byte giving the offset the search starts at.  Aborts when an answer is
// no answer the expression can give (regex_check: spans outside the match
// or reversed, groups that no path through the expression explains), or
// when the search without registers finds another start.  Unlike
// regex_diff it needs no reference, so that it also covers the inputs on
// which the C library's engine takes too long.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../src/regex_engine.h"

namespace {

constexpr size_t max_input = 512;

void report(const char *what, const std::string &p, const std::string &text, size_t from) {
  fprintf(stderr, "regex_spans: %s\nexpression: ", what);
  fwrite(p.data(), 1, p.size(), stderr);
  fprintf(stderr, "\ntext: ");
  fwrite(text.data(), 1, text.size(), stderr);
  fprintf(stderr, "\nfrom: %zu\n", from);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > max_input) return -1;
  const char *d = reinterpret_cast<const char *>(data);
  const char *nul = static_cast<const char *>(memchr(d, 0, size));
  std::string p(d, nul ? static_cast<size_t>(nul - d) : size);
  std::string text;
  size_t from = 0;
  if (nul) {
    const char *rest = nul + 1;
    size_t rest_len = size - static_cast<size_t>(rest - d);
    const char *nul2 = static_cast<const char *>(memchr(rest, 0, rest_len));
    text.assign(rest, nul2 ? static_cast<size_t>(nul2 - rest) : rest_len);
    if (nul2 && nul2 + 1 < d + size) from = static_cast<unsigned char>(nul2[1]) % (text.size() + 1);
  }
  const char *msg = nullptr;
  regex *re = regex_compile(p.data(), p.size(), &msg);
  if (!re) {
    if (!msg) report("compile failed without a message", p, text, from);
    return 0;
  }
  regex_registers regs;
  long a = regex_search(re, text.data(), text.size(), from, text.size() - from, &regs);
  if (a >= 0) {
    if (regs.start[0] != a || a < static_cast<long>(from)) report("match start", p, text, from);
    const char *wrong = regex_check(re, text.data(), text.size(), regs);
    if (wrong) report(wrong, p, text, from);
  }
  long c = regex_search(re, text.data(), text.size(), from, text.size() - from, nullptr);
  if (c != a) report("start without registers", p, text, from);
  regex_free(re);
  return 0;
}
