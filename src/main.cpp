// The program's entry point; the driver itself is in qx.cpp.
#include "../lib/platform.h"

int qx_main(int argc, char **argv);

int main(int argc, char **argv) {
  platform_start(&argc, &argv);
  return qx_main(argc, argv);
}
