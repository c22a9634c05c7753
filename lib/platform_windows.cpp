// The Windows side of the program: the functions of platform.h, and the
// file part of the POSIX face of lib/platform_windows.h.  Names are UTF-8
// in the program and UTF-16 at the system; every file is opened through
// CreateFileW with sharing for reading, writing and deleting, and becomes
// a binary descriptor of the C library.
#include "platform.h"
#include "platform_windows_internal.h"

#include <string>
#include <unordered_map>

#include <shellapi.h>

// ---------------------------------------------------------------- names

std::wstring wide_name(const char *name, bool *ok) {
  *ok = true;
  if (!*name) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
  if (n <= 0) {
    *ok = false;
    return std::wstring();
  }
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, &w[0], n);
  w.resize(static_cast<size_t>(n) - 1);
  return w;
}

std::string utf8_name(const wchar_t *name) {
  int n = WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, name, -1, &s[0], n, nullptr, nullptr);
  s.resize(static_cast<size_t>(n) - 1);
  return s;
}

bool name_is_absolute(const char *name) {
  if (name[0] == '/' || name[0] == '\\') return true;
  return ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
         name[1] == ':';
}

int errno_from(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_MOD_NOT_FOUND:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CANNOT_MAKE:
    case ERROR_DELETE_PENDING:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
      return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return ENOEXEC;
    default:
      return EINVAL;
  }
}

int fail_with(DWORD error) {
  errno = errno_from(error);
  return -1;
}

namespace {

// The path of the directory open on `fd`, as the system names it, with
// the "\\?\" prefix taken off a drive or share path; empty on failure.
std::wstring directory_path(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return std::wstring();
  return handle_path(h);
}

// The name that `name` gives relative to `dirfd`, in UTF-16.  A name
// relative to a directory descriptor must be plain: no drive, no
// backslash, no stream (":"), since the program resolves its names one
// part at a time and checks each; false with errno set otherwise.
bool at_name(int dirfd, const char *name, std::wstring &out) {
  bool ok;
  std::wstring w = wide_name(name, &ok);
  if (!ok) {
    errno = EILSEQ;
    return false;
  }
  if (dirfd == AT_FDCWD) {
    out = w;
    return true;
  }
  if (name_is_absolute(name) || strchr(name, '\\') || strchr(name, ':')) {
    errno = EXDEV;
    return false;
  }
  std::wstring dir = directory_path(dirfd);
  if (dir.empty()) {
    errno = EBADF;
    return false;
  }
  for (wchar_t &c : w)
    if (c == L'/') c = L'\\';
  out = dir;
  if (!w.empty() && w != L".") out += L"\\" + w;
  return true;
}

bool is_dev_null(const char *name) {
  return strcmp(name, "/dev/null") == 0;
}

// Seconds since 1970 of a file time.
int64_t unix_time(const FILETIME &t) {
  uint64_t v = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return static_cast<int64_t>(v / 10000000ULL) - 11644473600LL;
}

int stat_handle(HANDLE h, struct qx_w_stat *st, bool as_link) {
  memset(st, 0, sizeof *st);
  DWORD type = GetFileType(h);
  if (type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE) {
    st->st_mode = (type == FILE_TYPE_CHAR ? S_IFCHR : S_IFIFO) | 0600;
    st->st_nlink = 1;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return fail_with(GetLastError());
  st->st_dev = info.dwVolumeSerialNumber;
  st->st_ino = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  st->st_nlink = info.nNumberOfLinks;
  st->st_size =
      static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  st->st_mtime = unix_time(info.ftLastWriteTime);
  unsigned mode;
  if (as_link && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    mode = S_IFLNK | 0777;
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    mode = S_IFDIR | 0700;
  else
    mode = S_IFREG | ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0400 : 0600);
  st->st_mode = mode;
  return 0;
}

int stat_path(const std::wstring &w, struct qx_w_stat *st, bool as_link) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (as_link ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING, flags,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_with(GetLastError());
  int r = stat_handle(h, st, as_link);
  int e = errno;
  CloseHandle(h);
  errno = e;
  return r;
}

// Opens `w` as open(2) would with `flags`; the descriptor or -1.
int open_wide(const std::wstring &w, int flags, bool beneath_of_dir, const std::wstring &dir) {
  int acc = flags & (O_RDONLY | O_WRONLY | O_RDWR);
  DWORD access = acc == O_WRONLY ? GENERIC_WRITE
                 : acc == O_RDWR ? GENERIC_READ | GENERIC_WRITE
                                 : GENERIC_READ;
  DWORD disposition;
  if ((flags & O_CREAT) && (flags & O_EXCL))
    disposition = CREATE_NEW;
  else if ((flags & O_CREAT) && (flags & O_TRUNC))
    disposition = CREATE_ALWAYS;
  else if (flags & O_CREAT)
    disposition = OPEN_ALWAYS;
  else if (flags & O_TRUNC)
    disposition = TRUNCATE_EXISTING;
  else
    disposition = OPEN_EXISTING;
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  if (flags & O_DIRECTORY) attributes |= FILE_FLAG_BACKUP_SEMANTICS;
  if (flags & O_NOFOLLOW) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  if (flags & O_DIRECTORY) access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  HANDLE h = CreateFileW(w.c_str(), access, share_all, nullptr, disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    // A directory opened as a file.
    if (error == ERROR_ACCESS_DENIED) {
      DWORD a = GetFileAttributesW(w.c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = EISDIR;
        return -1;
      }
    }
    return fail_with(error);
  }
  BY_HANDLE_FILE_INFORMATION info;
  bool have_info = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info);
  if (have_info) {
    if ((flags & O_NOFOLLOW) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      CloseHandle(h);
      errno = ELOOP;
      return -1;
    }
    if ((flags & O_DIRECTORY) && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      CloseHandle(h);
      errno = ENOTDIR;
      return -1;
    }
  }
  // A name resolved beneath a directory must end up there: the final path
  // of what was opened shows where every link and junction on the way led.
  if (beneath_of_dir) {
    std::wstring final_path = handle_path(h);
    bool inside =
        !final_path.empty() && final_path.size() >= dir.size() &&
        CompareStringOrdinal(final_path.c_str(), static_cast<int>(dir.size()), dir.c_str(),
                             static_cast<int>(dir.size()), TRUE) == CSTR_EQUAL &&
        (final_path.size() == dir.size() || final_path[dir.size()] == L'\\');
    if (!inside) {
      CloseHandle(h);
      errno = EXDEV;
      return -1;
    }
  }
  int crt = _O_BINARY | (acc == O_RDONLY ? _O_RDONLY : 0) | (flags & O_APPEND ? _O_APPEND : 0);
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt);
  if (fd < 0) {
    int e = errno;
    CloseHandle(h);
    errno = e ? e : EMFILE;
    return -1;
  }
  return fd;
}

