// The end-to-end test runner of qx: reads table-driven case files, runs the
// program once per case in a fresh temporary directory, compares its output,
// exit status and files with the expectations and reports the differences.
//
// Usage: run_cases [-k SUBSTRING] [-c REFERENCE] [-e EMULATOR] [-l BITS]
//                  [-t TEXTS] [-w NAME] PROGRAM FILE...
//
// With -e, the program runs under EMULATOR (words separated by spaces, such
// as "qemu-aarch64-static"), which is given the program's path and its
// arguments.  -l gives the width of `long` in the program (default: the
// runner's own); -t a file of the system texts of the program's C library,
// as tests/system_texts prints them (default: the runner's own).
// -w says that the program is a Windows program (run under wine, say),
// which names itself NAME in its messages where the cases expect qx: the
// cases marked posix are skipped, and NAME in its output reads as qx.
//
// With -c, the expectations are not consulted: each case runs through
// REFERENCE and through PROGRAM, each in a fresh directory, and the two
// runs must agree byte for byte in exit status, standard output, standard
// error and the files left in the working directory (with each run's
// directory written as "@TMP@").
//
// A case file holds many cases:
//   === case name
//   --- args            one argument per line
//   --- stdin           standard input (absent: an empty pipe)
//   --- stdout          expected standard output (absent: empty)
//   --- stderr          expected standard error (absent: empty)
//   --- status          "N" or "signal N" (absent: 0)
//   --- file NAME       a file created before the run
//   --- dir NAME        an empty directory created before the run
//   --- link NAME       a symbolic link created before the run; its body,
//                       one line, is the target ("@TMP@" allowed)
//   --- env             KEY=VALUE added, -KEY removed
//   --- check-file NAME a file that must exist afterwards with this content
//   --- no-file NAME    a path that must not exist afterwards
//   --- stdout-closed   run with standard output closed
//   --- stdout-full     run with standard output on /dev/full
//   --- native          one line: why the case cannot run under an emulator
//                       (with -e it is skipped, and the reason printed)
//   --- posix           one line: why the case needs a POSIX system (a POSIX
//                       shell, signals, symbolic links); with -w it is
//                       skipped, and the reason printed
// Text sections take the flags -n (no final newline) and -e (escapes \n \t
// \r \\ \0 \xHH); args and env take -e. "@TMP@" stands for the case's working
// directory in args, env values, the stdout and stderr expectations and
// the content of check-file.
// The program sees in QX_CASE_PROGRAM the command that runs it (the
// emulator's words, then its path, each quoted for the shell), for cases
// that run a nested copy through eval.
// "@strerror(ENOENT)@" and "@strsignal(SIGSEGV)@" (names listed in
// system_texts.h) stand for the system's texts in the stdout and stderr
// expectations.
// A stdout, stderr or status section that holds for one width of `long`
// only carries "long=32" or "long=64" after its kind; such a section comes
// with its twin for the other width, and the one of the program's width
// applies.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "system_texts.h"

#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int kTimeLimitSeconds = 20;

// Lines of a diff printed per stream before the rest is summarised.
constexpr int kMaxDiffLines = 60;

// Lines of unchanged context shown around each change.
constexpr size_t kContext = 2;

enum StdoutMode { kStdoutPipe, kStdoutClosed, kStdoutFull };

// A file or directory created in the working directory before the run.
struct SetupEntry {
  std::string name;
  std::string content;
  bool is_dir = false;
  bool is_link = false;
};

struct CheckFile {
  std::string name;
  std::string content;
};

struct Case {
  std::string name;
  int line = 0;  // line of the "===" header
  std::vector<std::string> args;
  bool has_stdin = false;
  std::string input;
  std::string expected_out;
  std::string expected_err;
  bool has_stdout_section = false;
  int expected_exit = 0;
  int expected_signal = 0;  // nonzero: the program must die of this signal
  std::vector<SetupEntry> setup;
  std::vector<CheckFile> check_files;
  std::vector<std::string> no_files;
  std::vector<std::string> env;  // "KEY=VALUE" or "-KEY", in order
  StdoutMode stdout_mode = kStdoutPipe;
  std::string native_only;  // nonempty: why it cannot run under an emulator
  std::string posix_only;   // nonempty: why it cannot run on Windows
};

struct RunResult {
  std::string out;
  std::string err;
  int wait_status = 0;
  bool timed_out = false;
  std::string failure;  // nonempty: the program could not be started
};

// ---------------------------------------------------------------- helpers

bool starts_with(const std::string &s, const char *prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> split_words(const std::string &s) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) i++;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\r') i++;
    if (i > start) words.push_back(s.substr(start, i - start));
  }
  return words;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the escapes of a -e section line; false with `error` set on a bad one.
bool decode_escapes(const std::string &in, std::string &out, std::string &error) {
  out.clear();
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '\\') {
      out += in[i];
      continue;
    }
    if (i + 1 >= in.size()) {
      error = "backslash at end of line";
      return false;
    }
    char c = in[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      case '0':
        out += '\0';
        break;
      case 'x': {
        int hi = i + 1 < in.size() ? hex_value(in[i + 1]) : -1;
        int lo = i + 2 < in.size() ? hex_value(in[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          error = "\\x needs two hexadecimal digits";
          return false;
        }
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        error = std::string("unknown escape \\") + c;
        return false;
    }
  }
  return true;
}

// A byte string shown on one line: printable ASCII as is, a backslash as
// "\\", every other byte and trailing spaces as \xHH.
std::string visible(const std::string &s) {
  size_t keep = s.size();
  while (keep > 0 && s[keep - 1] == ' ') keep--;
  std::string out;
  char buf[8];
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f && i < keep) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

