// The integer expression evaluator behind `eval`: a one-pass recursive
// descent parser over a C-like operator language that computes signed
// 32-bit values (wrapping modulo 2^32) while it parses.  The only entry
// point is evaluate(); the handler of `eval` is in builtins/arithmetic.cpp.
//
// All arithmetic is done on uint32_t and converted back, so overflow,
// negation of the most negative value and shifts of negative values are
// all well defined.

#include "eval.h"

#include <cstdint>
#include <cstdlib>

#include "fast_paths.h"
#include "messages.h"

namespace {

enum eval_token {
  tok_end,     // the terminating NUL
  tok_number,  // a literal; its value goes through the lexer's pointer
  tok_error,   // a character that starts no token, or a bad radix prefix
  tok_badop,   // an assignment or increment operator the language lacks
  tok_lparen,
  tok_rparen,
  tok_plus,
  tok_minus,
  tok_times,
  tok_power,
  tok_divide,
  tok_modulo,
  tok_assign,  // a single `=`, accepted as `==` with a warning
  tok_eq,
  tok_noteq,
  tok_lnot,
  tok_lt,
  tok_le,
  tok_gt,
  tok_ge,
  tok_lshift,
  tok_rshift,
  tok_and,
  tok_land,
  tok_or,
  tok_lor,
  tok_xor,
  tok_bitnot,
};

// The outcome of a parse.  The first three are the arithmetic failures;
// the rest are syntax failures.
enum eval_error {
  no_error,
  divide_by_zero,
  modulo_by_zero,
  negative_exponent,
  malformed_expression,
  missing_right,
  bad_input,
  excess_input,
  invalid_operator,
};

}  // namespace

// Lexer state: the next unread character, and the start of the token read
// last, which gives one token of push-back.  The token read last is kept
// (with its value and the position after it), so that reading it again
// after a push-back costs no second scan: every level of the descent looks
// at the token that follows an operand and pushes it back.
static const char *eval_text;
static const char *last_text;
static const char *after_last;
static eval_token last_token;
static int32_t last_value;
static bool pushed_back;

// The first arithmetic failure met so far whose operand still counts.
// Arithmetic failures do not stop the parse: the rest of the expression is
// still parsed, so that a short-circuit operator can drop a failure of its
// right operand and carry on after the whole operand.  Syntax failures
// stop the parse at once and travel up as return values.
static eval_error arith_error;

static void eval_init_lex(const char *text) {
  eval_text = text;
  last_text = nullptr;
  pushed_back = false;
}

// White space of the C locale.
static bool is_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

static bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// The value of a digit in any radix up to 36, or -1.
static int digit_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

// Reads a number starting at a digit: the radix prefix, then the digits.
static eval_token lex_number(int32_t *value) {
  int radix = 10;
  if (*eval_text == '0') {
    eval_text++;
    switch (*eval_text) {
      case 'b':
      case 'B':
        eval_text++;
        radix = 2;
        break;
      case 'x':
      case 'X':
        eval_text++;
        radix = 16;
        break;
      case 'r':
      case 'R':
        eval_text++;
        radix = 0;
        while (is_digit(*eval_text) && radix <= 36) radix = radix * 10 + (*eval_text++ - '0');
        if (radix == 0 || radix > 36 || *eval_text != ':') return tok_error;
        eval_text++;
        break;
      default:
        radix = 8;
        break;
    }
  }

  uint32_t v = 0;
  if (radix == 1) {
    // Unary: count the ones; leading zeros are allowed.
    for (;; eval_text++) {
      int d = digit_value(*eval_text);
      if (d == 1)
        v++;
      else if (d != 0 || v != 0)
        break;
    }
  } else {
    for (;; eval_text++) {
      int d = digit_value(*eval_text);
      if (d < 0 || d >= radix) break;
      v = v * static_cast<uint32_t>(radix) + static_cast<uint32_t>(d);
    }
  }
  *value = static_cast<int32_t>(v);
  return tok_number;
}

// Consumes the character after an operator's first one when it is `c`.
static bool lex_follow(char c) {
  if (*eval_text != c) return false;
  eval_text++;
  return true;
}

