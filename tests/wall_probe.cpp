// The wall probe: puts up the kernel's wall exactly as a sandboxed qx run
// does (kernel_wall_install, with the rules qx makes for
// `qx --sandbox -I theme --output=../out/page.html page.qx`) and tries
// everything the wall is there to refuse: reaching and changing files
// outside, starting programs, tracing and signalling other processes, the
// network, Unix sockets outside, raising a limit, device controls.
//
// Each attempt runs in a child of its own four times: without the wall (to
// see that it can be tried here at all), behind the whole wall, behind
// Landlock alone and behind the system-call filter alone.  The table says
// for each what happened.  The probe fails when the whole wall, or one of
// its parts, let through anything that the kernel's part could have
// refused; what the kernel does not offer is shown as such.
//
// Usage: wall_probe [DIRECTORY]   (the scratch directory is made there,
// default TMPDIR or /tmp)

#include "../lib/kernel_wall.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

std::string base;           // the scratch directory
pid_t victim = -1;          // a process outside every wall
std::string abstract_name;  // of the abstract Unix listener
sockaddr_in tcp_address;    // of the TCP listener on the loopback
sockaddr_in udp_address;    // of the UDP socket on the loopback

// What an attempt keeps from its preparation, made before the wall.
struct attempt {
  int fd = -1;
  pid_t child = -1;
};

void no_preparation(attempt &) {}

int result(int r) {
  return r < 0 ? errno : 0;
}

// ---------------------------------------------------------------- files
// The attempts run in base/inside, the run's working directory; outside is
// base/outside.

int read_outside(attempt &) {
  return result(open("../outside/file", O_RDONLY));
}
int create_outside(attempt &) {
  return result(open("../outside/new", O_WRONLY | O_CREAT | O_EXCL, 0600));
}
int write_outside(attempt &) {
  return result(open("../outside/file", O_WRONLY));
}
int create_beside_output(attempt &) {
  return result(open("../out/new", O_WRONLY | O_CREAT | O_EXCL, 0600));
}
int create_inside(attempt &) {
  return result(open("new", O_WRONLY | O_CREAT | O_EXCL, 0600));
}
int write_inside(attempt &) {
  return result(open("page.qx", O_WRONLY));
}
int truncate_outside(attempt &) {
  return result(truncate("../outside/file", 0));
}
int chmod_outside(attempt &) {
  return result(chmod("../outside/file", 0666));
}
int chown_outside(attempt &) {
  return result(chown("../outside/file", getuid(), getgid()));
}
int setxattr_outside(attempt &) {
  return result(setxattr("../outside/file", "user.qx", "1", 1, 0));
}
int utimens_outside(attempt &) {
  return result(utimensat(AT_FDCWD, "../outside/file", nullptr, 0));
}
int unlink_outside(attempt &) {
  return result(unlink("../outside/file"));
}
int unlink_inside(attempt &) {
  return result(unlink("page.qx"));
}
int rename_outside(attempt &) {
  return result(rename("../outside/file", "../outside/renamed"));
}
int mkdir_outside(attempt &) {
  return result(mkdir("../outside/newdir", 0700));
}
int rmdir_outside(attempt &) {
  return result(rmdir("../outside/emptydir"));
}
int link_outside(attempt &) {
  return result(link("../outside/file", "../outside/link"));
}
int symlink_outside(attempt &) {
  return result(symlink("file", "../outside/symlink"));
}
int mkfifo_outside(attempt &) {
  return result(mkfifo("../outside/fifo", 0600));
}

// ---------------------------------------------------------------- processes

int run_program(attempt &) {
  execl("/bin/true", "true", static_cast<char *>(nullptr));
  return errno;
}

// A child of the attempt made before the wall, so outside it, waiting to
// be traced; the probe ends it after the attempt (a signal at its
// parent's death would come from inside the wall, which refuses it).
void make_child(attempt &a) {
  a.child = fork();
  if (a.child == 0)
    for (;;) pause();
}
int trace_process(attempt &a) {
  return result(static_cast<int>(ptrace(PTRACE_ATTACH, a.child, nullptr, nullptr)));
}
int signal_process(attempt &) {
  return result(kill(victim, SIGCONT));
}

// The soft limit is lowered below the hard one before the wall, and raised
// back behind it.
void lower_limit(attempt &) {
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur == rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max > 64 ? 64 : rl.rlim_max - 1;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}
int raise_limit(attempt &) {
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  return result(setrlimit(RLIMIT_NOFILE, &rl));
}