bool read_file(const std::string &path, std::string &data, int &err) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return false;
  }
  data.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      close(fd);
      return false;
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  close(fd);
  return true;
}

bool write_all(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += n;
  }
  return true;
}

// ---------------------------------------------------------------- parsing

// A NAME of a file section must stay inside the working directory.
bool valid_relative_path(const std::string &name) {
  if (name.empty() || name[0] == '/') return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string part = name.substr(start, slash == std::string::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

struct Parser {
  std::string path;
  int long_bits = 0;  // the width of long in the program under test
  std::vector<std::string> lines;
  std::string error;  // "FILE:LINE: message" once something is wrong
};

bool fail_at(Parser &p, size_t index, const std::string &message) {
  p.error = p.path + ":" + std::to_string(index + 1) + ": " + message;
  return false;
}

// The content of a text section from its body lines [first, last).
bool section_text(Parser &p, size_t first, size_t last, bool no_newline, bool escapes,
                  std::string &text) {
  text.clear();
  for (size_t i = first; i < last; i++) {
    if (escapes) {
      std::string decoded, why;
      if (!decode_escapes(p.lines[i], decoded, why)) return fail_at(p, i, why);
      text += decoded;
    } else {
      text += p.lines[i];
    }
    text += '\n';
  }
  if (no_newline) {
    if (text.empty()) return fail_at(p, first - 1, "-n on a section without lines");
    text.pop_back();
  }
  return true;
}

// One value per body line (args, env).
bool section_lines(Parser &p, size_t first, size_t last, bool escapes,
                   std::vector<std::string> &values) {
  for (size_t i = first; i < last; i++) {
    std::string value = p.lines[i];
    if (escapes) {
      std::string why;
      if (!decode_escapes(p.lines[i], value, why)) return fail_at(p, i, why);
      if (value.find('\0') != std::string::npos) return fail_at(p, i, "NUL byte in a line value");
    }
    values.push_back(value);
  }
  return true;
}

bool body_is_blank(const Parser &p, size_t first, size_t last) {
  for (size_t i = first; i < last; i++)
    if (!trim(p.lines[i]).empty()) return false;
  return true;
}

bool parse_status(Parser &p, size_t first, size_t last, Case &c) {
  std::string value;
  for (size_t i = first; i < last; i++) {
    std::string t = trim(p.lines[i]);
    if (t.empty()) continue;
    if (!value.empty()) return fail_at(p, i, "status takes one line");
    value = t;
  }
  bool is_signal = false;
  std::string number = value;
  if (starts_with(value, "signal ")) {
    is_signal = true;
    number = trim(value.substr(7));
  }
  if (number.empty() || number.size() > 3 ||
      number.find_first_not_of("0123456789") != std::string::npos)
    return fail_at(p, first - 1, "status must be a number or \"signal N\"");
  int n = std::atoi(number.c_str());
  if (is_signal) {
    if (n < 1 || n >= NSIG) return fail_at(p, first - 1, "bad signal number");
    c.expected_signal = n;
  } else {
    if (n > 255) return fail_at(p, first - 1, "exit status above 255");
    c.expected_exit = n;
  }
  return true;
}

bool parse_section_body(Parser &p, size_t header, size_t last, const std::string &kind,
                        const std::string &name, bool no_newline, bool escapes, Case &c);

// Handles the section whose header is at `header` and whose body is
// [header + 1, last).
bool parse_section(Parser &p, size_t header, size_t last, Case &c, std::set<std::string> &seen) {
  std::vector<std::string> words = split_words(p.lines[header].substr(4));
  if (words.empty()) return fail_at(p, header, "section without a kind");
  const std::string kind = words[0];
  const bool named = kind == "file" || kind == "dir" || kind == "link" || kind == "check-file" ||
                     kind == "no-file";
  std::string name;
  size_t flag_start = 1;
  if (named) {
    if (words.size() < 2) return fail_at(p, header, kind + " needs a NAME");
    name = words[1];
    if (!valid_relative_path(name))
      return fail_at(p, header, "NAME must be a relative path without \".\", \"..\" or \"//\"");
    flag_start = 2;
  }
  bool no_newline = false, escapes = false;
  std::string width;  // "long=N" of a section for one width of long
  for (size_t i = flag_start; i < words.size(); i++) {
    if (words[i] == "-n") {
      no_newline = true;
    } else if (words[i] == "-e") {
      escapes = true;
    } else if ((words[i] == "long=32" || words[i] == "long=64") && width.empty() &&
               (kind == "stdout" || kind == "stderr" || kind == "status")) {
      width = words[i];
    } else {
      return fail_at(p, header, "unknown flag or extra word \"" + words[i] + "\"");
    }
  }

  const bool text_kind = kind == "stdin" || kind == "stdout" || kind == "stderr" ||
                         kind == "file" || kind == "check-file";
  const bool line_kind =
      kind == "args" || kind == "env" || kind == "link" || kind == "native" || kind == "posix";
  if (!text_kind && !line_kind && kind != "status" && kind != "dir" && kind != "no-file" &&
      kind != "stdout-closed" && kind != "stdout-full")
    return fail_at(p, header, "unknown section \"" + kind + "\"");
  if (!text_kind && no_newline) return fail_at(p, header, "-n is not allowed on " + kind);
  if (!text_kind && !line_kind && escapes)
    return fail_at(p, header, "-e is not allowed on " + kind);

  // "file X" and "dir X" share the key "setup X": one path, one entry.
  std::string key = kind;
  if (kind == "file" || kind == "dir" || kind == "link") key = "setup " + name;
  if (kind == "check-file" || kind == "no-file") key = "after " + name;
  if (kind == "stdout-closed" || kind == "stdout-full") key = "stdout mode";
  if (!width.empty()) key += " " + width;
  if (!seen.insert(key).second) return fail_at(p, header, "duplicate section for this case");
  // The twin for the other width is read into a copy that is dropped.
  Case other_width;
  if (!width.empty() && width != "long=" + std::to_string(p.long_bits)) {
    other_width = c;
    return parse_section_body(p, header, last, kind, name, no_newline, escapes, other_width);
  }
  return parse_section_body(p, header, last, kind, name, no_newline, escapes, c);
}

// The width-specific sections of a case come in pairs and never beside a
// section of the same kind for both widths.
bool check_widths(Parser &p, size_t header, const std::set<std::string> &seen) {
  for (const char *kind : {"stdout", "stderr", "status"}) {
    std::string k = kind;
    bool narrow = seen.count(k + " long=32") != 0, wide = seen.count(k + " long=64") != 0;
    if (narrow != wide) return fail_at(p, header, k + " for one width of long without its twin");
    if (narrow && seen.count(k))
      return fail_at(p, header, k + " both for one width of long and for both");
  }
  return true;
}

// Fills `c` from the body [header + 1, last) of a section of `kind`.
bool parse_section_body(Parser &p, size_t header, size_t last, const std::string &kind,
                        const std::string &name, bool no_newline, bool escapes, Case &c) {
  const size_t first = header + 1;
  if (kind == "stdin") {
    c.has_stdin = true;
    return section_text(p, first, last, no_newline, escapes, c.input);
  }
  if (kind == "stdout") {
    if (c.stdout_mode != kStdoutPipe)
      return fail_at(p, header, "stdout expected although standard output is not a pipe");
    c.has_stdout_section = true;
    return section_text(p, first, last, no_newline, escapes, c.expected_out);
  }
  if (kind == "stderr") return section_text(p, first, last, no_newline, escapes, c.expected_err);
  if (kind == "file" || kind == "check-file") {
    std::string content;
    if (!section_text(p, first, last, no_newline, escapes, content)) return false;
    if (kind == "file") {
      c.setup.push_back({name, content, false});
    } else {
      c.check_files.push_back({name, content});
    }
    return true;
  }
  if (kind == "args") return section_lines(p, first, last, escapes, c.args);
  if (kind == "native" || kind == "posix") {
    std::vector<std::string> reason;
    if (!section_lines(p, first, last, escapes, reason)) return false;
    if (reason.size() != 1 || reason[0].empty())
      return fail_at(p, header, kind + " takes one line, the reason");
    (kind == "native" ? c.native_only : c.posix_only) = reason[0];
    return true;
  }
  if (kind == "link") {
    std::vector<std::string> target;
    if (!section_lines(p, first, last, escapes, target)) return false;
    if (target.size() != 1) return fail_at(p, header, "link takes one line, its target");
    SetupEntry e{name, target[0], false};
    e.is_link = true;
    c.setup.push_back(e);
    return true;
  }
  if (kind == "env") {
    size_t before = c.env.size();
    if (!section_lines(p, first, last, escapes, c.env)) return false;
    for (size_t i = before; i < c.env.size(); i++) {
      const std::string &e = c.env[i];
      bool ok = e[0] == '-' ? e.size() > 1 && e.find('=') == std::string::npos
                            : e.find('=') != std::string::npos && e[0] != '=';
      if (!ok) return fail_at(p, first + (i - before), "env lines are KEY=VALUE or -KEY");
    }
    return true;
  }
  if (kind == "status") return parse_status(p, first, last, c);

  // The rest take no body.
  if (!body_is_blank(p, first, last)) return fail_at(p, first, kind + " takes no body");
  if (kind == "dir") {
    c.setup.push_back({name, "", true});
  } else if (kind == "no-file") {
    c.no_files.push_back(name);
  } else {
    if (c.has_stdout_section)
      return fail_at(p, header, kind + " together with an stdout expectation");
    c.stdout_mode = kind == "stdout-closed" ? kStdoutClosed : kStdoutFull;
  }
  return true;
}

bool is_boundary(const std::string &line) {
  return starts_with(line, "--- ") || starts_with(line, "=== ");
}

bool parse_lines(Parser &p, std::vector<Case> &cases) {
  std::set<std::string> names;
  std::set<std::string> seen;
  bool comments_allowed = true;  // before the first case and right after a header
  size_t i = 0;
  while (i < p.lines.size()) {
    const std::string &line = p.lines[i];
    if (starts_with(line, "=== ")) {
      if (!cases.empty() && !check_widths(p, cases.back().line - 1, seen)) return false;
      Case c;
      c.name = trim(line.substr(4));
      c.line = static_cast<int>(i + 1);
      if (c.name.empty()) return fail_at(p, i, "case without a name");
      if (!names.insert(c.name).second) return fail_at(p, i, "duplicate case name");
      cases.push_back(c);
      seen.clear();
      comments_allowed = true;
      i++;
    } else if (starts_with(line, "--- ")) {
      if (cases.empty()) return fail_at(p, i, "section before the first case");
      size_t last = i + 1;
      while (last < p.lines.size() && !is_boundary(p.lines[last])) last++;
      if (!parse_section(p, i, last, cases.back(), seen)) return false;
      comments_allowed = false;
      i = last;
    } else if (comments_allowed && (trim(line).empty() || line[0] == '#')) {
      i++;
    } else {
      return fail_at(p, i, "text outside any section");
    }
  }
  return cases.empty() || check_widths(p, cases.back().line - 1, seen);
}

// Parses a whole case file; on failure `error` says where and why.
bool parse_case_file(const std::string &path, const std::string &data, int long_bits,
                     std::vector<Case> &cases, std::string &error) {
  Parser p;
  p.path = path;
  p.long_bits = long_bits;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string::npos) nl = data.size();
    p.lines.push_back(data.substr(start, nl - start));
    start = nl + 1;
  }
  if (parse_lines(p, cases)) return true;
  error = p.error;
  return false;
}

