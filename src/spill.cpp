// The spill store: one temporary file without a name holds the text of
// every spilled diversion, each text a list of extents of the file.  The
// file only grows at its end, through one write buffer; the text being
// written (the current diversion) puts its bytes into that buffer itself,
// so writing a spilled diversion costs what writing one in memory does.
// Reading goes through a read-ahead buffer, so that texts spilled one
// after the other are read back with few system calls.
//
// A visit to a spilled diversion that writes only a few bytes would cost
// an extent for those bytes; such a short piece is taken back out of the
// write buffer and kept with its text in memory, to lead the next visit.
// So an extent holds at least `short_piece` bytes, but where the buffer
// was written out in the middle of it.
//
// The text of a freed diversion is dead space in the file.  Where the file
// system can, its blocks are given back at once; everywhere, before the
// file grows while its dead bytes outgrow the live ones by more than
// `compact_slack`, the live extents are moved down to the start of the
// file, in the order of their offsets, and the file is cut after them.  So
// the file never grows past twice the live text, plus that slack and a
// write buffer, and each byte written is moved at most once more on
// average; text freed when nothing more is written (the end of a run) is
// never moved.  Extents may move while a text is read (its reader finds
// each piece anew), so a text copied from one spilled diversion into
// another compacts the file as it goes.  Under a limit on its size the
// file is compacted before it grows past the limit, and the run ends when
// even that leaves no room.
//
// Every extent lies either wholly in the file or wholly in the write
// buffer: the part of the text being written that goes out with the buffer
// becomes an extent of its own then, and extents are never merged across
// the end of the file.
#include "spill.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "../lib/error.h"

#include "../lib/clean_temp.h"
#include "../lib/platform.h"
#include "../lib/xalloc.h"
#include "messages.h"

struct extent {
  uint64_t offset, length;
};

struct spill_text {
  extent *extents;  // in the order of the text, and so of their offsets
  size_t count, allocated;
  uint64_t size;  // of the extents and the tail
  char *tail;     // a short last piece, `short_piece` bytes of room
  size_t tail_length;
  spill_text *prev, *next;  // the texts alive
};

