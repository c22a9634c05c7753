// The kernel's wall around a sandboxed run: no_new_privs, Landlock rules
// for the file system, the network and signals, and a seccomp filter that
// lets through only the system calls the program makes once the wall is
// up.  All of it is Linux; each part is compiled where the system headers
// declare what it needs, so that another system builds a wall that does
// nothing.  The Landlock interface is defined here from the kernel's
// stable ABI rather than taken from <linux/landlock.h>, so that a build on
// old headers still handles every right that a newer kernel offers.
//
// The allow-list of system calls, and how it was found.  Every case file
// of tests/cases and every file of the fuzz corpora (fuzz/corpus) ran under
// --sandbox in qx-wall with QX_WALL_CHECKS=1 and QX_WALL_REPORT set (the
// test build with the program's own checks on, whose filter traps each
// call it would refuse and writes its number to a file), with Landlock and
// without it (QX_WALL_NO_LANDLOCK), on the glibc build, the static musl
// build and the sanitizer build, x86-64; tests/wall_syscalls_test.sh does
// the same in CI and fails on any call written.  Before that, the calls
// made after the wall went up were listed with `strace -f` over the same
// runs, and for aarch64 with musl under `qemu-aarch64-static -strace`
// (qemu itself takes no filter; its log goes to standard error, since the
// run closes the descriptors it inherits).  Added by reading the C
// libraries rather than seen: what they do lazily or on rarer paths
// (mremap, madvise and mprotect of the allocators, clock_gettime and the
// other clocks where the vDSO is missing, getrandom, futex,
// restart_syscall, sysinfo and sched_getaffinity of sysconf, the stdio
// calls of both libraries, and the timers and signals of the limits).
// Machines without a table here (or built without the names) keep a
// deny-list: starting programs, sockets, ptrace and setting limits are
// refused and everything else is let through, Landlock doing the rest.
#include "kernel_wall.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <algorithm>
#include <iterator>
#include <unistd.h>
#include <utility>
#include <vector>

#if defined(__linux__) && __has_include(<sys/syscall.h>) && __has_include(<sys/prctl.h>)
#include <csignal>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#define HAVE_PRCTL 1
#if __has_include(<linux/seccomp.h>) && __has_include(<linux/filter.h>) && \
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
#define HAVE_SYSCALL_FILTER 1
// The machines whose calls after the wall have been listed (see above):
// there the filter is an allow-list.  The SIGSYS handler of the report can
// set the result of a refused call only where it knows the register.
#if (defined(__x86_64__) && !defined(__ILP32__)) || defined(__aarch64__)
#define HAVE_ALLOW_LIST 1
#define HAVE_REPORT 1
#endif
#endif
#endif
// The Landlock calls have the same numbers on every machine of the common
// system-call table; old headers may lack their names.
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || \
    defined(__powerpc__) || defined(__riscv) || defined(__s390x__) || defined(__loongarch64)
#ifndef SYS_landlock_create_ruleset
#define SYS_landlock_create_ruleset 444
#endif
#ifndef SYS_landlock_add_rule
#define SYS_landlock_add_rule 445
#endif
#ifndef SYS_landlock_restrict_self
#define SYS_landlock_restrict_self 446
#endif
#define HAVE_LANDLOCK 1
#endif
#endif