// ---------------------------------------------------------------- system texts

// The system texts by key ("strerror(ENOENT)"): the runner's own, or those
// read from a file of "KEY<TAB>TEXT" lines.
std::map<std::string, std::string> texts;

bool load_texts(const std::string &path) {
  std::string data;
  int err = 0;
  if (!read_file(path, data, err)) return false;
  texts.clear();
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string::npos) nl = data.size();
    std::string line = data.substr(start, nl - start);
    size_t tab = line.find('\t');
    if (tab != std::string::npos) texts[line.substr(0, tab)] = line.substr(tab + 1);
    start = nl + 1;
  }
  return true;
}

// `s` with each @strerror(NAME)@ and @strsignal(NAME)@ replaced by its
// text; an unknown name is added to `unknown`.
std::string expand_texts(const std::string &s, std::string &unknown) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = s.find("@str", pos);
    size_t close = at == std::string::npos ? at : s.find(")@", at);
    if (close == std::string::npos) break;
    std::string key = s.substr(at + 1, close + 1 - (at + 1));
    auto it = texts.find(key);
    if (it == texts.end() && key.find('@') == std::string::npos &&
        (starts_with(key, "strerror(") || starts_with(key, "strsignal("))) {
      unknown += " " + key;
    }
    out += s.substr(pos, at - pos);
    if (it == texts.end()) {
      out += s.substr(at, close + 2 - at);
    } else {
      out += it->second;
    }
    pos = close + 2;
  }
  return out + s.substr(pos);
}

