// The registry of private temporary directories and of the files inside
// them, so that whatever is left can be deleted at exit or, through the
// fatal-signal layer, when a fatal signal ends the program.
#pragma once

#include <cstdio>

struct temp_file_node;

// A registered temporary directory. Callers read `path`; the other fields
// belong to the registry.
struct temp_dir {
  char *path;  // owned copy
  int fd;      // the directory itself, opened and checked when it was made
  bool report_failures;
  temp_file_node *registered_files;  // files inside that exist or may exist
};

// Creates a private directory "BASE/PREFIXxxxxxx" (the prefix cut to five
// characters), opens it and checks that it is a directory of this user
// with mode 0700, and registers it. BASE is `parent` when given, else $TMPDIR
// when it names a directory, else "/var/tmp", else "/tmp". Returns null after
// reporting why it failed.
temp_dir *create_temp_dir(const char *prefix, const char *parent, bool report_failures);

// Adds a copy of `path` to the files of `dir` (nothing if it is already
// there) / removes it.
void register_temp_file(temp_dir *dir, const char *path);
void unregister_temp_file(temp_dir *dir, const char *path);

// Deletes the file, then unregisters it; 0 or -1.
int cleanup_temp_file(temp_dir *dir, const char *path);
// Deletes every registered file and the directory, unregisters the
// directory and frees the record; 0 or -1 if anything failed.
int cleanup_temp_dir(temp_dir *dir);

// fopen on a descriptor above 2, recorded so that a fatal signal closes it
// before the files are deleted. Preserves errno.
FILE *fopen_temp(const char *path, const char *mode);
// Opens a file of `dir` through the directory's descriptor, never following
// a symbolic link: `create` makes a new file exclusively (mode 0600) and
// opens it "w+", otherwise an existing file is opened "r+". Recorded like
// fopen_temp. `path` is a name inside `dir`, as registered. Preserves errno.
FILE *open_temp_file(temp_dir *dir, const char *path, bool create);
// Opens a new file in `dir` for reading and writing that has no name, so
// that it goes when its last descriptor is closed, however the program
// ends: made with O_TMPFILE where the system has it, elsewhere made under
// a name and unlinked at once. The descriptor is above 2 and close-on-exec;
// -1 with errno set.
int open_unnamed_temp_file(temp_dir *dir);
// Renames a file of `dir` to another name in it; 0, or -1 with errno set.
int rename_temp_file(temp_dir *dir, const char *from, const char *to);

// Closes a stream from fopen_temp and forgets its descriptor; 0, or EOF when
// an earlier write or the close failed. Preserves errno.
int close_stream_temp(FILE *stream);
