// The include path and the opening of every file the program reads by
// name.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

void include_init();
void include_env_init();
void add_include_directory(const char *dir);
FILE *qx_fopen(const char *name);
FILE *qx_path_search(const char *name, char **found);
// The search for the files that the input names (include, sinclude,
// undivert): qx_path_search, or under the sandbox only a relative name
// without ".." that resolves, links followed, to a file beneath the
// directory of the include path where it is found; anything else fails with
// EPERM.
FILE *include_search(const char *name, char **found);
// The directories of -I and QXPATH, in search order.
const std::vector<std::string> &include_directories();
// Whether the opened input file is the regular file that standard output
// writes to: reading it would copy the output back into itself.
bool is_output_file(FILE *fp);