static eval_token scan_token(int32_t *value) {
  const char *p = eval_text;
  while (is_space(*p)) p++;
  last_text = p;
  unsigned char c = *p;
  if (c >= '1' && c <= '9') {
    // A decimal number, the common case of lex_number.
    uint32_t v = c - '0';
    for (p++; is_digit(*p); p++) v = v * 10 + static_cast<uint32_t>(*p - '0');
    eval_text = p;
    *value = static_cast<int32_t>(v);
    return tok_number;
  }
  eval_text = p;
  if (c == '\0') return tok_end;
  if (is_digit(c)) return lex_number(value);

  eval_text++;
  switch (c) {
    case '(':
      return tok_lparen;
    case ')':
      return tok_rparen;
    case '+':
      if (*eval_text == '+' || *eval_text == '=') return tok_badop;
      return tok_plus;
    case '-':
      if (*eval_text == '-' || *eval_text == '=') return tok_badop;
      return tok_minus;
    case '*':
      if (lex_follow('*')) return tok_power;
      if (*eval_text == '=') return tok_badop;
      return tok_times;
    case '/':
      if (*eval_text == '=') return tok_badop;
      return tok_divide;
    case '%':
      if (*eval_text == '=') return tok_badop;
      return tok_modulo;
    case '=':
      if (lex_follow('=')) return tok_eq;
      return tok_assign;
    case '!':
      if (lex_follow('=')) return tok_noteq;
      return tok_lnot;
    case '<':
      if (lex_follow('=')) return tok_le;
      if (lex_follow('<')) return *eval_text == '=' ? tok_badop : tok_lshift;
      return tok_lt;
    case '>':
      if (lex_follow('=')) return tok_ge;
      if (lex_follow('>')) return *eval_text == '=' ? tok_badop : tok_rshift;
      return tok_gt;
    case '&':
      if (lex_follow('&')) return tok_land;
      if (*eval_text == '=') return tok_badop;
      return tok_and;
    case '|':
      if (lex_follow('|')) return tok_lor;
      if (*eval_text == '=') return tok_badop;
      return tok_or;
    case '^':
      if (*eval_text == '=') return tok_badop;
      return tok_xor;
    case '~':
      return tok_bitnot;
    default:
      return tok_error;
  }
}

// Reads the next token; a number's value goes to *value.
static eval_token eval_lex(int32_t *value) {
  if (pushed_back) {
    pushed_back = false;
    eval_text = after_last;
    eval_token et = last_token;
    if (et == tok_number) *value = last_value;
    return et;
  }
  eval_token et = scan_token(&last_value);
  after_last = eval_text;
  last_token = et;
  if (et == tok_number) *value = last_value;
  return et;
}

// Makes the token just read the next one again.
static void eval_undo() {
  eval_text = last_text;
  pushed_back = true;
}

// Ends a level at a token that is none of its operators: the error token
// there is bad input, anything else is left for the caller.
static eval_error end_level(eval_token et) {
  if (et == tok_error) return bad_input;
  eval_undo();
  return no_error;
}

static void arith_fail(eval_error er) {
  if (arith_error == no_error) arith_error = er;
}

[[noreturn]] static void eval_internal_error(const char *text) {
  qx_error(warning_status, 0, "%s", text);
  abort();
}

static uint32_t u32(int32_t v) {
  return static_cast<uint32_t>(v);
}
static int32_t s32(uint32_t v) {
  return static_cast<int32_t>(v);
}

static eval_error logical_or_term(eval_token et, int32_t *v1);

// Parses the right operand of `||` or `&&` with `parse`.  When the left
// value already decides the result (`decided`), an arithmetic failure that
// arises in the right operand is dropped and *dropped is set; a syntax
// failure always counts.
static eval_error short_circuit_operand(eval_error (*parse)(eval_token, int32_t *), eval_token et,
                                        int32_t *v2, bool decided, bool *dropped) {
  bool failed_before = arith_error != no_error;
  eval_error er = parse(et, v2);
  *dropped = decided && !failed_before && arith_error != no_error;
  if (*dropped) arith_error = no_error;
  return er;
}

static eval_error or_term(eval_token et, int32_t *v1);

static eval_error logical_and_term(eval_token et, int32_t *v1) {
  eval_error er = or_term(et, v1);
  if (er != no_error) return er;
  int32_t v2;
  while ((et = eval_lex(&v2)) == tok_land) {
    et = eval_lex(&v2);
    if (et == tok_error) return bad_input;
    bool dropped;
    er = short_circuit_operand(or_term, et, &v2, *v1 == 0, &dropped);
    if (er != no_error) return er;
    *v1 = dropped ? 0 : (*v1 != 0 && v2 != 0);
  }
  return end_level(et);
}

