// libFuzzer target for the regular-expression builtins: the input is split
// at NUL bytes into up to three arguments (string, expression, replacement)
// and handed to `regexp` and `patsubst`, each with as many arguments as the
// input holds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../lib/obstack.h"
#include "../src/common.h"

void qx_regexp(obstack *obs, int argc, token_value **argv);
void qx_patsubst(obstack *obs, int argc, token_value **argv);

namespace {

// Back references make the engine's matching exponential in the length of
// the text; longer inputs only make slow runs.
constexpr size_t max_input = 1024;

// A text value backed by a buffer of exactly its size.
struct owned_value {
  std::unique_ptr<char[]> text;
  token_value value;
};

void set_text(owned_value *v, const std::string &s) {
  v->text.reset(new char[s.size() + 1]);
  memcpy(v->text.get(), s.c_str(), s.size() + 1);
  v->value.kind = value_text;
  v->value.text = v->text.get();
  v->value.len = s.size();
}

// Calls the builtin `handler` as `name` with `args` on a fresh obstack.
void call(builtin_handler *handler, const char *name, const std::vector<std::string> &args) {
  std::vector<owned_value> values(args.size() + 1);
  std::vector<token_value *> argv(args.size() + 1);
  set_text(&values[0], name);
  for (size_t i = 0; i < args.size(); i++) set_text(&values[i + 1], args[i]);
  for (size_t i = 0; i < values.size(); i++) argv[i] = &values[i].value;
  obstack obs;
  obstack_init(&obs);
  handler(&obs, static_cast<int>(argv.size()), argv.data());
  obstack_free(&obs, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > max_input) return -1;
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0 && args.size() < 3)
      args.emplace_back();
    else
      args.back().push_back(static_cast<char>(data[i]));
  }
  call(qx_regexp, "regexp", args);
  call(qx_patsubst, "patsubst", args);
  return 0;
}
