// The output file of --output and the end of a run. Standard output is
// moved onto the temporary file (descriptor 1), so that everything that
// writes there, the program's own buffers and the shell commands it runs,
// lands in the file in the order it was written.
#include "output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "../lib/error.h"
#include "../lib/fopen_safer.h"
#include "../lib/replace_file.h"
#include "depfile.h"

namespace {

const char *output_name;  // null: standard output as it came
bool output_open;
int null_fd = -1;  // /dev/null, opened with the file (a sandboxed run opens nothing later)

// Standard output has written everything and its descriptor is closed
// without error; false otherwise (after a message when the close failed;
// a failed write is reported by the check of standard output at exit).
bool settle_stdout() {
  sync_stdout_buffer();
  if (fflush(stdout) != 0 || ferror(stdout)) return false;
  if (close(STDOUT_FILENO) != 0) {
    error(0, errno, "write error: `%s'", output_name);
    return false;
  }
  set_stdout_file(nullptr, false);
  // Descriptor 1 stays taken, so that nothing opened later lands there and
  // the stream closes cleanly at exit.
  if (null_fd >= 0) {
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
    null_fd = -1;
  }
  return true;
}

}  // namespace

void output_file_set(const char *name) {
  output_name = strcmp(name, "-") == 0 ? nullptr : name;
}

const char *output_file_name() {
  return output_name;
}

void output_file_open() {
  if (!output_name) return;
  // The file is the replacement's own until it is put in place; standard
  // output is a second descriptor of it.
  int fd = replace_file_start(output_name, 0);
  if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0)
    error(1, errno, "cannot write output file `%s'", output_name);
  set_stdout_file(output_name, !replace_file_in_place(output_name));
  null_fd = fd_safer(open("/dev/null", O_WRONLY | O_CLOEXEC));
  output_open = true;
}

int finish_run(int status) {
  if (status != 0) return status;
  if (output_open && !settle_stdout()) return exit_failure;
  status = depfile_finish(status);
  if (status == 0 && output_open) {
    output_open = false;
    if (replace_file_rename(output_name) != 0) {
      error(0, errno, "cannot write output file `%s'", output_name);
      status = 1;
    }
  }
  return status;
}
