// The include path: the search list from -I and QXPATH, the opening of
// every input file (never a directory, never on a standard descriptor),
// and the builtins include and sinclude.
#include "path.h"

#include "../lib/error.h"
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

namespace {

std::vector<std::string> dir_list;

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
    size_t colon = copy.find(':', start);
    std::string piece =
        copy.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    add_include_directory(piece.c_str());
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
}

FILE *qx_fopen(const char *name) {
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
  if (name[0] == '/' || no_vek_extensions) return nullptr;
  int e = errno;
  for (const std::string &dir : dir_list) {
    size_t n = dir.size();
    while (n > 1 && dir[n - 1] == '/') n--;
    std::string candidate = dir.substr(0, n);
    if (candidate != "/") candidate += '/';
    candidate += name;
    fp = qx_fopen(candidate.c_str());
    if (fp) {
      if ((debug_level & debug_trace_path) && debug) {
        debug_message_prefix();
        xfprintf(debug, "path search for `%s' found `%s'\n", name, candidate.c_str());
      }
      depfile_note_read(candidate.c_str());
      if (found) *found = xstrdup(candidate.c_str());
      return fp;
    }
  }
  errno = e;
  return nullptr;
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
