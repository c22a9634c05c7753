// The program's entry point; the driver itself is in qx.cpp.
int qx_main(int argc, char **argv);

int main(int argc, char **argv) {
  return qx_main(argc, argv);
}
