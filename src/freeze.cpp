// The frozen state file: writing the whole macro state (delimiters, every
// definition stack, the held diversions and the current diversion number)
// at the end of a run, and reading it back at the start of another.
//
// The file is a line of version, then records "Lcount,count\n" followed by
// raw strings of exactly those byte counts and a line feed; lines starting
// with "#" and empty lines may stand between records.
#include "freeze.h"

#include "../lib/error.h"
#include "../lib/platform.h"
#include "../lib/xalloc.h"
#include "common.h"
#include "messages.h"
#include "input.h"
#include "symtab.h"
#include "builtin.h"
#include "output.h"
#include "path.h"
#include "scan.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "../lib/fopen_safer.h"
#include "../lib/replace_file.h"

#ifndef QX_PACKAGE_STRING
#define QX_PACKAGE_STRING "qx"
#endif

namespace {

// ---------------------------------------------------------------- writing

// Reverses a bucket chain in place and returns its new head.
symbol *reverse_symbol_list(symbol *sym) {
  symbol *result = nullptr;
  while (sym) {
    symbol *next = sym->next;
    sym->next = result;
    result = sym;
    sym = next;
  }
  return result;
}

// Writes one record: its letter and counts, the two raw strings, a line feed.
void write_record(FILE *file, char letter, const char *first, size_t first_len, const char *second,
                  size_t second_len) {
  xfprintf(file, "%c%zu,%zu\n", letter, first_len, second_len);
  if (first_len) fwrite(first, 1, first_len, file);
  if (second_len) fwrite(second, 1, second_len, file);
  putc('\n', file);
}

void freeze_one_symbol(FILE *file, const symbol *sym) {
  switch (sym->value.kind) {
    case value_text:
      write_record(file, 'T', sym->name, sym->name_len, sym->value.text, sym->value.len);
      break;
    case value_builtin: {
      const builtin *bp = find_builtin_by_addr(sym->value.handler);
      if (!bp) qx_internal_error("INTERNAL ERROR: builtin not found in builtin table!");
      write_record(file, 'F', sym->name, sym->name_len, bp->name, strlen(bp->name));
      break;
    }
    case value_void:
      break;
    default:
      qx_internal_error("INTERNAL ERROR: bad token data type in freeze_one_symbol ()");
  }
}

bool is_default(const delimiter &d, const char *text) {
  return strcmp(d.string, text) == 0;
}

// ---------------------------------------------------------------- reading

FILE *frozen;       // the file being read
int character;      // the character read last, or EOF
bool advance_line;  // the character read last was a line feed

// One of the two string buffers of the reader.
struct string_buffer {
  char *data;
  size_t size;
};

constexpr int64_t max_count = 2147483647;
constexpr int64_t max_negative_count = 2147483648;

inline bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Reads the next character; the line count moves when the character
// before it was a line feed, so messages name the line of this character.
void next_character() {
  if (advance_line) {
    current_line++;
    advance_line = false;
  }
  character = getc_unlocked(frozen);
  if (character == '\n') advance_line = true;
}

void issue_expect_message(int expected) {
  if (expected == '\n')
    qx_error(1, 0, "%s", "expecting line feed in frozen file");
  else
    qx_error(1, 0, "expecting character `%c' in frozen file", expected);
}

void expect(int c) {
  if (character != c) issue_expect_message(c);
}

// Reads up to the letter of the next directive, skipping empty lines and
// comment lines; leaves EOF as the current character at the end.
void read_directive() {
  do {
    next_character();
    if (character == '#') {
      while (character != EOF && character != '\n') next_character();
      expect('\n');
    }
  } while (character == '\n');
}

// Parses a decimal count starting with the current character, whose
// magnitude may be at most `limit`; no digits at all give 0.  The character
// after the digits stays current.
int64_t parse_number(int64_t limit) {
  int64_t n = 0;
  while (is_digit(character) && n <= max_count / 10) {
    n = n * 10 + (character - '0');
    next_character();
  }
  if (n > limit || is_digit(character)) qx_error(1, 0, "%s", "integer overflow in frozen file");
  return n;
}

[[noreturn]] void premature_end() {
  qx_error(1, 0, "%s", "premature end of frozen file");
  abort();  // not reached: status 1 exits
}

// True when the frozen file is a regular file with fewer than `n` bytes
// left, so that a huge count is refused before its buffer is allocated.
bool fewer_bytes_left(size_t n) {
  struct stat st;
  if (fstat(fileno(frozen), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  off_t pos = ftello(frozen);
  if (pos < 0 || pos > st.st_size) return false;
  return static_cast<uint64_t>(st.st_size - pos) < n;
}

// Reads a string field of `len` bytes into `buf` and NUL-terminates it; a
// buffer too small is replaced by one of exactly len + 1 bytes.
void read_string(string_buffer *buf, int64_t len) {
  size_t n = static_cast<size_t>(len);
  if (buf->size < n + 1) {
    if (fewer_bytes_left(n)) premature_end();
    free(buf->data);
    buf->data = static_cast<char *>(xmalloc(n + 1));
    buf->size = n + 1;
  }
  if (n > 0 && stream_read(buf->data, 1, n, frozen) != n) premature_end();
  buf->data[n] = '\0';
  current_line += static_cast<int>(scan_newlines_in(buf->data, n));
}

bool is_record_letter(int c) {
  return c == 'C' || c == 'D' || c == 'F' || c == 'Q' || c == 'T';
}

}  // namespace

void produce_frozen_state(const char *name) {
  FILE *file = replace_file_open(name, replace_may_write_in_place);
  if (!file) qx_error(1, errno, "cannot open `%s'", name);
  int fd = fileno(file);
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);

  xfprintf(file, "# This is a frozen state file generated by %s\n", QX_PACKAGE_STRING);
  fputs("V1\n", file);

  if (!is_default(lquote, "`") || !is_default(rquote, "'"))
    write_record(file, 'Q', lquote.string, lquote.length, rquote.string, rquote.length);
  if (!is_default(bcomm, "#") || !is_default(ecomm, "\n"))
    write_record(file, 'C', bcomm.string, bcomm.length, ecomm.string, ecomm.length);

  // A chain is sorted by name with the newest definition of a name first;
  // written from its end, each stack comes out oldest first, so that the
  // reader rebuilds it by pushing the records in file order.
  symtab_sort();
  for (unsigned i = 0; i < hash_table_size; i++) {
    symtab[i] = reverse_symbol_list(symtab[i]);
    for (const symbol *sym = symtab[i]; sym; sym = sym->next) freeze_one_symbol(file, sym);
    symtab[i] = reverse_symbol_list(symtab[i]);
  }

  freeze_diversions(file);
  // Diversion 0 now writes into this file; leave no output pointing at it
  // once it is closed.
  make_diversion(-1);

  fputs("# End of frozen state file\n", file);
  if (replace_file_commit(file, name) != 0)
    qx_error(1, errno, "%s", "unable to create frozen state");
}

void reload_frozen_state(const char *name) {
  frozen = qx_path_search(name, nullptr);
  if (!frozen) qx_error(1, errno, "cannot open %s", name);
  current_file = name;
  current_line = 0;
  advance_line = true;

  string_buffer buffers[2];
  for (string_buffer &b : buffers) {
    b.size = 100;
    b.data = static_cast<char *>(xmalloc(b.size));
  }

  read_directive();
  if (character != 'V') issue_expect_message('V');
  next_character();
  int64_t version = parse_number(max_count);
  if (version > 1)
    qx_error(63, 0, "frozen file version %d greater than max supported of 1",
             static_cast<int>(version));
  if (version < 1) qx_error(1, 0, "%s", "ill-formed frozen file, version directive expected");
  expect('\n');

  read_directive();
  while (character != EOF) {
    int letter = character;
    if (!is_record_letter(letter)) qx_error(1, 0, "%s", "ill-formed frozen file");

    next_character();
    int64_t first;
    if (letter == 'D' && character == '-') {
      next_character();
      first = -parse_number(max_negative_count);
    } else {
      first = parse_number(max_count);
    }
    expect(',');
    next_character();
    int64_t second = parse_number(max_count);
    expect('\n');

    if (letter != 'D') read_string(&buffers[0], first);
    read_string(&buffers[1], second);
    next_character();
    expect('\n');

    const char *s0 = buffers[0].data;
    const char *s1 = buffers[1].data;
    switch (letter) {
      case 'C':
        set_comment(s0, s1);
        break;
      case 'D':
        make_diversion(static_cast<int>(first));
        if (second > 0) output_text(s1, static_cast<size_t>(second));
        break;
      case 'F':
        define_builtin(s0, find_builtin_by_name(s1), lookup_push);
        break;
      case 'Q':
        set_quotes(s0, s1);
        break;
      case 'T':
        define_user_macro(s0, s1, static_cast<size_t>(second), lookup_push);
        break;
    }
    read_directive();
  }

  for (string_buffer &b : buffers) free(b.data);
  FILE *file = frozen;
  frozen = nullptr;
  if (close_stream(file) != 0) qx_error(1, errno, "%s", "unable to read frozen state");
  current_file = "";
  current_line = 0;
}
