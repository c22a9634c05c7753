// Confinement for running templates of unknown origin: opening a file only
// beneath a given directory, and the wall that the kernel can put around the
// process (no new programs, file access only where granted).  The wall
// exists on Linux; elsewhere kernel_wall_install does nothing and says so.
#pragma once

#include <string>
#include <vector>

// Opens `name`, relative to the directory open on `dirfd`, for reading with
// close-on-exec, following symbolic links only while every step stays
// beneath that directory.  An absolute name, or a resolution that leaves the
// directory, fails with EXDEV; other failures keep the system's errno.  Uses
// the kernel's own beneath-resolution where it has one, so that no component
// swapped for a link while the name is resolved can lead outside.
int open_beneath(int dirfd, const char *name);

// The same resolution done step by step in the program, with one openat per
// component and never following a link that the program has not read and
// checked itself: the fallback of open_beneath, exposed for its tests.
int open_beneath_portable(int dirfd, const char *name);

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
};

// Which parts of the wall the kernel put up.
struct wall_result {
  bool no_new_privs = false;
  bool exec_filter = false;  // execve and execveat fail with EPERM
  bool file_rules = false;   // Landlock: file access limited to the rules
};

// Sets no_new_privs, installs a filter under which execve and execveat fail
// with EPERM and, where the kernel has Landlock, limits file access to
// `rules`.  Irreversible for the rest of the process and its children.
wall_result kernel_wall_install(const wall_rules &rules);