static eval_error logical_or_term(eval_token et, int32_t *v1) {
  eval_error er = logical_and_term(et, v1);
  if (er != no_error) return er;
  int32_t v2;
  while ((et = eval_lex(&v2)) == tok_lor) {
    et = eval_lex(&v2);
    if (et == tok_error) return bad_input;
    bool dropped;
    er = short_circuit_operand(logical_and_term, et, &v2, *v1 != 0, &dropped);
    if (er != no_error) return er;
    *v1 = dropped ? 1 : (*v1 != 0 || v2 != 0);
  }
  return end_level(et);
}

static eval_error xor_term(eval_token et, int32_t *v1);

static eval_error or_term(eval_token et, int32_t *v1) {
  eval_error er = xor_term(et, v1);
  if (er != no_error) return er;
  int32_t v2;
  while ((et = eval_lex(&v2)) == tok_or) {
    et = eval_lex(&v2);
    if (et == tok_error) return bad_input;
    er = xor_term(et, &v2);
    if (er != no_error) return er;
    *v1 = *v1 | v2;
  }
  return end_level(et);
}

static eval_error and_term(eval_token et, int32_t *v1);

static eval_error xor_term(eval_token et, int32_t *v1) {
  eval_error er = and_term(et, v1);
  if (er != no_error) return er;
  int32_t v2;
  while ((et = eval_lex(&v2)) == tok_xor) {
    et = eval_lex(&v2);
    if (et == tok_error) return bad_input;
    er = and_term(et, &v2);
    if (er != no_error) return er;
    *v1 = *v1 ^ v2;
  }
  return end_level(et);
}

static eval_error equality_term(eval_token et, int32_t *v1);

static eval_error and_term(eval_token et, int32_t *v1) {
  eval_error er = equality_term(et, v1);
  if (er != no_error) return er;
  int32_t v2;
  while ((et = eval_lex(&v2)) == tok_and) {
    et = eval_lex(&v2);
    if (et == tok_error) return bad_input;
    er = equality_term(et, &v2);
    if (er != no_error) return er;
    *v1 = *v1 & v2;
  }
  return end_level(et);
}

static eval_error cmp_term(eval_token et, int32_t *v1);

static eval_error equality_term(eval_token et, int32_t *v1) {
  eval_error er = cmp_term(et, v1);
  if (er != no_error) return er;
  int32_t v2;
  eval_token op;
  while ((op = eval_lex(&v2)) == tok_eq || op == tok_noteq || op == tok_assign) {
    et = eval_lex(&v2);
    if (et == tok_error) return bad_input;
    er = cmp_term(et, &v2);
    if (er != no_error) return er;
    // Warn only for an `=` that is really evaluated: not after an
    // arithmetic failure, where the evaluation has already failed.
    if (op == tok_assign && arith_error == no_error)
      qx_error(warning_status, 0, "Warning: recommend ==, not =, for equality operator");
    if (op == tok_noteq)
      *v1 = *v1 != v2;
    else
      *v1 = *v1 == v2;
  }
  return end_level(op);
}

static eval_error shift_term(eval_token et, int32_t *v1);

static eval_error cmp_term(eval_token et, int32_t *v1) {
  eval_error er = shift_term(et, v1);
  if (er != no_error) return er;
  int32_t v2;
  eval_token op;
  while ((op = eval_lex(&v2)) == tok_gt || op == tok_ge || op == tok_lt || op == tok_le) {
    et = eval_lex(&v2);
    if (et == tok_error) return bad_input;
    er = shift_term(et, &v2);
    if (er != no_error) return er;
    switch (op) {
      case tok_gt:
        *v1 = *v1 > v2;
        break;
      case tok_ge:
        *v1 = *v1 >= v2;
        break;
      case tok_lt:
        *v1 = *v1 < v2;
        break;
      case tok_le:
        *v1 = *v1 <= v2;
        break;
      default:
        eval_internal_error("INTERNAL ERROR: bad comparison operator in cmp_term ()");
    }
  }
  return end_level(op);
}

static eval_error add_term(eval_token et, int32_t *v1);

static eval_error shift_term(eval_token et, int32_t *v1) {
  eval_error er = add_term(et, v1);
  if (er != no_error) return er;
  int32_t v2;
  eval_token op;
  while ((op = eval_lex(&v2)) == tok_lshift || op == tok_rshift) {
    et = eval_lex(&v2);
    if (et == tok_error) return bad_input;
    er = add_term(et, &v2);
    if (er != no_error) return er;
    unsigned count = u32(v2) & 31;
    uint32_t x = u32(*v1);
    switch (op) {
      case tok_lshift:
        *v1 = s32(x << count);
        break;
      case tok_rshift:
        // Arithmetic shift: the sign bit is copied in.
        *v1 = *v1 < 0 ? s32(~(~x >> count)) : s32(x >> count);
        break;
      default:
        eval_internal_error("INTERNAL ERROR: bad shift operator in shift_term ()");
    }
  }
  return end_level(op);
}

