// libFuzzer target for the expression evaluator: the input, cut at its
// first NUL byte, is evaluated as the text of an `eval` expression, once by
// evaluate() and once by the full descent alone, which must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "../src/messages.h"
#include "../src/eval.h"

// Each parenthesis costs the instrumented parser some 2 KiB of stack; past
// this length a deep nesting could exhaust a stack of 8 MiB, which the
// program reports through its stack-overflow guard, not a fault of the
// evaluator.
constexpr size_t max_input = 2048;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > max_input) return -1;
  // A buffer of exactly the text's size, so that reading past its NUL is
  // caught by the address sanitizer.
  const void *nul = memchr(data, 0, size);
  size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
  std::unique_ptr<char[]> text(new char[len + 1]);
  memcpy(text.get(), data, len);
  text[len] = '\0';
  int32_t value = 0;
  bool failed = evaluate(text.get(), &value);
  int first_retcode = retcode;
  retcode = 0;
  // evaluate() tries a quick path first; the full descent alone must come
  // to the same outcome.
  int32_t descent_value = 0;
  bool descent_failed = evaluate_by_descent(text.get(), &descent_value);
  if (failed != descent_failed || (!failed && value != descent_value) || first_retcode != retcode)
    abort();
  retcode = 0;  // the invalid-operator failure sets it; keep runs independent
  return 0;
}