namespace {

#ifdef HAVE_LANDLOCK
// ---------------------------------------------------------------- Landlock

// The kernel's structures (the ruleset attribute grew a field in versions 4
// and 6; the kernel takes the larger one from older callers' view as long
// as the fields it does not know are zero).
struct landlock_ruleset {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};
struct __attribute__((packed)) landlock_path_beneath {
  uint64_t allowed_access;
  int32_t parent_fd;
};
constexpr int rule_path_beneath = 1;
constexpr unsigned create_ruleset_version = 1;

// File rights, with the version that brought them.
constexpr uint64_t fs_execute = 1ULL << 0;  // version 1 ...
constexpr uint64_t fs_write_file = 1ULL << 1;
constexpr uint64_t fs_read_file = 1ULL << 2;
constexpr uint64_t fs_read_dir = 1ULL << 3;
constexpr uint64_t fs_remove_dir = 1ULL << 4;
constexpr uint64_t fs_remove_file = 1ULL << 5;
constexpr uint64_t fs_make_char = 1ULL << 6;
constexpr uint64_t fs_make_dir = 1ULL << 7;
constexpr uint64_t fs_make_reg = 1ULL << 8;
constexpr uint64_t fs_make_sock = 1ULL << 9;
constexpr uint64_t fs_make_fifo = 1ULL << 10;
constexpr uint64_t fs_make_block = 1ULL << 11;
constexpr uint64_t fs_make_sym = 1ULL << 12;   // ... to here
constexpr uint64_t fs_refer = 1ULL << 13;      // 2: links and renames across directories
constexpr uint64_t fs_truncate = 1ULL << 14;   // 3
constexpr uint64_t fs_ioctl_dev = 1ULL << 15;  // 5
// Connecting to a named Unix socket: a later version than 6 (the kernel is
// asked whether it knows the right rather than told a version).
constexpr uint64_t fs_connect_unix = 1ULL << 16;
constexpr uint64_t fs_version_1 = fs_execute | fs_write_file | fs_read_file | fs_read_dir |
                                  fs_remove_dir | fs_remove_file | fs_make_char | fs_make_dir |
                                  fs_make_reg | fs_make_sock | fs_make_fifo | fs_make_block |
                                  fs_make_sym;

// Network rights: binding and connecting TCP sockets (version 4), binding
// UDP sockets and connecting or sending on them (later, asked for).
constexpr uint64_t net_bind_tcp = 1ULL << 0;
constexpr uint64_t net_connect_tcp = 1ULL << 1;
constexpr uint64_t net_bind_udp = 1ULL << 2;
constexpr uint64_t net_send_udp = 1ULL << 3;

// Scopes (version 6): abstract Unix sockets and signals reach nothing
// outside the wall.
constexpr uint64_t scope_abstract_unix = 1ULL << 0;
constexpr uint64_t scope_signal = 1ULL << 1;

long create_ruleset(const landlock_ruleset *attr) {
  return syscall(SYS_landlock_create_ruleset, attr, sizeof *attr, 0);
}

// Whether the kernel knows a right that no version number promises here.
bool kernel_knows(uint64_t fs, uint64_t net) {
  landlock_ruleset attr = {fs, net, 0};
  long fd = create_ruleset(&attr);
  if (fd < 0) return false;
  close(static_cast<int>(fd));
  return true;
}

// Grants `access` beneath `path` (or on the file itself); a path that does
// not exist is left out, since nothing can then be reached through it.
void add_rule(int ruleset, const std::string &path, uint64_t access, uint64_t handled) {
  int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode))
    access &= fs_execute | fs_write_file | fs_read_file | fs_truncate | fs_ioctl_dev;
  landlock_path_beneath rule;
  memset(&rule, 0, sizeof rule);
  rule.allowed_access = access & handled;
  rule.parent_fd = fd;
  if (rule.allowed_access) syscall(SYS_landlock_add_rule, ruleset, rule_path_beneath, &rule, 0);
  close(fd);
}

