// --output=FILE: standard output written to a temporary file beside FILE,
// which replaces FILE only when the run ends with status 0; and the end of
// a run, which settles that file and the dependency file in order.
#pragma once

// The option as the command line gives it; "-" means standard output.
void output_file_set(const char *name);
// The name given, or null when standard output stays where it is.
const char *output_file_name();

// Puts the temporary file on standard output, so that the program and the
// children of syscmd write into it in order. Ends the run on failure.
void output_file_open();

// Called where a run ends with `status`, once nothing more is written to
// standard output: on status 0 checks that standard output took everything,
// writes the dependency file and puts the output file in place. Returns the
// status to exit with. On any other ending the temporary file is removed by
// the exit or fatal-signal clean-up and FILE stays as it was.
int finish_run(int status);
