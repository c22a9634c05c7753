// Unit tests of the expression evaluator, reached through evaluate():
// values, the exact failure messages, the short-circuit rule, huge
// exponents and literals, deep nesting and inputs cut short anywhere.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "messages.h"
#include "eval.h"

namespace {

const char equals_warning[] = "qx: Warning: recommend ==, not =, for equality operator\n";

struct outcome {
  bool failed;
  int32_t value;
  std::string messages;
};

// Evaluates a copy of `expr` in a buffer of exactly its size, so that a
// read past the terminating NUL is caught by the address sanitizer.
outcome run(const std::string &expr) {
  std::unique_ptr<char[]> text(new char[expr.size() + 1]);
  memcpy(text.get(), expr.c_str(), expr.size() + 1);
  outcome r;
  r.value = 0;
  testing::internal::CaptureStderr();
  r.failed = evaluate(text.get(), &r.value);
  r.messages = testing::internal::GetCapturedStderr();
  return r;
}

std::string repeat(const std::string &s, int n) {
  std::string r;
  for (int i = 0; i < n; i++) r += s;
  return r;
}

struct value_case {
  const char *expr;
  int32_t value;
  int equals_warnings;  // how many "recommend ==" warnings it draws
};

void expect_value(const std::string &expr, int32_t value, int equals_warnings = 0) {
  SCOPED_TRACE(expr);
  retcode = 0;
  outcome r = run(expr);
  EXPECT_FALSE(r.failed);
  EXPECT_EQ(r.value, value);
  EXPECT_EQ(r.messages, repeat(equals_warning, equals_warnings));
  EXPECT_EQ(retcode, 0);
}

struct failure_case {
  const char *expr;
  const char *message;  // the text before the expression
};

const char divide[] = "divide by zero in eval: ";
const char modulo[] = "modulo by zero in eval: ";
const char negative[] = "negative exponent in eval: ";
const char malformed[] = "bad expression in eval: ";
const char missing[] = "bad expression in eval (missing right parenthesis): ";
const char bad_input[] = "bad expression in eval (bad input): ";
const char excess[] = "bad expression in eval (excess input): ";
const char invalid[] = "invalid operator in eval: ";
const char *const failure_messages[] = {divide,  modulo,    negative, malformed,
                                        missing, bad_input, excess,   invalid};

void expect_failure(const std::string &expr, const char *message) {
  SCOPED_TRACE(expr);
  retcode = 0;
  outcome r = run(expr);
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.messages, "qx: " + std::string(message) + expr + "\n");
  // Only the invalid operator fails the run.
  EXPECT_EQ(retcode, message == invalid ? 1 : 0);
}

