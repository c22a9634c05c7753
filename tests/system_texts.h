// The texts of the C library that qx's messages carry (strerror of the
// error numbers and strsignal of the signals its cases meet), by the name
// of the number.  Case files write them as @strerror(NAME)@ and
// @strsignal(NAME)@, so that a case compares with the texts of the system
// that runs the program and not with one C library's.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <string>

// "strerror(ENOENT)" and the like, mapped to the running system's text.
inline std::map<std::string, std::string> system_texts() {
  static const struct {
    const char *name;
    int number;
  } errors[] = {{"EACCES", EACCES},      {"EBADF", EBADF},   {"EEXIST", EEXIST},
                {"EFBIG", EFBIG},        {"EINVAL", EINVAL}, {"EISDIR", EISDIR},
                {"ENOENT", ENOENT},      {"ENOSPC", ENOSPC}, {"ENOTDIR", ENOTDIR},
                {"ENOTEMPTY", ENOTEMPTY}},
    signals[] = {{"SIGABRT", SIGABRT},
                 {"SIGBUS", SIGBUS},
                 {"SIGFPE", SIGFPE},
                 {"SIGILL", SIGILL},
                 {"SIGSEGV", SIGSEGV}};
  std::map<std::string, std::string> texts;
  for (const auto &e : errors)
    texts[std::string("strerror(") + e.name + ")"] = std::strerror(e.number);
  for (const auto &s : signals)
    texts[std::string("strsignal(") + s.name + ")"] = strsignal(s.number);
  return texts;
}
