// What the units of the Windows layer share among themselves: the system's
// headers, the conversion of names between UTF-8 and UTF-16, and the
// mapping of the system's error codes to errno values.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

// Every file is opened so that others, and this program, may still read,
// write, rename and delete it, as on POSIX.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// UTF-8 to UTF-16; *ok is false for bytes that are not UTF-8.
std::wstring wide_name(const char *name, bool *ok);
// UTF-16 to UTF-8.
std::string utf8_name(const wchar_t *name);
// Whether a name starts at a root: a slash or backslash, or a drive letter
// and a colon (also "C:name", which is relative to that drive's directory).
bool name_is_absolute(const char *name);
// The errno value for a system error code, and the same stored in errno
// with -1 returned.
int errno_from(DWORD error);
int fail_with(DWORD error);
// The path of what `h` is open on, as a drive or share path without the
// "\\?\" prefix and without a trailing backslash; empty on failure.
std::wstring handle_path(HANDLE h);