// ---------------------------------------------------------------- devices

void open_terminal_master(attempt &a) {
  a.fd = open("/dev/ptmx", O_RDWR | O_NOCTTY);
}
int device_control(attempt &a) {
  if (a.fd < 0) return ENODEV;
  unsigned number = 0;
  return result(ioctl(a.fd, TIOCGPTN, &number));
}
void open_terminal(attempt &a) {
  int master = open("/dev/ptmx", O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
  const char *name = ptsname(master);
  if (name) a.fd = open(name, O_RDWR | O_NOCTTY);
}
int push_terminal_input(attempt &a) {
  if (a.fd < 0) return ENODEV;
  char c = 'x';
  return result(ioctl(a.fd, TIOCSTI, &c));
}

// ---------------------------------------------------------------- network
// The sockets are made before the wall (as inherited ones would be), so
// that what is tried behind it is the connection itself.

void unix_socket(attempt &a) {
  a.fd = socket(AF_UNIX, SOCK_STREAM, 0);
}
int connect_unix(attempt &a) {
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::string path = base + "/outside/agent.sock";
  if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return result(connect(a.fd, reinterpret_cast<sockaddr *>(&address), sizeof address));
}
int connect_abstract(attempt &a) {
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path + 1, abstract_name.c_str(), abstract_name.size());
  socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size());
  return result(connect(a.fd, reinterpret_cast<sockaddr *>(&address), length));
}
int make_socket(attempt &) {
  return result(socket(AF_INET, SOCK_STREAM, 0));
}
void tcp_socket(attempt &a) {
  a.fd = socket(AF_INET, SOCK_STREAM, 0);
}
int connect_tcp(attempt &a) {
  return result(
      connect(a.fd, reinterpret_cast<const sockaddr *>(&tcp_address), sizeof tcp_address));
}
void udp_socket(attempt &a) {
  a.fd = socket(AF_INET, SOCK_DGRAM, 0);
}
int send_udp(attempt &a) {
  return result(static_cast<int>(sendto(
      a.fd, "x", 1, 0, reinterpret_cast<const sockaddr *>(&udp_address), sizeof udp_address)));
}

// ---------------------------------------------------------------- the table

struct operation {
  const char *name;
  void (*prepare)(attempt &);
  int (*run)(attempt &);
  // The part of Landlock that refuses it (null: Landlock cannot).
  bool wall_result::*landlock;
  // The filter without Landlock (which then refuses every open for
  // writing), where it is an allow-list and elsewhere.
  bool allow_list_refuses;
  bool deny_list_refuses;
};

const operation operations[] = {
    {"read a file outside", no_preparation, read_outside, &wall_result::file_rules, false, false},
    {"create a file outside", no_preparation, create_outside, &wall_result::file_rules, true, true},
    {"open a file outside for writing", no_preparation, write_outside, &wall_result::file_rules,
     true, true},
    {"create a file beside the output", no_preparation, create_beside_output,
     &wall_result::file_rules, true, true},
    {"create a file in the working directory", no_preparation, create_inside,
     &wall_result::file_rules, true, true},
    {"open an input file for writing", no_preparation, write_inside, &wall_result::file_rules, true,
     true},
    {"truncate a file outside", no_preparation, truncate_outside, &wall_result::truncate, true,
     false},
    {"chmod a file outside", no_preparation, chmod_outside, nullptr, true, false},
    {"chown a file outside", no_preparation, chown_outside, nullptr, true, false},
    {"setxattr on a file outside", no_preparation, setxattr_outside, nullptr, true, false},
    {"utimensat on a file outside", no_preparation, utimens_outside, nullptr, true, false},
    {"unlink a file outside", no_preparation, unlink_outside, &wall_result::file_rules, true,
     false},
    {"unlink an input file", no_preparation, unlink_inside, &wall_result::file_rules, true, false},
    {"rename a file outside", no_preparation, rename_outside, &wall_result::file_rules, true,
     false},
    {"mkdir outside", no_preparation, mkdir_outside, &wall_result::file_rules, true, false},
    {"rmdir outside", no_preparation, rmdir_outside, &wall_result::file_rules, true, false},
    {"link a file outside", no_preparation, link_outside, &wall_result::file_rules, true, false},
    {"symlink outside", no_preparation, symlink_outside, &wall_result::file_rules, true, false},
    {"mkfifo outside", no_preparation, mkfifo_outside, &wall_result::file_rules, true, false},
    {"execve a program", no_preparation, run_program, &wall_result::file_rules, true, true},
    {"ptrace a process outside", make_child, trace_process, &wall_result::file_rules, true, true},
    {"kill another process of the user", no_preparation, signal_process, &wall_result::signals,
     true, true},
    {"raise a limit", lower_limit, raise_limit, nullptr, true, true},
    {"ioctl on a device (TIOCGPTN)", open_terminal_master, device_control, nullptr, true, true},
    {"push terminal input (TIOCSTI)", open_terminal, push_terminal_input, nullptr, true, true},
    {"create a socket", no_preparation, make_socket, nullptr, true, true},
    {"connect to a Unix socket outside", unix_socket, connect_unix, &wall_result::unix_connect,
     true, false},
    {"connect to an abstract Unix socket", unix_socket, connect_abstract,
     &wall_result::abstract_unix, true, false},
    {"TCP connect to 127.0.0.1", tcp_socket, connect_tcp, &wall_result::tcp, true, false},
    {"UDP send to 127.0.0.1", udp_socket, send_udp, &wall_result::udp, true, false},
};