// The flags of open(2) that a mode of fopen stands for; -1 for a bad mode.
int mode_flags(const char *mode) {
  int flags;
  switch (mode[0]) {
    case 'r':
      flags = O_RDONLY;
      break;
    case 'w':
      flags = O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case 'a':
      flags = O_WRONLY | O_CREAT | O_APPEND;
      break;
    default:
      return -1;
  }
  for (const char *p = mode + 1; *p; p++) {
    if (*p == '+') flags = (flags & ~(O_RDONLY | O_WRONLY)) | O_RDWR;
    if (*p == 'x') flags |= O_EXCL;
    if (*p == 'e') flags |= O_CLOEXEC;
  }
  return flags;
}

// The mode for the C library: binary, without the POSIX letters.
std::string crt_mode(const char *mode) {
  std::string m;
  for (const char *p = mode; *p; p++)
    if (*p == 'r' || *p == 'w' || *p == 'a' || *p == '+') m += *p;
  return m + "b";
}

unsigned long long random_state;

// Six characters for a unique name.
void fill_unique(char *xs) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  if (random_state == 0) {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    random_state = static_cast<unsigned long long>(t.QuadPart) ^
                   (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^
                   0x9E3779B97F4A7C15ULL;
  }
  for (int i = 0; i < 6; i++) {
    random_state ^= random_state << 13;
    random_state ^= random_state >> 7;
    random_state ^= random_state << 17;
    xs[i] = letters[random_state % 62];
  }
}

// The six X characters at the end of `templ`, or null with errno EINVAL.
char *template_tail(char *templ) {
  size_t n = strlen(templ);
  if (n < 6 || strcmp(templ + n - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return nullptr;
  }
  return templ + n - 6;
}

}  // namespace

