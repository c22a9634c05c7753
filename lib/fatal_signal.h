// The fatal-signal layer: clean-up actions that run when the program is
// ended by SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXCPU or SIGXFSZ, or by any
// other signal whose default action ends the process and that can be
// caught (SIGQUIT, SIGUSR1, SIGALRM, SIGPROF, SIGSYS, the real-time
// signals, ...), and the blocking of those signals around steps that must
// not be split.
#pragma once

// Registers a parameterless clean-up action. Actions run newest first, each
// at most once and with every fatal signal blocked, before the signal is
// raised again with its earlier action.
// The first call installs the handler for every fatal signal that was not
// ignored when the layer was first used.
void at_fatal_signal(void (*action)());

// Add the fatal signals to the process signal mask / put back the mask
// that was there before. Calls nest: only the outermost pair changes the
// mask.
void block_fatal_signals();
void unblock_fatal_signals();

// Runs the registered actions that have not run yet, with the fatal signals
// blocked; safe in a signal handler. For the paths that end the process
// without a fatal signal of this layer: the report of a program fault and
// of a stack overflow.
void run_fatal_signal_actions();

// The signals of the layer that it handles (the first use sets them up):
// fills `sigs` with up to `room` of them and returns how many there are.
int fatal_signal_list(int *sigs, int room);
