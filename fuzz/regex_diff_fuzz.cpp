// libFuzzer target comparing qx's regular-expression engine with the C
// library's: the input is split at its first two NUL bytes into the
// expression, the text and one byte giving the offset the search starts
// at.  Aborts when the two differ in the compile outcome, the message, the
// number of groups, the match or any group's span, except where the C
// library's engine is known to contradict itself (tests/regex_differences.h).
// The C library's engine runs in a child process that is given a time
// limit: where it takes longer, qx's answer is still checked on its own
// (regex_check), so that such inputs stay in the corpus.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
// How long the C library's engine may take for one input.
constexpr int reference_ms = 500;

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

// ---------------------------------------------------- the reference child

// What the C library's engine answered.
struct answer {
  bool compiled = false;
  std::string message;
  long groups = 0, match = -1;
  std::vector<long> start, end;
};

bool read_all(int fd, void *buf, size_t n) {
  char *p = static_cast<char *>(buf);
  while (n > 0) {
    ssize_t k = read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool write_all(int fd, const void *buf, size_t n) {
  const char *p = static_cast<const char *>(buf);
  while (n > 0) {
    ssize_t k = write(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

void put_long(std::string *out, long v) {
  out->append(reinterpret_cast<const char *>(&v), sizeof v);
}

void put_text(std::string *out, const std::string &s) {
  put_long(out, static_cast<long>(s.size()));
  *out += s;
}

bool get_long(int fd, long *v) {
  return read_all(fd, v, sizeof *v);
}

bool get_text(int fd, std::string *s) {
  long n;
  if (!get_long(fd, &n) || n < 0 || n > 1 << 20) return false;
  s->resize(static_cast<size_t>(n));
  return n == 0 || read_all(fd, s->data(), s->size());
}

// The child: reads requests (expression, text, offset) and writes the
// answers until its input ends.
[[noreturn]] void serve(int in, int out) {
  for (;;) {
    std::string p, text, reply;
    long from;
    if (!get_text(in, &p) || !get_text(in, &text) || !get_long(in, &from)) _exit(0);
    const char *msg = nullptr;
    gnu_regex *re = gnu_regex_compile(p.data(), p.size(), &msg);
    if (!re) {
      put_long(&reply, 0);
      put_text(&reply, msg ? msg : "");
    } else {
      std::vector<long> start, end;
      size_t f = static_cast<size_t>(from);
      long m = gnu_regex_search(re, text.data(), text.size(), f, text.size() - f, &start, &end);
      put_long(&reply, 1);
      put_long(&reply, static_cast<long>(gnu_regex_groups(re)));
      put_long(&reply, m);
      put_long(&reply, static_cast<long>(start.size()));
      for (size_t i = 0; i < start.size(); i++) {
        put_long(&reply, start[i]);
        put_long(&reply, end[i]);
      }
      gnu_regex_free(re);
    }
    if (!write_all(out, reply.data(), reply.size())) _exit(0);
  }
}

pid_t child = -1;
int to_child = -1, from_child = -1;

void stop_child() {
  if (child < 0) return;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(to_child);
  close(from_child);
  child = -1;
}

bool start_child() {
  int a[2], b[2];
  if (pipe(a) != 0) return false;
  if (pipe(b) != 0) {
    close(a[0]);
    close(a[1]);
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(a[1]);
    close(b[0]);
    serve(a[0], b[1]);
  }
  close(a[0]);
  close(b[1]);
  child = pid;
  to_child = a[1];
  from_child = b[0];
  return true;
}

// Asks the child; false when it took longer than the limit (it is then
// stopped, and a new one serves the next input).
bool ask_reference(const std::string &p, const std::string &text, size_t from, answer *a) {
  signal(SIGPIPE, SIG_IGN);
  if (child < 0 && !start_child()) abort();
  std::string req;
  put_text(&req, p);
  put_text(&req, text);
  put_long(&req, static_cast<long>(from));
  if (!write_all(to_child, req.data(), req.size())) abort();
  pollfd pf{from_child, POLLIN, 0};
  if (poll(&pf, 1, reference_ms) <= 0) {
    stop_child();
    return false;
  }
  long kind, n;
  if (!get_long(from_child, &kind)) abort();
  if (kind == 0) {
    a->compiled = false;
    if (!get_text(from_child, &a->message)) abort();
    return true;
  }
  a->compiled = true;
  if (!get_long(from_child, &a->groups) || !get_long(from_child, &a->match) ||
      !get_long(from_child, &n))
    abort();
  a->start.resize(static_cast<size_t>(n));
  a->end.resize(static_cast<size_t>(n));
  for (long i = 0; i < n; i++)
    if (!get_long(from_child, &a->start[i]) || !get_long(from_child, &a->end[i])) abort();
  return true;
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
  const char *m1 = nullptr;
  regex *ours = regex_compile(p.data(), p.size(), &m1);
  regex_registers regs;
  long a = -1;
  if (ours) {
    a = regex_search(ours, text.data(), text.size(), from, text.size() - from, &regs);
    if (a >= 0) {
      const char *wrong = regex_check(ours, text.data(), text.size(), regs);
      if (wrong) report(wrong, p, text, from);
    }
    // The search without registers must find the same start.
    long c = regex_search(ours, text.data(), text.size(), from, text.size() - from, nullptr);
    if (c != a) report("start without registers", p, text, from);
  }
  answer b;
  if (ask_reference(p, text, from, &b)) {
    if (!ours || !b.compiled) {
      if (ours || b.compiled || b.message != m1) report("compile outcome", p, text, from);
    } else {
      if (static_cast<long>(regex_groups(ours)) != b.groups) report("groups", p, text, from);
      bool same = a == b.match && (a < 0 || (regs.start == b.start && regs.end == b.end));
      if (!same && !known_difference(p, a, regs.start, regs.end, b.match, b.start, b.end) &&
          !impossible_answer(ours, text, b.match, b.start, b.end))
        report("match", p, text, from);
    }
  }
  if (ours) regex_free(ours);
  return 0;
}