bool install_landlock(const wall_rules &rules, wall_result &r) {
  long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, create_ruleset_version);
  if (abi < 1) return false;
  r.landlock_abi = static_cast<int>(abi);
  landlock_ruleset attr = {fs_version_1, 0, 0};
  if (abi >= 2) attr.handled_access_fs |= fs_refer;
  if (abi >= 3) attr.handled_access_fs |= fs_truncate;
  if (abi >= 4) attr.handled_access_net = net_bind_tcp | net_connect_tcp;
  if (abi >= 5) attr.handled_access_fs |= fs_ioctl_dev;
  if (abi >= 6) attr.scoped = scope_abstract_unix | scope_signal;
  // The rights of later versions, asked for all at once: a kernel that
  // knows them all takes the ruleset as it is, otherwise each is asked
  // about on its own.
  if (abi >= 7) {
    landlock_ruleset all = attr;
    all.handled_access_fs |= fs_connect_unix;
    all.handled_access_net |= net_bind_udp | net_send_udp;
    long fd = create_ruleset(&all);
    if (fd >= 0) {
      close(static_cast<int>(fd));
      attr = all;
    } else {
      if (kernel_knows(fs_connect_unix, 0)) attr.handled_access_fs |= fs_connect_unix;
      if (kernel_knows(0, net_bind_udp)) attr.handled_access_net |= net_bind_udp;
      if (kernel_knows(0, net_send_udp)) attr.handled_access_net |= net_send_udp;
    }
  }
  long ruleset = create_ruleset(&attr);
  // A kernel built without the network refuses network rights: the files
  // (and the scopes) are walled in all the same.
  if (ruleset < 0 && attr.handled_access_net) {
    attr.handled_access_net = 0;
    ruleset = create_ruleset(&attr);
  }
  if (ruleset < 0 && attr.scoped) {
    attr.scoped = 0;
    ruleset = create_ruleset(&attr);
  }
  if (ruleset < 0) return false;
  int rs = static_cast<int>(ruleset);
  const uint64_t handled = attr.handled_access_fs;
  const uint64_t read = fs_read_file | fs_read_dir;
  const uint64_t write =
      read | fs_write_file | fs_make_reg | fs_remove_file | (handled & fs_truncate);
  for (const std::string &p : rules.read_dirs) add_rule(rs, p, read, handled);
  for (const std::string &p : rules.read_files) add_rule(rs, p, fs_read_file, handled);
  for (const std::string &p : rules.write_dirs) add_rule(rs, p, write, handled);
  for (const std::string &p : rules.write_files)
    add_rule(rs, p, fs_write_file | (handled & fs_truncate), handled);
  for (const std::string &p : rules.remove_dir_dirs) add_rule(rs, p, fs_remove_dir, handled);
  bool ok = syscall(SYS_landlock_restrict_self, rs, 0) == 0;
  close(rs);
  if (!ok) return false;
  r.truncate = handled & fs_truncate;
  r.device_ioctl = handled & fs_ioctl_dev;
  r.unix_connect = handled & fs_connect_unix;
  r.tcp = attr.handled_access_net & net_connect_tcp;
  r.udp =
      (attr.handled_access_net & (net_bind_udp | net_send_udp)) == (net_bind_udp | net_send_udp);
  r.abstract_unix = attr.scoped & scope_abstract_unix;
  r.signals = attr.scoped & scope_signal;
  return true;
}
#endif

#ifdef HAVE_SYSCALL_FILTER
// ---------------------------------------------------------------- seccomp

