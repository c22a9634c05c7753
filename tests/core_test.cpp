// Unit tests of the core of qx: the hash and the lookup modes of the symbol
// table, numeric_arg and ntoa, the delimiter matching and token scanning of
// the input unit, the sync-line rules of shipout_text and the room left in
// an output stream.
//
// The units keep process-wide state that may be initialised only once, so
// every test calls init_core() first and uses names of its own.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../lib/obstack.h"
#include "../lib/platform.h"
#include "common.h"
#include "messages.h"
#include "input.h"
#include "symtab.h"
#include "builtin.h"
#include "number_text.h"
#include "output.h"
#include "debug.h"

namespace {

// Defines a text macro from a NUL-terminated text.
void define_text(const char *name, const char *text, symbol_lookup mode) {
  define_user_macro(name, text, strlen(text), mode);
}

void init_core() {
  static bool done = false;
  if (done) return;
  done = true;
  hash_table_size = 1;  // one chain, so its order is visible
  warning_status = 0;
  input_init();
  output_init();
  symtab_init();
}

// ---------------------------------------------------------------- hash

TEST(Hash, RotatesLeftBySevenAndAddsSignedBytes) {
  EXPECT_EQ(hash(""), 0u);
  EXPECT_EQ(hash("a"), 97u);
  EXPECT_EQ(hash("ab"), 97u * 128 + 98);
  EXPECT_EQ(hash("define"), 1557822091u);
  EXPECT_EQ(hash("abcdefgh"), 1300053766u);  // wraps past 32 bits
  EXPECT_EQ(hash("\xff"), 0xffffffffu);      // -1
  EXPECT_EQ(hash("a\x80"), 97u * 128 - 128);
  EXPECT_EQ(hash("\xe9t\xe9"), 4294621672u);
}

// ---------------------------------------------------------------- symbols

// The records of the single chain whose name is `name`, in chain order.
std::vector<symbol *> records_of(const char *name) {
  std::vector<symbol *> out;
  symtab_sort();
  for (symbol *s = symtab[0]; s; s = s->next)
    if (strcmp(s->name, name) == 0) out.push_back(s);
  return out;
}

std::string text_of(const symbol *s) {
  return s->value.kind == value_text ? s->value.text : "<void>";
}

TEST(Lookup, FindAndInsert) {
  init_core();
  EXPECT_EQ(lookup_symbol("fi_a", lookup_find), nullptr);
  symbol *s = lookup_symbol("fi_a", lookup_insert);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->name, "fi_a");
  EXPECT_EQ(s->value.kind, value_void);
  EXPECT_FALSE(s->traced || s->hidden || s->builtin_args || s->needs_parens || s->doomed);
  EXPECT_EQ(s->active_calls, 0);
  EXPECT_EQ(lookup_symbol("fi_a", lookup_find), s);
  EXPECT_EQ(lookup_symbol("fi_a", lookup_insert), s);  // same record, value to overwrite
  EXPECT_EQ(records_of("fi_a").size(), 1u);
  // Case and prefixes make different names.
  EXPECT_EQ(lookup_symbol("FI_A", lookup_find), nullptr);
  EXPECT_EQ(lookup_symbol("fi_", lookup_find), nullptr);
  EXPECT_EQ(lookup_symbol("fi_ab", lookup_find), nullptr);
}

// Names of the same length and hash are told apart by their bytes, wherever
// they differ and whatever their length.
TEST(Lookup, SameHashAndLengthStillDiffer) {
  init_core();
  for (size_t len : {2, 3, 4, 5, 8, 9, 12, 16, 17, 24, 31}) {
    // Two names that end in different pairs of bytes with the same hash.
    std::string prefix(len - 2, 'p');
    for (size_t i = 0; i < prefix.size(); i++) prefix[i] = static_cast<char>('a' + i % 26);
    std::string a, b;
    for (int x = 1; x < 256 && a.empty(); x++)
      for (int y = 1; y < 256; y++) {
        std::string s1 = prefix + 'a' + static_cast<char>(x);
        std::string s2 = prefix + 'b' + static_cast<char>(y);
        if (hash(s1.c_str()) == hash(s2.c_str())) {
          a = s1;
          b = s2;
          break;
        }
      }
    ASSERT_FALSE(a.empty()) << len;
    define_text(a.c_str(), "first", lookup_insert);
    EXPECT_EQ(lookup_symbol(b.c_str(), lookup_find), nullptr) << len;
    define_text(b.c_str(), "second", lookup_insert);
    symbol *sa = lookup_find_word(a.data(), a.size(), hash(a.c_str()));
    symbol *sb = lookup_find_word(b.data(), b.size(), hash(b.c_str()));
    ASSERT_NE(sa, nullptr);
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(text_of(sa), "first") << len;
    EXPECT_EQ(text_of(sb), "second") << len;
  }
}

TEST(Lookup, InsertOverRunningRecordDoomsIt) {
  init_core();
  define_text("ir_old", "older", lookup_insert);
  define_text("ir_x", "one", lookup_insert);
  define_text("ir_x", "two", lookup_push);
  symbol *top = lookup_symbol("ir_x", lookup_find);
  top->traced = true;
  top->active_calls = 1;
  symbol *n = lookup_symbol("ir_x", lookup_insert);
  ASSERT_NE(n, top);
  EXPECT_TRUE(top->doomed);
  EXPECT_EQ(top->next, nullptr);
  EXPECT_TRUE(n->traced);
  EXPECT_FALSE(n->hidden);
  EXPECT_EQ(n->value.kind, value_void);
  // The new record took the old one's place; the older definition follows.
  std::vector<symbol *> r = records_of("ir_x");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], n);
  EXPECT_EQ(text_of(r[1]), "one");
  EXPECT_TRUE(r[1]->hidden);
  EXPECT_EQ(lookup_symbol("ir_old", lookup_find)->value.text, std::string("older"));
  // The running call ends: the doomed record is freed by its last user.
  top->active_calls = 0;
  free_symbol(top);
}

