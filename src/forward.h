// Argument lists forwarded by reference (see forward.cpp).
//
// This unit and the input stack (input.h) use each other, and belong
// together: a marker is a piece of input text.  The input stack reads
// markers (in place of the text they stand for, or kept whole inside a
// quoted string) and counts the marked sources, which tell when the
// references may go; a reference records the quotes current when it was
// made, and pushes the text of its arguments as input.  Cutting them apart
// would pass the quotes and the input stack through every call here.
#pragma once

#include <cstddef>

#include "common.h"

struct obstack;

// Argument lists forwarded by reference.  Where `$@` (or the result of
// `shift`) would write the quoted, comma-separated arguments of a call, a
// marker is written instead: a NUL byte followed by the address of a
// reference to the arguments, kept in an arena that lives until nothing in
// the input can hold a marker any more.  Texts that may hold markers are
// flagged (`marked` on string sources and token values) and never hold a
// NUL byte of their own.  Argument collection takes the referenced
// arguments directly when the marker starts an argument; a quoted string
// keeps the marker; every other reader gets the marker's text.
struct forward_ref;
constexpr size_t forward_marker_len = 1 + sizeof(forward_ref *);

extern int marked_sources;       // string sources on the input stack that are marked
extern bool token_marked;        // the current token's text holds markers
extern bool forwarding_allowed;  // false while a traced call runs
extern bool call_args_marked;    // some argument of the running call is marked

// Writes a marker for arguments 1 to argc - 1 (as dump_args would with ","
// and quotes) into the expansion `obs`; false when they must be written
// as text.
bool forward_args_1(obstack *obs, int argc, token_value **argv);
// Lists of fewer arguments start no block: copying them costs less.
constexpr int forward_min_args = 8;
extern bool forward_live;  // some reference exists
inline bool forward_args(obstack *obs, int argc, token_value **argv) {
  return (forward_live || argc > forward_min_args) && forward_args_1(obs, argc, argv);
}
forward_ref *marker_ref(const unsigned char *marker);
// The first byte a marker reads as.
int forward_first_byte(const unsigned char *marker);
// Whether a quoted string being scanned may keep the marker.
bool forward_keep_in_string(const unsigned char *marker);
// Whether argument collection may take the referenced arguments directly.
bool forward_takeable(const forward_ref *ref);
int forward_count(const forward_ref *ref);
token_value *forward_arg(const forward_ref *ref, int i);  // i from 0
// The argument vector slot before the ref's first argument, when the
// referenced arguments follow it contiguously.
token_value **forward_vector(const forward_ref *ref);
// Appends `text` to `obs` with every marker replaced by its text.
void forward_grow_flat(obstack *obs, const char *text, size_t len);
// The length of `text` with every marker replaced by its text; the first
// `max` bytes of that text are copied to `out`.
size_t forward_flat_copy(const char *text, size_t len, char *out, size_t max);
// Appends the text of arguments [from, from + count) of `ref`.
void forward_grow_ref(obstack *obs, const forward_ref *ref, int from, int count);
// Pushes the text of arguments [from, from + count) of `ref` as input.
void forward_push_text(const forward_ref *ref, int from, int count);
// Releases every reference once no marker can be left anywhere.
void forward_release_idle_1();
inline void forward_release_idle() {
  if (forward_live) forward_release_idle_1();
}
void note_marked_expansion();
void qx_ifelse(obstack *obs, int argc, token_value **argv);