// The system calls let through whatever their arguments (see the head of
// this file for how the list was made).  Names the machine lacks are left
// out by the headers.
const long allowed_calls[] = {
// Reading and writing what is open, and files opened for reading beneath
// the include path (Landlock decides where).  Nothing is changed by name:
// no rename, unlink, rmdir, link or chmod, since the supervisor outside the
// wall puts the output files in place.
#ifdef SYS_read
    SYS_read,
#endif
#ifdef SYS_write
    SYS_write,
#endif
#ifdef SYS_readv
    SYS_readv,
#endif
#ifdef SYS_writev
    SYS_writev,
#endif
#ifdef SYS_pread64
    SYS_pread64,
#endif
#ifdef SYS_pwrite64
    SYS_pwrite64,
#endif
#ifdef SYS_lseek
    SYS_lseek,
#endif
#ifdef SYS_close
    SYS_close,
#endif
#ifdef SYS_open
    SYS_open,
#endif
#ifdef SYS_openat
    SYS_openat,
#endif
#ifdef SYS_openat2
    SYS_openat2,
#endif
#ifdef SYS_fstat
    SYS_fstat,
#endif
#ifdef SYS_stat
    SYS_stat,
#endif
#ifdef SYS_lstat
    SYS_lstat,
#endif
#ifdef SYS_newfstatat
    SYS_newfstatat,
#endif
#ifdef SYS_statx
    SYS_statx,
#endif
#ifdef SYS_readlink
    SYS_readlink,
#endif
#ifdef SYS_readlinkat
    SYS_readlinkat,
#endif
#ifdef SYS_dup
    SYS_dup,
#endif
// A pipe joins nothing outside the process (a command it was made for
// still cannot be started).
#ifdef SYS_pipe
    SYS_pipe,
#endif
#ifdef SYS_pipe2
    SYS_pipe2,
#endif
#ifdef SYS_dup2
    SYS_dup2,
#endif
#ifdef SYS_dup3
    SYS_dup3,
#endif
// The spill storage: an open file, grown, cut and given back in pieces.
#ifdef SYS_ftruncate
    SYS_ftruncate,
#endif
#ifdef SYS_fallocate
    SYS_fallocate,
#endif
#ifdef SYS_fsync
    SYS_fsync,
#endif
#ifdef SYS_fdatasync
    SYS_fdatasync,
#endif
// Memory.
#ifdef SYS_brk
    SYS_brk,
#endif
#ifdef SYS_mmap
    SYS_mmap,
#endif
#ifdef SYS_munmap
    SYS_munmap,
#endif
#ifdef SYS_mremap
    SYS_mremap,
#endif
#ifdef SYS_madvise
    SYS_madvise,
#endif
#ifdef SYS_mprotect
    SYS_mprotect,
#endif
// Signals of the process's own, the clocks, the limits' timers.
#ifdef SYS_rt_sigaction
    SYS_rt_sigaction,
#endif
#ifdef SYS_rt_sigprocmask
    SYS_rt_sigprocmask,
#endif
#ifdef SYS_rt_sigreturn
    SYS_rt_sigreturn,
#endif
#ifdef SYS_sigaltstack
    SYS_sigaltstack,
#endif
#ifdef SYS_restart_syscall
    SYS_restart_syscall,
#endif
#ifdef SYS_clock_gettime
    SYS_clock_gettime,
#endif
#ifdef SYS_clock_getres
    SYS_clock_getres,
#endif
#ifdef SYS_gettimeofday
    SYS_gettimeofday,
#endif
#ifdef SYS_time
    SYS_time,
#endif
#ifdef SYS_clock_nanosleep
    SYS_clock_nanosleep,
#endif
#ifdef SYS_nanosleep
    SYS_nanosleep,
#endif
#ifdef SYS_getrusage
    SYS_getrusage,
#endif
#ifdef SYS_times
    SYS_times,
#endif
#ifdef SYS_getitimer
    SYS_getitimer,
#endif
#ifdef SYS_setitimer
    SYS_setitimer,
#endif
#ifdef SYS_alarm
    SYS_alarm,
#endif
#ifdef SYS_timer_create
    SYS_timer_create,
#endif
#ifdef SYS_timer_settime
    SYS_timer_settime,
#endif
#ifdef SYS_timer_gettime
    SYS_timer_gettime,
#endif
#ifdef SYS_timer_delete
    SYS_timer_delete,
#endif
#ifdef SYS_getrlimit
    SYS_getrlimit,
#endif
// The process itself.
#ifdef SYS_getpid
    SYS_getpid,
#endif
#ifdef SYS_gettid
    SYS_gettid,
#endif
#ifdef SYS_getrandom
    SYS_getrandom,
#endif
#ifdef SYS_futex
    SYS_futex,
#endif
#ifdef SYS_sched_yield
    SYS_sched_yield,
#endif
// What the C library's sysconf asks for the processors and the memory
// (glibc's qsort on a large array, the sanitizers' runtime).
#ifdef SYS_sched_getaffinity
    SYS_sched_getaffinity,
#endif
#ifdef SYS_sysinfo
    SYS_sysinfo,
#endif
#ifdef SYS_exit
    SYS_exit,
#endif
#ifdef SYS_exit_group
    SYS_exit_group,
#endif
};

