// Dependency files (--depfile): the files a run read, written at the end of
// a successful run as a make rule that make and ninja read, so that a build
// knows to run qx again when one of them changes.
#pragma once

#include <string>

// The options, as the command line gives them.
void depfile_set_file(const char *name);
void depfile_add_target(const char *name);
void depfile_set_phony(bool phony);

// Checks the options once they are all parsed: false (after a message) when
// an option needs --depfile and it is missing, when its name is empty, or
// when there is no target to name in it. `default_target`, when not null,
// is the target when no --deptarget is given; else the file's name without
// its ".d" is.
bool depfile_check_options(const char *default_target);

// Makes the file that the dependency file will replace, so that a run that
// could not put it in place fails at its start; ends the run on failure.
void depfile_open();

// Records a file that the run opened for reading, under the name it was
// opened by; each name is kept once, in the order first seen. Nothing is
// recorded when no dependency file was asked for.
void depfile_note_read(const char *name);

// Called where a run ends with `status` and nothing more is written to
// standard output. On status 0, when a dependency file was asked for and
// standard output took everything written to it, writes the file under a
// temporary name and renames it into place. Returns the status to exit with:
// `status`, or 1 when the file could not be written.
int depfile_finish(int status);

// The text of one name as a make rule needs it, escaped so that make and
// ninja both read back the name itself: spaces (with the backslashes right
// before them), "#", ":" and "$". `as_target`: the name is written as the
// target of a rule, where make reads more characters its own way. False,
// with the reason in `why`, for a name that one of them cannot read back:
// line breaks and other control characters, characters with a meaning of
// their own in make or ninja, backslashes that they read differently.
bool depfile_escape(const std::string &name, bool as_target, std::string *out, std::string *why);
