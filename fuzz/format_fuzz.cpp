// libFuzzer target for the format engine: the input is split at NUL bytes
// into the format string and up to 15 values, each handed to expand_format
// as a text value of its own exact-size buffer.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../lib/obstack.h"
#include "../src/common.h"
#include "../src/format.h"

namespace {

constexpr size_t max_values = 15;

// Widths and precisions whose magnitude passes this make the C library
// build pieces of up to 2 GiB: slow, memory-hungry and no fault of the
// engine, so such inputs are skipped.
constexpr long max_field = 100000;

// Whether some run of digits in `format`, taken as the engine takes a width
// (wrapping modulo 2^32), has a magnitude above max_field.
bool has_huge_digits(const std::string &format) {
  for (size_t i = 0; i < format.size();) {
    if (format[i] < '0' || format[i] > '9') {
      i++;
      continue;
    }
    uint32_t v = 0;
    for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; i++)
      v = v * 10 + static_cast<uint32_t>(format[i] - '0');
    long s = static_cast<int32_t>(v);
    if (s > max_field || s < -max_field) return true;
  }
  return false;
}

// Whether `text`, read as a `*` width or precision would be, has a magnitude
// above max_field.
bool is_huge_number(const std::string &text) {
  errno = 0;
  long v = strtol(text.c_str(), nullptr, 10);
  return errno == ERANGE || v > max_field || v < -max_field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> parts(1);
  for (size_t i = 0; i < size; i++) {
    if (data[i] == 0 && parts.size() <= max_values)
      parts.emplace_back();
    else
      parts.back().push_back(static_cast<char>(data[i]));
  }
  if (has_huge_digits(parts[0])) return -1;
  if (parts[0].find('*') != std::string::npos)
    for (size_t i = 1; i < parts.size(); i++)
      if (is_huge_number(parts[i])) return -1;

  std::vector<std::unique_ptr<char[]>> texts;
  std::vector<token_value> values(parts.size());
  std::vector<token_value *> argv(parts.size());
  for (size_t i = 0; i < parts.size(); i++) {
    texts.emplace_back(new char[parts[i].size() + 1]);
    memcpy(texts.back().get(), parts[i].c_str(), parts[i].size() + 1);
    values[i].kind = value_text;
    values[i].text = texts.back().get();
    values[i].len = parts[i].size();
    argv[i] = &values[i];
  }
  obstack obs;
  obstack_init(&obs);
  expand_format(&obs, static_cast<int>(argv.size()), argv.data());
  obstack_free(&obs, nullptr);
  return 0;
}