// ---------------------------------------------------------------- working directory

bool make_parents(const std::string &dir, const std::string &name, std::string &error) {
  size_t slash = 0;
  while ((slash = name.find('/', slash)) != std::string::npos) {
    std::string sub = dir + "/" + name.substr(0, slash);
    if (mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST) {
      error = "cannot create directory " + sub + ": " + std::strerror(errno);
      return false;
    }
    slash++;
  }
  return true;
}

bool prepare_directory(const std::string &dir, const Case &c, std::string &error) {
  for (const SetupEntry &e : c.setup) {
    if (!make_parents(dir, e.name, error)) return false;
    std::string path = dir + "/" + e.name;
    if (e.is_dir) {
      if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create directory " + path + ": " + std::strerror(errno);
        return false;
      }
      continue;
    }
    if (e.is_link) {
      if (symlink(replace_all(e.content, "@TMP@", dir).c_str(), path.c_str()) != 0) {
        error = "cannot create link " + path + ": " + std::strerror(errno);
        return false;
      }
      continue;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !write_all(fd, e.content)) {
      error = "cannot write " + path + ": " + std::strerror(errno);
      if (fd >= 0) close(fd);
      return false;
    }
    close(fd);
  }
  return true;
}

// Removes a tree, making directories accessible first so that a case that
// took permissions away does not leave its directory behind.
void remove_tree(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    unlink(path.c_str());
    return;
  }
  chmod(path.c_str(), 0700);
  DIR *d = opendir(path.c_str());
  if (d) {
    std::vector<std::string> entries;
    while (struct dirent *ent = readdir(d)) {
      std::string n = ent->d_name;
      if (n != "." && n != "..") entries.push_back(path + "/" + n);
    }
    closedir(d);
    for (const std::string &e : entries) remove_tree(e);
  }
  rmdir(path.c_str());
}

bool make_work_dir(const std::string &tmp_base, std::string &dir, std::string &error) {
  std::string templ = tmp_base + "/qx-case-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) {
    error = "cannot create a directory in " + tmp_base + ": " + std::strerror(errno);
    return false;
  }
  // The canonical path is what the program sees from getcwd.
  char *real = realpath(buf.data(), nullptr);
  dir = real ? real : buf.data();
  std::free(real);
  return true;
}

// ---------------------------------------------------------------- running

// The emulator command that runs the program, its first word a path; empty
// when the program runs itself.
std::vector<std::string> emulator;

// With -w: the name the Windows program gives itself, read as "qx".
std::string windows_name;

// The environment of a case: the runner's, less the variables the program
// reads, with the case's changes and QX_CASE_PROGRAM.
std::vector<std::string> case_environment(const Case &c, const std::string &dir,
                                          const std::string &program) {
  std::vector<std::string> env;
  for (char **e = environ; *e; e++) {
    std::string entry = *e;
    if (starts_with(entry, "QXPATH=") || starts_with(entry, "TMPDIR=") ||
        starts_with(entry, "QX_CASE_PROGRAM="))
      continue;
    env.push_back(entry);
  }
  // Each word quoted for the shell, so that paths with spaces stay whole.
  auto quoted = [](const std::string &word) { return "'" + replace_all(word, "'", "'\\''") + "'"; };
  std::string command;
  for (const std::string &word : emulator) command += quoted(word) + " ";
  env.push_back("QX_CASE_PROGRAM=" + command + quoted(program));
  for (const std::string &line : c.env) {
    bool removal = line[0] == '-';
    std::string key = removal ? line.substr(1) : line.substr(0, line.find('='));
    std::string prefix = key + "=";
    for (size_t i = 0; i < env.size();) {
      if (starts_with(env[i], prefix.c_str())) {
        env.erase(env.begin() + i);
      } else {
        i++;
      }
    }
    if (!removal) env.push_back(prefix + replace_all(line.substr(key.size() + 1), "@TMP@", dir));
  }
  return env;
}

