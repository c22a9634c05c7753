// The engine of the builtin `format`: walks a printf-like format string,
// checks each directive against the conversions the macro language allows,
// rebuilds it in a normalised form (width and precision always passed as
// `*` arguments), converts the macro arguments to the C type the directive
// needs and lets the C library produce each piece.
#include "format.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../lib/obstack.h"
#include "../lib/xalloc.h"
#include "common.h"
#include "messages.h"

namespace {

// The values still to be consumed by the directives.
struct arg_cursor {
  int remaining;
  token_value **next;
};

// The conversions a directive may still end in, indexed by character.
struct allowed_set {
  bool ok[128];
};

// A flag and the conversions it rules out.
struct flag_rule {
  char flag;
  const char *removes;
};

}  // namespace

// Formats into a newly allocated string with the C library's printf.
// Returns null when formatting fails; running out of memory ends the run.
__attribute__((format(printf, 1, 2))) static char *xasprintf(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char *result = nullptr;
  errno = 0;
  int length = vasprintf(&result, format, ap);
  int saved_errno = errno;
  va_end(ap);
  if (length < 0) {
    if (saved_errno == ENOMEM) xalloc_die();
    return nullptr;
  }
  // A piece never holds more bytes before its first NUL than the routine
  // counted; when it does, the count overflowed inside the library (seen with
  // enormous precisions) and the text cannot be trusted.
  if (strlen(result) > static_cast<size_t>(length)) {
    free(result);
    return nullptr;
  }
  return result;
}

// Diagnoses one numeric argument after strtol or strtod has parsed `text`
// up to `end`; `overflow` tells whether the value is out of range.  At most
// one warning, the first that applies.
static void check_numeric(const char *text, const char *end, bool overflow) {
  if (*end != '\0')
    qx_error(warning_status, 0, "non-numeric argument %s", text);
  else if (isspace(static_cast<unsigned char>(text[0])))
    qx_error(warning_status, 0, "leading whitespace ignored");
  else if (overflow)
    qx_error(warning_status, 0, "numeric overflow detected");
}