const value_case value_cases[] = {
    // power: right associative, below the prefix operators
    {"2 ** 3 ** 2", 512, 0},
    {"-2 ** 2", 4, 0},
    {"2 ** 0", 1, 0},
    {"0 ** 5", 0, 0},
    {"2 ** 3 * 2", 16, 0},
    {"2 * 3 ** 2", 18, 0},
    {"2 ** 31", INT_MIN, 0},
    {"2 ** 32", 0, 0},
    // huge exponents, results modulo 2^32
    {"3 ** 2000000000", 632360961, 0},
    {"7 ** 2147483647", -1227133513, 0},
    {"-3 ** 2147483647", 1431655765, 0},
    {"5 ** 123456789", -831526155, 0},
    {"-1 ** 2147483647", -1, 0},
    {"-1 ** 2147483646", 1, 0},
    {"0 ** 2147483647", 0, 0},
    {"1 ** 2147483647", 1, 0},
    {"-2147483648 ** 2", 0, 0},
    // division and remainder truncate toward zero
    {"7 / -2", -3, 0},
    {"-7 / 2", -3, 0},
    {"-7 % 2", -1, 0},
    {"7 % -2", 1, 0},
    {"-2147483648 / -1", INT_MIN, 0},
    {"-2147483648 % -1", 0, 0},
    {"5 / -1", -5, 0},
    {"100 / 10 / 5", 2, 0},
    // wrapping arithmetic
    {"2147483647 + 1", INT_MIN, 0},
    {"2147483647 * 2", -2, 0},
    {"-2147483648 - 1", INT_MAX, 0},
    {"-(-2147483648)", INT_MIN, 0},
    {"65536 * 65536", 0, 0},
    {"10 - 3 - 2", 5, 0},
    // shifts: count modulo 32, arithmetic right shift
    {"1 << 33", 2, 0},
    {"1 << 31", INT_MIN, 0},
    {"-1 << 1", -2, 0},
    {"-8 >> 1", -4, 0},
    {"-7 >> 1", -4, 0},
    {"-1 >> 31", -1, 0},
    {"-2147483648 >> 31", -1, 0},
    {"2147483647 >> 30", 1, 0},
    {"8 >> -1", 0, 0},
    {"1 + 1 << 1", 4, 0},
    // comparisons are signed and give 0 or 1
    {"1 < 2", 1, 0},
    {"2 <= 2", 1, 0},
    {"3 > 2", 1, 0},
    {"2 >= 3", 0, 0},
    {"-1 < 0", 1, 0},
    {"0x80000000 < 0", 1, 0},
    {"3 == 3", 1, 0},
    {"3 != 3", 0, 0},
    {"1 == 2 < 3", 1, 0},
    // bitwise and logical operators
    {"6 & 3", 2, 0},
    {"6 | 3", 7, 0},
    {"6 ^ 3", 5, 0},
    {"1 | 2 ^ 3 & 4", 3, 0},
    {"5 || 0", 1, 0},
    {"0 || 0", 0, 0},
    {"2 && 3", 1, 0},
    {"0 && 1", 0, 0},
    {"1 || 0 && 0", 1, 0},
    {"!5", 0, 0},
    {"!0 + 1", 2, 0},
    {"~0", -1, 0},
    {"~-1", 0, 0},
    {"-~1", 2, 0},
    {"- - 3", 3, 0},
    {"+5", 5, 0},
    {"1 + 2 * 3", 7, 0},
    {"(1 + 2) * 3", 9, 0},
    // the short-circuit rule drops arithmetic failures of a right operand
    // whose value does not matter
    {"1 || 1/0", 1, 0},
    {"0 && 1 % 0", 0, 0},
    {"1 || 2 ** -1", 1, 0},
    {"0 && 0 ** 0", 0, 0},
    {"0 && 1/0 || 1", 1, 0},
    {"1 || 1/0 || 1 % 0", 1, 0},
    // ... and the parse goes on after the whole operand
    {"1 || (1/0)", 1, 0},
    {"0 && (1 % 0)", 0, 0},
    {"1 || 1/0 + 5", 1, 0},
    {"1 || (0 || 1/0)", 1, 0},
    {"1 || (0 || 1/0) && 1/0", 1, 0},
    {"0 && 2 ** -1 * 3 || 7", 1, 0},
    {"1 || 1/0 = 1", 1, 0},
    // the single `=`: one warning for each, even where the value does not
    // matter
    {"1 = 1", 1, 1},
    {"1 = 2", 0, 1},
    {"1 = 1 = 1", 1, 2},
    {"1 || 2 = 3", 1, 1},
    {"0 && 2 = 3", 0, 1},
    // literals in every radix
    {"31", 31, 0},
    {"0x1F", 31, 0},
    {"0X1f", 31, 0},
    {"037", 31, 0},
    {"0b11111", 31, 0},
    {"0B11111", 31, 0},
    {"0r32:v", 31, 0},
    {"0R32:V", 31, 0},
    {"0r036:z", 35, 0},
    {"0r36:Zz", 1295, 0},
    {"0r10:99", 99, 0},
    {"0r1:0111", 3, 0},
    {"0r1:1", 1, 0},
    {"0r1:", 0, 0},
    {"0x", 0, 0},
    {"0b", 0, 0},
    {"0r5:", 0, 0},
    {"0", 0, 0},
    {"00", 0, 0},
    {"0777", 511, 0},
    // overflowing literals wrap
    {"2147483648", INT_MIN, 0},
    {"4294967296", 0, 0},
    {"4294967297", 1, 0},
    {"99999999999", 1215752191, 0},
    {"0xffffffff", -1, 0},
    {"0x123456789abcdef", -1985229329, 0},
    {"0r36:zzzzzzzzzzzz", -520093697, 0},
    {"0b10000000000000000000000000000000000000001", 1, 0},
    // white space of every kind
    {" \t\n\v\f\r1\t+\n2 \r", 3, 0},
    {"( 1 )", 1, 0},
};

TEST(Evaluate, Values) {
  for (const value_case &c : value_cases) expect_value(c.expr, c.value, c.equals_warnings);
}