TEST(Lookup, PushAndPopStack) {
  init_core();
  define_text("pp_x", "1", lookup_insert);
  define_text("pp_x", "2", lookup_push);
  define_text("pp_x", "3", lookup_push);
  std::vector<symbol *> r = records_of("pp_x");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(text_of(r[0]), "3");
  EXPECT_FALSE(r[0]->hidden);
  EXPECT_EQ(text_of(r[1]), "2");
  EXPECT_TRUE(r[1]->hidden);
  EXPECT_EQ(text_of(r[2]), "1");
  EXPECT_TRUE(r[2]->hidden);
  EXPECT_EQ(lookup_symbol("pp_x", lookup_find), r[0]);

  EXPECT_EQ(lookup_symbol("pp_x", lookup_pop), nullptr);
  symbol *s = lookup_symbol("pp_x", lookup_find);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(text_of(s), "2");
  EXPECT_FALSE(s->hidden);
  EXPECT_EQ(lookup_symbol("pp_x", lookup_pop), nullptr);
  EXPECT_EQ(text_of(lookup_symbol("pp_x", lookup_find)), "1");
  EXPECT_EQ(lookup_symbol("pp_x", lookup_pop), nullptr);
  EXPECT_EQ(lookup_symbol("pp_x", lookup_find), nullptr);
  EXPECT_EQ(lookup_symbol("pp_x", lookup_pop), nullptr);  // nothing left: no-op
}

TEST(Lookup, PushCopiesTraceMark) {
  init_core();
  lookup_symbol("pt_x", lookup_insert)->traced = true;  // a void placeholder
  symbol *s = lookup_symbol("pt_x", lookup_push);
  EXPECT_TRUE(s->traced);
  EXPECT_EQ(records_of("pt_x").size(), 2u);
  symbol *u = lookup_symbol("pt_y", lookup_push);
  EXPECT_FALSE(u->traced);
  EXPECT_FALSE(u->hidden);
}

TEST(Lookup, DeleteRemovesEveryLevel) {
  init_core();
  define_text("dl_a", "a", lookup_insert);
  define_text("dl_x", "1", lookup_insert);
  define_text("dl_x", "2", lookup_push);
  define_text("dl_x", "3", lookup_push);
  define_text("dl_y", "y", lookup_insert);
  EXPECT_EQ(lookup_symbol("dl_x", lookup_delete), nullptr);
  EXPECT_TRUE(records_of("dl_x").empty());
  EXPECT_EQ(text_of(lookup_symbol("dl_a", lookup_find)), "a");
  EXPECT_EQ(text_of(lookup_symbol("dl_y", lookup_find)), "y");
  EXPECT_EQ(lookup_symbol("dl_x", lookup_delete), nullptr);  // absent: no-op
}

TEST(Lookup, TracePlaceholderSurvivesDeleteAndPop) {
  init_core();
  // delete of a traced stack leaves one void traced record
  define_text("tp_d", "1", lookup_insert);
  define_text("tp_d", "2", lookup_push);
  lookup_symbol("tp_d", lookup_find)->traced = true;
  lookup_symbol("tp_d", lookup_delete);
  std::vector<symbol *> r = records_of("tp_d");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]->value.kind, value_void);
  EXPECT_TRUE(r[0]->traced);
  EXPECT_FALSE(r[0]->hidden);
  EXPECT_EQ(lookup_symbol("tp_d", lookup_find), r[0]);
  // a later definition is made on the traced record
  define_text("tp_d", "3", lookup_insert);
  EXPECT_TRUE(lookup_symbol("tp_d", lookup_find)->traced);

  // pop of the last traced definition leaves a placeholder
  define_text("tp_p", "1", lookup_insert);
  lookup_symbol("tp_p", lookup_find)->traced = true;
  lookup_symbol("tp_p", lookup_pop);
  r = records_of("tp_p");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]->value.kind, value_void);
  EXPECT_TRUE(r[0]->traced);

  // pop over an older definition moves the mark to it, no placeholder
  define_text("tp_q", "old", lookup_insert);
  define_text("tp_q", "new", lookup_push);
  lookup_symbol("tp_q", lookup_find)->traced = true;
  lookup_symbol("tp_q", lookup_pop);
  r = records_of("tp_q");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(text_of(r[0]), "old");
  EXPECT_TRUE(r[0]->traced);
  EXPECT_FALSE(r[0]->hidden);

  // pop of an untraced top clears the mark that the older one had
  define_text("tp_r", "old", lookup_insert);
  lookup_symbol("tp_r", lookup_find)->traced = true;
  define_text("tp_r", "new", lookup_push);
  lookup_symbol("tp_r", lookup_find)->traced = false;
  lookup_symbol("tp_r", lookup_pop);
  EXPECT_FALSE(lookup_symbol("tp_r", lookup_find)->traced);

  // delete with an untraced top leaves nothing, whatever the hidden ones had
  define_text("tp_s", "old", lookup_insert);
  lookup_symbol("tp_s", lookup_find)->traced = true;
  define_text("tp_s", "new", lookup_push);
  lookup_symbol("tp_s", lookup_find)->traced = false;
  lookup_symbol("tp_s", lookup_delete);
  EXPECT_TRUE(records_of("tp_s").empty());
}

