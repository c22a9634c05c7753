// The include path and the opening of every file the program reads by
// name.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

void include_init();
void include_env_init();
void add_include_directory(const char *dir);
// Under the sandbox: opens "." and the directories of the include path,
// once, so that the searches of include_search resolve beneath them as
// they are now. Called when the sandbox starts.
void include_open_directories();
// Opens a file for reading (never a directory, never on a standard
// descriptor); under the sandbox, without waiting, and only a regular file
// (anything else fails with EPERM).
FILE *qx_fopen(const char *name);
FILE *qx_path_search(const char *name, char **found);
// The search for the files that the input names (include, sinclude,
// undivert): qx_path_search, or under the sandbox only a relative name
// without ".." that resolves, links followed, to a regular file beneath the
// directory of the include path where it is found; anything else fails with
// EPERM (a directory with EISDIR).
FILE *include_search(const char *name, char **found);
// The directories of -I and QXPATH, in search order.
const std::vector<std::string> &include_directories();
// Whether the opened input file is the regular file that standard output
// writes to: reading it would copy the output back into itself.
bool is_output_file(FILE *fp);