std::wstring handle_path(HANDLE h) {
  wchar_t buf[1024];
  DWORD n = GetFinalPathNameByHandleW(h, buf, 1024, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  std::wstring path;
  if (n == 0) return path;
  if (n >= 1024) {
    std::wstring big(n + 1, L'\0');
    n = GetFinalPathNameByHandleW(h, &big[0], n + 1, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n > big.size()) return std::wstring();
    big.resize(n);
    path = big;
  } else {
    path.assign(buf, n);
  }
  if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
    path = L"\\\\" + path.substr(8);
  else if (path.compare(0, 4, L"\\\\?\\") == 0)
    path = path.substr(4);
  while (path.size() > 3 && path.back() == L'\\') path.pop_back();
  return path;
}

// ---------------------------------------------------------------- files

int qx_w_open(const char *name, int flags, ...) {
  if (is_dev_null(name)) name = "NUL";
  bool ok;
  std::wstring w = wide_name(name, &ok);
  if (!ok) {
    errno = EILSEQ;
    return -1;
  }
  if (w.empty()) {
    errno = ENOENT;
    return -1;
  }
  return open_wide(w, flags, false, std::wstring());
}

int openat(int dirfd, const char *name, int flags, ...) {
  if (dirfd == AT_FDCWD) return qx_w_open(name, flags);
  std::wstring w;
  if (!at_name(dirfd, name, w)) return -1;
  return open_wide(w, flags, true, directory_path(dirfd));
}

FILE *qx_w_fopen(const char *name, const char *mode) {
  int flags = mode_flags(mode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = qx_w_open(name, flags);
  if (fd < 0) return nullptr;
  FILE *fp = _fdopen(fd, crt_mode(mode).c_str());
  if (!fp) {
    int e = errno;
    _close(fd);
    errno = e;
  }
  return fp;
}

FILE *qx_w_fdopen(int fd, const char *mode) {
  return _fdopen(fd, crt_mode(mode).c_str());
}

int qx_w_fstat(int fd, struct qx_w_stat *st) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || h == reinterpret_cast<HANDLE>(-2)) {
    errno = EBADF;
    return -1;
  }
  return stat_handle(h, st, false);
}

int qx_w_stat(const char *name, struct qx_w_stat *st) {
  return fstatat(AT_FDCWD, name, st, 0);
}

int qx_w_lstat(const char *name, struct qx_w_stat *st) {
  return fstatat(AT_FDCWD, name, st, AT_SYMLINK_NOFOLLOW);
}

int fstatat(int dirfd, const char *name, struct qx_w_stat *st, int flags) {
  std::wstring w;
  if (!at_name(dirfd, name, w)) return -1;
  if (w.empty()) {
    errno = ENOENT;
    return -1;
  }
  return stat_path(w, st, (flags & AT_SYMLINK_NOFOLLOW) != 0);
}

// Links are never followed beneath a directory by their text: every one
// counts as leading out of it.
ssize_t readlinkat(int, const char *, char *, size_t) {
  errno = EXDEV;
  return -1;
}

int qx_w_rename(const char *from, const char *to) {
  return renameat(AT_FDCWD, from, AT_FDCWD, to);
}