TEST(Lookup, FreeSymbolDefersWhileRunning) {
  init_core();
  define_text("fs_x", "1", lookup_insert);
  symbol *s = lookup_symbol("fs_x", lookup_find);
  s->active_calls = 2;
  lookup_symbol("fs_x", lookup_delete);
  EXPECT_TRUE(records_of("fs_x").empty());
  EXPECT_TRUE(s->doomed);
  EXPECT_EQ(text_of(s), "1");  // still usable by the running call
  s->active_calls = 0;
  free_symbol(s);
}

TEST(Lookup, SingleChainStaysSorted) {
  init_core();
  const char *names[] = {"sc_b", "sc_B", "sc_", "sc_ab", "sc_a", "sc_\xe9", "sc_a1", "sc_A"};
  for (const char *n : names) define_text(n, n, lookup_insert);
  define_text("sc_a", "again", lookup_push);
  define_text("sc_b", "again", lookup_push);
  lookup_symbol("sc_B", lookup_delete);
  lookup_symbol("sc_a1", lookup_pop);
  symtab_sort();  // what walks the chains sorts them first
  int count = 0;
  for (symbol *s = symtab[0]; s; s = s->next) {
    if (strncmp(s->name, "sc_", 3) == 0) count++;
    if (s->next) {
      int c = strcmp(s->name, s->next->name);
      EXPECT_LE(c, 0) << s->name << " before " << s->next->name;
      // records of one name: the first is in force, the rest hidden
      if (c == 0)
        EXPECT_TRUE(s->next->hidden) << s->name;
      else
        EXPECT_FALSE(s->next->hidden) << s->next->name;
    }
  }
  EXPECT_EQ(count, 8);  // 8 names, two pushed, two removed
  EXPECT_EQ(text_of(lookup_symbol("sc_a", lookup_find)), "again");
  EXPECT_EQ(text_of(lookup_symbol("sc_\xe9", lookup_find)), "sc_\xe9");
}

TEST(Lookup, HackAllSymbolsVisitsHiddenAndVoidRecords) {
  init_core();
  define_text("ha_x", "1", lookup_insert);
  define_text("ha_x", "2", lookup_push);
  lookup_symbol("ha_v", lookup_insert);
  int seen = 0;
  hack_all_symbols(
      [](symbol *s, void *data) {
        if (strncmp(s->name, "ha_", 3) == 0) ++*static_cast<int *>(data);
      },
      &seen);
  EXPECT_EQ(seen, 3);
  // the callback may unlink and free the record it is given
  hack_all_symbols(
      [](symbol *s, void *) {
        if (strcmp(s->name, "ha_v") == 0) remove_symbol(s);
      },
      nullptr);
  EXPECT_EQ(lookup_symbol("ha_v", lookup_find), nullptr);
  EXPECT_EQ(text_of(lookup_symbol("ha_x", lookup_find)), "2");
}

// One record as the randomised test expects it.
struct ModelRecord {
  symbol *sym;
  bool hidden;
  bool traced;
  std::string text;  // "<void>" for a void record
};