std::vector<char *> c_strings(std::vector<std::string> &strings) {
  std::vector<char *> v;
  for (std::string &s : strings) v.push_back(s.data());
  v.push_back(nullptr);
  return v;
}

// A pipe whose ends are closed in the child at execve.
bool cloexec_pipe(int fd[2]) {
  if (pipe(fd) != 0) return false;
  return fcntl(fd[0], F_SETFD, FD_CLOEXEC) == 0 && fcntl(fd[1], F_SETFD, FD_CLOEXEC) == 0;
}

void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Runs `program` in `dir`, feeding `input` (when given) and collecting both
// output streams until they are closed and the program has ended, or the
// time limit has passed.

RunResult run_program(const std::string &program, const Case &c, const std::string &dir) {
  RunResult r;
  std::vector<std::string> argv_strings = emulator;
  argv_strings.push_back(emulator.empty() ? "qx" : program);
  const std::string &executable = emulator.empty() ? program : emulator[0];
  for (const std::string &a : c.args) argv_strings.push_back(replace_all(a, "@TMP@", dir));
  std::vector<std::string> env_strings = case_environment(c, dir, program);
  std::vector<char *> argv = c_strings(argv_strings);
  std::vector<char *> envp = c_strings(env_strings);

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  int exec_pipe[2] = {-1, -1};
  int full_fd = -1;
  bool ok = cloexec_pipe(in_pipe) && cloexec_pipe(err_pipe) && cloexec_pipe(exec_pipe);
  if (ok && c.stdout_mode == kStdoutPipe) ok = cloexec_pipe(out_pipe);
  if (ok && c.stdout_mode == kStdoutFull) {
    full_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ok = full_fd >= 0;
  }
  if (!ok) {
    r.failure = std::string("cannot set up the standard streams: ") + std::strerror(errno);
    for (int *fds : {in_pipe, out_pipe, err_pipe, exec_pipe}) {
      close_fd(fds[0]);
      close_fd(fds[1]);
    }
    close_fd(full_fd);
    return r;
  }

  pid_t pid = fork();
  if (pid == 0) {
    // The child: only async-signal-safe calls from here to execve.
    setpgid(0, 0);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int stdout_fd = c.stdout_mode == kStdoutPipe ? out_pipe[1] : full_fd;
    if (chdir(dir.c_str()) == 0 && dup2(in_pipe[0], 0) == 0 && dup2(err_pipe[1], 2) == 2 &&
        (stdout_fd < 0 ? close(1) == 0 : dup2(stdout_fd, 1) == 1))
      execve(executable.c_str(), argv.data(), envp.data());
    int e = errno;
    ssize_t ignored = write(exec_pipe[1], &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  int fork_errno = errno;
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(exec_pipe[1]);
  close_fd(full_fd);
  if (pid < 0) {
    r.failure = std::string("cannot fork: ") + std::strerror(fork_errno);
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    close_fd(exec_pipe[0]);
    return r;
  }
  setpgid(pid, pid);  // also here, so that the group exists before any kill

  // The exec pipe closes on a successful execve and carries errno otherwise.
  int exec_errno = 0;
  ssize_t got;
  do {
    got = read(exec_pipe[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  close_fd(exec_pipe[0]);
  if (got > 0) {
    r.failure = "cannot run " + program + ": " + std::strerror(exec_errno);
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    waitpid(pid, &r.wait_status, 0);
    return r;
  }

  int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
  size_t written = 0;
  if (!c.has_stdin || c.input.empty()) {
    close_fd(in_fd);
  } else {
    fcntl(in_fd, F_SETFL, fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  }

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(kTimeLimitSeconds);
  auto ms_left = [&]() {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  };

  char buf[65536];
  while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
    struct pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    int wait_ms = ms_left();
    if (wait_ms == 0) {
      r.timed_out = true;
      break;
    }
    int ready = poll(fds, n, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      r.failure = std::string("poll: ") + std::strerror(errno);
      break;
    }
    for (int k = 0; k < n; k++) {
      if (fds[k].revents == 0) continue;
      if (fds[k].fd == in_fd) {
        ssize_t w = write(in_fd, c.input.data() + written, c.input.size() - written);
        if (w > 0) written += w;
        // The program may stop reading early (EPIPE); that is its business.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == c.input.size())
          close_fd(in_fd);
        continue;
      }
      int &fd = fds[k].fd == out_fd ? out_fd : err_fd;
      std::string &sink = fds[k].fd == out_fd ? r.out : r.err;
      ssize_t got_now = read(fd, buf, sizeof buf);
      if (got_now > 0) {
        sink.append(buf, got_now);
      } else if (got_now == 0 || (errno != EAGAIN && errno != EINTR)) {
        close_fd(fd);
      }
    }
  }
  close_fd(in_fd);
  close_fd(out_fd);
  close_fd(err_fd);

  // The streams are closed; wait for the program itself within the limit.
  // WNOWAIT leaves it a zombie, which keeps its process group reserved until
  // the group is killed below.
  long sleep_us = 1000;
  while (!r.timed_out) {
    siginfo_t info;
    info.si_pid = 0;
    int w = waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT);
    if ((w == 0 && info.si_pid == pid) || (w < 0 && errno != EINTR)) break;
    if (ms_left() == 0) {
      r.timed_out = true;
      break;
    }
    struct timespec ts = {0, sleep_us * 1000};
    nanosleep(&ts, nullptr);
    if (sleep_us < 50000) sleep_us *= 2;
  }
  // Whatever the program left running in its group (background commands)
  // ends with it; on a timeout this also ends the program.
  kill(-pid, SIGKILL);
  while (waitpid(pid, &r.wait_status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

// ---------------------------------------------------------------- reporting

std::vector<std::string> split_lines(const std::string &s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    size_t end = nl == std::string::npos ? s.size() : nl + 1;
    lines.push_back(s.substr(start, end - start));
    start = end;
  }
  return lines;
}

std::string diff_line(char mark, const std::string &line) {
  bool has_newline = !line.empty() && line.back() == '\n';
  std::string text = visible(has_newline ? line.substr(0, line.size() - 1) : line);
  std::string out = std::string("    ") + mark + " " + text;
  if (!has_newline) out += "  (no newline at end)";
  return out + "\n";
}

// One step of a line diff: ' ' unchanged, '-' expected only, '+' actual only.
struct DiffOp {
  char mark;
  const std::string *line;
};

// A line diff of expected against actual: the common head and tail are cut
// off, the rest is aligned by a longest common subsequence when it is small
// enough and otherwise shown as all removed then all added.
std::string line_diff(const std::string &expected, const std::string &actual) {
  std::vector<std::string> a = split_lines(expected), b = split_lines(actual);
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) head++;
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
    tail++;
  const size_t na = a.size() - head - tail, nb = b.size() - head - tail;

  std::vector<DiffOp> ops;
  for (size_t i = head > kContext ? head - kContext : 0; i < head; i++) ops.push_back({' ', &a[i]});
  if (na * nb <= 4000000) {
    // lcs[i][j]: the longest common subsequence of a[head+i..] and b[head+j..].
    std::vector<std::vector<unsigned>> lcs(na + 1, std::vector<unsigned>(nb + 1, 0));
    for (size_t i = na; i-- > 0;)
      for (size_t j = nb; j-- > 0;)
        lcs[i][j] = a[head + i] == b[head + j] ? lcs[i + 1][j + 1] + 1
                                               : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    size_t i = 0, j = 0;
    while (i < na || j < nb) {
      if (i < na && j < nb && a[head + i] == b[head + j]) {
        ops.push_back({' ', &a[head + i]});
        i++, j++;
      } else if (i < na && (j == nb || lcs[i + 1][j] >= lcs[i][j + 1])) {
        ops.push_back({'-', &a[head + i++]});
      } else {
        ops.push_back({'+', &b[head + j++]});
      }
    }
  } else {
    for (size_t i = 0; i < na; i++) ops.push_back({'-', &a[head + i]});
    for (size_t j = 0; j < nb; j++) ops.push_back({'+', &b[head + j]});
  }
  for (size_t i = 0; i < tail && i < kContext; i++) ops.push_back({' ', &a[a.size() - tail + i]});

  // Unchanged lines far from any change are folded into "...".
  std::vector<bool> show(ops.size(), false);
  for (size_t k = 0; k < ops.size(); k++) {
    if (ops[k].mark == ' ') continue;
    size_t from = k > kContext ? k - kContext : 0;
    for (size_t m = from; m < ops.size() && m <= k + kContext; m++) show[m] = true;
  }
  std::string out;
  if (head > kContext) out += "    ... (" + std::to_string(head - kContext) + " equal lines)\n";
  int printed = 0, hidden_changes = 0;
  bool folded = false;
  for (size_t k = 0; k < ops.size(); k++) {
    if (!show[k]) {
      if (!folded && printed < kMaxDiffLines) out += "    ...\n";
      folded = true;
      continue;
    }
    folded = false;
    if (printed >= kMaxDiffLines) {
      if (ops[k].mark != ' ') hidden_changes++;
      continue;
    }
    out += diff_line(ops[k].mark, *ops[k].line);
    printed++;
  }
  if (hidden_changes > 0)
    out += "    ... and " + std::to_string(hidden_changes) + " more changed lines\n";
  return out;
}

// Describes a mismatch of one stream or file; empty when they are equal.
std::string compare_text(const std::string &what, const std::string &expected,
                         const std::string &actual) {
  if (expected == actual) return "";
  size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) at++;
  std::string out = "  " + what + " differs (expected " + std::to_string(expected.size()) +
                    " bytes, got " + std::to_string(actual.size()) + "; first difference at byte " +
                    std::to_string(at) + "), - expected, + actual:\n";
  return out + line_diff(expected, actual);
}

std::string describe_status(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return "signal " + std::to_string(WTERMSIG(wait_status));
  return "wait status " + std::to_string(wait_status);
}

// Runs one case; returns true when it passed, and prints a report otherwise.
bool run_case(const std::string &program, const std::string &tmp_base, const std::string &file,
              const Case &c) {
  std::string report;
  std::string dir, error;
  if (!make_work_dir(tmp_base, dir, error)) {
    report = "  " + error + "\n";
  } else if (!prepare_directory(dir, c, error)) {
    report = "  " + error + "\n";
  } else {
    RunResult r = run_program(program, c, dir);
    if (!windows_name.empty()) {
      r.out = replace_all(r.out, windows_name, "qx");
      r.err = replace_all(r.err, windows_name, "qx");
    }
    if (!r.failure.empty()) report += "  " + r.failure + "\n";
    std::string unknown;
    std::string expected_out = expand_texts(replace_all(c.expected_out, "@TMP@", dir), unknown);
    std::string expected_err = expand_texts(replace_all(c.expected_err, "@TMP@", dir), unknown);
    if (!unknown.empty()) report += "  unknown system texts:" + unknown + "\n";
    if (r.timed_out) report += "  timed out after " + std::to_string(kTimeLimitSeconds) + " s\n";
    if (r.failure.empty() && !r.timed_out) {
      std::string want = c.expected_signal ? "signal " + std::to_string(c.expected_signal)
                                           : "exit status " + std::to_string(c.expected_exit);
      std::string got = describe_status(r.wait_status);
      if (want != got) report += "  expected " + want + ", got " + got + "\n";
    }
    if (r.failure.empty()) {
      if (c.stdout_mode == kStdoutPipe) report += compare_text("stdout", expected_out, r.out);
      report += compare_text("stderr", expected_err, r.err);
      for (const CheckFile &cf : c.check_files) {
        std::string content;
        int err = 0;
        if (!read_file(dir + "/" + cf.name, content, err)) {
          report += "  file " + cf.name + " cannot be read: " + std::strerror(err) + "\n";
        } else {
          report += compare_text("file " + cf.name, replace_all(cf.content, "@TMP@", dir), content);
        }
      }
      for (const std::string &name : c.no_files) {
        struct stat st;
        if (lstat((dir + "/" + name).c_str(), &st) == 0)
          report += "  " + name + " exists but should not\n";
      }
    }
  }

  const bool passed = report.empty();
  if (!dir.empty()) {
    if (!passed && std::getenv("QX_KEEP")) {
      report += "  working directory kept: " + dir + "\n";
    } else {
      remove_tree(dir);
    }
  }
  if (!passed) {
    std::string head = "FAIL " + file + ":" + std::to_string(c.line) + ": " + c.name + "\n";
    std::fputs((head + report + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  return passed;
}

// The entries under `dir`/`rel`, by path relative to `dir`: the content of
// each regular file, the target of each link, a mark for the rest.
void list_tree(const std::string &dir, const std::string &rel,
               std::map<std::string, std::string> &entries) {
  std::string path = rel.empty() ? dir : dir + "/" + rel;
  DIR *d = opendir(path.c_str());
  if (!d) {
    entries[rel + "/"] = "(cannot be listed)";
    return;
  }
  std::vector<std::string> names;
  while (struct dirent *ent = readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(rel.empty() ? n : rel + "/" + n);
  }
  closedir(d);
  for (const std::string &name : names) {
    std::string full = dir + "/" + name;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      entries[name + "/"] = "(directory)";
      list_tree(dir, name, entries);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = readlink(full.c_str(), target, sizeof target);
      entries[name] =
          "(link to " + replace_all(std::string(target, n > 0 ? n : 0), dir, "@TMP@") + ")";
    } else if (S_ISREG(st.st_mode)) {
      std::string content;
      int err = 0;
      entries[name] =
          read_file(full, content, err) ? replace_all(content, dir, "@TMP@") : "(cannot be read)";
    } else {
      entries[name] = "(special file)";
    }
  }
}

// Runs one case through `reference` and through `program`; returns true
// when the two runs agree, and prints a report otherwise.
bool compare_case(const std::string &reference, const std::string &program,
                  const std::string &tmp_base, const std::string &file, const Case &c) {
  std::string report;
  std::string dirs[2];
  RunResult results[2];
  std::map<std::string, std::string> trees[2];
  const std::string *programs[2] = {&reference, &program};
  for (int k = 0; k < 2 && report.empty(); k++) {
    std::string error;
    if (!make_work_dir(tmp_base, dirs[k], error) || !prepare_directory(dirs[k], c, error)) {
      report = "  " + error + "\n";
      break;
    }
    RunResult &r = results[k];
    r = run_program(*programs[k], c, dirs[k]);
    if (!r.failure.empty()) report += "  " + r.failure + "\n";
    if (r.timed_out)
      report +=
          "  " + *programs[k] + " timed out after " + std::to_string(kTimeLimitSeconds) + " s\n";
    r.out = replace_all(r.out, dirs[k], "@TMP@");
    r.err = replace_all(r.err, dirs[k], "@TMP@");
    list_tree(dirs[k], "", trees[k]);
  }
  if (report.empty()) {
    std::string want = describe_status(results[0].wait_status);
    std::string got = describe_status(results[1].wait_status);
    if (want != got) report += "  expected " + want + ", got " + got + "\n";
    report += compare_text("stdout", results[0].out, results[1].out);
    report += compare_text("stderr", results[0].err, results[1].err);
    // Files of the same name must agree.  Names found in one tree only (such
    // as those mkstemp makes up) must pair up with equal contents.
    std::vector<std::string> only[2], names[2];
    for (int k = 0; k < 2; k++) {
      for (const auto &[name, content] : trees[k]) {
        auto it = trees[1 - k].find(name);
        if (it == trees[1 - k].end()) {
          only[k].push_back(content);
          names[k].push_back(name);
        } else if (k == 0) {
          report += compare_text("file " + name, content, it->second);
        }
      }
      std::sort(only[k].begin(), only[k].end());
    }
    if (only[0] != only[1]) {
      for (const std::string &name : names[0]) report += "  " + name + " is missing\n";
      for (const std::string &name : names[1]) report += "  " + name + " should not exist\n";
    }
  }

  const bool passed = report.empty();
  for (const std::string &dir : dirs) {
    if (dir.empty()) continue;
    if (!passed && std::getenv("QX_KEEP")) {
      report += "  working directory kept: " + dir + "\n";
    } else {
      remove_tree(dir);
    }
  }
  if (!passed) {
    std::string head = "FAIL " + file + ":" + std::to_string(c.line) + ": " + c.name + " (" +
                       program + " against " + reference + ", - " + reference + ")\n";
    std::fputs((head + report + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
  return passed;
}

// An absolute path of the program, found in PATH when it has no slash.
bool resolve_program(const std::string &name, std::string &path) {
  if (name.find('/') != std::string::npos) {
    path = name;
    if (name[0] != '/') {
      char *cwd = getcwd(nullptr, 0);
      if (!cwd) return false;
      path = std::string(cwd) + "/" + name;
      std::free(cwd);
    }
    return access(path.c_str(), X_OK) == 0;
  }
  const char *search = std::getenv("PATH");
  std::string dirs = search ? search : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t colon = dirs.find(':', start);
    std::string d = dirs.substr(start, colon == std::string::npos ? colon : colon - start);
    if (!d.empty() && d[0] == '/' && access((d + "/" + name).c_str(), X_OK) == 0) {
      path = d + "/" + name;
      return true;
    }
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

// The pipes and files opened later must not land on 0, 1 or 2.
void ensure_standard_fds() {
  for (int fd = 0; fd < 3; fd++)
    if (fcntl(fd, F_GETFD) < 0) open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
}

void usage() {
  std::fputs(
      "usage: run_cases [-k SUBSTRING] [-c REFERENCE] [-e EMULATOR] [-l BITS] [-t TEXTS] "
      "[-w NAME] PROGRAM FILE...\n",
      stderr);
  std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  ensure_standard_fds();
  signal(SIGPIPE, SIG_IGN);

  std::string filter, reference_name, texts_file;
  int long_bits = static_cast<int>(sizeof(long) * CHAR_BIT);
  int opt;
  while ((opt = getopt(argc, argv, "+k:c:e:l:t:w:")) != -1) {
    if (opt == 'k') {
      filter = optarg;
    } else if (opt == 'c') {
      reference_name = optarg;
    } else if (opt == 'e') {
      emulator = split_words(optarg);
      if (emulator.empty()) usage();
    } else if (opt == 'l') {
      long_bits = std::atoi(optarg);
      if (long_bits != 32 && long_bits != 64) usage();
    } else if (opt == 't') {
      texts_file = optarg;
    } else if (opt == 'w') {
      windows_name = optarg;
      if (windows_name.empty()) usage();
    } else {
      usage();
    }
  }
  texts = system_texts();
  if (!texts_file.empty() && !load_texts(texts_file)) {
    std::fprintf(stderr, "run_cases: cannot read %s\n", texts_file.c_str());
    return 1;
  }
  std::string emulator_path;
  if (!emulator.empty() && !resolve_program(emulator[0], emulator_path)) {
    std::fprintf(stderr, "run_cases: cannot execute %s\n", emulator[0].c_str());
    return 1;
  }
  if (!emulator.empty()) emulator[0] = emulator_path;
  if (argc - optind < 2) usage();

  std::string program;
  if (!resolve_program(argv[optind], program)) {
    std::fprintf(stderr, "run_cases: cannot execute %s\n", argv[optind]);
    return 1;
  }
  std::string reference;
  if (!reference_name.empty() && !resolve_program(reference_name, reference)) {
    std::fprintf(stderr, "run_cases: cannot execute %s\n", reference_name.c_str());
    return 1;
  }
  const char *tmpdir = std::getenv("TMPDIR");
  const std::string tmp_base = tmpdir && *tmpdir ? tmpdir : "/tmp";

  int passed = 0, failed = 0, skipped = 0;
  for (int i = optind + 1; i < argc; i++) {
    const std::string file = argv[i];
    std::string data, error;
    int err = 0;
    std::vector<Case> cases;
    if (!read_file(file, data, err)) {
      std::printf("FAIL %s: cannot read: %s\n\n", file.c_str(), std::strerror(err));
      failed++;
      continue;
    }
    if (!parse_case_file(file, data, long_bits, cases, error)) {
      std::printf("FAIL %s\n\n", error.c_str());
      failed++;
      continue;
    }
    for (const Case &c : cases) {
      if (!filter.empty() && c.name.find(filter) == std::string::npos) continue;
      if (!emulator.empty() && !c.native_only.empty()) {
        std::printf("skipped under the emulator: %s:%d: %s: %s\n", file.c_str(), c.line,
                    c.name.c_str(), c.native_only.c_str());
        skipped++;
        continue;
      }
      if (!windows_name.empty() && !c.posix_only.empty()) {
        std::printf("skipped on Windows: %s:%d: %s: %s\n", file.c_str(), c.line, c.name.c_str(),
                    c.posix_only.c_str());
        skipped++;
        continue;
      }
      bool ok = reference.empty() ? run_case(program, tmp_base, file, c)
                                  : compare_case(reference, program, tmp_base, file, c);
      if (ok) {
        passed++;
      } else {
        failed++;
      }
    }
  }
  if (skipped)
    std::printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
  else
    std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
