// The spill store: the text of the diversions that outgrew the memory
// budget, held in one temporary file that has no name, so that no ending
// of the run leaves anything behind.  Each text is a list of extents of the
// file; the file is written only at its end, through one write buffer in
// which the diversion being written puts its bytes directly.
#pragma once

#include <cstddef>
#include <cstdint>

struct spill_text;

// Makes the store's file now rather than at the first spill (for a
// sandboxed run, which makes no file once its wall is up). Failing to make
// it ends the run.
void spill_open();

// Bounds the size of the store's file to `bytes`: beyond it, after
// compacting, the run ends with `text` as its message (kept, not copied).
void spill_set_limit(uint64_t bytes, const char *text);

// A new, empty text.  The first one makes the store's file; failing that
// ends the run.
spill_text *spill_new();
// Frees a text that is not being written.
void spill_free(spill_text *t);
// The number of bytes of a text.
uint64_t spill_size(const spill_text *t);

// Writing a text: spill_begin makes `t` the one text being written and
// returns where its next byte goes in the write buffer, with the room
// there in *room; the writer stores bytes there itself.  spill_flush,
// when the room is used up, writes the buffer out up to `cursor`;
// spill_write writes a block after `cursor`, whatever its size.  Both
// return the new cursor and room.  spill_end closes the writing at
// `cursor`.
char *spill_begin(spill_text *t, size_t *room);
char *spill_flush(char *cursor, size_t *room);
char *spill_write(char *cursor, const char *data, size_t length, size_t *room);
void spill_end(char *cursor);
// Appends a block to a text while no text is being written.
void spill_append(spill_text *t, const char *data, size_t length);

// Passes the bytes of `t`, not the text being written, in order to
// `sink`, in pieces held in a buffer of the store that stays unchanged
// while the sink runs (the sink may write the text being written).
void spill_read(const spill_text *t, void (*sink)(const char *data, size_t length));
