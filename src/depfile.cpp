// Dependency files: the names of the files a run read, kept in the order
// they were first opened, and written at the end of a successful run as a
// make rule "TARGET...: FILE..." (with an empty rule per file under
// --phony-targets), through a temporary file renamed into place.
#include "depfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "../lib/error.h"
#include "../lib/platform.h"
#include "../lib/replace_file.h"

namespace {

// Characters that make or ninja gives a meaning of its own, with no escape
// that both read back: ninja ends a name at any of them but "=" and "[";
// make starts a recipe at ";", order-only prerequisites at "|", a variable
// assignment at "=", and expands "*", "?" and "[" as wildcards.
const char unreadable[] = ";|=*?[\"'&<>^`";

// Whether make gives the target `name` a meaning of its own: a dot and
// capitals, as in .IGNORE, .ONESHELL or .SECONDEXPANSION, which change how
// make runs every rule.
bool is_special_target(const std::string &name) {
  if (name.size() < 2 || name[0] != '.') return false;
  for (size_t i = 1; i < name.size(); i++)
    if (!(name[i] == '_' || (name[i] >= 'A' && name[i] <= 'Z'))) return false;
  return true;
}

const char *depfile_name;  // null: no dependency file
std::vector<std::string> targets;
bool phony_targets;
std::vector<std::string> files;  // first-read order
std::unordered_set<std::string> files_seen;

// Appends `name` escaped to `out`; false, after a message, for a name
// that cannot be written. `as_target`: the name is written as a target.
bool append_name(std::string *out, const std::string &name, bool as_target) {
  std::string escaped, why;
  if (!depfile_escape(name, as_target, &escaped, &why)) {
    // A file is a target only under --phony-targets: say so where that is
    // what makes the name unwritable.
    std::string plain;
    const char *phony_note = as_target && phony_targets && files_seen.count(name) &&
                                     depfile_escape(name, false, &escaped, &plain)
                                 ? " (--phony-targets makes each file a target)"
                                 : "";
    error(0, 0, "cannot write `%s' into a dependency file: %s%s", name.c_str(), why.c_str(),
          phony_note);
    return false;
  }
  *out += escaped;
  return true;
}

// The whole text of the dependency file, or false after a message.
bool build_rule(std::string *text) {
  for (size_t i = 0; i < targets.size(); i++) {
    if (i) *text += ' ';
    if (!append_name(text, targets[i], true)) return false;
  }
  *text += ':';
  for (const std::string &f : files) {
    *text += " \\\n ";
    if (!append_name(text, f, phony_targets)) return false;
  }
  *text += '\n';
  if (phony_targets) {
    for (const std::string &f : files) {
      *text += '\n';
      append_name(text, f, true);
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
    std::string escaped;
    if (!append_name(&escaped, t, true)) return false;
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

bool depfile_escape(const std::string &name, bool as_target, std::string *out, std::string *why) {
  out->clear();
  why->clear();
  size_t n = name.size();
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '\n' || c == '\r') {
      *why = "the name holds a line break";
      return false;
    }
    if (c < 0x20 || c == 0x7f) {
      // A tab too: ninja ends a name there, escaped or not.
      *why = "the name holds a control character";
      return false;
    }
    if (c != 0 && strchr(unreadable, c)) {
      *why = std::string("make or ninja cannot read `") + name[i] + "' in a name";
      return false;
    }
    if (c == '\\' && i + 1 < n && strchr("#:$", name[i + 1])) {
      *why =
          std::string("make and ninja read a backslash before `") + name[i + 1] + "' differently";
      return false;
    }
    if (c == '%' && as_target) {
      *why = "make reads `%' in a target as a pattern";
      return false;
    }
  }
  if (n && name[n - 1] == '\\') {
    *why = "the name ends in a backslash";
    return false;
  }
  if (n && name[n - 1] == ' ') {
    // make drops the white space before a line continuation, escaped or
    // not.
    *why = "the name ends in a space";
    return false;
  }
  if (n && name[n - 1] == ':') {
    *why = "the name ends in `:'";
    return false;
  }
  if (n && name[0] == '~') {
    *why = "make reads a name that begins with `~' as a home directory";
    return false;
  }
  if (n && name[n - 1] == ')' && name.find('(') != std::string::npos) {
    *why = "make reads a name that ends in `)' after a `(' as an archive member";
    return false;
  }
  if (as_target && is_special_target(name)) {
    *why = "make reads a target of that form as a special target";
    return false;
  }
  // A drive letter's colon (Windows) is read as part of the name there.
  size_t drive = drive_prefix_length(name.c_str());
  out->append(name, 0, drive);
  size_t backslashes = 0;  // run of backslashes just copied
  for (char c : std::string_view(name).substr(drive)) {
    switch (c) {
      case ' ':
        // 2N+1 backslashes before a space stand for N backslashes and the
        // space, for make and ninja alike.
        out->append(backslashes, '\\');
        *out += "\\ ";
        break;
      case '#':
      case ':':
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
  return true;
}