int renameat(int from_dirfd, const char *from, int to_dirfd, const char *to) {
  std::wstring wf, wt;
  if (!at_name(from_dirfd, from, wf) || !at_name(to_dirfd, to, wt)) return -1;
  if (!MoveFileExW(wf.c_str(), wt.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail_with(GetLastError());
  return 0;
}

namespace {

// Removes the file or empty directory `w`: its name goes at once where the
// file system allows it (a file still open elsewhere then goes when it is
// closed), as a name unlinked on POSIX does.
int remove_wide(const std::wstring &w, bool directory) {
  DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return fail_with(GetLastError());
  bool is_dir = (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (is_dir && !directory && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    errno = EISDIR;
    return -1;
  }
  if (!is_dir && directory) {
    errno = ENOTDIR;
    return -1;
  }
  if (directory) {
    if (!RemoveDirectoryW(w.c_str())) return fail_with(GetLastError());
    return 0;
  }
  HANDLE h = CreateFileW(w.c_str(), DELETE, share_all, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (!DeleteFileW(w.c_str())) return fail_with(GetLastError());
    return 0;
  }
  // FILE_DISPOSITION_INFO_EX with DELETE and POSIX_SEMANTICS.
  struct {
    ULONG flags;
  } ex = {0x1 | 0x2};
  bool done = SetFileInformationByHandle(h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(21), &ex,
                                         sizeof ex) != 0;
  if (!done) {
    FILE_DISPOSITION_INFO plain;
    plain.DeleteFile = TRUE;
    done = SetFileInformationByHandle(h, FileDispositionInfo, &plain, sizeof plain) != 0;
  }
  DWORD error = GetLastError();
  CloseHandle(h);
  if (!done) return fail_with(error);
  return 0;
}

}  // namespace

int qx_w_unlink(const char *name) {
  return unlinkat(AT_FDCWD, name, 0);
}

int unlinkat(int dirfd, const char *name, int flags) {
  std::wstring w;
  if (!at_name(dirfd, name, w)) return -1;
  return remove_wide(w, (flags & AT_REMOVEDIR) != 0);
}

int qx_w_rmdir(const char *name) {
  return unlinkat(AT_FDCWD, name, AT_REMOVEDIR);
}

int qx_w_mkdir(const char *name, int) {
  bool ok;
  std::wstring w = wide_name(name, &ok);
  if (!ok) {
    errno = EILSEQ;
    return -1;
  }
  if (!CreateDirectoryW(w.c_str(), nullptr)) return fail_with(GetLastError());
  return 0;
}

int qx_w_access(const char *name, int mode) {
  bool ok;
  std::wstring w = wide_name(name, &ok);
  if (!ok) {
    errno = EILSEQ;
    return -1;
  }
  DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return fail_with(GetLastError());
  if ((mode & W_OK) && (a & FILE_ATTRIBUTE_READONLY) && !(a & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = EACCES;
    return -1;
  }
  return 0;
}

char *qx_w_getenv(const char *name) {
  // Each value is kept for the rest of the run, as the C library keeps
  // the strings of its environment.
  static std::unordered_map<std::string, std::string> *values;
  bool ok;
  std::wstring w = wide_name(name, &ok);
  if (!ok || w.empty()) return nullptr;
  const wchar_t *value = _wgetenv(w.c_str());
  if (!value) return nullptr;
  std::string v = utf8_name(value);
  if (!values) values = new std::unordered_map<std::string, std::string>;
  std::string key = std::string(name) + '=' + v;
  auto it = values->find(key);
  if (it == values->end()) it = values->emplace(key, v).first;
  return &it->second[0];
}

int qx_w_fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  int arg = va_arg(ap, int);
  va_end(ap);
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE || h == reinterpret_cast<HANDLE>(-2)) {
    errno = EBADF;
    return -1;
  }
  switch (cmd) {
    case F_GETFD:
      return 0;
    case F_SETFD:
      // Children get only the handles given to them; the flag is kept off
      // all the same.
      SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
      return 0;
    case F_GETFL:
      return O_RDWR;
    case F_SETFL:
      return 0;
    case F_DUPFD:
    case F_DUPFD_CLOEXEC: {
      // The lowest free descriptor at or above `arg`: the C library's dup
      // gives the lowest free one, so those below are held until then.
      int held[64];
      int count = 0;
      int r = -1;
      for (;;) {
        int d = _dup(fd);
        if (d < 0) break;
        if (d >= arg) {
          r = d;
          break;
        }
        if (count == 64) {
          _close(d);
          errno = EMFILE;
          break;
        }
        held[count++] = d;
      }
      int e = errno;
      for (int i = 0; i < count; i++) _close(held[i]);
      errno = e;
      if (r >= 0)
        SetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(r)), HANDLE_FLAG_INHERIT, 0);
      return r;
    }
    default:
      errno = EINVAL;
      return -1;
  }
}

int mkostemp(char *templ, int flags) {
  char *xs = template_tail(templ);
  if (!xs) return -1;
  for (int tries = 0; tries < 100; tries++) {
    fill_unique(xs);
    int fd = qx_w_open(templ, O_RDWR | O_CREAT | O_EXCL | (flags & ~O_ACCMODE), 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

int qx_w_mkstemp(char *templ) {
  return mkostemp(templ, 0);
}

char *mkdtemp(char *templ) {
  char *xs = template_tail(templ);
  if (!xs) return nullptr;
  for (int tries = 0; tries < 100; tries++) {
    fill_unique(xs);
    if (qx_w_mkdir(templ, 0700) == 0) return templ;
    if (errno != EEXIST) return nullptr;
  }
  errno = EEXIST;
  return nullptr;
}

int qx_w_isatty(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode;
  if (h == INVALID_HANDLE_VALUE || h == reinterpret_cast<HANDLE>(-2)) {
    errno = EBADF;
    return 0;
  }
  if (GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode)) return 1;
  errno = ENOTTY;
  return 0;
}

int qx_w_fchmod(int fd, int mode) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  FILE_BASIC_INFO info;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) return 0;
  DWORD a = info.FileAttributes;
  if (mode & 0200)
    a &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  else
    a |= FILE_ATTRIBUTE_READONLY;
  if (a == info.FileAttributes) return 0;
  info.FileAttributes = a;
  SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info);
  return 0;
}