const failure_case failure_cases[] = {
    // arithmetic failures
    {"1 / 0", divide},
    {"0 ** 0", divide},
    {"(1 - 1) ** 0", divide},
    {"1 % 0", modulo},
    {"2 ** -1", negative},
    {"0 ** -1", negative},
    {"0 || 1/0", divide},
    {"1 && 1 % 0", modulo},
    {"(0 || 1/0)", divide},
    // the first failure is the one reported
    {"1/0 + )", divide},
    {"1/0)", divide},
    {"2 ** -1 / 0", negative},
    {"1 % 0 / 0", modulo},
    {"1 / 0 % 0", divide},
    {"1/0 || 1", divide},
    {"1/0 || 1 % 0", divide},
    {"1/0 && 1", divide},
    {"0 || 1/0 + )", divide},
    {"1 = 1/0", divide},
    {"1/0 = 1", divide},
    // syntax failures count even where the value does not matter
    {"1 || ()", malformed},
    {"1 || 1/0 + )", malformed},
    {"0 && (1/0", missing},
    {"((1 || (1/0))", missing},
    {"1 || x", bad_input},
    // malformed
    {"", malformed},
    {" \t\n", malformed},
    {"1 +", malformed},
    {"1 **", malformed},
    {"1 &&", malformed},
    {"1 ==", malformed},
    {"1 = )", malformed},
    {"-", malformed},
    {"!", malformed},
    {"()", malformed},
    {")", malformed},
    {"* 2", malformed},
    {"= 1", malformed},
    {"== 1", malformed},
    {"x", malformed},
    {"\xff", malformed},
    {"0r37:1", malformed},
    {"0r0:1", malformed},
    {"0r:1", malformed},
    {"0r5", malformed},
    {"0r100:1", malformed},
    // missing right parenthesis
    {"(1", missing},
    {"((1)", missing},
    {"(1 2", missing},
    // bad input
    {"1 + x", bad_input},
    {"1 + 0r37:1", bad_input},
    {"1 x", bad_input},
    {"2 ** x", bad_input},
    {"- x", bad_input},
    {"(x", bad_input},
    {"0x1g", bad_input},
    {"1 @ 2", bad_input},
    {"1 \x80", bad_input},
    {"1 ; 2", bad_input},
    // excess input
    {"09", excess},
    {"1)", excess},
    {"1 2", excess},
    {"(1) (2)", excess},
    {"0r1:0110", excess},
    // invalid operators
    {"1 += 2", invalid},
    {"--1", invalid},
    {"1 ++ 2", invalid},
    {"1 + ++2", invalid},
    {"1 -= 2", invalid},
    {"1 *= 2", invalid},
    {"1 /= 2", invalid},
    {"1 %= 2", invalid},
    {"1 <<= 2", invalid},
    {"1 >>= 2", invalid},
    {"1 &= 2", invalid},
    {"1 |= 2", invalid},
    {"1 ^= 2", invalid},
};

TEST(Evaluate, Failures) {
  for (const failure_case &c : failure_cases) expect_failure(c.expr, c.message);
}

TEST(Evaluate, DeepNesting) {
  const int depth = 2000;
  expect_value(repeat("(", depth) + "1" + repeat(")", depth), 1);
  expect_value(repeat("-~", depth) + "0", depth);
  expect_value(repeat("!", depth + 1) + "7", 0);
  expect_value(std::string("2").append(repeat(" ** 1", depth)), 2);
  expect_value(repeat("(1 + ", depth) + "1" + repeat(")", depth), depth + 1);
  expect_failure(repeat("(", depth) + "1", missing);
  expect_failure(repeat("(", depth) + "1" + repeat(")", depth + 1), excess);
  expect_failure(repeat("(", depth) + "1/0" + repeat(")", depth), divide);
}

// Every input ends, reads nothing past its NUL, and either succeeds or draws
// exactly one failure message naming it: here every prefix of every table
// entry, and odd bytes in several places.
TEST(Evaluate, AnyInputEndsWithOneMessageOrAValue) {
  std::vector<std::string> inputs;
  for (const value_case &c : value_cases) inputs.push_back(c.expr);
  for (const failure_case &c : failure_cases) inputs.push_back(c.expr);
  for (int b = 1; b < 256; b++) {
    std::string s(1, static_cast<char>(b));
    for (const char *pattern : {"", "1", "0r", "0r1:", "0x", "1 <<"}) {
      inputs.push_back(pattern + s);
      inputs.push_back(pattern + s + "1");
    }
  }
  for (const std::string &input : inputs) {
    for (size_t n = 0; n <= input.size(); n++) {
      std::string expr = input.substr(0, n);
      SCOPED_TRACE(expr);
      outcome r = run(expr);
      std::string rest = r.messages;
      // Drop the `=` warnings; what remains is the failure message, if any.
      for (size_t at; (at = rest.find(equals_warning)) != std::string::npos;)
        rest.erase(at, strlen(equals_warning));
      if (r.failed) {
        bool known = false;
        for (const char *message : failure_messages)
          known = known || rest == "qx: " + std::string(message) + expr + "\n";
        EXPECT_TRUE(known) << rest;
      } else {
        EXPECT_EQ(rest, "");
      }
    }
  }
  retcode = 0;
}

