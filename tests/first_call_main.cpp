// qx as the tests run it to see the numbers of calls past 2^31 without
// making two billion calls: the environment variable QX_TEST_FIRST_CALL
// gives the number of the first call of the run.  Only the tests build
// this program; qx itself has no such setting.
#include <cstdint>
#include <cstdlib>

#include "../src/macro.h"

int qx_main(int argc, char **argv);

int main(int argc, char **argv) {
  if (const char *first = getenv("QX_TEST_FIRST_CALL")) {
    uint64_t n = strtoull(first, nullptr, 10);
    if (n > 0) macro_call_id = n - 1;
  }
  return qx_main(argc, argv);
}
