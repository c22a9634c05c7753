// The supervisor on Windows: the system puts no kernel wall around a
// sandboxed run, so nothing keeps the run from putting its files in place
// itself, and no process is forked for it: the run goes on alone and
// replaces its files at its end, as it does without --sandbox.
#include "supervisor.h"

void supervise(const supervised_file *, int) {}