// The argument text as an int, saturated at the 32-bit limits.
static int arg_int(const char *text) {
  if (*text == '\0') {
    qx_error(warning_status, 0, "empty string treated as 0");
    return 0;
  }
  char *end;
  errno = 0;
  long value = strtol(text, &end, 10);
  bool overflow = errno == ERANGE || value > INT_MAX || value < INT_MIN;
  check_numeric(text, end, overflow);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// The argument text as a long, saturated at the limits of long.
static long arg_long(const char *text) {
  if (*text == '\0') {
    qx_error(warning_status, 0, "empty string treated as 0");
    return 0;
  }
  char *end;
  errno = 0;
  long value = strtol(text, &end, 10);
  check_numeric(text, end, errno == ERANGE);
  return value;
}

// The argument text as a double (infinite when out of range).
static double arg_double(const char *text) {
  if (*text == '\0') {
    qx_error(warning_status, 0, "empty string treated as 0");
    return 0.0;
  }
  char *end;
  errno = 0;
  double value = strtod(text, &end);
  check_numeric(text, end, errno == ERANGE);
  return value;
}

// The next argument's text, or null when none is left.
static const char *take_arg(arg_cursor *cursor) {
  if (cursor->remaining <= 0) return nullptr;
  token_value *value = *cursor->next++;
  cursor->remaining--;
  return value->kind == value_text ? value->text : "";
}

static int take_int(arg_cursor *cursor) {
  const char *text = take_arg(cursor);
  return text ? arg_int(text) : 0;
}

// The value of the decimal digits at `*p`, consumed; 0 when there are none.
// The digits wrap modulo 2^32 without notice.
static int take_digits(const char **p) {
  uint32_t value = 0;
  while (**p >= '0' && **p <= '9') value = value * 10 + static_cast<uint32_t>(*(*p)++ - '0');
  return static_cast<int>(value);
}

static void allow_all(allowed_set *set) {
  memset(set->ok, 0, sizeof set->ok);
  for (const char *c = "aAcdeEfFgGiosuxX"; *c; c++) set->ok[static_cast<unsigned char>(*c)] = true;
}

static void disallow(allowed_set *set, const char *conversions) {
  for (const char *c = conversions; *c; c++) set->ok[static_cast<unsigned char>(*c)] = false;
}

// The flags, in the order they are written back into a directive.
static const flag_rule flag_rules[] = {
    {'\'', "aAceEosxX"}, {'+', "cosuxX"}, {'-', ""}, {' ', "cosuxX"}, {'0', "cs"}, {'#', "cdisu"},
};
constexpr int flag_count = sizeof flag_rules / sizeof flag_rules[0];

static int find_flag(char c) {
  for (int i = 0; i < flag_count; i++)
    if (flag_rules[i].flag == c) return i;
  return -1;
}

void expand_format(obstack *obs, int argc, token_value **argv) {
  const char *format = "";
  arg_cursor cursor = {0, nullptr};
  if (argc > 0) {
    format = argv[0]->kind == value_text ? argv[0]->text : "";
    cursor.remaining = argc - 1;
    cursor.next = argv + 1;
  }

  const char *f = format;
  for (;;) {
    const char *percent = strchr(f, '%');
    if (!percent) {
      obstack_grow(obs, f, strlen(f));
      return;
    }
    obstack_grow(obs, f, percent - f);
    f = percent + 1;
    if (*f == '%') {
      obstack_1grow(obs, '%');
      f++;
      continue;
    }

    allowed_set allowed;
    allow_all(&allowed);

    bool has_flag[flag_count] = {};
    for (;;) {
      int i = find_flag(*f);
      if (i < 0) break;
      has_flag[i] = true;
      disallow(&allowed, flag_rules[i].removes);
      f++;
    }

    int width;
    if (*f == '*') {
      f++;
      width = take_int(&cursor);
    } else {
      width = take_digits(&f);
    }

    int precision = -1;
    if (*f == '.') {
      f++;
      disallow(&allowed, "c");
      if (*f == '*') {
        f++;
        precision = take_int(&cursor);
      } else {
        precision = take_digits(&f);
      }
    }

    const char *modifier = "";
    if (*f == 'l') {
      f++;
      modifier = "l";
      disallow(&allowed, "sc");
    } else if (*f == 'h') {
      f++;
      modifier = "h";
      if (*f == 'h') {
        f++;
        modifier = "hh";
      }
      disallow(&allowed, "scaAeEfFgG");
    }

    unsigned char conversion = static_cast<unsigned char>(*f++);
    if (conversion >= 128 || !allowed.ok[conversion]) {
      qx_error(warning_status, 0, "Warning: unrecognized specifier in `%s'", format);
      if (conversion == '\0') f--;
      continue;
    }

    // %, the flags, *, .* (not for c), the modifier, the conversion: at most
    // 1 + 6 + 1 + 2 + 2 + 1 bytes and the NUL.
    char directive[14];
    char *d = directive;
    *d++ = '%';
    for (int i = 0; i < flag_count; i++)
      if (has_flag[i]) *d++ = flag_rules[i].flag;
    *d++ = '*';
    if (conversion != 'c') {
      *d++ = '.';
      *d++ = '*';
    }
    for (const char *m = modifier; *m; m++) *d++ = *m;
    *d++ = static_cast<char>(conversion);
    *d = '\0';

    // The value, converted for its class; the converters issue their
    // warnings even when the piece is not made.
    const char *text = take_arg(&cursor);
    int int_value = 0;
    long long_value = 0;
    double double_value = 0.0;
    bool is_double = strchr("aAeEfFgG", conversion) != nullptr;
    bool is_long = !is_double && *modifier == 'l';
    if (text && conversion != 's') {
      if (is_double)
        double_value = arg_double(text);
      else if (is_long)
        long_value = arg_long(text);
      else
        int_value = arg_int(text);
    }

    // A width of INT_MIN has no magnitude an int can hold: the C library can
    // only fail on it, after padding for a long time, so the call is skipped.
    char *piece = nullptr;
    if (width == INT_MIN)
      piece = nullptr;
    else if (conversion == 'c')
      piece = xasprintf(directive, width, int_value);
    else if (conversion == 's')
      piece = xasprintf(directive, width, precision, text ? text : "");
    else if (is_double)
      piece = xasprintf(directive, width, precision, double_value);
    else if (is_long)
      piece = xasprintf(directive, width, precision, long_value);
    else
      piece = xasprintf(directive, width, precision, int_value);
    if (piece) {
      obstack_grow(obs, piece, strlen(piece));
      free(piece);
    }
  }
}
