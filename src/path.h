// The include path and the opening of every file the program reads by
// name.
#pragma once

#include <cstdio>

void include_init();
void include_env_init();
void add_include_directory(const char *dir);
FILE *qx_fopen(const char *name);
FILE *qx_path_search(const char *name, char **found);
// Whether the opened input file is the regular file that standard output
// writes to: reading it would copy the output back into itself.
bool is_output_file(FILE *fp);
