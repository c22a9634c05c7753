// The regular-expression engine: its answers on expressions of every shape,
// compared with the C library's engine where the C library has one, and
// the inputs that must neither crash nor take long.
#include "regex_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#ifdef QX_HAVE_GNU_REGEX
#include "gnu_regex.h"
#include "regex_differences.h"
#endif

namespace {

// One engine's answer in the form both engines fill, so that compare can set two of them side by
// side. A compile failure leaves match at -1 and the spans empty, and start and end mean something
// only when match is 0 or more; entry 0 is the whole match and entry g is group g.
struct outcome {
  std::string error;  // the compile message, empty when it compiled
  size_t groups = 0;
  long match = -1;
  std::vector<long> start, end;
};

outcome ours(const std::string &p, const std::string &text, size_t from) {
  outcome o;
  const char *msg = nullptr;
  regex *re = regex_compile(p.data(), p.size(), &msg);
  if (!re) {
    o.error = msg;
    return o;
  }
  o.groups = regex_groups(re);
  regex_registers regs;
  o.match = regex_search(re, text.data(), text.size(), from, text.size() - from, &regs);
  if (o.match >= 0) {
    o.start = regs.start;
    o.end = regs.end;
    const char *wrong = regex_check(re, text.data(), text.size(), regs);
    EXPECT_EQ(wrong, nullptr) << wrong << ": `" << p << "' in `" << text << "'";
  }
  regex_free(re);
  return o;
}

std::string show(const std::string &s) {
  std::string out;
  // The bytes are read as unsigned so that one above 127 prints as two hex digits: 0xe9 gives
  // \xe9, where a negative char would be widened to ffffffe9.
  for (unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c < 32 || c > 126) {
      char b[8];
      snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

TEST(RegexEngine, SpansAndGroups) {
  struct row {
    const char *pattern, *text;
    long match;
    std::vector<long> spans;  // start and end of the match, then of each group
  } rows[] = {
      {"b", "abc", 1, {1, 2}},
      {"a*", "baaa", 0, {0, 0}},
      {"\\(a\\|ab\\)\\(c\\|bcd\\)", "abcd", 0, {0, 4, 0, 1, 1, 4}},  // longest, not first
      {"\\(a*\\)*", "b", 0, {0, 0, 0, 0}},
      {"\\(\\|a\\)\\(a*\\)", "a", 0, {0, 1, 0, 1, 1, 1}},  // an empty alternative last
      {"\\(a\\)\\|b\\|\\(c\\)", "c", 0, {0, 1, -1, -1, 0, 1}},
      {"\\(a\\)*", "aaa", 0, {0, 3, 2, 3}},
      {"x\\(a\\|b\\)+y", "xabay", 0, {0, 5, 3, 4}},
      {"\\(a*\\|.\\)*.?", "abb", 0, {0, 3, 1, 2}},  // an empty round ends the loop
      {"\\(\\(\\)\\|b\\)*",
       "b",
       0,
       {0, 1, 0, 1, 0, 0}},  // an empty round before the one that counts
      {"^b", "a\nb", 2, {2, 3}},
      {"a$", "a\nb", 0, {0, 1}},
      {"\\`b", "a\nb", -1, {}},
      {"\\<b", "ab b", 3, {3, 4}},
      {"a\\>", "aa a", 1, {1, 2}},
      {"\\(a*\\)b\\1", "aabaa", 0, {0, 5, 0, 2}},
      {"\\(a\\)*b\\1", "b", -1, {}},  // a group that took no part matches nothing
      {"[]a-]", "-", 0, {0, 1}},
      {"[^a]", "\n", 0, {0, 1}},
      {".", "\n", -1, {}},
      {"*a", "*a", 0, {0, 2}},
      {"a**", "aa", 0, {0, 2}},
      {"a\\{2\\}", "a{2}", 0, {0, 4}},
  };
  for (const row &r : rows) {
    outcome o = ours(r.pattern, r.text, 0);
    ASSERT_EQ(o.error, "") << r.pattern;
    EXPECT_EQ(o.match, r.match) << r.pattern << " in " << show(r.text);
    if (r.match < 0 || o.match != r.match) continue;
    std::vector<long> spans;
    for (size_t g = 0; g < o.start.size(); g++) {
      spans.push_back(o.start[g]);
      spans.push_back(o.end[g]);
    }
    EXPECT_EQ(spans, r.spans) << r.pattern << " in " << show(r.text);
  }
}

// The check of an answer accepts the spans a path gives and rejects those
// no path can give.
TEST(RegexEngine, CheckOfAnAnswer) {
  struct row {
    const char *pattern, *text;
    std::vector<long> spans;  // start and end of the match, then of each group
    bool holds;
  } rows[] = {
      {"\\(\\|\\|.\\|\\)*\\(b\\)", "ab", {0, 2, 0, 1, 1, 2}, true},
      {"\\(\\|\\|.\\|\\)*\\(b\\)", "ab", {0, 2, 0, -1, -1, -1}, false},  // no span
      {"\\(\\|\\|.\\|\\)*\\(b\\)", "ab", {0, 2, 0, 1, -1, -1}, false},  // the mandatory group unset
      {"\\(\\|\\|.\\|\\)*\\(b\\)", "ab", {0, 2, 0, 1, 1, 1}, false},    // the mandatory group empty
      {"\\(a*\\|.\\|\\)+\\(b\\)", "abb", {0, 3, 1, 2, 2, 3}, true},
      {"\\(a*\\|.\\|\\)+\\(b\\)", "abb", {0, 3, 0, 1, 2, 3}, false},  // a round is left out
      {"\\(a\\|b\\)*c", "abc", {0, 3, 1, 2}, true},
      {"\\(a\\|b\\)*c", "abc", {0, 3, 0, 1}, false},           // not the last round
      {"\\(a\\|b\\)*c", "abc", {0, 3, 2, 3}, false},           // outside the rounds
      {"\\(a\\|b\\)*c", "abc", {0, 3, 0, 4}, false},           // outside the match
      {"\\(a\\)\\|b", "b", {0, 1, 0, 1}, false},               // not on the path
      {"\\(\\(a\\)\\|b\\)*", "ab", {0, 2, 1, 2, 0, 1}, true},  // kept from an earlier round
      {"\\(a*\\)b\\1", "aabaa", {0, 5, 0, 2}, true},
      {"\\(a*\\)b\\1", "aabaa", {0, 5, 1, 2}, false},
      {"\\(a\\)", "a", {0, 1, 1, 0}, false},  // an end before the start
  };
  for (const row &r : rows) {
    const char *msg;
    regex *re = regex_compile(r.pattern, strlen(r.pattern), &msg);
    ASSERT_NE(re, nullptr) << r.pattern;
    regex_registers regs;
    for (size_t i = 0; i < r.spans.size(); i += 2) {
      regs.start.push_back(r.spans[i]);
      regs.end.push_back(r.spans[i + 1]);
    }
    EXPECT_EQ(regex_check(re, r.text, strlen(r.text), regs) == nullptr, r.holds)
        << r.pattern << " in " << r.text;
    regex_free(re);
  }
}

// The empty text plays no part in a row that passes, since ours returns before searching. An
// expression that compiles by mistake gives an empty error and so fails its row.
TEST(RegexEngine, CompileErrors) {
  struct row {
    const char *pattern, *message;
  } rows[] = {
      {"\\(a", "Unmatched ( or \\("},
      {"a\\)", "Unmatched ) or \\)"},
      {"a\\", "Trailing backslash"},
      {"[a", "Unmatched [, [^, [:, [., or [="},
      {"[", "Invalid regular expression"},
      {"\\(a\\)\\2", "Invalid back reference"},
      {"\\(a\\1\\)", "Invalid back reference"},
      {"\\(a\\)\\|\\1", "Invalid back reference"},
      {"[a-c-e]", "Invalid range end"},
      {"[[.ab.]]", "Invalid collation character"},
      {"[[..]", "Unmatched [, [^, [:, [., or [="},  // the end comes first
      {"[[..]a]", "Invalid collation character"},
      {"[[==]", "Invalid collation character"},  // at once for a class
      {"[a-[====]]", "Invalid range end"},       // a class ends no range
  };
  for (const row &r : rows) EXPECT_EQ(ours(r.pattern, "", 0).error, r.message) << r.pattern;
}

// Inputs whose size would make a backtracking engine or a recursive parser
// fail: they must give their answer.
TEST(RegexEngine, LargeInputs) {
  std::string nested;
  for (int i = 0; i < 100000; i++) nested += "\\(";
  nested += "a";
  for (int i = 0; i < 100000; i++) nested += "\\)";
  outcome o = ours(nested, "xa", 0);
  EXPECT_EQ(o.match, 1);
  EXPECT_EQ(o.groups, 100000u);
  // Groups are numbered by their opening parenthesis, so the last one is the innermost, and it
  // starts at the "a" like the others.
  EXPECT_EQ(o.start.back(), 1);
  // Cutting two bytes removes the last "\)", which leaves only the outermost group open.
  EXPECT_EQ(ours(nested.substr(0, nested.size() - 2), "a", 0).error, "Unmatched ( or \\(");

  std::string stacked =
      "\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(\\(a+\\)+\\)+\\)+\\)+\\)+\\)+\\)+\\)+\\)+\\)+\\)+b";
  std::string as(20000, 'a');
  // With no "b" to find, a backtracking engine would try every way of sharing the a's among the
  // nested repetitions before giving up.
  EXPECT_EQ(ours(stacked, as, 0).match, -1);
  EXPECT_EQ(ours(stacked, as + "b", 0).match, 0);
  // The ways to split the run into ones and twos grow exponentially with its length: three a's
  // already have three, a+a+a, a+aa and aa+a.
  EXPECT_EQ(ours("\\(a\\|aa\\)*c", as, 0).match, -1);
  // The result counts from the start of the text, not from `from`, hence 5 and not 0.
  EXPECT_EQ(ours("\\(a\\|aa\\)*c", as + "c", 5).match, 5);
}

// The first handle is still held when the second is asked for, so both must be the same object,
// and each compile is paired with its own release.
TEST(RegexEngine, CacheKeepsCompiledExpressions) {
  const char *msg;
  regex *a = regex_compile_cached("a\\(b\\)", 6, &msg);
  regex *b = regex_compile_cached("a\\(b\\)", 6, &msg);
  EXPECT_EQ(a, b);
  regex_release(a);
  regex_release(b);
  // Expressions differing after a NUL byte are different expressions.
  regex *c = regex_compile_cached("a\0b", 3, &msg);
  regex *d = regex_compile_cached("a\0c", 3, &msg);
  EXPECT_NE(c, d);
  regex_registers regs;
  // Only the explicit lengths tell the two expressions apart: read as C strings, both would be
  // "a".
  EXPECT_EQ(regex_search(d, "xa\0c", 4, 0, 4, &regs), 1);
  EXPECT_EQ(regex_search(c, "xa\0c", 4, 0, 4, &regs), -1);
  regex_release(c);
  regex_release(d);
  // Twenty different expressions pass through the cache, each released before the next. Each must
  // match its own text, so getting the entry for "x3" when asking for "x4" would fail.
  for (int i = 0; i < 20; i++) {
    char p[16];
    int n = snprintf(p, sizeof p, "x%d", i);
    regex *e = regex_compile_cached(p, static_cast<size_t>(n), &msg);
    EXPECT_EQ(regex_search(e, p, static_cast<size_t>(n), 0, static_cast<size_t>(n), nullptr), 0);
    regex_release(e);
  }
}

#ifdef QX_HAVE_GNU_REGEX

// The counterpart of ours for the C library's engine, with the same arguments and result. The
// search writes straight into the outcome's vectors, so they are to be read only after a match.
outcome theirs(const std::string &p, const std::string &text, size_t from) {
  outcome o;
  const char *msg = nullptr;
  gnu_regex *re = gnu_regex_compile(p.data(), p.size(), &msg);
  if (!re) {
    o.error = msg;
    return o;
  }
  o.groups = gnu_regex_groups(re);
  o.match =
      gnu_regex_search(re, text.data(), text.size(), from, text.size() - from, &o.start, &o.end);
  gnu_regex_free(re);
  return o;
}

// Compares the two engines on one expression and text; returns a report of
// the difference, or an empty string.
std::string compare(const std::string &p, const std::string &text, size_t from) {
  outcome a = ours(p, text, from), b = theirs(p, text, from);
  if (a.error != b.error)
    return "compile `" + show(p) + "': ours \"" + a.error + "\", the C library's \"" + b.error +
           "\"";
  if (!a.error.empty()) return "";
  bool same = a.groups == b.groups && a.match == b.match &&
              (a.match < 0 || (a.start == b.start && a.end == b.end));
  if (same || known_difference(p, a.match, a.start, a.end, b.match, b.start, b.end)) return "";
  const char *msg;
  regex *re = regex_compile(p.data(), p.size(), &msg);
  bool impossible = impossible_answer(re, text, b.match, b.start, b.end);
  regex_free(re);
  if (impossible) return "";
  auto spans = [](const outcome &o) {
    std::string s = std::to_string(o.match);
    for (size_t g = 0; o.match >= 0 && g < o.start.size(); g++)
      s += " (" + std::to_string(o.start[g]) + "," + std::to_string(o.end[g]) + ")";
    return s;
  };
  return "`" + show(p) + "' in `" + show(text) + "' from " + std::to_string(from) + ": ours " +
         spans(a) + ", the C library's " + spans(b);
}

// Expressions made of the pieces most likely to show a difference, on
// short texts of the bytes they test.
TEST(RegexEngine, SameAsTheCLibrary) {
  // Letters a and b, the group marks and "\|" are listed twice, so they are drawn twice as often.
  // Many of the expressions do not compile, which puts the error messages to the test too.
  const char *pieces[] = {"a",   "b",   "a",   "b",   "\\(",   "\\)",  "\\|", "*",   "+",
                          "?",   ".",   "^",   "$",   "[ab]",  "[^a]", "\\1", "\\2", "\\b",
                          "\\<", "\\>", "\\w", "\\W", "\\`",   "\\'",  "\n",  "[",   "]",
                          "-",   "\\B", "\\s", "c",   "[a-c]", "\\(",  "\\)", "\\|"};
  const char text_bytes[] = "abab\n *c";
  // The fixed seed and plain remainders give the same cases on every run. Adding a piece or
  // another draw changes the cases that follow.
  std::mt19937 random(12345);
  int reported = 0;
  for (int i = 0; i < 40000 && reported < 10; i++) {
    std::string p;
    // The first half uses 1 to 5 pieces, the second 1 to 9.
    int n = 1 + static_cast<int>(random() % (i < 20000 ? 5 : 9));
    for (int k = 0; k < n; k++) p += pieces[random() % (sizeof pieces / sizeof *pieces)];
    std::string text;
    // Takes 0 to 6 bytes; the remainder of 8 leaves out the string's closing NUL.
    for (int k = static_cast<int>(random() % 7); k > 0; k--) text += text_bytes[random() % 8];
    // Tries offset 0 and, unless the text is empty, one more past the middle: 0 and 4 for six
    // bytes. The 1 added keeps the step from being zero on an empty text.
    for (size_t from = 0; from <= text.size(); from += text.size() / 2 + 1) {
      std::string d = compare(p, text, from);
      if (d.empty()) continue;
      ADD_FAILURE() << d;
      reported++;
      // One report for each expression and text, so that a single bad pair does not use up two of
      // the ten.
      break;
    }
  }
}

#endif

}  // namespace