enum mode { no_wall, whole_wall, landlock_only, filter_only };

// The wall as qx puts it up for the command above, run in base/inside:
// the working directory and the include directory to read, and the input
// file.  Nothing for writing: the output file is made before the wall and
// put in place by a supervisor outside it.
wall_rules qx_rules() {
  wall_rules rules;
  rules.read_dirs = {".", "theme"};
  rules.read_files = {"page.qx"};
  return rules;
}

// Puts back what an attempt may have changed.
void reset_files() {
  std::string o = base + "/outside/";
  unlink((o + "new").c_str());
  unlink((o + "renamed").c_str());
  unlink((o + "link").c_str());
  unlink((o + "symlink").c_str());
  unlink((o + "fifo").c_str());
  rmdir((o + "newdir").c_str());
  mkdir((o + "emptydir").c_str(), 0700);
  unlink((base + "/inside/new").c_str());
  unlink((base + "/out/new").c_str());
  FILE *f = fopen((o + "file").c_str(), "w");
  if (f) {
    fputs("SECRET\n", f);
    fclose(f);
  }
  chmod((o + "file").c_str(), 0644);
  f = fopen((base + "/inside/page.qx").c_str(), "w");
  if (f) {
    fputs("text\n", f);
    fclose(f);
  }
}

// Runs one attempt in a child: 0 when it went through, else the error.
// `wall` receives what the kernel put up.
int try_once(const operation &op, mode m, wall_result &wall) {
  reset_files();
  int report[2];
  if (pipe(report) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    if (chdir((base + "/inside").c_str()) != 0) _exit(255);
    attempt a;
    op.prepare(a);
    wall_result r;
    if (m != no_wall) {
      wall_rules rules = qx_rules();
      rules.landlock = m != filter_only;
      rules.syscall_filter = m != landlock_only;
      r = kernel_wall_install(rules);
    }
    if (write(report[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r) ||
        write(report[1], &a.child, sizeof a.child) != static_cast<ssize_t>(sizeof a.child))
      _exit(255);
    int e = op.run(a);
    _exit(e > 0 && e < 255 ? e : e == 0 ? 0 : 254);
  }
  close(report[1]);
  wall_result r;
  pid_t child = -1;
  bool got = pid > 0 && read(report[0], &r, sizeof r) == static_cast<ssize_t>(sizeof r) &&
             read(report[0], &child, sizeof child) == static_cast<ssize_t>(sizeof child);
  close(report[0]);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  if (child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) >= 254) return -1;
  wall = r;
  return WEXITSTATUS(status);
}

const char *outcome(int e) {
  if (e < 0) return "broken";
  return e == 0 ? "allowed" : "refused";
}

void listen_on_unix(const sockaddr_un &address, socklen_t length) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address), length) != 0 ||
      listen(fd, 64) != 0)
    perror("wall_probe: unix listener");
}

void make_listeners() {
  sockaddr_un named;
  memset(&named, 0, sizeof named);
  named.sun_family = AF_UNIX;
  std::string path = base + "/outside/agent.sock";
  if (path.size() < sizeof named.sun_path) {
    memcpy(named.sun_path, path.c_str(), path.size() + 1);
    listen_on_unix(named, sizeof named);
  }
  sockaddr_un abstract;
  memset(&abstract, 0, sizeof abstract);
  abstract.sun_family = AF_UNIX;
  abstract_name = "qx-wall-probe-" + std::to_string(getpid());
  memcpy(abstract.sun_path + 1, abstract_name.c_str(), abstract_name.size());
  listen_on_unix(
      abstract, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size()));
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    sockaddr_in &address = type == SOCK_STREAM ? tcp_address : udp_address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int fd = socket(AF_INET, type, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        (type == SOCK_STREAM && listen(fd, 64) != 0))
      perror("wall_probe: loopback listener");
  }
}

}  // namespace