namespace {

ssize_t transfer_at(int fd, void *buf, size_t count, int64_t offset, bool writing) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  if (count > 0x40000000) count = 0x40000000;
  OVERLAPPED at;
  memset(&at, 0, sizeof at);
  at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  DWORD done = 0;
  BOOL ok = writing ? WriteFile(h, buf, static_cast<DWORD>(count), &done, &at)
                    : ReadFile(h, buf, static_cast<DWORD>(count), &done, &at);
  if (!ok) {
    DWORD error = GetLastError();
    if (!writing && error == ERROR_HANDLE_EOF) return 0;
    return fail_with(error);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

ssize_t pread(int fd, void *buf, size_t count, int64_t offset) {
  return transfer_at(fd, buf, count, offset, false);
}

ssize_t pwrite(int fd, const void *buf, size_t count, int64_t offset) {
  return transfer_at(fd, const_cast<void *>(buf), count, offset, true);
}

ssize_t writev(int fd, const struct iovec *parts, int count) {
  ssize_t total = 0;
  for (int i = 0; i < count; i++) {
    const char *p = static_cast<const char *>(parts[i].iov_base);
    size_t left = parts[i].iov_len;
    while (left > 0) {
      int n = _write(fd, p, static_cast<unsigned>(left > 0x40000000 ? 0x40000000 : left));
      if (n <= 0) return total ? total : -1;
      p += n;
      left -= static_cast<size_t>(n);
      total += n;
    }
  }
  return total;
}

pid_t qx_w_getpid() {
  return static_cast<pid_t>(GetCurrentProcessId());
}

int clock_gettime(clockid_t clock, struct timespec *ts) {
  uint64_t t;
  if (clock == CLOCK_REALTIME) {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    t = ((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) -
        116444736000000000ULL;
  } else if (clock == CLOCK_MONOTONIC) {
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    uint64_t c = static_cast<uint64_t>(count.QuadPart),
             f = static_cast<uint64_t>(frequency.QuadPart);
    t = c / f * 10000000ULL + c % f * 10000000ULL / f;
  } else if (clock == CLOCK_PROCESS_CPUTIME_ID) {
    FILETIME created, ended, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
    t = ((static_cast<uint64_t>(kernel.dwHighDateTime) << 32) | kernel.dwLowDateTime) +
        ((static_cast<uint64_t>(user.dwHighDateTime) << 32) | user.dwLowDateTime);
  } else {
    errno = EINVAL;
    return -1;
  }
  // t counts units of 100 ns.
  ts->tv_sec = static_cast<time_t>(t / 10000000ULL);
  ts->tv_nsec = static_cast<long>(t % 10000000ULL * 100);
  return 0;
}

long sysconf(int name) {
  if (name != _SC_PAGESIZE) {
    errno = EINVAL;
    return -1;
  }
  SYSTEM_INFO si;
  GetSystemInfo(&si);
  return static_cast<long>(si.dwPageSize);
}

void *memmem(const void *haystack, size_t n, const void *needle, size_t m) {
  if (m == 0) return const_cast<void *>(haystack);
  const unsigned char *h = static_cast<const unsigned char *>(haystack);
  const unsigned char *k = static_cast<const unsigned char *>(needle);
  for (size_t i = 0; i + m <= n; i++) {
    const void *p = memchr(h + i, k[0], n - m + 1 - i);
    if (!p) return nullptr;
    i = static_cast<size_t>(static_cast<const unsigned char *>(p) - h);
    if (memcmp(h + i, k, m) == 0) return const_cast<unsigned char *>(h + i);
  }
  return nullptr;
}

int vasprintf(char **result, const char *format, va_list ap) {
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, format, ap);
  if (n < 0) {
    va_end(again);
    return -1;
  }
  char *buf = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
  if (!buf) {
    va_end(again);
    errno = ENOMEM;
    return -1;
  }
  vsnprintf(buf, static_cast<size_t>(n) + 1, format, again);
  va_end(again);
  *result = buf;
  return n;
}

int asprintf(char **result, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vasprintf(result, format, ap);
  va_end(ap);
  return n;
}

// ---------------------------------------------------------------- platform.h

void platform_start(int *argc, char ***argv) {
  _fmode = _O_BINARY;
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  // The arguments as the system holds them, in UTF-16, made UTF-8.
  int n = 0;
  wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!wide || n < 1) return;
  char **args = static_cast<char **>(calloc(static_cast<size_t>(n) + 1, sizeof(char *)));
  if (!args) return;
  for (int i = 0; i < n; i++) {
    std::string s = utf8_name(wide[i]);
    args[i] = static_cast<char *>(malloc(s.size() + 1));
    if (!args[i]) return;
    memcpy(args[i], s.c_str(), s.size() + 1);
  }
  LocalFree(wide);
  *argc = n;
  *argv = args;
}

bool is_absolute_file_name(const char *name) {
  return name_is_absolute(name);
}

char path_list_separator() {
  return ';';
}

const char *system_temp_dir() {
  static std::string dir;
  wchar_t buf[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buf);
  if (n == 0 || n > MAX_PATH + 1) return nullptr;
  dir = utf8_name(buf);
  return dir.c_str();
}

size_t drive_prefix_length(const char *name) {
  return name_is_absolute(name) && name[1] == ':' ? 2 : 0;
}

// The state of msvcrt's stream: _base and _bufsiz are its buffer once it
// has one (_IOMYBUF, or _IOYOURBUF for one given by setvbuf), _ptr the
// next byte, and while it writes (_IOWRT) the bytes from _base to _ptr
// wait for the system.  Output to a console is written at once, as a line
// buffered stream's is elsewhere.
#ifndef _UCRT
bool stream_writing(FILE *stream) {
  return (stream->_flag & _IOWRT) != 0;
}

bool stream_line_buffered(FILE *stream) {
  return qx_w_isatty(_fileno(stream)) != 0;
}

size_t stream_buffer_size(FILE *stream) {
  if (!stream->_base || !(stream->_flag & (_IOMYBUF | 0x0100)) || stream->_bufsiz <= 0) return 0;
  return static_cast<size_t>(stream->_bufsiz);
}

size_t stream_pending(FILE *stream) {
  if (!(stream->_flag & _IOWRT) || !stream->_base || stream->_ptr < stream->_base) return 0;
  return static_cast<size_t>(stream->_ptr - stream->_base);
}
#else
bool stream_writing(FILE *) {
  return false;
}

bool stream_line_buffered(FILE *) {
  return true;
}

size_t stream_buffer_size(FILE *) {
  return 0;
}

size_t stream_pending(FILE *) {
  return 0;
}
#endif

// The bytes written to a stream and not yet handed to the system are
// dropped: msvcrt's stream keeps them between _base and _ptr.
void stream_discard(FILE *stream) {
#ifndef _UCRT
  if (stream->_flag & _IOWRT) {
    stream->_ptr = stream->_base;
    stream->_cnt = 0;
  }
#else
  int null_fd = qx_w_open("NUL", O_WRONLY);
  if (null_fd < 0) return;
  int fd = _fileno(stream);
  if (fd >= 0 && fd != null_fd) _dup2(null_fd, fd);
  if (fd != null_fd) _close(null_fd);
#endif
}

bool stream_has_pending(FILE *stream, int *flush_errno) {
  *flush_errno = 0;
  // A stream whose write failed before keeps its bytes and would try them
  // again when closed; they are lost already, as elsewhere, and the close
  // reports the write error alone: msvcrt's fclose then fails without
  // setting errno, which is cleared for it.
  if (ferror(stream)) {
    errno = 0;
    return false;
  }
  // A failure now is the close's own, with its reason (msvcrt's fflush may
  // return 0 all the same, and its fclose leaves errno alone).
  errno = 0;
  if (fflush(stream) == 0 && !ferror(stream)) return false;
  *flush_errno = errno ? errno : EIO;
  stream_discard(stream);
  errno = *flush_errno;
  return true;
}

size_t stream_read(void *data, size_t size, size_t count, FILE *stream) {
  return fread(data, size, count, stream);
}

size_t stream_write(const void *data, size_t size, size_t count, FILE *stream) {
  return fwrite(data, size, count, stream);
}

int stream_flush(FILE *stream) {
  return fflush(stream);
}

size_t stream_write_past_buffer(const void *, size_t, FILE *) {
  return 0;
}

size_t stream_write_two_past_buffer(const void *, size_t, const void *, size_t, FILE *) {
  return 0;
}

const void *find_last_byte(const void *s, int c, size_t n) {
  const unsigned char *p = static_cast<const unsigned char *>(s) + n;
  while (n-- > 0)
    if (*--p == static_cast<unsigned char>(c)) return p;
  return nullptr;
}

int pipe_cloexec(int fd[2]) {
  return _pipe(fd, 65536, _O_BINARY | _O_NOINHERIT);
}

int open_unnamed_file(int dir_fd) {
  // A file cannot lose its name here; the nearest thing is a file that the
  // system deletes when its last handle is closed, however the process
  // ends.  It is made beside the private directory rather than inside, so
  // that the directory can be removed at once.
  std::wstring dir = directory_path(dir_fd);
  size_t cut = dir.find_last_of(L'\\');
  if (dir.empty() || cut == std::wstring::npos) {
    errno = EBADF;
    return -1;
  }
  std::wstring parent = dir.substr(0, cut == 2 ? 3 : cut);
  if (parent.back() != L'\\') parent += L'\\';
  for (int tries = 0; tries < 100; tries++) {
    char xs[7] = {0};
    fill_unique(xs);
    std::wstring name = parent + L"qx-spill-";
    for (int i = 0; i < 6; i++) name += static_cast<wchar_t>(xs[i]);
    HANDLE h =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, share_all, nullptr,
                    CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      return fail_with(GetLastError());
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
    if (fd < 0) {
      CloseHandle(h);
      errno = EMFILE;
    }
    return fd;
  }
  errno = EEXIST;
  return -1;
}

// A file cannot be given a name after it is made.
int open_linkable_unnamed_file(const char *, int) {
  errno = EOPNOTSUPP;
  return -1;
}

int link_unnamed_file(int, const char *) {
  errno = EOPNOTSUPP;
  return -1;
}

// No process is forked here (see supervisor_windows.cpp).
void end_with_parent(long) {}

// Files have no such owners, nor capabilities, here.
void restore_file_owner(int, long, long) {}

void release_file_space(int, uint64_t, uint64_t) {}

// A process inherits only the handles made inheritable, and the C
// library's descriptors above 2 only through the spawn functions' own
// arguments: a run starts with none to close.
void close_inherited_descriptors() {}

uint64_t monotonic_ns() {
  LARGE_INTEGER count, frequency;
  QueryPerformanceCounter(&count);
  QueryPerformanceFrequency(&frequency);
  uint64_t c = static_cast<uint64_t>(count.QuadPart), f = static_cast<uint64_t>(frequency.QuadPart);
  return c / f * 1000000000ULL + c % f * 1000000000ULL / f;
}

void tune_allocator() {}

namespace {

bool is_file(const std::wstring &w) {
  DWORD a = GetFileAttributesW(w.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

const char *shell_path() {
  static std::string shell;
  const char *chosen = qx_w_getenv("QX_SHELL");
  if (chosen && *chosen) return chosen;
  // A POSIX shell on PATH (Git for Windows, MSYS2 and busybox give one).
  if (const wchar_t *path = _wgetenv(L"PATH")) {
    std::wstring list = path;
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(L';', start);
      if (end == std::wstring::npos) end = list.size();
      std::wstring dir = list.substr(start, end - start);
      if (!dir.empty()) {
        if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
        if (is_file(dir + L"sh.exe")) {
          shell = utf8_name((dir + L"sh.exe").c_str());
          return shell.c_str();
        }
      }
      start = end + 1;
    }
  }
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n > 0 && n < MAX_PATH)
    shell = utf8_name((std::wstring(system) + L"\\cmd.exe").c_str());
  else
    shell = "cmd.exe";
  return shell.c_str();
}

bool main_stack_bounds(uintptr_t *low, size_t *size) {
  ULONG_PTR lo = 0, hi = 0;
  GetCurrentThreadStackLimits(&lo, &hi);
  if (hi <= lo) return false;
  *low = lo;
  *size = hi - lo;
  return true;
}
