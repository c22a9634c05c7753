// The stack-overflow guard: a SIGSEGV handler on an alternate stack that
// tells a stack overflow from any other fault.
#pragma once

// Installs the guard; `action` is called with 0 on an overflow (before
// "stack overflow" is reported) and with SIGSEGV on any other fault.
// Returns 0 on success.
int c_stack_action(void (*action)(int));
