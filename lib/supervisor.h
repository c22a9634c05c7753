// The supervisor of a sandboxed run: privilege separation. A run that
// replaces files (--output, --depfile, -F) splits in two before its wall
// goes up. The child runs the template behind the wall, writing the new
// texts into files made for it beforehand (replace_file), which it can
// neither name, rename nor remove; the parent, outside the wall, does
// nothing but wait for the child, pass on to it the signals meant to end
// the run, and then put the files in place only if the child exited with
// status 0, or remove them. The parent reads nothing the template
// controls but the child's exit status, so a template that took the child
// over could still only write the texts it was allowed to write.
#pragma once

// A file made with replace_file_create that the supervisor puts in place
// when the child succeeds; `failure` is the message (without the reason)
// when that fails.
struct supervised_file {
  const char *dest;
  const char *failure;
};

// Forks. Returns in the child, which then owns none of the files (see
// replace_file_hand_over) and ends should the parent end first. The parent
// never returns: once the child has ended it puts the `count` files in
// place, in order, if the child exited with status 0 (a failure there is
// reported, the files after it are removed, and the status is 1), and
// removes them otherwise; it exits with the child's status, or ends by
// the signal that ended the child. A fatal signal that reaches the
// supervisor is passed on to the child, and the run then fails even if
// the child got to a successful end first: the supervisor ends by that
// signal. The signals ignored when it is called stay ignored in both.
void supervise(const supervised_file *files, int count);