static eval_error mult_term(eval_token et, int32_t *v1);

static eval_error add_term(eval_token et, int32_t *v1) {
  eval_error er = mult_term(et, v1);
  if (er != no_error) return er;
  int32_t v2;
  eval_token op;
  while ((op = eval_lex(&v2)) == tok_plus || op == tok_minus) {
    et = eval_lex(&v2);
    if (et == tok_error) return bad_input;
    er = mult_term(et, &v2);
    if (er != no_error) return er;
    if (op == tok_plus)
      *v1 = s32(u32(*v1) + u32(v2));
    else
      *v1 = s32(u32(*v1) - u32(v2));
  }
  return end_level(op);
}

static eval_error exp_term(eval_token et, int32_t *v1);

static eval_error mult_term(eval_token et, int32_t *v1) {
  eval_error er = exp_term(et, v1);
  if (er != no_error) return er;
  int32_t v2;
  eval_token op;
  while ((op = eval_lex(&v2)) == tok_times || op == tok_divide || op == tok_modulo) {
    et = eval_lex(&v2);
    if (et == tok_error) return bad_input;
    er = exp_term(et, &v2);
    if (er != no_error) return er;
    switch (op) {
      case tok_times:
        *v1 = s32(u32(*v1) * u32(v2));
        break;
      case tok_divide:
        if (v2 == 0) {
          arith_fail(divide_by_zero);
          *v1 = 0;
        } else if (v2 == -1) {
          *v1 = s32(0u - u32(*v1));  // the most negative value stays itself
        } else {
          *v1 = *v1 / v2;
        }
        break;
      case tok_modulo:
        if (v2 == 0) {
          arith_fail(modulo_by_zero);
          *v1 = 0;
        } else if (v2 == -1) {
          *v1 = 0;
        } else {
          *v1 = *v1 % v2;
        }
        break;
      default:
        eval_internal_error("INTERNAL ERROR: bad operator in mult_term ()");
    }
  }
  return end_level(op);
}

// base ** exponent modulo 2^32, by repeated squaring.
static int32_t power(int32_t base, int32_t exponent) {
  if (exponent < 0) {
    arith_fail(negative_exponent);
    return 0;
  }
  if (base == 0 && exponent == 0) {
    arith_fail(divide_by_zero);
    return 0;
  }
  uint32_t result = 1;
  uint32_t square = u32(base);
  for (uint32_t e = u32(exponent); e != 0; e >>= 1) {
    if (e & 1) result *= square;
    square *= square;
  }
  return s32(result);
}

static eval_error unary_term(eval_token et, int32_t *v1);

// Right associative: the exponent is parsed by this level itself.
static eval_error exp_term(eval_token et, int32_t *v1) {
  eval_error er = unary_term(et, v1);
  if (er != no_error) return er;
  int32_t v2;
  et = eval_lex(&v2);
  if (et != tok_power) return end_level(et);
  et = eval_lex(&v2);
  if (et == tok_error) return bad_input;
  er = exp_term(et, &v2);
  if (er != no_error) return er;
  *v1 = power(*v1, v2);
  return no_error;
}

static eval_error simple_term(eval_token et, int32_t *v1);

static eval_error unary_term(eval_token et, int32_t *v1) {
  if (et != tok_plus && et != tok_minus && et != tok_lnot && et != tok_bitnot)
    return simple_term(et, v1);
  eval_token et2 = eval_lex(v1);
  if (et2 == tok_error) return bad_input;
  eval_error er = unary_term(et2, v1);
  if (er != no_error) return er;
  if (et == tok_minus)
    *v1 = s32(0u - u32(*v1));
  else if (et == tok_bitnot)
    *v1 = s32(~u32(*v1));
  else if (et == tok_lnot)
    *v1 = *v1 == 0;
  return no_error;
}

