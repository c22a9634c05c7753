// Opening files beneath a directory, and the kernel's wall around the
// process: no_new_privs, a seccomp filter against starting programs and
// Landlock rules for the file system.  All of the wall is Linux; every part
// is compiled only where the system headers declare it, so that an older
// kernel header or another system builds the portable rest.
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
#if __has_include(<sys/prctl.h>)
#include <sys/prctl.h>
#define HAVE_PRCTL 1
#endif
#if defined(HAVE_PRCTL) && __has_include(<linux/seccomp.h>) && __has_include(<linux/filter.h>) && \
    __has_include(<linux/audit.h>)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
// The architecture that the filter expects in every system call it sees: a
// call made through another ABI of the same machine (32-bit calls on a
// 64-bit kernel) carries other numbers and is refused as a whole.
#if defined(__x86_64__)
#define WALL_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__i386__)
#define WALL_AUDIT_ARCH AUDIT_ARCH_I386
#elif defined(__aarch64__) && !defined(__AARCH64EB__)
#define WALL_AUDIT_ARCH AUDIT_ARCH_AARCH64
#elif defined(__arm__) && defined(__ARMEB__)
#define WALL_AUDIT_ARCH AUDIT_ARCH_ARMEB
#elif defined(__arm__)
#define WALL_AUDIT_ARCH AUDIT_ARCH_ARM
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define WALL_AUDIT_ARCH AUDIT_ARCH_PPC64LE
#elif defined(__powerpc64__)
#define WALL_AUDIT_ARCH AUDIT_ARCH_PPC64
#elif defined(__powerpc__)
#define WALL_AUDIT_ARCH AUDIT_ARCH_PPC
#elif defined(__riscv) && __riscv_xlen == 64 && defined(AUDIT_ARCH_RISCV64)
#define WALL_AUDIT_ARCH AUDIT_ARCH_RISCV64
#elif defined(__s390x__)
#define WALL_AUDIT_ARCH AUDIT_ARCH_S390X
#elif defined(__loongarch64) && defined(AUDIT_ARCH_LOONGARCH64)
#define WALL_AUDIT_ARCH AUDIT_ARCH_LOONGARCH64
#endif
#if defined(WALL_AUDIT_ARCH) && defined(SYS_execve) && defined(PR_SET_SECCOMP)
#define HAVE_EXEC_FILTER 1
#endif
#endif
#if defined(HAVE_PRCTL) && __has_include(<linux/landlock.h>) &&                           \
    defined(SYS_landlock_create_ruleset) && defined(SYS_landlock_add_rule) && \
    defined(SYS_landlock_restrict_self)
#include <linux/landlock.h>
#define HAVE_LANDLOCK 1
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

}  // namespace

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
    int fd = openat(entered.empty() ? dirfd : entered.back(), ".", O_RDONLY | O_CLOEXEC);
    close_all(entered);
    return fd;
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
    int fd = openat(at, part.c_str(), last ? O_RDONLY | O_NOFOLLOW | O_CLOEXEC : dir_flags);
    if (fd >= 0) {
      if (last) {
        close_all(entered);
        return fd;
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
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename elsewhere raced with the resolution, which the
    // kernel then refuses to trust; it is tried again.
    for (int tries = 0; tries < 16; tries++) {
      long fd = syscall(SYS_openat2, dirfd, name, &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno != EAGAIN) break;
    }
    if (errno != ENOSYS) return -1;
    missing = true;
  }
#endif
  return open_beneath_portable(dirfd, name);
}

// ---------------------------------------------------------------- the wall

namespace {

#ifdef HAVE_EXEC_FILTER
bool install_exec_filter() {
  const unsigned refuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  struct sock_filter filter[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, WALL_AUDIT_ARCH, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, refuse),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
#if defined(__x86_64__) && !defined(__ILP32__)
    // The x32 calls share the architecture and set this bit.
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, refuse),
#endif
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execve, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, refuse),
#ifdef SYS_execveat
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_execveat, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, refuse),
#endif
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog prog;
  prog.len = static_cast<unsigned short>(sizeof filter / sizeof filter[0]);
  prog.filter = filter;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
}
#endif

#ifdef HAVE_LANDLOCK
// Grants `access` beneath `path` (or on the file itself); a path that does
// not exist is left out, since nothing can then be reached through it.
void add_rule(int ruleset, const std::string &path, unsigned long long access,
              unsigned long long handled) {
  int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) {
    // A file takes only the rights of a file.
    unsigned long long file_rights =
        LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE;
#ifdef LANDLOCK_ACCESS_FS_TRUNCATE
    file_rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
#endif
    access &= file_rights;
  }
  struct landlock_path_beneath_attr rule;
  memset(&rule, 0, sizeof rule);
  rule.allowed_access = access & handled;
  rule.parent_fd = fd;
  if (rule.allowed_access)
    syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  close(fd);
}

bool install_file_rules(const wall_rules &rules) {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) return false;
  unsigned long long handled =
      LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
      LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
      LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
      LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
      LANDLOCK_ACCESS_FS_MAKE_SYM;
  unsigned long long truncate = 0;
#ifdef LANDLOCK_ACCESS_FS_REFER
  if (abi >= 2) handled |= LANDLOCK_ACCESS_FS_REFER;
#endif
#ifdef LANDLOCK_ACCESS_FS_TRUNCATE
  if (abi >= 3) handled |= truncate = LANDLOCK_ACCESS_FS_TRUNCATE;
#endif
#ifdef LANDLOCK_ACCESS_FS_IOCTL_DEV
  if (abi >= 5) handled |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
#endif
  struct landlock_ruleset_attr attr;
  memset(&attr, 0, sizeof attr);
  attr.handled_access_fs = handled;
#ifdef LANDLOCK_ACCESS_NET_BIND_TCP
  // Nothing here uses the network: with no rule for it, it is closed.
  if (abi >= 4)
    attr.handled_access_net = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
#endif
  long ruleset = syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (ruleset < 0) return false;
  int rs = static_cast<int>(ruleset);
  const unsigned long long read = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  const unsigned long long write = read | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                   LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                                   truncate;
  for (const std::string &p : rules.read_dirs) add_rule(rs, p, read, handled);
  for (const std::string &p : rules.read_files)
    add_rule(rs, p, LANDLOCK_ACCESS_FS_READ_FILE, handled);
  for (const std::string &p : rules.write_dirs) add_rule(rs, p, write, handled);
  for (const std::string &p : rules.write_files)
    add_rule(rs, p, LANDLOCK_ACCESS_FS_WRITE_FILE | truncate, handled);
  for (const std::string &p : rules.remove_dir_dirs)
    add_rule(rs, p, LANDLOCK_ACCESS_FS_REMOVE_DIR, handled);
  bool ok = syscall(SYS_landlock_restrict_self, rs, 0) == 0;
  close(rs);
  return ok;
}
#endif

}  // namespace

wall_result kernel_wall_install(const wall_rules &rules) {
  wall_result r;
  (void)rules;
#ifdef HAVE_PRCTL
  r.no_new_privs = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  if (!r.no_new_privs) return r;
#ifdef HAVE_LANDLOCK
  r.file_rules = install_file_rules(rules);
#endif
#ifdef HAVE_EXEC_FILTER
  r.exec_filter = install_exec_filter();
#endif
#endif
  return r;
}
