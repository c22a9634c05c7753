// Dependency files: the names of the files a run read, kept in the order
// they were first opened, and written at the end of a successful run as a
// make rule "TARGET...: FILE..." (with an empty rule per file under
// --phony-targets), through a temporary file renamed into place.
#include "depfile.h"

#include "../lib/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "../lib/error.h"
#include "../lib/replace_file.h"

namespace {

const char *depfile_name;  // null: no dependency file
std::vector<std::string> targets;
bool phony_targets;
std::vector<std::string> files;  // first-read order
std::unordered_set<std::string> files_seen;

// Appends `name` escaped to `out`; false, after a message, for a name
// that cannot be written.
bool append_name(std::string *out, const std::string &name) {
  std::string escaped;
  if (!depfile_escape(name, &escaped)) {
    error(0, 0, "cannot write `%s' into a dependency file: the name holds a line break",
          name.c_str());
    return false;
  }
  *out += escaped;
  return true;
}

// The whole text of the dependency file, or false after a message.
bool build_rule(std::string *text) {
  for (size_t i = 0; i < targets.size(); i++) {
    if (i) *text += ' ';
    if (!append_name(text, targets[i])) return false;
  }
  *text += ':';
  for (const std::string &f : files) {
    *text += " \\\n ";
    if (!append_name(text, f)) return false;
  }
  *text += '\n';
  if (phony_targets) {
    for (const std::string &f : files) {
      *text += '\n';
      append_name(text, f);
      *text += ":\n";
    }
  }
  return true;
}

// Writes `text` to a fresh file beside the dependency file and renames it
// over the dependency file; false after a message.
bool write_atomically(const std::string &text) {
  FILE *fp = replace_file_open(depfile_name, 0);
  if (fp) {
    fwrite(text.data(), 1, text.size(), fp);
    if (replace_file_commit(fp, depfile_name) == 0) return true;
  }
  error(0, errno, "cannot write dependency file `%s'", depfile_name);
  return false;
}

}  // namespace

void depfile_open() {
  if (depfile_name && replace_file_create(depfile_name, 0) < 0)
    error(1, errno, "cannot write dependency file `%s'", depfile_name);
}

void depfile_set_file(const char *name) {
  depfile_name = name;
}

void depfile_add_target(const char *name) {
  targets.emplace_back(name);
}

void depfile_set_phony(bool phony) {
  phony_targets = phony;
}

bool depfile_check_options(const char *default_target) {
  if (!depfile_name) {
    const char *needs = !targets.empty() ? "--deptarget"
                        : phony_targets  ? "--phony-targets"
                                         : nullptr;
    if (needs) error(0, 0, "`%s' needs `--depfile'", needs);
    return !needs;
  }
  if (!*depfile_name) {
    error(0, 0, "%s", "empty file name for `--depfile'");
    return false;
  }
  if (targets.empty()) {
    size_t n = strlen(depfile_name);
    if (default_target) {
      targets.emplace_back(default_target);
    } else if (n <= 2 || strcmp(depfile_name + n - 2, ".d") != 0) {
      error(0, 0, "no target for dependency file `%s': use --deptarget or a name ending in `.d'",
            depfile_name);
      return false;
    } else {
      targets.emplace_back(depfile_name, n - 2);
    }
  }
  for (const std::string &t : targets) {
    if (t.empty()) {
      error(0, 0, "%s", "empty target for the dependency file");
      return false;
    }
  }
  return true;
}

void depfile_note_read(const char *name) {
  if (!depfile_name) return;
  if (files_seen.insert(name).second) files.emplace_back(name);
}

int depfile_finish(int status) {
  if (status != 0 || !depfile_name) return status;
  // Output that did not reach the system fails the run when standard
  // output is closed at exit: then the dependency file stays as it was.
  sync_stdout_buffer();
  if (fflush(stdout) != 0 || ferror(stdout)) return status;
  std::string text;
  if (!build_rule(&text) || !write_atomically(text)) return 1;
  return 0;
}

bool depfile_escape(const std::string &name, std::string *out) {
  out->clear();
  size_t backslashes = 0;  // run of backslashes just copied
  for (char c : name) {
    switch (c) {
      case '\n':
      case '\r':
        return false;
      case ' ':
      case '\t':
      case '#':
      case ':':
        // 2N+1 backslashes before the character stand for N backslashes
        // and the character itself.
        out->append(backslashes, '\\');
        *out += '\\';
        *out += c;
        break;
      case '$':
        *out += "$$";
        break;
      default:
        *out += c;
        break;
    }
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  // 2N backslashes before the separator that follows stand for N.
  out->append(backslashes, '\\');
  return true;
}
