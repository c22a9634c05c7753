// Prints the system texts of system_texts.h, one "KEY<TAB>TEXT" a line: the
// table that `run_cases -t` reads when the program under test runs on
// another C library than the runner (a cross build under an emulator).
#include <cstdio>

#include "system_texts.h"

int main() {
  for (const auto &[key, text] : system_texts()) std::printf("%s\t%s\n", key.c_str(), text.c_str());
  return 0;
}
