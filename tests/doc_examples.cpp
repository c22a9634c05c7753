// Runs the examples of the documentation and compares what they print with
// what the documentation says they print, so that the guide and the README
// cannot drift away from the program.
//
// Usage: doc_examples PROGRAM FILE.md...
//
// Each Markdown file runs in a fresh directory of its own, its fenced blocks
// taken in order. Blocks whose info string is none of these are only text:
//   ```file NAME    the block is written to NAME (directories are made);
//                   with "file NAME source=PATH" the block must also be the
//                   text of PATH (relative to the Markdown file), a file
//                   of the source tree that the documentation shows
//   ```qx ARGS      the block is standard input of "qx ARGS" (run by
//                   /bin/sh, so ARGS may be quoted)
//   ```output       what the preceding qx block prints, standard output
//                   and standard error together; "output status=N" when
//                   the run exits with N
//   ```sh           a shell session: each line "$ COMMAND" is run by
//                   /bin/sh, and the lines up to the next "$ " are what it
//                   prints (both streams); a command must exit with 0.
//                   "sh needs=PROGRAM" skips the block where PROGRAM is not
//                   installed
// "qx" runs PROGRAM in every command, through a directory put at the front
// of PATH. After each command the driver waits a little, so that files that
// a later command writes have later times than those written before, as
// make and ninja need to see an edit.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Seconds a single command may run.
constexpr unsigned kTimeLimit = 30;

// Microseconds to wait after each command: more than the tick of the
// clock that stamps file times.
constexpr useconds_t kSettle = 20000;

struct Block {
  int line;          // of the opening fence
  std::string kind;  // first word of the info string
  std::string rest;  // the rest of the info string
  std::string text;
};

struct RunResult {
  std::string output;
  int status = 0;  // exit status, or 128 + signal
};

bool starts_with(const std::string &s, const char *prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

bool read_file(const std::string &name, std::string *data) {
  FILE *fp = std::fopen(name.c_str(), "rb");
  if (!fp) return false;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) data->append(buf, n);
  bool ok = !std::ferror(fp);
  std::fclose(fp);
  return ok;
}

bool write_file(const std::string &name, const std::string &data) {
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
    mkdir(name.substr(0, slash).c_str(), 0777);
  FILE *fp = std::fopen(name.c_str(), "wb");
  if (!fp) return false;
  std::fwrite(data.data(), 1, data.size(), fp);
  return std::fclose(fp) == 0;
}

// The fenced blocks of a Markdown text. False on an unclosed fence.
bool parse_blocks(const std::string &data, std::vector<Block> *blocks, std::string *error) {
  size_t pos = 0;
  int line = 0;
  Block *open = nullptr;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string::npos) end = data.size();
    std::string text = data.substr(pos, end - pos);
    pos = end + 1;
    line++;
    if (!open) {
      if (!starts_with(text, "```")) continue;
      std::string info = text.substr(3);
      size_t space = info.find(' ');
      blocks->push_back({line, info.substr(0, space),
                         space == std::string::npos ? "" : info.substr(space + 1), ""});
      open = &blocks->back();
    } else if (text == "```") {
      open = nullptr;
    } else {
      open->text += text + "\n";
    }
  }
  if (open) {
    *error = "fence opened at line " + std::to_string(open->line) + " is not closed";
    return false;
  }
  return true;
}