// Random definitions, stacks, removals, trace marks and running calls on
// two thousand names, many of them with equal hashes: after every few
// hundred operations each name must be found, by both lookups, as the
// first record of a model kept beside the table, and the sorted chain must
// hold exactly the model's records in the model's order.
TEST(Lookup, IndexAgreesWithChainsUnderEveryMode) {
  init_core();
  std::vector<std::string> names;
  int equal_hashes = 0;
  for (int i = 0; i < 1200; i++) {
    std::string base = "ix_" + std::to_string(i);  // ix_1 is a prefix of ix_10
    names.push_back(base);
    if (i % 3 == 0) {
      // One more in the second-last byte and 128 less in the last: the
      // same hash, most of the time.
      names.push_back(base + "ab");
      names.push_back(base + "b\xe2");
      if (hash(names.back().c_str()) == hash((base + "ab").c_str())) equal_hashes++;
    }
    if (i % 10 == 0) {
      names.push_back(base + "x");
      names.push_back(base + "X");
    }
  }
  EXPECT_GT(equal_hashes, 300);

  std::map<std::string, std::vector<ModelRecord>> model;
  std::vector<symbol *> running;
  std::mt19937 rng(20261221);
  int traced_mark = 1;

  auto check = [&]() {
    for (const std::string &n : names) {
      auto it = model.find(n);
      symbol *want = it == model.end() || it->second.empty() ? nullptr : it->second[0].sym;
      ASSERT_EQ(lookup_symbol(n.c_str(), lookup_find), want) << n;
      ASSERT_EQ(lookup_find_word(n.data(), n.size(), hash(n.c_str())), want) << n;
    }
    symtab_sort();
    std::vector<symbol *> chain;
    for (symbol **link = &symtab[0]; *link; link = &(*link)->next) {
      ASSERT_EQ((*link)->pprev, link);
      if (strncmp((*link)->name, "ix_", 3) == 0) chain.push_back(*link);
    }
    size_t k = 0;
    for (const auto &[n, records] : model)
      for (const ModelRecord &r : records) {
        ASSERT_LT(k, chain.size());
        ASSERT_EQ(chain[k], r.sym) << n;
        EXPECT_EQ(r.sym->name, n);
        EXPECT_EQ(r.sym->hidden, r.hidden) << n;
        EXPECT_EQ(r.sym->traced, r.traced) << n;
        EXPECT_EQ(text_of(r.sym), r.text) << n;
        EXPECT_FALSE(r.sym->doomed) << n;
        k++;
      }
    EXPECT_EQ(k, chain.size());
  };

  for (int op = 0; op < 40000; op++) {
    const std::string &n = names[rng() % names.size()];
    const char *name = n.c_str();
    std::vector<ModelRecord> &m = model[n];
    std::string text = std::to_string(op);
    switch (rng() % 10) {
      case 0:
      case 1: {  // define
        symbol *old = m.empty() ? nullptr : m[0].sym;
        define_user_macro(name, text.c_str(), text.size(), lookup_insert);
        symbol *s = lookup_symbol(name, lookup_find);
        if (!old) {
          m.push_back({s, false, false, text});
        } else if (old->active_calls > 0) {
          ASSERT_NE(s, old);
          EXPECT_TRUE(old->doomed);
          m[0] = {s, false, m[0].traced, text};
        } else {
          ASSERT_EQ(s, old);
          m[0].text = text;
        }
        break;
      }
      case 2: {  // pushdef
        define_user_macro(name, text.c_str(), text.size(), lookup_push);
        symbol *s = lookup_symbol(name, lookup_find);
        bool traced = false;
        if (!m.empty()) {
          m[0].hidden = true;
          traced = m[0].traced;
        }
        m.insert(m.begin(), {s, false, traced, text});
        break;
      }
      case 3: {  // undefine
        lookup_symbol(name, lookup_delete);
        if (m.empty()) break;
        bool traced = m[0].traced;
        m.clear();
        if (traced) m.push_back({lookup_symbol(name, lookup_find), false, true, "<void>"});
        break;
      }
      case 4: {  // popdef
        lookup_symbol(name, lookup_pop);
        if (m.empty()) break;
        if (m.size() > 1 && m[1].hidden) {
          m[1].hidden = false;
          m[1].traced = m[0].traced;
          m.erase(m.begin());
        } else {
          bool traced = m[0].traced;
          m.erase(m.begin());
          if (traced)
            m.insert(m.begin(), {lookup_symbol(name, lookup_find), false, true, "<void>"});
        }
        break;
      }
      case 5: {  // traceon
        symbol *s = lookup_symbol(name, lookup_find);
        if (!s) {
          s = lookup_symbol(name, lookup_insert);
          m.push_back({s, false, false, "<void>"});
        }
        set_trace(s, &traced_mark);
        m[0].traced = true;
        break;
      }
      case 6: {  // traceoff: a void record goes with its mark
        symbol *s = lookup_symbol(name, lookup_find);
        if (!s) break;
        set_trace(s, nullptr);
        m[0].traced = false;
        if (m[0].text == "<void>") m.erase(m.begin());
        break;
      }
      case 7: {  // a call of the definition in force begins
        symbol *s = lookup_symbol(name, lookup_find);
        if (s && s->value.kind != value_void) {
          s->active_calls++;
          running.push_back(s);
        }
        break;
      }
      case 8: {  // a running call ends
        if (running.empty()) break;
        size_t i = rng() % running.size();
        symbol *s = running[i];
        running.erase(running.begin() + static_cast<long>(i));
        s->active_calls--;
        if (s->doomed) free_symbol(s);
        break;
      }
      case 9: {  // now and then traceoff of every name: void records go, hidden ones too
        if (rng() % 16 != 0) break;
        hack_all_symbols(set_trace, nullptr);
        for (auto &[name, records] : model) {
          std::vector<ModelRecord> kept;
          for (ModelRecord &r : records)
            if (r.text != "<void>") kept.push_back({r.sym, r.hidden, false, r.text});
          records = kept;
        }
        std::erase_if(model, [](const auto &entry) { return entry.second.empty(); });
        break;
      }
    }
    auto it = model.find(n);  // `m` is gone if the sweep above took it
    if (it != model.end() && it->second.empty()) model.erase(it);
    if (op % 500 == 499) {
      check();
      if (HasFatalFailure()) return;
    }
  }
  for (symbol *s : running) {
    s->active_calls--;
    if (s->doomed) free_symbol(s);
  }
  for (const std::string &n : names) lookup_symbol(n.c_str(), lookup_delete);
  for (const std::string &n : names) {
    symbol *s = lookup_symbol(n.c_str(), lookup_find);
    if (s) set_trace(s, nullptr);  // placeholders of traced names
  }
  model.clear();
  check();
}

// ---------------------------------------------------------------- numbers

struct NumericCase {
  const char *text;
  bool ok;
  int value;
  const char *message;  // the text after "qx: ", or "" for none
};