// The quick path of evaluate() and the full descent agree on value,
// messages and exit status for every input: here many generated ones, both
// well-formed expressions (nested, with every operator, prefix and radix)
// and random runs of tokens, most of them faulty.
struct generator {
  uint32_t state = 12345;
  uint32_t next(uint32_t n) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % n;
  }
};

const char *const numbers[] = {"0",    "1",      "2",          "3",          "7",
                               "31",   "255",    "2147483647", "2147483648", "4294967295",
                               "0x1F", "0b101",  "017",        "0r1:0111",   "0r36:z",
                               "09",   "0r37:1", "0x",         "99999999999"};
const char *const infix[] = {"||", "&&", "|",  "^",  "&", "==", "!=", "=", "<", "<=",
                             ">",  ">=", "<<", ">>", "+", "-",  "*",  "/", "%", "**"};
const char *const prefix[] = {"-", "+", "!", "~"};
const char *const oddities[] = {"(", ")", "x", "+=", "--", "++", "<<=", " ", "\t", ""};

std::string pick(generator &g, const char *const *list, size_t n) {
  return list[g.next(static_cast<uint32_t>(n))];
}

std::string well_formed(generator &g, int depth) {
  uint32_t k = depth > 4 ? 0 : g.next(5);
  std::string space = g.next(3) == 0 ? "" : " ";
  switch (k) {
    case 0:
    case 1:
      return pick(g, numbers, std::size(numbers));
    case 2:
      return pick(g, prefix, std::size(prefix)) + well_formed(g, depth + 1);
    case 3:
      return "(" + space + well_formed(g, depth + 1) + space + ")";
    default:
      return well_formed(g, depth + 1) + space + pick(g, infix, std::size(infix)) + space +
             well_formed(g, depth + 1);
  }
}

std::string token_soup(generator &g) {
  std::string s;
  for (uint32_t n = 1 + g.next(8); n > 0; n--) {
    switch (g.next(4)) {
      case 0:
        s += pick(g, numbers, std::size(numbers));
        break;
      case 1:
        s += pick(g, infix, std::size(infix));
        break;
      case 2:
        s += pick(g, prefix, std::size(prefix));
        break;
      default:
        s += pick(g, oddities, std::size(oddities));
        break;
    }
    if (g.next(2)) s += ' ';
  }
  return s;
}

outcome run_by_descent(const std::string &expr) {
  std::unique_ptr<char[]> text(new char[expr.size() + 1]);
  memcpy(text.get(), expr.c_str(), expr.size() + 1);
  outcome r;
  r.value = 0;
  testing::internal::CaptureStderr();
  r.failed = evaluate_by_descent(text.get(), &r.value);
  r.messages = testing::internal::GetCapturedStderr();
  return r;
}

TEST(Evaluate, QuickPathAgreesWithDescent) {
  generator g;
  std::vector<std::string> inputs;
  for (int i = 0; i < 6000; i++) inputs.push_back(well_formed(g, 0));
  for (int i = 0; i < 3000; i++) inputs.push_back(token_soup(g));
  inputs.push_back(repeat("(", 40) + "1" + repeat(")", 40));
  inputs.push_back(repeat("-", 40) + "1");
  inputs.push_back(repeat("1 ** ", 40) + "1");
  inputs.push_back(repeat("1 + ", 40) + "1");
  int successes = 0;
  for (const std::string &expr : inputs) {
    SCOPED_TRACE(expr);
    retcode = 0;
    outcome quick = run(expr);
    int quick_retcode = retcode;
    retcode = 0;
    outcome plain = run_by_descent(expr);
    EXPECT_EQ(quick.failed, plain.failed);
    if (!plain.failed) {
      EXPECT_EQ(quick.value, plain.value);
    }
    EXPECT_EQ(quick.messages, plain.messages);
    EXPECT_EQ(quick_retcode, retcode);
    successes += !plain.failed;
  }
  retcode = 0;
  // The generated set has plenty of both outcomes.
  EXPECT_GT(successes, 2000);
  EXPECT_GT(static_cast<int>(inputs.size()) - successes, 2000);
}

}  // namespace