// On machines without an allow-list: the calls refused, all others let
// through (the checked calls below apply there too).
const long denied_calls[] = {
    SYS_execve,
#ifdef SYS_execveat
    SYS_execveat,
#endif
#ifdef SYS_socket
    SYS_socket,
#endif
#ifdef SYS_socketpair
    SYS_socketpair,
#endif
#ifdef SYS_socketcall
    SYS_socketcall,
#endif
#ifdef SYS_ptrace
    SYS_ptrace,
#endif
#ifdef SYS_process_vm_readv
    SYS_process_vm_readv,
#endif
#ifdef SYS_process_vm_writev
    SYS_process_vm_writev,
#endif
#ifdef SYS_setrlimit
    SYS_setrlimit,
#endif
#ifdef SYS_ugetrlimit
    SYS_ugetrlimit,
#endif
};

// One condition on an argument of a call: its low 32 bits (enough for an
// int argument, which the kernel takes from the low half) have none of the
// bits of `forbidden`, or else are one of `values`; with `whole` the high
// half is 0 as well (a pointer).
struct arg_check {
  int arg;
  bool whole;
  unsigned forbidden;
  unsigned values[8];
  int count;
};

using filter = std::vector<sock_filter>;

sock_filter statement(unsigned short code, unsigned k) {
  sock_filter f = {code, 0, 0, k};
  return f;
}
sock_filter jump(unsigned short code, unsigned k, unsigned char jt, unsigned char jf) {
  sock_filter f = {code, jt, jf, k};
  return f;
}

unsigned arg_offset(int arg, bool high) {
  unsigned at = static_cast<unsigned>(offsetof(struct seccomp_data, args) + 8 * arg);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return high ? at + 4 : at;
#else
  return high ? at : at + 4;
#endif
}

// A call let through only when every check of its arguments holds, or
// (`missing`) one that fails as a call the kernel does not have, for the
// C library or the program to take another way.
struct checked_call {
  long nr;
  std::vector<arg_check> checks;
  bool missing;
};

// The checks of `c`, ending in letting the call through or refusing it.
void add_arg_checks(filter &p, const checked_call &c, unsigned refuse) {
  if (c.missing) {
    p.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
    return;
  }
  std::vector<size_t> to_refuse;  // jumps whose target is the refusal
  for (const arg_check &check : c.checks) {
    p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, arg_offset(check.arg, false)));
    if (check.forbidden) {
      to_refuse.push_back(p.size());
      p.push_back(jump(BPF_JMP | BPF_JSET | BPF_K, check.forbidden, 0, 0));
      continue;
    }
    for (int i = 0; i < check.count; i++)
      p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, check.values[i],
                       static_cast<unsigned char>(check.count - i), 0));
    to_refuse.push_back(p.size());
    p.push_back(statement(BPF_JMP | BPF_JA, 0));
    if (check.whole) {
      p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, arg_offset(check.arg, true)));
      to_refuse.push_back(p.size());
      p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 0));
    }
  }
  p.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  size_t refusal = p.size();
  p.push_back(statement(BPF_RET | BPF_K, refuse));
  for (size_t at : to_refuse) {
    size_t distance = refusal - (at + 1);
    if (BPF_OP(p[at].code) == BPF_JA)
      p[at].k = static_cast<unsigned>(distance);
    else if (BPF_OP(p[at].code) == BPF_JSET)
      p[at].jt = static_cast<unsigned char>(distance);
    else
      p[at].jf = static_cast<unsigned char>(distance);
  }
}

#ifdef HAVE_ALLOW_LIST
// The call numbers cut into intervals, each with what becomes of its calls.
constexpr int let_through = -1;
constexpr int refused = -2;  // otherwise: the index of the checked call
struct interval {
  unsigned first;
  int action;
};