TEST(NumericArg, ConvertsAndWarns) {
  init_core();
  const NumericCase cases[] = {
      {"", true, 0, "empty string treated as 0 in builtin `num'"},
      {"5", true, 5, ""},
      {"+7", true, 7, ""},
      {"-12", true, -12, ""},
      {"007", true, 7, ""},
      {" 5", true, 5, "leading whitespace ignored in builtin `num'"},
      {"\t-5", true, -5, "leading whitespace ignored in builtin `num'"},
      {"5x", false, 0, "non-numeric argument to builtin `num'"},
      {"5 ", false, 0, "non-numeric argument to builtin `num'"},
      {"x", false, 0, "non-numeric argument to builtin `num'"},
      {"-", false, 0, "non-numeric argument to builtin `num'"},
      {" ", false, 0, "non-numeric argument to builtin `num'"},
      {"0x10", false, 0, "non-numeric argument to builtin `num'"},
      {"2147483647", true, INT_MAX, ""},
      {"-2147483648", true, INT_MIN, ""},
      {"2147483648", true, INT_MAX, "numeric overflow detected in builtin `num'"},
      {"-2147483649", true, INT_MIN, "numeric overflow detected in builtin `num'"},
      {"99999999999999999999999", true, INT_MAX, "numeric overflow detected in builtin `num'"},
      {" 99999999999", true, INT_MAX, "leading whitespace ignored in builtin `num'"},
  };
  current_line = 0;  // messages without a location
  token_value name;
  name.kind = value_text;
  name.text = "num";
  name.len = 3;
  for (const NumericCase &c : cases) {
    int result = 12345;
    testing::internal::CaptureStderr();
    bool ok = numeric_arg(&name, c.text, &result);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(result, c.value) << '"' << c.text << '"';
    }
    std::string want = *c.message ? std::string("qx: ") + c.message + "\n" : "";
    EXPECT_EQ(err, want) << '"' << c.text << '"';
  }
}

TEST(Ntoa, RadixAndSign) {
  const struct {
    int32_t value;
    int radix;
    const char *text;
  } cases[] = {
      {0, 10, "0"},
      {0, 2, "0"},
      {7, 10, "7"},
      {-7, 10, "-7"},
      {255, 16, "ff"},
      {-255, 16, "-ff"},
      {5, 2, "101"},
      {35, 36, "z"},
      {36, 36, "10"},
      {-1, 36, "-1"},
      {INT32_MAX, 10, "2147483647"},
      {INT32_MIN, 10, "-2147483648"},
      {INT32_MIN, 16, "-80000000"},
      {INT32_MIN, 2, "-10000000000000000000000000000000"},
      {INT32_MIN, 36, "-zik0zk"},
      {INT32_MAX, 36, "zik0zj"},
  };
  for (const auto &c : cases)
    EXPECT_STREQ(ntoa(c.value, c.radix), c.text) << c.value << " " << c.radix;
}

// ---------------------------------------------------------------- scanner

void push_text(const char *text, size_t len) {
  obstack *o = push_string_init();
  obstack_grow(o, text, len);
  push_string_finish();
}
void push_text(const char *text) {
  push_text(text, strlen(text));
}

// Pushes a file source holding `content` under `name`.
void push_content(const std::string &content, const char *name) {
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  fwrite(content.data(), 1, content.size(), f);
  rewind(f);
  push_file(f, name, true);
}

struct Token {
  token_kind kind;
  std::string text;
  int line;
  bool operator==(const Token &o) const {
    return kind == o.kind && text == o.text && (line < 0 || o.line < 0 || line == o.line);
  }
};

std::ostream &operator<<(std::ostream &os, const Token &t) {
  return os << "{" << t.kind << ", \"" << t.text << "\", " << t.line << "}";
}

// Reads tokens up to the end of input; lines are kept only when asked.
std::vector<Token> scan_all(bool with_lines = false) {
  std::vector<Token> out;
  for (;;) {
    token_value v;
    int line = -1;
    token_kind k = next_token(&v, &line);
    if (k == token_eof) break;
    out.push_back({k, k == token_macdef ? "" : std::string(v.text), with_lines ? line : -1});
  }
  return out;
}

Token S(const char *t) {
  return {token_string, t, -1};
}
Token W(const char *t) {
  return {token_word, t, -1};
}
Token C(const char *t) {
  return {token_simple, t, -1};
}
const Token kOpen = {token_open, "(", -1};
const Token kComma = {token_comma, ",", -1};
const Token kClose = {token_close, ")", -1};

class Scanner : public testing::Test {
 protected:
  void SetUp() override { init_core(); }
  void TearDown() override {
    set_quotes(nullptr, nullptr);
    set_comment("#", "\n");
  }
};

TEST_F(Scanner, DefaultDelimiters) {
  push_text("`a`b'c' # x `q\nw_1 1x(,)");
  std::vector<Token> want = {S("a`b'c"), C(" "), S("# x `q\n"), W("w_1"), C(" "),
                             C("1"),     W("x"), kOpen,         kComma,   kClose};
  EXPECT_EQ(scan_all(), want);
}

TEST_F(Scanner, WordsAndBytes) {
  push_text("_a9 a.b \xe9z\x80 Z");
  std::vector<Token> want = {W("_a9"),  C(" "), W("a"),    C("."), W("b"), C(" "),
                             C("\xe9"), W("z"), C("\x80"), C(" "), W("Z")};
  EXPECT_EQ(scan_all(), want);
}

TEST_F(Scanner, MultiCharacterQuotesPushBack) {
  set_quotes("<<<", ">>>");
  push_text("<<x <<<a>>b<<<c>>>>>> <<<<d>>>");
  std::vector<Token> want = {C("<"), C("<"), W("x"), C(" "), S("a>>b<<<c>>>"), C(" "), S("<d")};
  EXPECT_EQ(scan_all(), want);
}

TEST_F(Scanner, SameQuotesDoNotNest) {
  set_quotes("|", "|");
  push_text("|a|b|c|||");
  std::vector<Token> want = {S("a"), W("b"), S("c"), S("")};
  EXPECT_EQ(scan_all(), want);
}