static eval_error simple_term(eval_token et, int32_t *v1) {
  switch (et) {
    case tok_number:
      return no_error;  // the lexer stored the value already
    case tok_lparen: {
      et = eval_lex(v1);
      if (et == tok_error) return bad_input;
      eval_error er = logical_or_term(et, v1);
      if (er != no_error) return er;
      int32_t scratch;
      et = eval_lex(&scratch);
      if (et == tok_error) return bad_input;
      if (et != tok_rparen) return missing_right;
      return no_error;
    }
    case tok_badop:
      return invalid_operator;
    default:
      return malformed_expression;
  }
}

// ------------------------------------------------------------ quick path
//
// Most expressions are a few numbers joined by operators and evaluate
// without a failure.  quick_evaluate() handles those by precedence
// climbing over the same tokens, in one call per operand instead of one
// per level.  It gives up (returns false, having issued nothing) at
// anything else: a failure of any kind, a single `=` (which warns), or a
// nesting deeper than quick_max_depth; evaluate() then parses the text
// again by the descent above, which has no state left from the attempt.

namespace {

const int quick_max_depth = 32;

// The binding level of an infix operator, as the descent's levels number
// them (1 loosest, 11 for `**`); 0 for any other token, `=` included.
int infix_level(eval_token et) {
  switch (et) {
    case tok_lor:
      return 1;
    case tok_land:
      return 2;
    case tok_or:
      return 3;
    case tok_xor:
      return 4;
    case tok_and:
      return 5;
    case tok_eq:
    case tok_noteq:
      return 6;
    case tok_lt:
    case tok_le:
    case tok_gt:
    case tok_ge:
      return 7;
    case tok_lshift:
    case tok_rshift:
      return 8;
    case tok_plus:
    case tok_minus:
      return 9;
    case tok_times:
    case tok_divide:
    case tok_modulo:
      return 10;
    case tok_power:
      return 11;
    default:
      return 0;
  }
}

// The token under the quick parser's eye, and its value if a number.
eval_token quick_token;
int32_t quick_value;

void quick_advance() {
  quick_token = scan_token(&quick_value);
}

// x op y into *x, as the descent computes it; false where the descent
// would record an arithmetic failure.
bool quick_apply(eval_token op, int32_t *x, int32_t y) {
  switch (op) {
    case tok_lor:
      *x = *x != 0 || y != 0;
      return true;
    case tok_land:
      *x = *x != 0 && y != 0;
      return true;
    case tok_or:
      *x = *x | y;
      return true;
    case tok_xor:
      *x = *x ^ y;
      return true;
    case tok_and:
      *x = *x & y;
      return true;
    case tok_eq:
      *x = *x == y;
      return true;
    case tok_noteq:
      *x = *x != y;
      return true;
    case tok_lt:
      *x = *x < y;
      return true;
    case tok_le:
      *x = *x <= y;
      return true;
    case tok_gt:
      *x = *x > y;
      return true;
    case tok_ge:
      *x = *x >= y;
      return true;
    case tok_lshift:
      *x = s32(u32(*x) << (u32(y) & 31));
      return true;
    case tok_rshift: {
      unsigned count = u32(y) & 31;
      uint32_t v = u32(*x);
      *x = *x < 0 ? s32(~(~v >> count)) : s32(v >> count);
      return true;
    }
    case tok_plus:
      *x = s32(u32(*x) + u32(y));
      return true;
    case tok_minus:
      *x = s32(u32(*x) - u32(y));
      return true;
    case tok_times:
      *x = s32(u32(*x) * u32(y));
      return true;
    case tok_divide:
      if (y == 0) return false;
      *x = y == -1 ? s32(0u - u32(*x)) : *x / y;
      return true;
    case tok_modulo:
      if (y == 0) return false;
      *x = y == -1 ? 0 : *x % y;
      return true;
    case tok_power:
      if (y < 0 || (*x == 0 && y == 0)) return false;
      *x = power(*x, y);
      return true;
    default:
      return false;
  }
}

bool quick_expression(int min_level, int depth, int32_t *v);

// An operand: prefix operators, then a number or a parenthesised
// expression.
bool quick_operand(int depth, int32_t *v) {
  eval_token et = quick_token;
  switch (et) {
    case tok_number:
      *v = quick_value;
      quick_advance();
      return true;
    case tok_plus:
    case tok_minus:
    case tok_lnot:
    case tok_bitnot:
      if (depth >= quick_max_depth) return false;
      quick_advance();
      if (!quick_operand(depth + 1, v)) return false;
      if (et == tok_minus)
        *v = s32(0u - u32(*v));
      else if (et == tok_bitnot)
        *v = s32(~u32(*v));
      else if (et == tok_lnot)
        *v = *v == 0;
      return true;
    case tok_lparen:
      if (depth >= quick_max_depth) return false;
      quick_advance();
      if (!quick_expression(1, depth + 1, v) || quick_token != tok_rparen) return false;
      quick_advance();
      return true;
    default:
      return false;
  }
}

// An operand followed by infix operators of level `min_level` or tighter.
// All infix levels are left-associative except `**`, whose right operand
// takes in further `**`.
bool quick_expression(int min_level, int depth, int32_t *v) {
  if (!quick_operand(depth, v)) return false;
  int level;
  while ((level = infix_level(quick_token)) >= min_level && level > 0) {
    eval_token op = quick_token;
    if (depth >= quick_max_depth) return false;
    quick_advance();
    int32_t right;
    if (!quick_expression(op == tok_power ? level : level + 1, depth + 1, &right)) return false;
    if (!quick_apply(op, v, right)) return false;
  }
  return true;
}

// Reads a decimal number that starts with 1 to 9, after white space, as
// scan_token does; false, with `*p` left alone, at anything else.
inline bool quick_decimal(const char **p, int32_t *value) {
  const char *q = *p;
  while (is_space(*q)) q++;
  unsigned char c = *q;
  if (c < '1' || c > '9') return false;
  uint32_t v = c - '0';
  for (q++; is_digit(*q); q++) v = v * 10 + static_cast<uint32_t>(*q - '0');
  *value = static_cast<int32_t>(v);
  *p = q;
  return true;
}

// Whether only white space is left at `p`.
inline bool quick_end(const char *p) {
  while (is_space(*p)) p++;
  return *p == '\0';
}

bool quick_evaluate(const char *expr, int32_t *value) {
  // The commonest expressions, one decimal number or two joined by one
  // operator, read without the parser.
  int32_t x = 0, y = 0;
  const char *p = expr;
  if (quick_decimal(&p, &x)) {
    if (quick_end(p)) {
      *value = x;
      return true;
    }
    eval_text = p;
    eval_token op = scan_token(&y);
    p = eval_text;
    if (infix_level(op) > 0 && quick_decimal(&p, &y) && quick_end(p)) {
      if (!quick_apply(op, &x, y)) return false;
      *value = x;
      return true;
    }
  }
  eval_text = expr;
  quick_advance();
  int32_t v;
  if (!quick_expression(1, 0, &v) || quick_token != tok_end) return false;
  *value = v;
  return true;
}

}  // namespace

