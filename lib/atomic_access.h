// Loads and stores of data that a signal handler reads while the program
// may be changing it (the clean-up registries of temporary files and of
// child processes): each is one atomic access, so the handler never sees a
// half-written link or slot.
#pragma once

//
// std::atomic_ref where the standard library has it; elsewhere (libc++
// before 19) the compiler's atomic builtins, which it is built on and which
// g++ and clang both provide.
#include <atomic>

template <typename T>
T fetch(T &place) {
#if defined(__cpp_lib_atomic_ref)
  return std::atomic_ref<T>(place).load();
#else
  return __atomic_load_n(&place, __ATOMIC_SEQ_CST);
#endif
}
template <typename T>
void publish(T &place, T value) {
#if defined(__cpp_lib_atomic_ref)
  std::atomic_ref<T>(place).store(value);
#else
  __atomic_store_n(&place, value, __ATOMIC_SEQ_CST);
#endif
}
