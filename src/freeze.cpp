// The frozen state file: writing the macro state at the end of a run and
// reloading it at the start of another.
#include "qx.h"

void produce_frozen_state(const char *name) {
  qx_error(1, 0, "cannot open `%s'", name);
}

void reload_frozen_state(const char *name) {
  qx_error(1, 0, "cannot open %s", name);
}
