// One search of a text file for an expression, through qx's engine or the
// C library's, timed: the driver of bench/regex_scaling.sh.
//
//   regex_bench qx|libc EXPRESSION FILE
//
// Prints the start and end of the match (-1 for none) and the seconds the
// compile and the search took together (the fastest of a few runs where
// one is short).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../lib/gnu_regex.h"
#include "../src/regex_engine.h"

int main(int argc, char **argv) {
  if (argc != 4 || (strcmp(argv[1], "qx") != 0 && strcmp(argv[1], "libc") != 0)) {
    fprintf(stderr, "usage: regex_bench qx|libc EXPRESSION FILE\n");
    return 2;
  }
  FILE *f = fopen(argv[3], "rb");
  if (!f) {
    perror(argv[3]);
    return 2;
  }
  std::string text;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  fclose(f);
  const char *pattern = argv[2];
  size_t plen = strlen(pattern);
  const char *msg = nullptr;
  long start = -1, end = -1;
  // The search is repeated while the runs so far took less than 50 ms in
  // all (at most 100 times); the fastest run counts, the others were
  // disturbed by whatever else the machine did.
  double secs = 0, total = 0;
  for (int run = 0; run < 100 && total < 0.05; run++) {
    auto t0 = std::chrono::steady_clock::now();
    if (argv[1][0] == 'q') {
      regex *re = regex_compile(pattern, plen, &msg);
      if (!re) {
        fprintf(stderr, "regex_bench: %s\n", msg);
        return 2;
      }
      regex_registers regs;
      start = regex_search(re, text.data(), text.size(), 0, text.size(), &regs);
      if (start >= 0) end = regs.end[0];
      regex_free(re);
    } else {
      gnu_regex *re = gnu_regex_compile(pattern, plen, &msg);
      if (!re) {
        fprintf(stderr, "regex_bench: %s\n", msg);
        return 2;
      }
      std::vector<long> s, e;
      start = gnu_regex_search(re, text.data(), text.size(), 0, text.size(), &s, &e);
      if (start >= 0) end = e[0];
      gnu_regex_free(re);
    }
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    total += t;
    if (run == 0 || t < secs) secs = t;
  }
  printf("%ld %ld %.6f\n", start, end, secs);
  return 0;
}
