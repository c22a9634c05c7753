// libFuzzer target comparing qx's regular-expression engine with the C
// library's: the input is split at its first two NUL bytes into the
// expression, the text and one byte giving the offset the search starts
// at.  Aborts when the two differ in the compile outcome, the message, the
// number of groups, the match or any group's span, except where the C
// library's engine is known to contradict itself (tests/regex_differences.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../lib/gnu_regex.h"
#include "../src/regex_engine.h"
#include "../tests/regex_differences.h"

namespace {

// The C library's engine backtracks on back references and copies the
// operand of every "+"; longer inputs only make slow runs of it.
constexpr size_t max_input = 256;
constexpr long max_plus = 8;

bool is_costly(const std::string &p) {
  long plus = 0;
  for (char c : p) plus += c == '+';
  return plus > max_plus;
}

void report(const char *what, const std::string &p, const std::string &text, size_t from) {
  fprintf(stderr, "regex_diff: %s\nexpression: ", what);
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
  if (is_costly(p)) return -1;
  const char *m1 = nullptr, *m2 = nullptr;
  regex *ours = regex_compile(p.data(), p.size(), &m1);
  gnu_regex *theirs = gnu_regex_compile(p.data(), p.size(), &m2);
  if (!ours || !theirs) {
    if (ours || theirs || strcmp(m1, m2) != 0) report("compile outcome", p, text, from);
    return 0;
  }
  if (regex_groups(ours) != gnu_regex_groups(theirs)) report("groups", p, text, from);
  regex_registers regs;
  std::vector<long> start, end;
  long a = regex_search(ours, text.data(), text.size(), from, text.size() - from, &regs);
  long b =
      gnu_regex_search(theirs, text.data(), text.size(), from, text.size() - from, &start, &end);
  bool same = a == b && (a < 0 || (regs.start == start && regs.end == end));
  // The search without registers must find the same start.
  long c = regex_search(ours, text.data(), text.size(), from, text.size() - from, nullptr);
  if (c != a) report("start without registers", p, text, from);
  if (!same && !known_difference(p, a, regs.start, regs.end, b, start, end))
    report("match", p, text, from);
  regex_free(ours);
  gnu_regex_free(theirs);
  return 0;
}
