// The wall that the kernel puts around a sandboxed run, so that the process
// could do no harm even if its own code were taken over: Landlock limits
// which files it can reach and how, its network and its signals; a seccomp
// filter lets through only the system calls the program makes once the
// wall is up.  The wall exists on Linux; elsewhere kernel_wall_install does
// nothing and says so.
#pragma once

#include <string>
#include <vector>

// What the process may still touch once the wall is up.
struct wall_rules {
  std::vector<std::string> read_dirs;   // read anything beneath
  std::vector<std::string> read_files;  // read the file itself
  // Create, write, rename and remove beneath these (for files written by
  // replacing them, and the private temporary directory).
  std::vector<std::string> write_dirs;
  std::vector<std::string> write_files;  // open the file itself for writing
  // Only remove empty directories beneath these (the parent of the private
  // temporary directory, which is removed at exit).
  std::vector<std::string> remove_dir_dirs;

  // For the tests only; the program leaves these as they are.
  // The parts of the wall to put up (the probe tries each on its own).
  bool landlock = true;
  bool syscall_filter = true;
  // >= 0: a system call that the filter refuses is not only refused but
  // also written to this descriptor, as its number and a newline, so that
  // a test can list what the filter refused over many runs.  Only where
  // the handler can make the call fail as it would (x86-64, aarch64);
  // elsewhere the filter just refuses.
  int report_fd = -1;
};

// Which parts of the wall the kernel put up.
struct wall_result {
  bool no_new_privs = false;
  // The seccomp filter: allow_list when the calls are an allow-list (this
  // machine has one), otherwise only starting programs and the other calls
  // of deny_list are refused.
  bool exec_filter = false;
  bool allow_list = false;
  bool file_rules = false;  // Landlock: file access limited to the rules
  int landlock_abi = 0;     // the kernel's Landlock version, 0 for none
  // What Landlock handles beyond the files of its first version.
  bool truncate = false;       // truncating files
  bool device_ioctl = false;   // ioctl on devices
  bool unix_connect = false;   // connecting to named Unix sockets
  bool tcp = false;            // binding and connecting TCP sockets
  bool udp = false;            // binding UDP sockets and sending on them
  bool abstract_unix = false;  // abstract Unix sockets outside the wall
  bool signals = false;        // signals to processes outside the wall
};

// Sets no_new_privs, limits file access to `rules` and closes the network
// and signals to the outside where the kernel has Landlock, and installs
// the system-call filter.  Irreversible for the rest of the process and its
// children.
wall_result kernel_wall_install(const wall_rules &rules);
