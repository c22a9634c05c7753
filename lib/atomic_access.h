// Loads and stores of data that a signal handler reads while the program
// may be changing it (the clean-up registries of temporary files and of
// child processes): each is one atomic access, so the handler never sees a
// half-written link or slot.
#pragma once

#include <atomic>

template <typename T>
T fetch(T &place) {
  return std::atomic_ref<T>(place).load();
}
template <typename T>
void publish(T &place, T value) {
  std::atomic_ref<T>(place).store(value);
}
