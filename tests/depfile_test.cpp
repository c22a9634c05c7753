// Unit tests of the escaping of names in dependency files: what make and
// ninja need to read each name back as it is.
#include <gtest/gtest.h>

#include <string>

#include "depfile.h"

namespace {

struct EscapeCase {
  const char *name;
  const char *escaped;
};

TEST(DepfileEscape, EscapesWhatMakeAndNinjaWouldSplitOrExpand) {
  const EscapeCase cases[] = {
      {"plain/file.qx", "plain/file.qx"},
      {"", ""},
      {"a b", "a\\ b"},
      {"a  b", "a\\ \\ b"},
      {"a\tb", "a\\\tb"},
      {"a#b", "a\\#b"},
      {"a:b", "a\\:b"},
      {"C:", "C\\:"},
      {"a$b", "a$$b"},
      {"$$", "$$$$"},
      // Backslashes are doubled only where they run into an escape or the
      // end of the name.
      {"a\\b", "a\\b"},
      {"a\\ b", "a\\\\\\ b"},
      {"a\\\\#b", "a\\\\\\\\\\#b"},
      {"dir\\", "dir\\\\"},
      {"x\\\\", "x\\\\\\\\"},
      {"a\\b c", "a\\b\\ c"},
      {"%;*?[]|&\"'", "%;*?[]|&\"'"},
  };
  for (const EscapeCase &c : cases) {
    std::string out = "stale";
    EXPECT_TRUE(depfile_escape(c.name, &out)) << c.name;
    EXPECT_EQ(out, c.escaped) << "name: " << c.name;
  }
}

TEST(DepfileEscape, RefusesLineBreaks) {
  for (const char *name : {"a\nb", "\n", "end\n", "a\rb"}) {
    std::string out;
    EXPECT_FALSE(depfile_escape(name, &out)) << name;
  }
}

}  // namespace
