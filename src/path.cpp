// The include path: the search list from -I and QXPATH, the opening of
// every input file (never a directory, never on a standard descriptor),
// and the builtins include and sinclude.
#include "path.h"

#include "../lib/error.h"
#include "../lib/platform.h"
#include "../lib/xalloc.h"
#include "common.h"
#include "messages.h"
#include "debug.h"
#include "depfile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../lib/fopen_safer.h"
#include "../lib/sandbox.h"
#include "safety.h"

namespace {

std::vector<std::string> dir_list;

// Descriptors of "." and of the directories of dir_list, in that order,
// opened once when the sandbox starts (-1 for one that cannot be opened):
// every confined search resolves beneath the directories as they were
// then, whatever takes their names later.
std::vector<int> dir_fds;

// The directory without its trailing slashes, one slash, then the name.
std::string joined_name(const std::string &dir, const char *name) {
  size_t n = dir.size();
  while (n > 1 && dir[n - 1] == '/') n--;
  std::string candidate = dir.substr(0, n);
  if (candidate != "/") candidate += '/';
  return candidate + name;
}

// A file found through the search list: the debug line under `p`, and the
// name recorded for the dependency file and handed to the caller.
void note_found(const char *name, const std::string &candidate, char **found) {
  if ((debug_level & debug_trace_path) && debug) {
    debug_message_prefix();
    xfprintf(debug, "path search for `%s' found `%s'\n", name, candidate.c_str());
  }
  depfile_note_read(candidate.c_str());
  if (found) *found = xstrdup(candidate.c_str());
}

int open_directory(const char *dir) {
#ifdef O_PATH
  return open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
  return open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

bool has_dotdot(const char *name) {
  for (const char *p = name; *p;) {
    if (p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == '\0')) return true;
    p = strchr(p, '/');
    if (!p) break;
    while (*p == '/') p++;
  }
  return false;
}

// A stream on the descriptor, which must not be a directory, above the
// standard descriptors.
FILE *stream_on(int fd) {
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    errno = EISDIR;
    return nullptr;
  }
  if (fd <= 2) {
    fd = fd_safer(fd);
    if (fd < 0) return nullptr;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  FILE *fp = fdopen(fd, "r");
  if (!fp) {
    int e = errno;
    close(fd);
    errno = e;
  }
  return fp;
}

// The search of qx_path_search confined to the include path: a relative
// name without "..", resolved beneath each directory in turn by one open
// that follows no link out of it.  The first directory under which the name
// leads outside ends the search with EPERM, so that the sandbox never reads
// another file than the one the name would give without it.
FILE *confined_search(const char *name, char **found) {
  if (found) *found = nullptr;
  if (!*name) {
    errno = ENOENT;
    return nullptr;
  }
  if (is_absolute_file_name(name) || has_dotdot(name)) {
    errno = EPERM;
    return nullptr;
  }
  include_open_directories();
  size_t count = no_vek_extensions ? 1 : dir_fds.size();
  int first_errno = ENOENT;
  for (size_t i = 0; i < count; i++) {
    int fd = dir_fds[i] < 0 ? -1 : open_beneath(dir_fds[i], name);
    if (dir_fds[i] < 0) errno = ENOENT;
    FILE *fp = fd < 0 ? nullptr : stream_on(fd);
    if (!fp) {
      // Out of the directory, or not a regular file: refused, and the
      // search ends there.
      if (errno == EXDEV || errno == EPERM) {
        errno = EPERM;
        return nullptr;
      }
      if (i == 0) first_errno = errno;
      continue;
    }
    if (i == 0) {
      depfile_note_read(name);
      if (found) *found = xstrdup(name);
    } else {
      note_found(name, joined_name(dir_list[i - 1], name), found);
    }
    return fp;
  }
  errno = first_errno;
  return nullptr;
}

}  // namespace

void include_init() {
  dir_list.clear();
}

void add_include_directory(const char *dir) {
  if (no_vek_extensions) return;
  dir_list.emplace_back(*dir ? dir : ".");
}

void include_env_init() {
  if (no_vek_extensions) return;
  const char *env = getenv("QXPATH");
  if (!env) return;
  std::string copy(env);
  size_t start = 0;
  while (true) {
    size_t colon = copy.find(path_list_separator(), start);
    std::string piece =
        copy.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    add_include_directory(piece.c_str());
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
}

void include_open_directories() {
  if (!dir_fds.empty()) return;
  dir_fds.push_back(open_directory("."));
  for (const std::string &dir : dir_list) dir_fds.push_back(open_directory(dir.c_str()));
}

FILE *qx_fopen(const char *name) {
  // Under the sandbox a file is opened without waiting, and only a regular
  // file is read.
  if (sandbox_checks()) {
    int fd = open_file_only(name);
    return fd < 0 ? nullptr : stream_on(fd);
  }
  FILE *fp = fopen_safer(name, "r");
  if (!fp) return nullptr;
  int fd = fileno(fp);
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    fclose(fp);
    errno = EISDIR;
    return nullptr;
  }
  if (fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC) == -1)
    qx_error(warning_status, errno, "%s", "Warning: cannot protect input file across forks");
  return fp;
}

FILE *qx_path_search(const char *name, char **found) {
  if (found) *found = nullptr;
  if (!*name) {
    errno = ENOENT;
    return nullptr;
  }
  FILE *fp = qx_fopen(name);
  if (fp) {
    depfile_note_read(name);
    if (found) *found = xstrdup(name);
    return fp;
  }
  if (is_absolute_file_name(name) || no_vek_extensions) return nullptr;
  int e = errno;
  for (size_t i = 0; i < dir_list.size(); i++) {
    std::string candidate = joined_name(dir_list[i], name);
    // Under the sandbox a name of the command line, too, is looked up in
    // the directories opened at the start, not by their names.
    if (sandbox_checks() && dir_fds.size() == dir_list.size() + 1) {
      int fd = dir_fds[i + 1] < 0 ? -1 : open_file_only_at(dir_fds[i + 1], name);
      fp = fd < 0 ? nullptr : stream_on(fd);
    } else {
      fp = qx_fopen(candidate.c_str());
    }
    if (fp) {
      note_found(name, candidate, found);
      return fp;
    }
  }
  errno = e;
  return nullptr;
}

FILE *include_search(const char *name, char **found) {
  if (sandbox_checks()) return confined_search(name, found);
  return qx_path_search(name, found);
}

const std::vector<std::string> &include_directories() {
  return dir_list;
}

bool is_output_file(FILE *fp) {
  // Standard output stays the same open file for the whole run, so it is
  // looked at once; an input file needs a look only when standard output
  // is a regular file.
  static bool out_known, out_regular;
  static struct stat out;
  if (!out_known) {
    out_regular = fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode);
    out_known = true;
  }
  if (!out_regular) return false;
  struct stat in;
  if (fstat(fileno(fp), &in) != 0) return false;
  return S_ISREG(in.st_mode) && in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}
