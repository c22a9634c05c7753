// The expression evaluator of `eval': signed 32-bit integer arithmetic
// that wraps without a message.
#pragma once

#include <cstdint>

// Evaluates `expr': false with the value stored on success; on a failure
// issues its one message and returns true.
bool evaluate(const char *expr, int32_t *value);

// The same by the full recursive descent alone, without the quick path for
// plain expressions that evaluate() tries first; the unit tests compare the
// two.
bool evaluate_by_descent(const char *expr, int32_t *value);