std::vector<interval> intervals(const std::vector<long> &allowed,
                                const std::vector<checked_call> &checked) {
  std::vector<std::pair<unsigned, int>> numbers;
  // A call both listed and checked is checked.
  for (size_t i = 0; i < checked.size(); i++)
    numbers.push_back({static_cast<unsigned>(checked[i].nr), static_cast<int>(i)});
  for (long nr : allowed) {
    bool is_checked = false;
    for (const checked_call &c : checked) is_checked |= c.nr == nr;
    if (!is_checked) numbers.push_back({static_cast<unsigned>(nr), let_through});
  }
  std::sort(numbers.begin(), numbers.end());
  std::vector<interval> cut;
  auto add = [&cut](unsigned first, int action) {
    if (cut.empty() || action >= 0 || cut.back().action != action) cut.push_back({first, action});
  };
  unsigned next = 0;  // the first number not yet in an interval
  for (const auto &[nr, action] : numbers) {
    if (!cut.empty() && nr < next) continue;  // a number listed twice
    if (nr > next) add(next, refused);
    add(nr, action);
    next = nr + 1;
  }
  if (next != 0) add(next, refused);
  return cut;
}

// The search by halves for the interval of the call's number, from
// `cut[a]` to before `cut[b]`: the kernel runs the filter, on attaching
// it, once for every call number of the machine to learn which it always
// lets through, so that a filter of a few steps for every number costs
// little there and nothing on the calls themselves.  Expects the call's
// number in the accumulator.
filter search(const std::vector<interval> &cut, size_t a, size_t b,
              const std::vector<checked_call> &checked, unsigned refuse) {
  filter p;
  if (b - a == 1) {
    if (cut[a].action >= 0)
      add_arg_checks(p, checked[static_cast<size_t>(cut[a].action)], refuse);
    else
      p.push_back(
          statement(BPF_RET | BPF_K, cut[a].action == let_through ? SECCOMP_RET_ALLOW : refuse));
    return p;
  }
  size_t middle = (a + b) / 2;
  filter below = search(cut, a, middle, checked, refuse);
  filter above = search(cut, middle, b, checked, refuse);
  // At or above the middle interval's first number: over the lower half,
  // in one jump where it is short enough.
  if (below.size() <= 255) {
    p.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, cut[middle].first,
                     static_cast<unsigned char>(below.size()), 0));
  } else {
    p.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, cut[middle].first, 0, 1));
    p.push_back(statement(BPF_JMP | BPF_JA, static_cast<unsigned>(below.size())));
  }
  p.insert(p.end(), below.begin(), below.end());
  p.insert(p.end(), above.begin(), above.end());
  return p;
}
#endif

#ifdef HAVE_REPORT
int report_fd = -1;

// The filter of the tests' report traps what it refuses: the call's number
// is written out and the call fails with EPERM as it would have.
void report_refused(int, siginfo_t *info, void *context) {
  int saved = errno;
  char text[24];
  int n = sizeof text;
  text[--n] = '\n';
  unsigned nr = static_cast<unsigned>(info->si_syscall);
  do text[--n] = static_cast<char>('0' + nr % 10);
  while ((nr /= 10) != 0);
  ssize_t ignored = write(report_fd, text + n, sizeof text - static_cast<size_t>(n));
  (void)ignored;
  ucontext_t *uc = static_cast<ucontext_t *>(context);
#if defined(__x86_64__)
  uc->uc_mcontext.gregs[REG_RAX] = -EPERM;
#else
  uc->uc_mcontext.regs[0] = static_cast<unsigned long long>(-EPERM);
#endif
  errno = saved;
}
#endif

bool install_syscall_filter(const wall_rules &rules, wall_result &r) {
  const unsigned refuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  unsigned refuse_call = refuse;
#ifdef HAVE_REPORT
  if (rules.report_fd >= 0) {
    report_fd = rules.report_fd;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = report_refused;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSYS, &sa, nullptr) == 0) refuse_call = SECCOMP_RET_TRAP;
  }
#else
  (void)rules;