TEST_F(Scanner, CommentsBeforeWordsBeforeQuotes) {
  set_comment("ab", "c");
  set_quotes("q", ";");
  push_text("abxyc ax qz;");
  std::vector<Token> want = {S("abxyc"), C(" "), W("ax"), C(" "), W("qz"), C(";")};
  EXPECT_EQ(scan_all(), want);
}

TEST_F(Scanner, EmptyLeftQuoteDisablesQuoting) {
  set_quotes("", "'");
  set_comment("", "");
  push_text("`a' #");
  std::vector<Token> want = {C("`"), W("a"), C("'"), C(" "), C("#")};
  EXPECT_EQ(scan_all(), want);
}

TEST_F(Scanner, PeekTokenPushesBackWithoutConsuming) {
  set_quotes("((", "))");
  set_comment("(*", "*)");
  push_text("((a))(b)(*c*)");
  EXPECT_EQ(peek_token(), token_string);
  EXPECT_EQ(peek_token(), token_string);
  std::vector<Token> want = {S("a"), kOpen, W("b"), kClose, S("(*c*)")};
  EXPECT_EQ(scan_all(), want);
  push_text("(b");
  EXPECT_EQ(peek_token(), token_open);
  std::vector<Token> want2 = {kOpen, W("b")};
  EXPECT_EQ(scan_all(), want2);
}

TEST_F(Scanner, PeekTokenKinds) {
  const struct {
    const char *text;
    token_kind kind;
  } cases[] = {{"#c\n", token_string}, {"`q'", token_string}, {"w", token_word},
               {"_", token_word},      {"(", token_open},     {",", token_comma},
               {")", token_close},     {"1", token_simple},   {" ", token_simple}};
  for (const auto &c : cases) {
    push_text(c.text);
    EXPECT_EQ(peek_token(), c.kind) << c.text;
    scan_all();
  }
  EXPECT_EQ(peek_token(), token_eof);
}

TEST_F(Scanner, MatchInput) {
  push_text("abcd");
  EXPECT_FALSE(match_input("x", 1, true));
  EXPECT_FALSE(match_input("xbc", 3, true));
  EXPECT_TRUE(match_input("abc", 3, false));  // matched, all given back
  EXPECT_FALSE(match_input("abx", 3, true));  // "ab" given back
  EXPECT_EQ(isp->kind, string_source);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(isp->text_pos)), "ab");
  EXPECT_TRUE(match_input("a", 1, false));
  EXPECT_EQ(peek_input(), 'a');
  EXPECT_TRUE(match_input("a", 1, true));
  EXPECT_TRUE(match_input("bc", 2, true));
  EXPECT_EQ(next_char(), 'd');
  EXPECT_EQ(next_char(), char_end_of_input);
}

TEST_F(Scanner, MatchInputAcrossSources) {
  push_text("d>");
  push_text("<");
  EXPECT_FALSE(match_input("<d<", 3, true));
  EXPECT_TRUE(match_input("<d>", 3, true));
  EXPECT_EQ(next_char(), char_end_of_input);
}

TEST_F(Scanner, NulBytes) {
  // A NUL ends a string source.
  push_text("ab\0cd", 5);
  std::vector<Token> want = {W("ab")};
  EXPECT_EQ(scan_all(), want);
  // In a file it is an empty simple token and cuts strings and comments.
  static const char file[] = "a\0b `x\0y'z #c\0d\ne";
  push_content(std::string(file, sizeof file - 1), "nul");
  std::vector<Token> want2 = {W("a"), C(""),  W("b"),  C(" "), S("x"),
                              W("z"), C(" "), S("#c"), W("e")};
  EXPECT_EQ(scan_all(), want2);
}

TEST_F(Scanner, TokenLinesAndLocation) {
  push_content("a\n`b\nc'\n  d", "lines.txt");
  std::vector<Token> got = scan_all(true);
  std::vector<Token> want = {{token_word, "a", 1},      {token_simple, "\n", 1},
                             {token_string, "b\nc", 2}, {token_simple, "\n", 3},
                             {token_simple, " ", 4},    {token_simple, " ", 4},
                             {token_word, "d", 4}};
  EXPECT_EQ(got, want);
  for (size_t i = 0; i < got.size() && i < want.size(); i++)
    EXPECT_EQ(got[i].line, want[i].line) << i;
  EXPECT_STREQ(current_file, "");
  EXPECT_EQ(current_line, 0);
}

TEST_F(Scanner, StringTextReadFromExpansionCountsNoLines) {
  push_content("x\ny", "f");
  token_value v;
  int line = 0;
  EXPECT_EQ(next_token(&v, &line), token_word);  // x, line 1
  push_text("`p\nq' r\ns");
  EXPECT_EQ(next_token(&v, &line), token_string);
  EXPECT_STREQ(v.text, "p\nq");
  EXPECT_EQ(line, 1);
  std::vector<Token> rest = scan_all(true);
  std::vector<Token> want = {{token_simple, " ", 1},  {token_word, "r", 1},
                             {token_simple, "\n", 1}, {token_word, "s", 1},
                             {token_simple, "\n", 1}, {token_word, "y", 2}};
  EXPECT_EQ(rest, want);
  for (size_t i = 0; i < rest.size() && i < want.size(); i++)
    EXPECT_EQ(rest[i].line, want[i].line) << i;
}

