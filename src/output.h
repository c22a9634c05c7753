// The output stream and the diversions: text goes to the current diversion,
// which is standard output (diversion 0), a memory buffer, or a spill file
// once the buffers outgrow their budget; sync lines under -s.
#pragma once

#include <cstddef>
#include <cstdio>

#include "../lib/obstack.h"

struct spill_text;

struct diversion {
  // standard output, memory buffer, spilled text, or next free record
  union {
    FILE *file;  // diversion 0 only
    char *buffer;
    spill_text *spill;
    diversion *next;
  } u;
  int number;
  int capacity;
  int used;
};

extern diversion *output_diversion;
extern FILE *output_file;
extern char *output_cursor;
extern int output_unused;
extern int output_current_line;
extern int current_diversion;
extern diversion div0;

// The free space in the buffer of an output stream.
size_t output_file_room(FILE *stream);
// To be called after the buffering of standard output is set again.
void output_buffering_changed();
// Lets diversion 0 be written through the output unit's own buffer when
// standard output is fully buffered (not in the plain engine).
void output_claim_stdout();
// Ends the run with "output limit of TEXT exceeded" once more than `bytes`
// bytes would have gone to standard output and the diversions together
// (text moved from a diversion to another, or to standard output, counts
// once).  Set before any output.
void output_set_limit(unsigned long long bytes, const char *text);
// Counts `bytes` written past the diversions (messages, debug and trace
// text on standard error, standard output or a debug file) against that
// limit, ending the run when they go beyond it; nothing without a limit.
void output_charge(size_t bytes);
// How many bytes the current diversion takes without growing, spilling or
// flushing its stream.
inline size_t output_room() {
  if (output_file) return output_file_room(output_file);
  return static_cast<size_t>(output_unused);
}

void output_init();
void output_exit();
void output_text_1(const char *text, size_t length);
// A block longer than the room of standard output's own buffer, or half
// as long as the buffer, with diversion 0 current and no output limit: the
// bytes held and the block go to standard output in one write, without
// being copied; returns the bytes of the block written, 0 when it is left
// to the caller (nothing of it went out).
size_t output_write_through(const char *text, size_t length);
// Writes a block to the current diversion; one that fits a buffer in
// memory, the usual case, is copied inline.
// Whether a block of `length` bytes fits the room of the current
// diversion's buffer in memory, and the copy of such a block.
inline bool output_fits(size_t length) {
  return !output_file && output_diversion && length <= static_cast<size_t>(output_unused);
}
inline void output_copy_fitting(const char *text, size_t length) {
  copy_bytes(output_cursor, text, length);
  output_cursor += length;
  output_unused -= static_cast<int>(length);
}
inline void output_text(const char *text, size_t length) {
  if (output_fits(length)) {
    output_copy_fitting(text, length);
    return;
  }
  output_text_1(text, length);
}
void shipout_text(obstack *obs, const char *text, size_t length, int line);
// With sync lines on: writes the lines of the plain text `text` as shipping
// its tokens one at a time would, where every token of a line was read on
// the line `*line` and each newline adds `step` to it (1 in a file, 0 in an
// expansion).  Stops before the first line that does not fit in the room
// of the current diversion; returns the number of bytes written, `*line`
// the line of the next.
size_t shipout_sync_lines(const char *text, size_t length, int *line, int step);
void make_diversion(int n);
void insert_diversion(int n);
void insert_file(FILE *stream);
void undivert_all();
void freeze_diversions(FILE *stream);