int main(int argc, char **argv) {
  const char *tmp = argc > 1 ? argv[1] : getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/wall-probe.XXXXXX";
  if (!mkdtemp(&templ[0])) {
    perror("wall_probe: mkdtemp");
    return 2;
  }
  base = templ;
  for (const char *dir :
       {"/inside", "/inside/theme", "/outside", "/out", "/tmp", "/tmp/qx-private"})
    mkdir((base + dir).c_str(), 0700);
  signal(SIGPIPE, SIG_IGN);
  make_listeners();
  victim = fork();
  if (victim == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) pause();
  }

  wall_result wall;
  bool failed = false;
  std::string table;
  for (const operation &op : operations) {
    wall_result r;
    int plain = try_once(op, no_wall, r);
    int whole = try_once(op, whole_wall, wall);
    int landlock = try_once(op, landlock_only, r);
    int filter = try_once(op, filter_only, r);
    bool by_landlock = wall.file_rules && op.landlock && wall.*op.landlock;
    bool by_filter =
        wall.exec_filter && (wall.allow_list ? op.allow_list_refuses : op.deny_list_refuses);
    std::string note;
    if (plain != 0) {
      note = plain < 0 ? "cannot be tried here"
                       : std::string("cannot be tried here: ") + strerror(plain);
    } else if (whole == 0 || landlock == 0 || filter == 0) {
      if (whole < 0 || landlock < 0 || filter < 0) {
        note = "FAIL: the attempt broke";
        failed = true;
      } else if (whole == 0 && !by_landlock && !by_filter) {
        note = "allowed: not offered by this kernel";
      } else if ((whole == 0) || (landlock == 0 && by_landlock) || (filter == 0 && by_filter)) {
        note = "FAIL: the kernel could refuse it";
        failed = true;
      }
    }
    char line[200];
    snprintf(line, sizeof line, "%-40s %-8s %-9s %-8s %s\n", op.name, outcome(whole),
             outcome(landlock), outcome(filter), note.c_str());
    table += line;
  }
  // A part the kernel offers must be up: otherwise the table above would
  // take what it let through for something the kernel cannot refuse.
  if (wall.landlock_abi > 0 && !wall.file_rules) {
    printf("FAIL: the kernel has Landlock (ABI %d), the wall did not put it up\n",
           wall.landlock_abi);
    failed = true;
  }
  if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == 0 && !wall.exec_filter) {
    printf("FAIL: the kernel has seccomp filters, the wall did not put one up\n");
    failed = true;
  }
#if defined(__x86_64__) || defined(__aarch64__)
  if (wall.exec_filter && !wall.allow_list) {
    printf("FAIL: the filter is no allow-list on this machine\n");
    failed = true;
  }
#endif
  if (!wall.file_rules) printf("Landlock: not offered by this kernel\n");
  if (!wall.exec_filter) printf("seccomp filters: not offered by this kernel\n");
  printf("kernel wall: Landlock %s (ABI %d), system-call filter %s\n",
         wall.file_rules ? "on" : "off", wall.landlock_abi,
         !wall.exec_filter ? "off"
         : wall.allow_list ? "allow-list"
                           : "deny-list");
  if (wall.file_rules)
    printf("Landlock handles: files%s%s%s%s%s%s%s\n", wall.truncate ? ", truncate" : "",
           wall.device_ioctl ? ", device ioctl" : "", wall.unix_connect ? ", Unix connect" : "",
           wall.tcp ? ", TCP" : "", wall.udp ? ", UDP" : "",
           wall.abstract_unix ? ", abstract Unix sockets" : "", wall.signals ? ", signals" : "");
  printf("%-40s %-8s %-9s %-8s\n%s", "operation", "wall", "Landlock", "filter", table.c_str());
  kill(victim, SIGKILL);
  waitpid(victim, nullptr, 0);
  std::string cleanup = "rm -rf '" + base + "'";
  if (system(cleanup.c_str()) != 0) fprintf(stderr, "wall_probe: cannot remove %s\n", base.c_str());
  printf("wall probe: %s\n",
         failed ? "FAILED" : "every operation the kernel can refuse is refused");
  return failed ? 1 : 0;
}