// Evaluates `expr`.  Returns false with the value stored on success; on a
// failure issues its one message and returns true.
bool evaluate(const char *expr, int32_t *value) {
  if (fast_paths && quick_evaluate(expr, value)) return false;
  return evaluate_by_descent(expr, value);
}

bool evaluate_by_descent(const char *expr, int32_t *value) {
  eval_init_lex(expr);
  arith_error = no_error;
  int32_t v = 0;
  eval_token et = eval_lex(&v);
  eval_error er = logical_or_term(et, &v);
  if (arith_error != no_error) {
    // It came before anything that stopped the parse.
    er = arith_error;
  } else if (er == no_error) {
    int32_t scratch;
    et = eval_lex(&scratch);
    if (et == tok_badop)
      er = invalid_operator;
    else if (et != tok_end)
      er = excess_input;
  }

  switch (er) {
    case no_error:
      *value = v;
      return false;
    case divide_by_zero:
      qx_error(warning_status, 0, "divide by zero in eval: %s", expr);
      break;
    case modulo_by_zero:
      qx_error(warning_status, 0, "modulo by zero in eval: %s", expr);
      break;
    case negative_exponent:
      qx_error(warning_status, 0, "negative exponent in eval: %s", expr);
      break;
    case malformed_expression:
      qx_error(warning_status, 0, "bad expression in eval: %s", expr);
      break;
    case missing_right:
      qx_error(warning_status, 0, "bad expression in eval (missing right parenthesis): %s", expr);
      break;
    case bad_input:
      qx_error(warning_status, 0, "bad expression in eval (bad input): %s", expr);
      break;
    case excess_input:
      qx_error(warning_status, 0, "bad expression in eval (excess input): %s", expr);
      break;
    case invalid_operator:
      qx_error(warning_status, 0, "invalid operator in eval: %s", expr);
      retcode = 1;
      break;
    default:
      eval_internal_error("INTERNAL ERROR: bad error code in evaluate ()");
  }
  return true;
}
