// The arithmetic builtins: eval (on the evaluator of eval.cpp), incr and
// decr.
#include "builtins.h"

#include "../../lib/obstack.h"
#include "../common.h"
#include "../messages.h"
#include "../builtin.h"
#include "../number_text.h"
#include "../eval.h"
#include "../fast_paths.h"

#include <cstdint>
#include <cstring>

// The largest radix eval accepts: the number of characters in `digits`.
static const int eval_max_radix = 36;

// Appends `count` copies of `c` (a fill of any length in one step).
static void grow_repeated(obstack *obs, char c, size_t count) {
  if (count == 0) return;
  obstack_blank(obs, count);
  memset(obstack_next_free(obs) - count, c, count);
}

// eval(expression, [radix], [width]): the value of the expression in the
// radix, with leading zeros up to `width` digits.
void qx_eval(obstack *obs, int argc, token_value **argv) {
  if (bad_argc(argv[0], argc, 2, 4)) return;

  int radix = 10;
  if (argc >= 3 && arg_len(argv, 2) != 0 && !numeric_arg(argv[0], arg_text(argv, 2), &radix))
    return;
  if (radix < 1 || radix > eval_max_radix) {
    qx_error(warning_status, 0, "radix %d in builtin `%s' out of range", radix, arg_text(argv, 0));
    return;
  }

  int width = 1;
  if (argc >= 4 && !numeric_arg(argv[0], arg_text(argv, 3), &width)) return;
  if (width < 0) {
    qx_error(warning_status, 0, "negative width to builtin `%s'", arg_text(argv, 0));
    return;
  }

  int32_t value;
  if (arg_len(argv, 1) == 0) {
    qx_error(warning_status, 0, "empty string treated as 0 in builtin `%s'", arg_text(argv, 0));
    value = 0;
  } else if (evaluate(arg_text(argv, 1), &value)) {
    return;
  }

  if (radix == 1) {
    // Unary: the magnitude as that many ones; the most negative value
    // stands for 2^31.
    uint32_t magnitude = static_cast<uint32_t>(value);
    if (value < 0) {
      obstack_1grow(obs, '-');
      magnitude = 0u - magnitude;
    }
    if (static_cast<uint32_t>(width) > magnitude) grow_repeated(obs, '0', width - magnitude);
    grow_repeated(obs, '1', magnitude);
    return;
  }

  if (radix == 10 && width <= 1) {
    // No zeros to add: the plain decimal text.
    shipout_int(obs, value);
    return;
  }
  const char *text = ntoa(value, radix);
  if (*text == '-') {
    obstack_1grow(obs, '-');
    text++;
  }
  size_t len = strlen(text);
  if (static_cast<size_t>(width) > len) grow_repeated(obs, '0', width - len);
  obstack_grow(obs, text, len);
}

// incr(number) and decr(number): the number plus or minus one, wrapping.
static void incr_decr(obstack *obs, int argc, token_value **argv, uint32_t step) {
  if (bad_argc(argv[0], argc, 2, 2)) return;
  int value;
  const token_value *a = argv[1];
  if (fast_paths && a->kind == value_text && a->len >= 1 && a->len <= 9 && a->text[0] >= '0' &&
      a->text[0] <= '9') {
    // Up to nine digits and nothing else: the value numeric_arg gives.
    uint32_t v = 0;
    size_t i = 0;
    for (; i < a->len; i++) {
      unsigned d = static_cast<unsigned char>(a->text[i]) - '0';
      if (d > 9) break;
      v = v * 10 + d;
    }
    if (i == a->len && !a->text[i]) {
      shipout_int(obs, static_cast<int32_t>(v + step));
      return;
    }
  }
  if (!numeric_arg(argv[0], arg_text(argv, 1), &value)) return;
  shipout_int(obs, static_cast<int32_t>(static_cast<uint32_t>(value) + step));
}

void qx_incr(obstack *obs, int argc, token_value **argv) {
  incr_decr(obs, argc, argv, 1u);
}

void qx_decr(obstack *obs, int argc, token_value **argv) {
  incr_decr(obs, argc, argv, 0u - 1u);
}

// name, extension, builtin args, needs parens, handler; a null name ends
// the part.
const builtin arithmetic_builtins[] = {
    {"decr", false, false, true, qx_decr, true},
    {"eval", false, false, true, qx_eval, true},
    {"incr", false, false, true, qx_incr, true},
    {nullptr, false, false, false, nullptr},
};