namespace {

constexpr size_t buffer_size = 65536;
constexpr size_t short_piece = 64;
// Freed extents that follow each other are given back to the file system
// together, once they make this many bytes.
constexpr uint64_t punch_batch = 1 << 20;
constexpr uint64_t block = 4096;
// The dead bytes the file may hold beyond as many as the live ones.
constexpr uint64_t compact_slack = 1 << 20;

int store_fd = -1;
char *write_buffer;     // the bytes that follow the first `flushed` of the file
size_t staged;          // bytes in the write buffer before the writer's own
uint64_t flushed;       // the bytes written to the file
spill_text *writer;     // the text being written
uint64_t writer_start;  // where its bytes not yet in an extent begin
size_t live_texts;
spill_text *texts;  // the list of the texts alive
int reading;        // spill_read is at work: extents may move, not merge

uint64_t dead_in_file;    // freed bytes below `flushed`, not given back by compacting
uint64_t dead_in_buffer;  // freed bytes in the write buffer
uint64_t size_limit;      // of the file; 0 for none
const char *size_limit_text;

char *read_buffer;  // holds the bytes of the file at read_offset
uint64_t read_offset;
size_t read_length;

uint64_t free_start, free_end;  // freed bytes not yet given back

[[noreturn]] void write_failed(int e) {
  qx_error(1, e, "%s", "ERROR: cannot flush diversion to temporary file");
  abort();
}

[[noreturn]] void read_failed(int e) {
  qx_error(1, e, "%s", "error reading inserted file");
  abort();
}

void open_store() {
  int fd = create_unnamed_temp_file("qx-");
  if (fd < 0) qx_error(1, errno, "%s", "cannot create temporary file for diversion");
  store_fd = fd;
  write_buffer = static_cast<char *>(xmalloc(buffer_size));
  read_buffer = static_cast<char *>(xmalloc(buffer_size));
}

void write_at(const char *data, size_t length, uint64_t offset) {
  while (length > 0) {
    ssize_t n = pwrite(store_fd, data, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) write_failed(errno);
    if (n == 0) write_failed(ENOSPC);
    data += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

void add_extent(spill_text *t, uint64_t offset, uint64_t length) {
  t->size += length;
  if (t->count > 0) {
    extent &last = t->extents[t->count - 1];
    // Both in the file, or both in the write buffer.
    if (last.offset + last.length == offset &&
        (offset + length <= flushed || last.offset >= flushed)) {
      last.length += length;
      return;
    }
  }
  if (t->count == t->allocated) {
    t->allocated = t->allocated ? 2 * t->allocated : 1;
    t->extents = static_cast<extent *>(xrealloc(t->extents, t->allocated * sizeof(extent)));
  }
  t->extents[t->count++] = {offset, length};
}

// Moves every extent in the file down to the start of it, in the order of
// their offsets, shifts those in the write buffer (and the start of the
// text being written) after them, and cuts the file there.
void compact() {
  std::vector<extent *> order;
  for (spill_text *t = texts; t; t = t->next)
    for (size_t i = 0; i < t->count; i++)
      if (t->extents[i].offset < flushed) order.push_back(&t->extents[i]);
  std::sort(order.begin(), order.end(),
            [](const extent *a, const extent *b) { return a->offset < b->offset; });
  // The bytes go down through two buffers of their own (the read buffer
  // may hold a piece that a reader is handing on): `in` holds the file
  // from `window` on, `out` the bytes bound for `out_offset`.  Each byte
  // goes no higher than where it came from, so what `out` writes lies
  // below every byte still to be read.
  char *in = static_cast<char *>(xmalloc(buffer_size));
  char *out = static_cast<char *>(xmalloc(buffer_size));
  uint64_t window = 0, out_offset = 0, end = 0;
  size_t window_length = 0, out_length = 0;
  for (extent *e : order) {
    uint64_t from = e->offset, left = e->length;
    if (out_length == 0) out_offset = end;
    e->offset = end;
    end += left;
    if (from == e->offset && out_length == 0) continue;  // in its place already
    while (left > 0) {
      if (from < window || from >= window + window_length) {
        uint64_t in_file = flushed - from;
        size_t want = static_cast<size_t>(in_file < buffer_size ? in_file : buffer_size);
        ssize_t n = pread(store_fd, in, want, static_cast<off_t>(from));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) read_failed(errno);
        if (n == 0) read_failed(EIO);
        window = from;
        window_length = static_cast<size_t>(n);
      }
      size_t n = static_cast<size_t>(window + window_length - from);
      if (n > left) n = static_cast<size_t>(left);
      if (n > buffer_size - out_length) n = buffer_size - out_length;
      memcpy(out + out_length, in + (from - window), n);
      out_length += n;
      from += n;
      left -= n;
      if (out_length == buffer_size) {
        write_at(out, out_length, out_offset);
        out_offset += out_length;
        out_length = 0;
      }
    }
  }
  if (out_length) write_at(out, out_length, out_offset);
  free(in);
  free(out);
  uint64_t shift = flushed - end;
  for (spill_text *t = texts; t; t = t->next)
    for (size_t i = 0; i < t->count; i++)
      if (t->extents[i].offset >= flushed) t->extents[i].offset -= shift;
  if (writer) writer_start -= shift;
  flushed = end;
  if (ftruncate(store_fd, static_cast<off_t>(end)) != 0) write_failed(errno);
  read_length = 0;
  free_start = free_end = 0;
  dead_in_file = 0;
  // Extents of a text that now follow each other become one, unless a
  // reader goes through a text extent by extent.
  if (reading) return;
  for (spill_text *t = texts; t; t = t->next) {
    size_t kept = 0;
    for (size_t i = 0; i < t->count; i++) {
      extent e = t->extents[i];
      if (kept > 0) {
        extent &last = t->extents[kept - 1];
        if (last.offset + last.length == e.offset &&
            (e.offset + e.length <= flushed || last.offset >= flushed)) {
          last.length += e.length;
          continue;
        }
      }
      t->extents[kept++] = e;
    }
    t->count = kept;
  }
}

// The file is to grow by `n` bytes.  It is compacted first when its dead
// bytes outgrow the live ones by more than the slack, and, under a limit on
// its size, when the growth would pass the limit; the run ends when the
// limit leaves no room even so.  Only growth calls for compacting: a file
// that does not grow takes no more room than it did, and the text freed at
// the end of a run is never moved.
void make_room_in_file(uint64_t n) {
  bool over = size_limit && flushed + n > size_limit;
  if (2 * dead_in_file > flushed + compact_slack || (over && dead_in_file > 0)) compact();
  if (size_limit && flushed + n > size_limit) error(1, 0, "%s", size_limit_text);
}

// The bytes of the text being written that have gone to the file become an
// extent.
void record_writer() {
  if (!writer || flushed <= writer_start) return;
  add_extent(writer, writer_start, flushed - writer_start);
  writer_start = flushed;
}

// Writes the write buffer out up to `end`; it is empty afterwards.
void write_out(const char *end) {
  size_t n = static_cast<size_t>(end - write_buffer);
  make_room_in_file(n);
  write_at(write_buffer, n, flushed);
  flushed += n;
  staged = 0;
  dead_in_file += dead_in_buffer;
  dead_in_buffer = 0;
  record_writer();
}

// Gives whole blocks of freed bytes back to the file system where it can
// make holes in a file; elsewhere the space is reused only when no text
// is left.
void punch(uint64_t start, uint64_t end) {
  start = (start + block - 1) / block * block;
  end = end / block * block;
  if (end <= start) return;
  release_file_space(store_fd, start, end - start);
}

void release(uint64_t offset, uint64_t length) {
  // Bytes still in the write buffer reach the file as they are, as dead
  // bytes.
  if (offset >= flushed) {
    dead_in_buffer += length;
    return;
  }
  dead_in_file += length;
  uint64_t end = offset + length;
  if (offset == free_end && free_start < free_end) {
    free_end = end;
  } else if (end == free_start) {
    free_start = offset;
  } else {
    punch(free_start, free_end);
    free_start = offset;
    free_end = end;
  }
  if (free_end - free_start >= punch_batch) {
    punch(free_start, free_end);
    free_start = free_end;
  }
}

// Hands the sink the first of the `length` bytes of the file at `offset`
// that the read buffer holds, reading them there first, and returns their
// number.
size_t read_some(uint64_t offset, uint64_t length, void (*sink)(const char *, size_t)) {
  while (offset < read_offset || offset >= read_offset + read_length) {
    if (offset >= flushed) {
      // Still in the write buffer, which the sink may write to: copied.
      size_t n = static_cast<size_t>(length < buffer_size ? length : buffer_size);
      memcpy(read_buffer, write_buffer + (offset - flushed), n);
      read_offset = offset;
      read_length = n;
      break;
    }
    uint64_t in_file = flushed - offset;
    size_t want = static_cast<size_t>(in_file < buffer_size ? in_file : buffer_size);
    ssize_t n = pread(store_fd, read_buffer, want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_failed(errno);
    if (n == 0) read_failed(EIO);
    read_offset = offset;
    read_length = static_cast<size_t>(n);
  }
  size_t at = static_cast<size_t>(offset - read_offset);
  size_t n = read_length - at;
  if (n > length) n = static_cast<size_t>(length);
  sink(read_buffer + at, n);
  return n;
}

}  // namespace

void spill_open() {
  if (store_fd < 0) open_store();
}

spill_text *spill_new() {
  if (store_fd < 0) open_store();
  auto *t = static_cast<spill_text *>(xmalloc(sizeof(spill_text)));
  *t = spill_text{};
  t->next = texts;
  if (texts) texts->prev = t;
  texts = t;
  live_texts++;
  return t;
}

void spill_free(spill_text *t) {
  for (size_t i = 0; i < t->count; i++) release(t->extents[i].offset, t->extents[i].length);
  if (t->prev)
    t->prev->next = t->next;
  else
    texts = t->next;
  if (t->next) t->next->prev = t->prev;
  free(t->extents);
  free(t->tail);
  free(t);
  if (--live_texts == 0) {
    // Nothing is left to read: the file starts again empty.
    if (ftruncate(store_fd, 0) != 0) write_failed(errno);
    flushed = 0;
    staged = 0;
    read_length = 0;
    free_start = free_end = 0;
    dead_in_file = dead_in_buffer = 0;
  }
}

void spill_set_limit(uint64_t bytes, const char *text) {
  size_limit = bytes;
  size_limit_text = text;
}

uint64_t spill_size(const spill_text *t) {
  return t->size;
}

char *spill_begin(spill_text *t, size_t *room) {
  if (t->tail_length > buffer_size - staged) write_out(write_buffer + staged);
  writer = t;
  writer_start = flushed + staged;
  char *cursor = write_buffer + staged;
  if (t->tail_length) {
    memcpy(cursor, t->tail, t->tail_length);
    cursor += t->tail_length;
    t->size -= t->tail_length;
    t->tail_length = 0;
  }
  *room = buffer_size - static_cast<size_t>(cursor - write_buffer);
  return cursor;
}

char *spill_flush(char *cursor, size_t *room) {
  write_out(cursor);
  *room = buffer_size;
  return write_buffer;
}

char *spill_write(char *cursor, const char *data, size_t length, size_t *room) {
  size_t left = buffer_size - static_cast<size_t>(cursor - write_buffer);
  if (length > left) {
    write_out(cursor);
    cursor = write_buffer;
    if (length >= buffer_size) {
      make_room_in_file(length);
      write_at(data, length, flushed);
      flushed += length;
      record_writer();
      length = 0;
    }
  }
  // A diversion that spills before its first byte has no buffer at all.
  if (length > 0) memcpy(cursor, data, length);
  cursor += length;
  *room = buffer_size - static_cast<size_t>(cursor - write_buffer);
  return cursor;
}

void spill_end(char *cursor) {
  spill_text *t = writer;
  writer = nullptr;
  uint64_t end = flushed + static_cast<uint64_t>(cursor - write_buffer);
  uint64_t length = end - writer_start;
  if (length > 0 && length < short_piece) {
    if (!t->tail) t->tail = static_cast<char *>(xmalloc(short_piece));
    memcpy(t->tail, write_buffer + (writer_start - flushed), length);
    t->tail_length = length;
    t->size += length;
    staged = static_cast<size_t>(writer_start - flushed);
    return;
  }
  if (length > 0) add_extent(t, writer_start, length);
  staged = static_cast<size_t>(cursor - write_buffer);
}

void spill_append(spill_text *t, const char *data, size_t length) {
  size_t room;
  char *cursor = spill_begin(t, &room);
  spill_end(spill_write(cursor, data, length, &room));
}

void spill_read(const spill_text *t, void (*sink)(const char *, size_t)) {
  // The sink may make the file grow, and compact it: each piece is looked
  // for where its extent is now.
  reading++;
  for (size_t i = 0; i < t->count; i++)
    for (uint64_t done = 0; done < t->extents[i].length;)
      done += read_some(t->extents[i].offset + done, t->extents[i].length - done, sink);
  if (t->tail_length) sink(t->tail, t->tail_length);
  reading--;
}