TEST_F(Scanner, SetQuotesAndComment) {
  set_quotes("[", nullptr);
  EXPECT_STREQ(lquote.string, "[");
  EXPECT_STREQ(rquote.string, "'");
  set_quotes("[", "");
  EXPECT_STREQ(rquote.string, "'");
  EXPECT_EQ(rquote.length, 1u);
  set_quotes("", "x");
  EXPECT_EQ(lquote.length, 0u);
  EXPECT_STREQ(rquote.string, "x");
  set_quotes("<<", ">>>");
  EXPECT_EQ(lquote.length, 2u);
  EXPECT_EQ(rquote.length, 3u);
  set_quotes(nullptr, "]");
  EXPECT_STREQ(lquote.string, "`");
  EXPECT_STREQ(rquote.string, "'");

  set_comment(nullptr, nullptr);
  EXPECT_EQ(bcomm.length, 0u);
  EXPECT_EQ(ecomm.length, 0u);
  set_comment("@", nullptr);
  EXPECT_STREQ(bcomm.string, "@");
  EXPECT_STREQ(ecomm.string, "\n");
  set_comment("@", "");
  EXPECT_STREQ(ecomm.string, "\n");
  set_comment("/*", "*/");
  EXPECT_EQ(bcomm.length, 2u);
  EXPECT_STREQ(ecomm.string, "*/");
}

// The builtin handler used for builtin references below.
void dummy_handler(obstack *, int, token_value **) {}

TEST_F(Scanner, StringSources) {
  EXPECT_EQ(isp, nullptr);
  push_string_init();
  EXPECT_EQ(push_string_finish(), nullptr);  // empty: nothing pushed
  EXPECT_EQ(isp, nullptr);
  EXPECT_EQ(push_string_finish(), nullptr);  // none open

  obstack *o = push_string_init();
  obstack_grow(o, "abc", 3);
  const char *text = push_string_finish();
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "abc");
  ASSERT_NE(isp, nullptr);
  EXPECT_EQ(isp->kind, string_source);
  std::vector<Token> want = {W("abc")};
  EXPECT_EQ(scan_all(), want);
  EXPECT_EQ(isp, nullptr);
}

TEST_F(Scanner, PushFileCancelsTheOpenString) {
  obstack *o = push_string_init();
  obstack_grow(o, "dropped", 7);
  push_content("kept", "cancel.txt");
  EXPECT_EQ(push_string_finish(), nullptr);
  std::vector<Token> want = {W("kept")};
  EXPECT_EQ(scan_all(), want);
}

TEST_F(Scanner, BuiltinReference) {
  push_text("a(");
  push_macro(dummy_handler);
  EXPECT_EQ(peek_input(), char_builtin);
  EXPECT_EQ(peek_token(), token_macdef);
  token_value v;
  EXPECT_EQ(next_token(&v, nullptr), token_macdef);
  EXPECT_EQ(v.kind, value_builtin);
  EXPECT_EQ(v.handler, &dummy_handler);
  std::vector<Token> want = {W("a"), kOpen};
  EXPECT_EQ(scan_all(), want);
}

TEST_F(Scanner, IncludedFileRestoresLineStart) {
  // an inner file pushed after a newline of the outer one: the outer line
  // count goes on where it was
  push_content("a\nb", "outer1");
  token_value v;
  int line = 0;
  EXPECT_EQ(next_token(&v, &line), token_word);
  EXPECT_EQ(next_token(&v, &line), token_simple);  // the newline of line 1
  push_content("x\n", "inner1");
  std::vector<Token> got = scan_all(true);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].text, "\n");
  EXPECT_EQ(got[2].text, "b");
  EXPECT_EQ(got[2].line, 2);
  std::vector<Token> want;

  // an inner file pushed in the middle of a line: its final newline does not
  // start a new line of the outer file
  push_content("a b\nc", "outer2");
  EXPECT_EQ(next_token(&v, &line), token_word);
  push_content("x\ny\n", "inner2");
  got = scan_all(true);
  want = {{token_word, "x", 1},    {token_simple, "\n", 1}, {token_word, "y", 2},
          {token_simple, "\n", 2}, {token_simple, " ", 1},  {token_word, "b", 1},
          {token_simple, "\n", 1}, {token_word, "c", 2}};
  EXPECT_EQ(got, want);
  for (size_t i = 0; i < got.size() && i < want.size(); i++)
    EXPECT_EQ(got[i].line, want[i].line) << i;
}

TEST_F(Scanner, WrappedTextIsReadLastFirst) {
  push_wrapup("first");
  push_wrapup("second ");
  ASSERT_TRUE(pop_wrapup());
  std::vector<Token> want = {W("second"), C(" "), W("first")};
  EXPECT_EQ(scan_all(), want);
}

using ScannerDeathTest = Scanner;

TEST_F(ScannerDeathTest, UnterminatedStringAndComment) {
  EXPECT_EXIT(
      {
        push_content("x\n`abc\nd\n", "open.txt");
        scan_all();
      },
      testing::ExitedWithCode(1), "^qx:open.txt:2: ERROR: end of file in string\n$");
  EXPECT_EXIT(
      {
        set_comment("/*", "*/");
        push_content("x\n\n/* a\nb\n", "open.txt");
        scan_all();
      },
      testing::ExitedWithCode(1), "^qx:open.txt:3: ERROR: end of file in comment\n$");
}

TEST_F(ScannerDeathTest, RecursivePushStringAborts) {
  EXPECT_DEATH(
      {
        push_string_init();
        push_string_init();
      },
      "INTERNAL ERROR: recursive push_string!");
}

