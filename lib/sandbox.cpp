// Opening files beneath a directory, with the kernel's own resolution
// where it has one and a walk of the program's own elsewhere.
#include "sandbox.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__) && __has_include(<sys/syscall.h>)
#include <sys/syscall.h>
#if __has_include(<linux/openat2.h>) && defined(SYS_openat2)
#include <linux/openat2.h>
#define HAVE_OPENAT2 1
#endif
#endif

#include <string>
#include <vector>

namespace {

// Directories are only looked through on the way to a file: a descriptor
// that allows searching is enough, and it needs no read permission.
#if defined(O_PATH)
constexpr int dir_flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int dir_flags = O_SEARCH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// Links followed in one resolution before it fails with ELOOP, as the kernel
// does.
constexpr int max_links = 40;

void close_all(std::vector<int> &fds) {
  int e = errno;
  for (int fd : fds) close(fd);
  fds.clear();
  errno = e;
}

// The flags of every open for reading here: an open that would wait (a
// FIFO without a writer, some devices) returns at once, and a terminal
// never becomes the controlling one.
constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Whether a file of this kind may be opened for reading: a regular file,
// or a directory, which the caller refuses itself with EISDIR.
bool readable_kind(mode_t mode) {
  return S_ISREG(mode) || S_ISDIR(mode);
}

// The descriptor just opened with read_flags, checked and made blocking
// again; -1 with EPERM, closed, when it is not a regular file or directory.
int checked_open(int fd) {
  if (fd < 0) return -1;
  struct stat st;
  int e = fstat(fd, &st) != 0 ? errno : readable_kind(st.st_mode) ? 0 : EPERM;
  if (e) {
    close(fd);
    errno = e;
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

#ifdef O_PATH
// Closes `look`, a descriptor that opens nothing; false, with errno EPERM,
// when it shows a file of a kind that is not read (a device, a FIFO).
bool look_allows(int look) {
  struct stat st;
  bool refuse = fstat(look, &st) == 0 && !readable_kind(st.st_mode);
  close(look);
  if (refuse) errno = EPERM;
  return !refuse;
}
#endif

}  // namespace

int open_file_only(const char *name) {
  return open_file_only_at(AT_FDCWD, name);
}

int open_file_only_at(int dirfd, const char *name) {
#ifdef O_PATH
  // A look at the file through a descriptor that opens nothing: a device
  // is refused without being opened at all.
  int look = openat(dirfd, name, O_PATH | O_CLOEXEC);
  if (look < 0 || !look_allows(look)) return -1;
#else
  struct stat st;
  if (fstatat(dirfd, name, &st, 0) == 0 && !readable_kind(st.st_mode)) {
    errno = EPERM;
    return -1;
  }
#endif
  return checked_open(openat(dirfd, name, read_flags));
}

int open_beneath_portable(int dirfd, const char *name) {
  if (name[0] == '/') {
    errno = EXDEV;
    return -1;
  }
  // The directories entered below `dirfd`, innermost last: ".." steps back
  // out of one and may never leave `dirfd` itself.
  std::vector<int> entered;
  std::string rest = name;
  size_t pos = 0;
  int links = 0;
  // The directory reached so far, opened as the result: for a name that
  // ends in a slash, "." or "..", which the caller refuses as a directory.
  auto open_here = [&entered, dirfd]() {
    int fd = openat(entered.empty() ? dirfd : entered.back(), ".", read_flags);
    close_all(entered);
    return checked_open(fd);
  };
  for (;;) {
    int at = entered.empty() ? dirfd : entered.back();
    while (pos < rest.size() && rest[pos] == '/') pos++;
    if (pos == rest.size()) return open_here();
    size_t end = rest.find('/', pos);
    if (end == std::string::npos) end = rest.size();
    std::string part = rest.substr(pos, end - pos);
    bool last = end == rest.size();
    pos = end;
    if (part == ".") {
      if (last) return open_here();
      continue;
    }
    if (part == "..") {
      if (entered.empty()) {
        errno = EXDEV;
        return -1;
      }
      close(entered.back());
      entered.pop_back();
      if (last) return open_here();
      continue;
    }
    if (last) {
      // The last component is looked at before it is opened: a device
      // or FIFO is refused unopened.
      struct stat st;
      if (fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode) &&
          !readable_kind(st.st_mode)) {
        close_all(entered);
        errno = EPERM;
        return -1;
      }
    }
    int fd = openat(at, part.c_str(), last ? read_flags | O_NOFOLLOW : dir_flags);
    if (fd >= 0) {
      if (last) {
        close_all(entered);
        return checked_open(fd);
      }
      entered.push_back(fd);
      continue;
    }
    // Not opened: unless it is a symbolic link, that is the answer.  A link
    // is read here and its text takes its place in the rest of the name, so
    // that it is resolved step by step like the name itself.
    int e = errno;
    struct stat st;
    if (fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      close_all(entered);
      errno = e;
      return -1;
    }
    char target[PATH_MAX];
    ssize_t n = readlinkat(at, part.c_str(), target, sizeof target);
    if (n < 0 || static_cast<size_t>(n) >= sizeof target || ++links > max_links) {
      e = n < 0 ? errno : n > 0 && static_cast<size_t>(n) >= sizeof target ? ENAMETOOLONG : ELOOP;
      close_all(entered);
      errno = e;
      return -1;
    }
    if (n == 0 || target[0] == '/') {
      close_all(entered);
      errno = n == 0 ? ENOENT : EXDEV;
      return -1;
    }
    rest = std::string(target, static_cast<size_t>(n)) + rest.substr(pos);
    pos = 0;
  }
}

int open_beneath(int dirfd, const char *name) {
#ifdef HAVE_OPENAT2
  static bool missing = false;
  if (!missing) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename elsewhere raced with the resolution, which the
    // kernel then refuses to trust; it is tried again.
    auto resolve = [&how, dirfd, name](unsigned long long flags) {
      how.flags = flags;
      for (int tries = 0; tries < 16; tries++) {
        long fd = syscall(SYS_openat2, dirfd, name, &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != EAGAIN) break;
      }
      return -1;
    };
    // First a look through a descriptor that opens nothing, so that a
    // device or FIFO is refused unopened; the open itself checks again,
    // for a file swapped in between.
    int look = resolve(O_PATH | O_CLOEXEC);
    if (look >= 0) {
      if (!look_allows(look)) return -1;
      return checked_open(resolve(read_flags));
    }
    if (errno != ENOSYS) return -1;
    missing = true;
  }
#endif
  return open_beneath_portable(dirfd, name);
}
