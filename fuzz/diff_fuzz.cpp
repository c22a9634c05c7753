// AFL++ target that compares the two engines: runs qx on the test case
// once with the fast paths and once with the plain token-by-token engine,
// each in a child process of its own, and aborts when the two runs differ
// in standard output, standard error or exit status, or when either dies
// by a signal.  Built only with the run-time switch of fast_paths.h.
//
//   qx_diff QX_ARGUMENT... < TEST_CASE
//
// The first byte of the test case chooses further options (see
// option_arguments); the rest is the program, read by qx on standard
// input.  With bit 6 of that byte set, the next byte k puts 65536 - k
// newlines before the program, so that the end of the first block qx reads
// (64 KiB) falls k bytes into it: the fuzzer's inputs are shorter than a
// block.  The QX_ARGUMENTs come before it (the program target's: -L 200,
// -U for each unsafe builtin, and "-"); under -P the names given to -U get
// the builtins' prefix, so that they are still undefined.  Both runs are
// called "qx", since messages begin with the program name.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../src/fast_paths.h"

int qx_main(int argc, char **argv);

namespace {

// The options chosen by the first byte of the test case: bit 0 -s, bit 1 -P,
// bits 2 and 3 the debug flags (none, -dV, -daeq, or -dV with -l 8), bit 4
// -H 7, bit 5 -G.  (Bit 6 is the padding of main.)
std::vector<std::string> option_arguments(unsigned char bits) {
  std::vector<std::string> args;
  if (bits & 1) args.push_back("-s");
  if (bits & 2) args.push_back("-P");
  switch ((bits >> 2) & 3) {
    case 1:
      args.push_back("-dV");
      break;
    case 2:
      args.push_back("-daeq");
      break;
    case 3:
      args.push_back("-dV");
      args.push_back("-l");
      args.push_back("8");
      break;
    default:
      break;
  }
  if (bits & 16) {
    args.push_back("-H");
    args.push_back("7");
  }
  if (bits & 32) args.push_back("-G");
  return args;
}

int memory_file(const char *name) {
  int fd = memfd_create(name, 0);
  if (fd < 0) {
    perror("qx_diff: memfd_create");
    exit(1);
  }
  return fd;
}

bool write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= w;
  }
  return true;
}

std::string read_back(int fd) {
  std::string text;
  char buf[65536];
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
  return text;
}

struct Run {
  int status = 0;
  std::string out, err;
};

// Runs qx in a child with the input file `in` and the given engine.  The
// child dies with this process, so that a test case that never ends (a
// time-out of the fuzzer) leaves nothing running.
Run run_engine(bool fast, int in, std::vector<char *> &argv) {
  int out = memory_file("stdout"), err = memory_file("stderr");
  lseek(in, 0, SEEK_SET);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    perror("qx_diff: fork");
    exit(1);
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    close(in);
    close(out);
    close(err);
    fast_paths = fast;
    exit(qx_main(static_cast<int>(argv.size()) - 1, argv.data()));
  }
  Run r;
  while (waitpid(pid, &r.status, 0) < 0) {
  }
  r.out = read_back(out);
  r.err = read_back(err);
  close(out);
  close(err);
  return r;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

void report(const char *what, const std::string &fast, const std::string &plain) {
  fprintf(stderr, "--- %s of the fast engine (%zu bytes):\n%.4000s\n", what, fast.size(),
          fast.c_str());
  fprintf(stderr, "--- %s of the plain engine (%zu bytes):\n%.4000s\n", what, plain.size(),
          plain.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  std::string input;
  char buf[65536];
  ssize_t n;
  while ((n = read(0, buf, sizeof buf)) > 0) input.append(buf, n);
  unsigned char bits = input.empty() ? 0 : static_cast<unsigned char>(input[0]);
  size_t start = 1;
  std::string padding;
  if ((bits & 64) && input.size() > 1) {
    padding.assign(65536 - static_cast<unsigned char>(input[1]), '\n');
    start = 2;
  }
  int in = memory_file("stdin");
  if (!write_all(in, padding.data(), padding.size()) ||
      (input.size() > start && !write_all(in, input.data() + start, input.size() - start))) {
    perror("qx_diff: writing the input");
    return 1;
  }

  std::vector<std::string> args = {"qx"};
  for (std::string &a : option_arguments(bits)) args.push_back(a);
  for (int i = 1; i < argc; i++) {
    args.push_back(argv[i]);
    if ((bits & 2) && strcmp(argv[i], "-U") == 0 && i + 1 < argc)
      args.push_back(std::string("qx_") + argv[++i]);
  }
  std::vector<char *> qx_argv;
  for (std::string &a : args) qx_argv.push_back(a.data());
  qx_argv.push_back(nullptr);

  Run fast = run_engine(true, in, qx_argv);
  Run plain = run_engine(false, in, qx_argv);
  bool same = fast.status == plain.status && fast.out == plain.out && fast.err == plain.err;
  if (same && !WIFSIGNALED(fast.status)) return 0;

  fprintf(stderr, "qx_diff: %s:", same ? "both engines died by a signal" : "the engines differ");
  for (std::string &a : args) fprintf(stderr, " %s", a.c_str());
  fprintf(stderr, "\n--- status: fast %s, plain %s\n", describe(fast.status).c_str(),
          describe(plain.status).c_str());
  if (fast.out != plain.out) report("stdout", fast.out, plain.out);
  if (fast.err != plain.err || same) report("stderr", fast.err, plain.err);
  abort();
}
