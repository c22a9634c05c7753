// Unit tests of the format engine: each case runs expand_format on a fresh
// obstack and compares the text it appended and the messages it printed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../lib/obstack.h"
#include "common.h"
#include "format.h"

namespace {

struct format_result {
  std::string out;
  std::string err;
};

// Runs the engine with `args` (the format first, then the values), each
// passed as a text value, unless `builtin_at` names one to pass as a builtin
// reference instead.
format_result run(const std::vector<std::string> &args, int builtin_at = -1) {
  std::vector<token_value> values(args.size());
  std::vector<token_value *> argv(args.size());
  for (size_t i = 0; i < args.size(); i++) {
    if (static_cast<int>(i) == builtin_at) {
      values[i].kind = value_builtin;
    } else {
      values[i].kind = value_text;
      values[i].text = args[i].c_str();
      values[i].len = args[i].size();
    }
    argv[i] = &values[i];
  }
  obstack obs;
  obstack_init(&obs);
  testing::internal::CaptureStderr();
  expand_format(&obs, static_cast<int>(argv.size()), argv.data());
  format_result r;
  r.err = testing::internal::GetCapturedStderr();
  r.out.assign(obstack_base(&obs), obstack_object_size(&obs));
  obstack_free(&obs, nullptr);
  return r;
}

struct format_case {
  std::vector<std::string> args;  // the format, then the values
  std::string out;
  std::string err;
};

void check_cases(const std::vector<format_case> &cases) {
  for (const format_case &c : cases) {
    SCOPED_TRACE("format `" + c.args[0] + "' with " + std::to_string(c.args.size() - 1) +
                 " value(s)");
    format_result r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

std::string unrecognized(const std::string &format) {
  return "qx: Warning: unrecognized specifier in `" + format + "'\n";
}

TEST(Format, IntegersWithFlagsAndWidth) {
  check_cases({
      {{"%d", "42"}, "42", ""},
      {{"%5d", "42"}, "   42", ""},
      {{"%-5d|", "42"}, "42   |", ""},
      {{"%05d", "42"}, "00042", ""},
      {{"%+d", "42"}, "+42", ""},
      {{"% d", "42"}, " 42", ""},
      {{"% i", "42"}, " 42", ""},
      {{"%u", "-1"}, "4294967295", ""},
      {{"%x", "255"}, "ff", ""},
      {{"%X", "255"}, "FF", ""},
      {{"%#x", "255"}, "0xff", ""},
      {{"%#X", "255"}, "0XFF", ""},
      {{"%06x", "255"}, "0000ff", ""},
      {{"%o", "8"}, "10", ""},
      {{"%#o", "8"}, "010", ""},
      // the C locale has no grouping, but the flag is accepted
      {{"%'d", "1234567"}, "1234567", ""},
  });
}

TEST(Format, FlagsMayRepeatInAnyOrder) {
  check_cases({
      {{"%+++--5d|", "42"}, "+42  |", ""},
      {{"%-+5d|", "42"}, "+42  |", ""},
      {{"%++++++++++++++++++++++++++++++++++++++++d", "5"}, "+5", ""},
      {{"%--------------------------------0000000000000000000008d|", "5"}, "5       |", ""},
      // all six flags at once, the most a directive can carry with l
      {{"%'+- 0#12.3lf|", "3.14159"}, "+3.142      |", ""},
      {{"%#'#'#'g|", "2"}, "2.00000|", ""},
  });
}

TEST(Format, WidthAndPrecisionFromArguments) {
  check_cases({
      {{"%*d|", "4", "7"}, "   7|", ""},
      {{"%.*d", "3", "7"}, "007", ""},
      {{"%*d|", "-4", "7"}, "7   |", ""},
      {{"%*.*d|", "6", "3", "7"}, "   007|", ""},
      {{"%.*d|", "-1", "7"}, "7|", ""},  // a negative precision means none
      {{"%*s|", "3", "a"}, "  a|", ""},
      {{"%*c|", "3", "65"}, "  A|", ""},
      {{"%*d|"}, "0|", ""},  // width and value both missing
  });
}

TEST(Format, WidthAndPrecisionFromDigits) {
  check_cases({
      {{"%.3s", "abcdef"}, "abc", ""},
      {{"%5.1s|", "abc"}, "    a|", ""},
      {{"%.s|", "abc"}, "|", ""},
      {{"%.d|", "0"}, "|", ""},
      {{"%.f", "2.5"}, "2", ""},
      {{"%8.3e", "1234.5"}, "1.234e+03", ""},
      // digits wrap modulo 2^32: 4294967297 is a width of 1, 4294967299 a
      // precision of 3 and 4294967295 a precision of -1 (none)
      {{"%4294967297d|", "7"}, "7|", ""},
      {{"%.4294967299d", "7"}, "007", ""},
      {{"%.4294967295d", "7"}, "7", ""},
  });
}

TEST(Format, WidthWithoutMagnitudeGivesNothing) {
  // 2147483648 wraps to INT_MIN, whose magnitude no int holds; the value is
  // still consumed and converted
  check_cases({
      {{"<%2147483648d>%d", "7", "8"}, "<>8", ""},
      {{"<%*d>", "-2147483648", "7"}, "<>", ""},
      {{"<%-2147483648s>", "x"}, "<>", ""},
      {{"<%2147483648d>", "7x"}, "<>", "qx: non-numeric argument 7x\n"},
  });
}

TEST(Format, WideOutputGrowsTheObstack) {
  format_result r = run({"%9000d|%-9000s|", "1", "x"});
  EXPECT_EQ(r.out, std::string(8999, ' ') + "1|x" + std::string(8999, ' ') + "|");
  EXPECT_EQ(r.err, "");
}

TEST(Format, FloatingPoint) {
  check_cases({
      {{"%.2f", "3.14159"}, "3.14", ""},
      {{"%e", "1"}, "1.000000e+00", ""},
      {{"%E", "1"}, "1.000000E+00", ""},
      {{"%F", "1.5"}, "1.500000", ""},
      {{"%g", "0.0001"}, "0.0001", ""},
      {{"%G", "1e-10"}, "1E-10", ""},
      {{"%a", "1"}, "0x1p+0", ""},
      {{"%A", "1"}, "0X1P+0", ""},
      {{"%+.1f", "2"}, "+2.0", ""},
      {{"%#.0f", "2"}, "2.", ""},
      {{"%08.2f", "-1.5"}, "-0001.50", ""},
      {{"%lf", "1.5"}, "1.500000", ""},  // l with a floating conversion is kept
      {{"%f", "inf"}, "inf", ""},
      {{"%'.2f", "1234.5"}, "1234.50", ""},
  });
}

TEST(Format, CharactersAndStrings) {
  check_cases({
      {{"%c", "65"}, "A", ""},
      {{"%-3c|", "65"}, "A  |", ""},
      {{"%c", "321"}, "A", ""},  // the C library takes the low byte
      // a NUL character ends the piece: nothing of it is kept after the NUL
      {{"<%c>", "0"}, "<>", ""},
      {{"<%3c>", "0"}, "<  >", ""},
      {{"<%-3c>", "0"}, "<>", ""},
      {{"%s", "text with % inside"}, "text with % inside", ""},
      {{"%-4s|", "ab"}, "ab  |", ""},
  });
}

TEST(Format, ShortModifiersApplyToAnInt) {
  check_cases({
      {{"%hhd", "300"}, "44", ""},
      {{"%hd", "70000"}, "4464", ""},
      {{"%hhu", "-1"}, "255", ""},
      {{"%hx", "-1"}, "ffff", ""},
      {{"%#hho", "8"}, "010", ""},
  });
}

TEST(Format, LongValues) {
  if (sizeof(long) < 8) GTEST_SKIP() << "long has 32 bits here";
  check_cases({
      {{"%ld", "99999999999"}, "99999999999", ""},
      {{"%ld", "-99999999999"}, "-99999999999", ""},
      {{"%lx", "-1"}, "ffffffffffffffff", ""},
      {{"%ld", "99999999999999999999"}, "9223372036854775807", "qx: numeric overflow detected\n"},
      {{"%ld", "-99999999999999999999"}, "-9223372036854775808", "qx: numeric overflow detected\n"},
      {{"%d", "99999999999"}, "2147483647", "qx: numeric overflow detected\n"},
  });
}

TEST(Format, MissingValuesTakeDefaults) {
  check_cases({
      {{"%s|"}, "|", ""},
      {{"%d"}, "0", ""},
      {{"%.2f"}, "0.00", ""},
      {{"<%c>"}, "<>", ""},
      {{"%ld"}, "0", ""},
      {{"%d %d %s", "1"}, "1 0 ", ""},
  });
}

TEST(Format, LiteralTextAndPercent) {
  check_cases({
      {{""}, "", ""},
      {{"no directive at all"}, "no directive at all", ""},
      {{"%%"}, "%", ""},
      {{"a%%b%%"}, "a%b%", ""},
      {{"100%%%d%%", "5"}, "100%5%", ""},
      {{"%d", "1", "2", "3"}, "1", ""},  // left-over values are ignored
      {{"x", "1"}, "x", ""},
  });
  // no argument at all: an empty format
  obstack obs;
  obstack_init(&obs);
  testing::internal::CaptureStderr();
  expand_format(&obs, 0, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(obstack_object_size(&obs), 0u);
  obstack_free(&obs, nullptr);
}

TEST(Format, AppendsToTheGrowingObject) {
  token_value format;
  format.kind = value_text;
  format.text = "<%s>";
  format.len = 4;
  token_value value;
  value.kind = value_text;
  value.text = "v";
  value.len = 1;
  token_value *argv[] = {&format, &value};
  obstack obs;
  obstack_init(&obs);
  obstack_str_grow(&obs, "before");
  expand_format(&obs, 2, argv);
  EXPECT_EQ(std::string(obstack_base(&obs), obstack_object_size(&obs)), "before<v>");
  obstack_free(&obs, nullptr);
}

TEST(Format, RejectedDirectivesWarnAndVanish) {
  const std::vector<std::string> formats = {
      "<%5%>", "<%+s>", "<%#d>", "<%.3c>", "<%lc>", "<%ls>", "<%hf>", "<%hhe>",  "<%hs>",
      "<%hc>", "<%q>",  "<%'x>", "<% u>",  "<%+o>", "<%0s>", "<%0c>", "<%#c>",   "<%#s>",
      "<%#u>", "<%'s>", "<%'a>", "<%'E>",  "<%n>",  "<%p>",  "<%hp>", "<%\x80>", "<%\xff>",
  };
  for (const std::string &f : formats) {
    SCOPED_TRACE("format `" + f + "'");
    format_result r = run({f, "1"});
    EXPECT_EQ(r.out, "<>");
    EXPECT_EQ(r.err, unrecognized(f));
  }
}

TEST(Format, RejectedDirectiveResumesAfterItsConversion) {
  check_cases({
      // the second l is the rejected conversion; d is plain text again
      {{"%lld|", "5"}, "d|", unrecognized("%lld|")},
      {{"%hhhd|", "5"}, "d|", unrecognized("%hhhd|")},
      {{"%Lf|", "5"}, "f|", unrecognized("%Lf|")},
      {{"%zd|", "5"}, "d|", unrecognized("%zd|")},
      {{"%1$d|", "5"}, "d|", unrecognized("%1$d|")},
      // no value is consumed by the rejected conversion itself
      {{"%q%d", "5"}, "5", unrecognized("%q%d")},
      // but a * width or precision has consumed its value
      {{"%*q%d", "5", "6"}, "6", unrecognized("%*q%d")},
      {{"%*.*lc%s", "1", "2", "x"}, "x", unrecognized("%*.*lc%s")},
      // only the first byte of a multibyte character is the conversion
      {{"%\xc3\xa9", "5"}, "\xa9", unrecognized("%\xc3\xa9")},
      {{"%q%q", "5"}, "", unrecognized("%q%q") + unrecognized("%q%q")},
  });
}

TEST(Format, DirectiveCutShortByTheEnd) {
  // every stage of a directive may meet the end of the format
  const std::vector<std::string> formats = {
      "x%", "x%-", "x%'+- 0#", "x%5", "x%*", "x%.", "x%.5", "x%.*", "x%l", "x%h", "x%hh", "x%5.3hh",
  };
  for (const std::string &f : formats) {
    SCOPED_TRACE("format `" + f + "'");
    format_result r = run({f, "1", "2"});
    EXPECT_EQ(r.out, "x");
    EXPECT_EQ(r.err, unrecognized(f));
  }
}

TEST(Format, NumericArgumentWarnings) {
  check_cases({
      {{"%d", "12abc"}, "12", "qx: non-numeric argument 12abc\n"},
      {{"%d", "abc"}, "0", "qx: non-numeric argument abc\n"},
      {{"%d", "5 "}, "5", "qx: non-numeric argument 5 \n"},
      {{"%d", " "}, "0", "qx: non-numeric argument  \n"},
      {{"%d", "0x10"}, "0", "qx: non-numeric argument 0x10\n"},
      {{"%d", ""}, "0", "qx: empty string treated as 0\n"},
      {{"%d", " 5"}, "5", "qx: leading whitespace ignored\n"},
      {{"%d", "\t-5"}, "-5", "qx: leading whitespace ignored\n"},
      {{"%d", "+7"}, "7", ""},
      {{"%d", "-2147483648"}, "-2147483648", ""},
      {{"%d", "2147483648"}, "2147483647", "qx: numeric overflow detected\n"},
      {{"%d", "-99999999999"}, "-2147483648", "qx: numeric overflow detected\n"},
      {{"%d", "99999999999999999999"}, "2147483647", "qx: numeric overflow detected\n"},
      // one warning per argument, the first that applies; the value still
      // saturates
      {{"%d", " 99999999999"}, "2147483647", "qx: leading whitespace ignored\n"},
      {{"%d", "99999999999x"}, "2147483647", "qx: non-numeric argument 99999999999x\n"},
      {{"%d", " 5x"}, "5", "qx: non-numeric argument  5x\n"},
      // width and precision are converted the same way
      {{"%*d|", "x", "5"}, "5|", "qx: non-numeric argument x\n"},
      {{"%.*d|", "", "5"}, "5|", "qx: empty string treated as 0\n"},
      {{"%c", "65x"}, "A", "qx: non-numeric argument 65x\n"},
      {{"%hhd", "99999999999"}, "-1", "qx: numeric overflow detected\n"},
      // strings are not converted
      {{"%s|", ""}, "|", ""},
      {{"%s", " 12abc"}, " 12abc", ""},
  });
}

TEST(Format, FloatingArgumentWarnings) {
  check_cases({
      {{"%.1f", "1.5x"}, "1.5", "qx: non-numeric argument 1.5x\n"},
      {{"%.1f", ""}, "0.0", "qx: empty string treated as 0\n"},
      {{"%.1f", " 2"}, "2.0", "qx: leading whitespace ignored\n"},
      {{"%f", "1e400"}, "inf", "qx: numeric overflow detected\n"},
      {{"%e", "-1e400"}, "-inf", "qx: numeric overflow detected\n"},
      {{"%.1f", "0x1p1"}, "2.0", ""},
  });
}

TEST(Format, WarningsFollowTheOrderOfConsumption) {
  check_cases({
      {{"%*.*d", "", "a", " 1"},
       "1",
       "qx: empty string treated as 0\nqx: non-numeric argument a\nqx: leading whitespace "
       "ignored\n"},
      {{"%q%d", "x"}, "0", unrecognized("%q%d") + "qx: non-numeric argument x\n"},
  });
}

TEST(Format, BuiltinReferencesReadAsEmptyText) {
  format_result r = run({"<%s>", "ignored"}, 1);
  EXPECT_EQ(r.out, "<>");
  EXPECT_EQ(r.err, "");
  r = run({"<%d>", "ignored"}, 1);
  EXPECT_EQ(r.out, "<0>");
  EXPECT_EQ(r.err, "qx: empty string treated as 0\n");
  r = run({"%d", "5"}, 0);  // the format itself
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

}  // namespace
