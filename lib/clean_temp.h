// The registry of private temporary directories and of the files inside
// them, so that whatever is left can be deleted at exit or, through the
// fatal-signal layer, when a fatal signal ends the program.
#pragma once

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

// Opens a new file for reading and writing that has no name, so that it
// goes when its last descriptor is closed, however the program ends: made
// with O_TMPFILE in the base directory (as for create_temp_dir) where the
// system has it, elsewhere in a private directory made for it, under a
// name unlinked at once, the directory removed again. The descriptor is
// above 2 and close-on-exec; -1 with errno set, after reporting a failure
// to make the directory.
int create_unnamed_temp_file(const char *prefix);

// Opens a new file in `dir` for reading and writing that has no name, so
// that it goes when its last descriptor is closed, however the program
// ends: made with O_TMPFILE where the system has it, elsewhere made under
// a name and unlinked at once. The descriptor is above 2 and close-on-exec;
// -1 with errno set.
int open_unnamed_temp_file(temp_dir *dir);