TEST(LookupDeathTest, InvalidModeAborts) {
  init_core();
  EXPECT_DEATH(lookup_symbol("im_x", static_cast<symbol_lookup>(5)),
               "INTERNAL ERROR: invalid mode to symbol_lookup \\(\\)");
}

// ---------------------------------------------------------------- sync lines

class SyncLines : public testing::Test {
 protected:
  void SetUp() override {
    init_core();
    sync_output = 1;
    current_file = "in.txt";
    // End any partial output line so that the next text starts a line.
    ship("\n", 0);
    output_current_line = -1;
  }
  void TearDown() override {
    sync_output = 0;
    current_file = "";
  }
  // Ships `text` at top level with the token line `line` and returns what
  // reached standard output.
  static std::string ship(const char *text, int line) {
    testing::internal::CaptureStdout();
    shipout_text(nullptr, text, strlen(text), line);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(SyncLines, UnknownLineNamesTheFile) {
  EXPECT_EQ(ship("a\n", 1), "#line 1 \"in.txt\"\na\n");
  EXPECT_EQ(output_current_line, 1);
  EXPECT_EQ(ship("b\n", 2), "b\n");
  EXPECT_EQ(ship("c\n", 7), "#line 7\nc\n");
  EXPECT_EQ(output_current_line, 7);
}

TEST_F(SyncLines, LineZeroAfterResetNeedsNone) {
  EXPECT_EQ(ship("w\n", 0), "w\n");
  EXPECT_EQ(output_current_line, 0);
}

TEST_F(SyncLines, CounterZeroGivesNoFileName) {
  output_current_line = 0;
  EXPECT_EQ(ship("x\n", 5), "#line 5\nx\n");
}

TEST_F(SyncLines, EmptyFileNameIsLeftOut) {
  current_file = "";
  EXPECT_EQ(ship("x\n", 3), "#line 3\nx\n");
}

TEST_F(SyncLines, FileNameUnescaped) {
  current_file = "a\"b\\c";
  EXPECT_EQ(ship("x\n", 1), "#line 1 \"a\"b\\c\"\nx\n");
}

TEST_F(SyncLines, SeveralNewlinesOneSyncLine) {
  EXPECT_EQ(ship("a\nb\nc\n", 2), "#line 2 \"in.txt\"\na\nb\nc\n");
  EXPECT_EQ(output_current_line, 4);
  EXPECT_EQ(ship("d", 5), "d");
}

TEST_F(SyncLines, OnlyAtTheStartOfAnOutputLine) {
  EXPECT_EQ(ship("a", 1), "#line 1 \"in.txt\"\na");
  EXPECT_EQ(ship("b", 9), "b");
  EXPECT_EQ(ship("\n", 9), "\n");
  EXPECT_EQ(output_current_line, 1);
  EXPECT_EQ(ship("c", 9), "#line 9\nc");
}

TEST_F(SyncLines, EmptyTextWritesThePendingSyncLine) {
  output_current_line = 1;
  EXPECT_EQ(ship("", 5), "#line 5\n");
  EXPECT_EQ(ship("y\n", 9), "y\n");
}

TEST_F(SyncLines, ArgumentTextAndDisabledSyncLines) {
  obstack obs;
  obstack_init(&obs);
  testing::internal::CaptureStdout();
  shipout_text(&obs, "arg\n", 4, 3);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(obstack_object_size(&obs), 4u);
  EXPECT_EQ(std::string(static_cast<char *>(obstack_base(&obs)), 4), "arg\n");
  obstack_free(&obs, nullptr);
  EXPECT_EQ(output_current_line, -1);

  sync_output = 0;
  EXPECT_EQ(ship("123456789\n", 50), "123456789\n");
  EXPECT_EQ(ship("12345678", 50), "12345678");
  EXPECT_EQ(output_current_line, -1);
}

}  // namespace

// output_file_room: the free space of a fully buffered stream being
// written, 0 for a line-buffered or unbuffered one and before the first
// write, so that a block counted as fitting never makes the stream write.
// Where the system does not show a stream's buffer, the room is always 0.
struct RoomCase {
  const char *what;
  int mode;         // _IOFBF, _IOLBF or _IONBF
  size_t written;   // bytes written before asking
  bool flushed;     // fflush after writing
  size_t expected;  // the room
};

TEST(OutputFileRoom, FollowsTheStreamBuffer) {
  static char buffer[4096];
  const RoomCase cases[] = {
      {"fully buffered, nothing written", _IOFBF, 0, false, 0},
      {"fully buffered, 10 bytes pending", _IOFBF, 10, false, 4086},
      {"fully buffered, full", _IOFBF, 4096, false, 0},
      {"fully buffered, after a flush", _IOFBF, 10, true, 4096},
      {"line buffered", _IOLBF, 2, false, 0},
      {"unbuffered", _IONBF, 2, false, 0},
  };
  FILE *probe = tmpfile();
  ASSERT_NE(probe, nullptr);
  putc('x', probe);
  const bool buffers_shown = stream_buffer_size(probe) != 0;
  fclose(probe);
  for (const RoomCase &c : cases) {
    FILE *fp = tmpfile();
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(setvbuf(fp, c.mode == _IONBF ? nullptr : buffer, c.mode, sizeof buffer), 0);
    for (size_t i = 0; i < c.written; i++) putc('x', fp);
    if (c.flushed) fflush(fp);
    EXPECT_EQ(output_file_room(fp), buffers_shown ? c.expected : 0) << c.what;
    fclose(fp);
  }
}
