// Running programs as child processes: to completion, or with their output
// on a pipe; waiting for them and mapping their end to a status; the table
// of subordinate children that are sent SIGHUP when the program ends early;
// and mkstemp away from the standard descriptors.
#pragma once

#include <sys/types.h>

// Runs prog_path (an absolute path, no PATH search) with argv and waits for
// it. The null_* switches put /dev/null on the child's standard descriptors;
// a subordinate child is registered while it runs. Returns the exit code, or
// 127 when the program could not start, could not be waited for, exited with
// 127 or was killed by a signal (0 for SIGPIPE when ignore_sigpipe); the
// killing signal, or 0, goes to *termsigp when termsigp is given. Messages
// are given when exit_on_error (which then ends the run) or !null_stderr.
int execute(const char *progname, const char *prog_path, char *const argv[], bool ignore_sigpipe,
            bool null_stdin, bool null_stdout, bool null_stderr, bool slave_process,
            bool exit_on_error, int *termsigp);

// Starts prog_path with its standard output on a new pipe (standard input
// from prog_stdin when given) and stores the read end in fd[0]. Returns the
// process id, or -1 with errno set when the program could not start.
pid_t create_pipe_in(const char *progname, const char *prog_path, char *const argv[],
                     const char *prog_stdin, bool null_stderr, bool slave_process,
                     bool exit_on_error, int fd[1]);

// Waits for a child started above; the status as for execute.
int wait_subprocess(pid_t child, const char *progname, bool ignore_sigpipe, bool null_stderr,
                    bool slave_process, bool exit_on_error, int *termsigp);

// The subordinate-process table. The first registration installs
// cleanup_slaves as an exit handler and as a fatal-signal action.
void register_slave_subprocess(pid_t child);
void unregister_slave_subprocess(pid_t child);
// Empties the table, sending SIGHUP to every child still marked active.
void cleanup_slaves();

// mkstemp on the template in place; the descriptor is never 0, 1 or 2.
int mkstemp_safer(char *templ);