// Runs `command` with /bin/sh in `dir`, standard input from `input_file`
// (or /dev/null), both output streams into one file.
RunResult run(const std::string &dir, const std::string &command, const std::string &input_file) {
  RunResult result;
  std::string out_file = dir + "/.doc-output";
  pid_t pid = fork();
  if (pid < 0) {
    result.status = -1;
    result.output = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int in = open(input_file.empty() ? "/dev/null" : input_file.c_str(), O_RDONLY);
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (in < 0 || out < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    close(in);
    close(out);
    alarm(kTimeLimit);
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  read_file(out_file, &result.output);
  unlink(out_file.c_str());
  usleep(kSettle);
  return result;
}

bool program_installed(const std::string &name) {
  std::string command = "command -v '" + name + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

std::string indent(const std::string &text) {
  if (text.empty()) return "      (nothing)\n";
  std::string out = "      | ";
  for (size_t i = 0; i < text.size(); i++) {
    out += text[i];
    if (text[i] == '\n' && i + 1 < text.size()) out += "      | ";
  }
  if (!text.empty() && text.back() != '\n') out += "\n      (no newline at end)\n";
  return out;
}

struct Tally {
  int passed = 0;
  int failed = 0;
  int skipped = 0;
};

void report(Tally *tally, const std::string &where, const std::string &what,
            const std::string &expected, const RunResult &got, int expected_status) {
  if (got.output == expected && got.status == expected_status) {
    tally->passed++;
    return;
  }
  tally->failed++;
  std::printf("FAIL %s: %s\n", where.c_str(), what.c_str());
  if (got.status != expected_status)
    std::printf("  exit status %d, expected %d\n", got.status, expected_status);
  if (got.output != expected)
    std::printf("  expected:\n%s  got:\n%s", indent(expected).c_str(), indent(got.output).c_str());
}

// Runs the examples of one file in the directory `dir`.
void run_document(const std::string &file, const std::string &dir, Tally *tally) {
  std::string data, error;
  std::vector<Block> blocks;
  if (!read_file(file, &data) || !parse_blocks(data, &blocks, &error)) {
    std::printf("FAIL %s: %s\n", file.c_str(), error.empty() ? "cannot read" : error.c_str());
    tally->failed++;
    return;
  }
  for (size_t i = 0; i < blocks.size(); i++) {
    const Block &b = blocks[i];
    std::string where = file + ":" + std::to_string(b.line);
    if (b.kind == "file") {
      std::string name = b.rest.substr(0, b.rest.find(' '));
      size_t source = b.rest.find(" source=");
      if (source != std::string::npos) {
        std::string path = b.rest.substr(source + 8);
        size_t slash = file.rfind('/');
        if (slash != std::string::npos) path = file.substr(0, slash + 1) + path;
        std::string original;
        RunResult shown;
        shown.output = b.text;
        if (!read_file(path, &original)) original = "(cannot read " + path + ")\n";
        report(tally, where, "the copy of " + path, original, shown, 0);
      }
      if (name.empty() || !write_file(dir + "/" + name, b.text)) {
        std::printf("FAIL %s: cannot write the file `%s'\n", where.c_str(), name.c_str());
        tally->failed++;
      }
    } else if (b.kind == "qx") {
      size_t j = i + 1;
      while (j < blocks.size() && blocks[j].kind != "output" && blocks[j].kind != "qx") j++;
      if (j == blocks.size() || blocks[j].kind != "output") {
        std::printf("FAIL %s: a qx block without an output block after it\n", where.c_str());
        tally->failed++;
        continue;
      }
      int expected_status = 0;
      if (starts_with(blocks[j].rest, "status="))
        expected_status = std::atoi(blocks[j].rest.c_str() + 7);
      std::string input = dir + "/.doc-input";
      write_file(input, b.text);
      RunResult got = run(dir, "qx " + b.rest, input);
      unlink(input.c_str());
      report(tally, where, "qx " + b.rest, blocks[j].text, got, expected_status);
    } else if (b.kind == "sh") {
      if (starts_with(b.rest, "needs=") && !program_installed(b.rest.substr(6))) {
        std::printf("SKIP %s: %s is not installed\n", where.c_str(), b.rest.c_str() + 6);
        tally->skipped++;
        continue;
      }
      // Split the session into commands and what each prints.
      std::vector<std::string> commands, outputs;
      size_t pos = 0;
      while (pos < b.text.size()) {
        size_t end = b.text.find('\n', pos);
        std::string line = b.text.substr(pos, end - pos);
        pos = end + 1;
        if (starts_with(line, "$ ")) {
          commands.push_back(line.substr(2));
          outputs.emplace_back();
        } else if (commands.empty()) {
          std::printf("FAIL %s: a shell block must start with \"$ \"\n", where.c_str());
          tally->failed++;
          break;
        } else {
          outputs.back() += line + "\n";
        }
      }
      for (size_t k = 0; k < commands.size(); k++)
        report(tally, where, commands[k], outputs[k], run(dir, commands[k], ""), 0);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: doc_examples PROGRAM FILE.md...\n");
    return 2;
  }
  char *program = realpath(argv[1], nullptr);
  if (!program || access(program, X_OK) != 0) {
    std::fprintf(stderr, "doc_examples: cannot execute %s\n", argv[1]);
    return 2;
  }
  const char *tmpdir = std::getenv("TMPDIR");
  std::string base = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/qx-doc.XXXXXX";
  if (!mkdtemp(base.data())) {
    std::perror("doc_examples: mkdtemp");
    return 2;
  }
  std::string bin = base + "/bin";
  mkdir(bin.c_str(), 0777);
  if (symlink(program, (bin + "/qx").c_str()) != 0) {
    std::perror("doc_examples: symlink");
    return 2;
  }
  const char *path = std::getenv("PATH");
  setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  setenv("LC_ALL", "C", 1);
  unsetenv("QXPATH");
  unsetenv("MAKEFLAGS");
  unsetenv("MFLAGS");

  Tally tally;
  for (int i = 2; i < argc; i++) {
    std::string dir = base + "/doc" + std::to_string(i - 1);
    mkdir(dir.c_str(), 0777);
    run_document(argv[i], dir, &tally);
  }
  std::string cleanup = "rm -rf '" + base + "'";
  if (std::system(cleanup.c_str()) != 0)
    std::fprintf(stderr, "doc_examples: cannot remove %s\n", base.c_str());
  free(program);
  if (tally.passed + tally.failed == 0) {
    std::printf("FAIL: no example found\n");
    tally.failed++;
  }
  std::printf("%d passed, %d failed, %d skipped\n", tally.passed, tally.failed, tally.skipped);
  return tally.failed ? 1 : 0;
}