#endif
  filter p;
  p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
  p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, WALL_AUDIT_ARCH, 1, 0));
  p.push_back(statement(BPF_RET | BPF_K, refuse));
  p.push_back(statement(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
#if defined(__x86_64__) && !defined(__ILP32__)
  // The x32 calls share the architecture and set this bit.
  p.push_back(jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1));
  p.push_back(statement(BPF_RET | BPF_K, refuse));
#endif

  // Calls let through only with some arguments.  Signals go to the
  // process itself only (raise, abort and the re-raising of a fatal
  // signal); limits are read, never set; of descriptor controls, only
  // duplicating and the flags; of terminal controls, only the questions
  // the C libraries ask to see whether a descriptor is a terminal (no
  // TIOCSTI pushing input into the terminal of the user).
  const unsigned self = static_cast<unsigned>(getpid());
  const arg_check to_self = {0, false, 0, {self}, 1};
  const arg_check descriptor_controls = {
      1, false, 0, {F_DUPFD, F_DUPFD_CLOEXEC, F_GETFD, F_SETFD, F_GETFL, F_SETFL}, 6};
  std::vector<checked_call> checked = {
#ifdef SYS_kill
      {SYS_kill, {to_self}, false},
#endif
#ifdef SYS_tgkill
      {SYS_tgkill, {to_self}, false},
#endif
#ifdef SYS_tkill
      {SYS_tkill, {to_self}, false},
#endif
#ifdef SYS_prlimit64
      {SYS_prlimit64, {{0, false, 0, {0, self}, 2}, {2, true, 0, {0}, 1}}, false},
#endif
#ifdef SYS_fcntl
      {SYS_fcntl, {descriptor_controls}, false},
#endif
#ifdef SYS_fcntl64
      {SYS_fcntl64, {descriptor_controls}, false},
#endif
      {SYS_ioctl, {{1, false, 0, {TCGETS, TIOCGWINSZ}, 2}}, false},
  };
  // Without Landlock the filter alone keeps files from being written: the
  // program opens nothing for writing behind the wall, so that every open
  // that would write, create, truncate or append is refused.  openat2,
  // whose flags the filter cannot see, is then a call the kernel does not
  // have, and opening beneath a directory takes its walk of openat calls.
  if (!r.file_rules) {
    unsigned writes = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;
#ifdef O_TMPFILE
    writes |= O_TMPFILE & ~O_DIRECTORY;
#endif
    const arg_check open_flags_at = {2, false, writes, {0}, 0};
#ifdef SYS_open
    checked.push_back({SYS_open, {{1, false, writes, {0}, 0}}, false});
#endif
#ifdef SYS_openat
    checked.push_back({SYS_openat, {open_flags_at}, false});
#endif
#ifdef SYS_openat2
    checked.push_back({SYS_openat2, {}, true});
#endif
  }

#ifdef HAVE_ALLOW_LIST
  std::vector<long> allowed(std::begin(allowed_calls), std::end(allowed_calls));
  std::vector<interval> cut = intervals(allowed, checked);
  filter tree = search(cut, 0, cut.size(), checked, refuse_call);
  p.insert(p.end(), tree.begin(), tree.end());
  r.allow_list = true;
  (void)denied_calls;
#else
  for (const checked_call &c : checked) {
    size_t at = p.size();
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(c.nr), 0, 0));
    add_arg_checks(p, c, refuse_call);
    p[at].jf = static_cast<unsigned char>(p.size() - (at + 1));
  }
  for (long nr : denied_calls) {
    p.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
    p.push_back(statement(BPF_RET | BPF_K, refuse_call));
  }
  p.push_back(statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  (void)allowed_calls;
  (void)r;
#endif
  struct sock_fprog prog;
  prog.len = static_cast<unsigned short>(p.size());
  prog.filter = p.data();
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0;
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
  if (rules.landlock) r.file_rules = install_landlock(rules, r);
#endif
#ifdef HAVE_SYSCALL_FILTER
  if (rules.syscall_filter) {
    r.exec_filter = install_syscall_filter(rules, r);
    if (!r.exec_filter) r.allow_list = false;
  }
#endif
#endif
  return r;
}
