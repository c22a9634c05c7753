// The expression evaluator of `eval': signed 32-bit integer arithmetic
// that wraps without a message.
#pragma once

#include <cstdint>

// Evaluates `expr': false with the value stored on success; on a failure
// issues its one message and returns true.
bool evaluate(const char *expr, int32_t *value);
