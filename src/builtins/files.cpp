// The builtins of files and diversions: include and sinclude read a file
// along the include path, divert, undivert and divnum manage the
// diversions.
#include "builtins.h"

#include "../../lib/obstack.h"
#include "../common.h"
#include "../messages.h"
#include "../input.h"
#include "../builtin.h"
#include "../number_text.h"
#include "../output.h"
#include "../path.h"
#include "../safety.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Connects the file and diversion builtins to the input and output modules. include and undivert
// both find files through include_search and refuse one that is also an output file, setting
// retcode to 1. They differ in who finishes with the stream: include leaves it open for push_file,
// while undivert passes it to insert_file and closes it at once.
void include(int argc, token_value **argv, bool silent) {
  if (bad_argc(argv[0], argc, 2, 2)) return;
  char *found = nullptr;
  FILE *fp = include_search(arg_text(argv, 1), &found);
  if (!fp) {
    if (!silent) {
      qx_error(warning_status, errno, "cannot open `%s'", arg_text(argv, 1));
      retcode = 1;
    }
    return;
  }
  // Reported for sinclude as well; silent covers only a file that cannot be opened.
  if (is_output_file(fp)) {
    qx_error(warning_status, 0, "input file `%s' is output file", arg_text(argv, 1));
    retcode = 1;
    fclose(fp);
    free(found);
    return;
  }
  // The name is freed right after this call, so push_file must not keep the pointer.
  push_file(fp, found, true);
  free(found);
}

}  // namespace

void qx_include(obstack *, int argc, token_value **argv) {
  include(argc, argv, false);
}

void qx_sinclude(obstack *, int argc, token_value **argv) {
  include(argc, argv, true);
}

void qx_divert(obstack *, int argc, token_value **argv) {
  // The result can be ignored: argc is at least 1, so only the warning about excess arguments can
  // come of it. No argument selects diversion 0 quietly, an empty one does so with a warning.
  bad_argc(argv[0], argc, 1, 2);
  int n = 0;
  if (argc >= 2 && !numeric_arg(argv[0], arg_text(argv, 1), &n)) return;
  make_diversion(n);
}

void qx_divnum(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 1, 1)) return;
  shipout_int(obs, current_diversion);
}

void qx_undivert(obstack *, int argc, token_value **argv) {
  if (argc == 1) {
    undivert_all();
    return;
  }
  for (int i = 1; i < argc; i++) {
    const char *text = arg_text(argv, i);
    char *end;
    errno = 0;
    long n = strtol(text, &end, 10);
    bool space = text[0] == ' ' || (text[0] >= '\t' && text[0] <= '\r');
    // An empty argument passes as number 0. Text such as 5x, or a number after a space, is taken
    // as a file name below. A number outside the range of int is skipped without a message.
    if (*end == '\0' && !space) {
      if (n >= INT_MIN && n <= INT_MAX) insert_diversion(static_cast<int>(n));
      continue;
    }
    if (no_vek_extensions) {
      qx_error(warning_status, 0, "non-numeric argument to builtin `%s'", argv[0]->text);
      continue;
    }
    FILE *fp = include_search(text, nullptr);
    if (!fp) {
      // Saved first, because reporting the error may change errno before the test for EPERM.
      int e = errno;
      qx_error(warning_status, e, "cannot undivert `%s'", text);
      // A name the sandbox refuses fails the run, as include does.
      if (e == EPERM && sandbox_checks()) retcode = 1;
      continue;
    }
    if (is_output_file(fp)) {
      qx_error(warning_status, 0, "input file `%s' is output file", text);
      retcode = 1;
      fclose(fp);
      continue;
    }
    insert_file(fp);
    if (fclose(fp) == EOF) qx_error(warning_status, errno, "error undiverting `%s'", text);
  }
}

// name, extension, builtin args, needs parens, handler; a null name ends
// the part.
const builtin file_builtins[] = {
    {"divert", false, false, false, qx_divert},     {"divnum", false, false, false, qx_divnum},
    {"include", false, false, true, qx_include},    {"sinclude", false, false, true, qx_sinclude},
    {"undivert", false, false, false, qx_undivert}, {nullptr, false, false, false, nullptr},
};
