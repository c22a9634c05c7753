// Unit tests of the escaping of names in dependency files: what make and
// ninja need to read each name back as it is, and the names that one of
// them cannot read back at all.
#include <gtest/gtest.h>

#include <string>

#include "depfile.h"

namespace {

// Checks depfile_escape() from tables: one test holds names it must accept with their escaped
// form, the other names it must refuse with the exact reason. Both tests pass a flag that says
// whether the name is a target, since some names are refused only in that role.
struct EscapeCase {
  const char *name;
  const char *escaped;
};

TEST(DepfileEscape, EscapesWhatMakeAndNinjaWouldSplitOrExpand) {
  // A backslash stays single unless a space follows its run. One backslash before a space gives
  // three, two for itself and one for the space; two give five. In `a\b c` the backslash precedes
  // `b`, so only the space gains one.
  const EscapeCase cases[] = {
      {"plain/file.qx", "plain/file.qx"},
      {"", ""},
      {"a b", "a\\ b"},
      {"a  b", "a\\ \\ b"},
      {" a", "\\ a"},
      {"a#b", "a\\#b"},
      {"a:b", "a\\:b"},
      {"a::b", "a\\:\\:b"},
      {"a$b", "a$$b"},
      {"$$", "$$$$"},
      // Backslashes are doubled only where they run into a space.
      {"a\\b", "a\\b"},
      {"\\a", "\\a"},
      {"a\\\\b", "a\\\\b"},
      {"a\\ b", "a\\\\\\ b"},
      {"a\\\\ b", "a\\\\\\\\\\ b"},
      {"a\\b c", "a\\b\\ c"},
      {"-a%,+@{}!]~(x", "-a%,+@{}!]~(x"},
      {"f (1).txt", "f\\ (1).txt"},
      {"\x80\xff", "\x80\xff"},
  };
  for (const EscapeCase &c : cases) {
    // Both strings start with junk, so a successful call must overwrite `out`, even with an empty
    // result for the empty name, and must clear `why`.
    std::string out = "stale", why = "stale";
    EXPECT_TRUE(depfile_escape(c.name, false, &out, &why)) << c.name << ": " << why;
    EXPECT_EQ(out, c.escaped) << "name: " << c.name;
    EXPECT_EQ(why, "") << c.name;
  }
}

struct RefusalCase {
  // A std::string, not a pointer, because one case holds a NUL byte in the middle and needs its
  // explicit length of 3.
  std::string name;
  bool as_target;
  const char *why;
};

TEST(DepfileEscape, RefusesWhatOneOfThemCannotReadBack) {
  // Several of these characters pass elsewhere: `a:b` and `a b` are escaped, but a `:` or space at
  // the end is refused. Likewise `f (1).txt` is accepted because it does not end in `)`.
  const RefusalCase cases[] = {
      {"a\nb", false, "the name holds a line break"},
      {"a\rb", false, "the name holds a line break"},
      {"a\tb", false, "the name holds a control character"},
      {"a\033b", false, "the name holds a control character"},
      {"a\x7f", false, "the name holds a control character"},
      {std::string("a\0b", 3), false, "the name holds a control character"},
      {"a;b", false, "make or ninja cannot read `;' in a name"},
      {"a|b", false, "make or ninja cannot read `|' in a name"},
      {"a=b", false, "make or ninja cannot read `=' in a name"},
      {"a*b", false, "make or ninja cannot read `*' in a name"},
      {"a?b", false, "make or ninja cannot read `?' in a name"},
      {"a[b]", false, "make or ninja cannot read `[' in a name"},
      {"a\"b", false, "make or ninja cannot read `\"' in a name"},
      {"a'b", false, "make or ninja cannot read `'' in a name"},
      {"a&b", false, "make or ninja cannot read `&' in a name"},
      {"a<b>", false, "make or ninja cannot read `<' in a name"},
      {"a^b", false, "make or ninja cannot read `^' in a name"},
      {"a`b", false, "make or ninja cannot read ``' in a name"},
      {"a\\#b", false, "make and ninja read a backslash before `#' differently"},
      {"a\\:b", false, "make and ninja read a backslash before `:' differently"},
      {"a\\$b", false, "make and ninja read a backslash before `$' differently"},
      {"dir\\", false, "the name ends in a backslash"},
      {"a:", false, "the name ends in `:'"},
      {"a ", false, "the name ends in a space"},
      {"~/x", false, "make reads a name that begins with `~' as a home directory"},
      {"lib(member)", false, "make reads a name that ends in `)' after a `(' as an archive member"},
      {"(x)", false, "make reads a name that ends in `)' after a `(' as an archive member"},
      {"a%b", true, "make reads `%' in a target as a pattern"},
      {".IGNORE", true, "make reads a target of that form as a special target"},
      {".SECONDEXPANSION", true, "make reads a target of that form as a special target"},
  };
  for (const RefusalCase &c : cases) {
    // What a refusal leaves in `out` is not checked; only the result and the reason are.
    std::string out, why;
    EXPECT_FALSE(depfile_escape(c.name, c.as_target, &out, &why)) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
  }
  // Only targets are read as patterns or special targets.
  for (const char *name : {"a%b", ".IGNORE", ".x", "x/.IGNORE", ".Ignore"}) {
    // `a%b` and `.IGNORE` are refused as targets in the table above, so these calls show that the
    // flag alone decides.
    std::string out, why;
    EXPECT_TRUE(depfile_escape(name, false, &out, &why)) << name;
  }
  // Near misses of the special form: lower or mixed case, a directory in front, or a dot alone.
  for (const char *name : {".x", "x/.IGNORE", ".Ignore", "."}) {
    std::string out, why;
    EXPECT_TRUE(depfile_escape(name, true, &out, &why)) << name;
  }
}

}  // namespace
