// The process part of the POSIX face of Windows (lib/platform_windows.h):
// signals over the console's control events and the C library's fault
// signals, child processes over CreateProcessW, and resource limits over a
// Job Object and a thread that watches the processor time.
#include "platform_windows_internal.h"

#include <atomic>
#include <string>
#include <vector>

#undef signal
#undef raise

namespace {

// ---------------------------------------------------------------- signals

constexpr int max_signal = 64;
// Indexed by signal number. Static storage starts as zero, which is SIG_DFL with no flags, so a
// signal that was never set up has its default action.
struct sigaction actions[max_signal];
// Bit n stands for signal n. The mask belongs to the whole process, not to a thread: a handler
// running in one thread holds signals back in the others too.
std::atomic<uint64_t> blocked{0};
// One bit per signal, so several arrivals of the same signal while it is blocked are delivered
// once.
std::atomic<uint64_t> pending{0};
// Taken by console_event around its call of deliver; deliver itself does not take it.
CRITICAL_SECTION delivery_lock;
std::atomic<bool> initialized{false};

// The signal must be from 0 to 63, since a shift by 64 or more is undefined; the public functions
// check against max_signal first.
uint64_t bit(int sig) {
  return static_cast<uint64_t>(1) << sig;
}

// The exchange lets the first caller alone create the critical section; initializing it again
// while it is in use would corrupt it.
void initialize() {
  if (initialized.exchange(true)) return;
  InitializeCriticalSection(&delivery_lock);
}

// With SA_SIGINFO the handler is in sa_sigaction, so sa_handler says nothing about the action.
bool is_default(const struct sigaction &a) {
  return !(a.sa_flags & SA_SIGINFO) && a.sa_handler == SIG_DFL;
}

bool is_ignored(const struct sigaction &a) {
  return !(a.sa_flags & SA_SIGINFO) && a.sa_handler == SIG_IGN;
}

// The end of a process by a signal whose action is the default.
[[noreturn]] void die_of(int sig) {
  UINT status = 3;
  if (sig == SIGINT || sig == SIGHUP || sig == SIGTERM || sig == SIGBREAK)
    status = 0xC000013A;  // STATUS_CONTROL_C_EXIT
  // TerminateProcess runs no atexit handlers and flushes no streams, as with a death by signal on
  // POSIX.
  TerminateProcess(GetCurrentProcess(), status);
  // Keeps the promise of [[noreturn]] should the call above come back before the process is gone.
  for (;;) Sleep(INFINITE);
}

void deliver(int sig);

// Delivers the signals that were waiting for their unblocking.
void deliver_pending() {
  for (;;) {
    // Both words are read afresh on each round, because the handler just run may have changed the
    // mask or raised further signals. With SIGINT (2) and SIGTERM (15) pending and SIGINT blocked,
    // only bit 15 is ready. Of several ready signals the lowest number goes first.
    uint64_t ready = pending.load() & ~blocked.load();
    if (!ready) return;
    int sig = 0;
    while (!(ready & bit(sig))) sig++;
    // Cleared before the delivery: deliver sets the bit again if the signal has been blocked
    // meanwhile, and clearing it afterwards would lose that.
    pending.fetch_and(~bit(sig));
    deliver(sig);
  }
}

// Runs the action of `sig` in the calling thread, or holds the signal while
// it is blocked.
void deliver(int sig) {
  // raise can get here before any call of sigaction or sigprocmask.
  initialize();
  if (blocked.load() & bit(sig)) {
    pending.fetch_or(bit(sig));
    return;
  }
  // A copy, so that the handler to call is still known after SA_RESETHAND clears the entry, or
  // when the handler installs another action.
  struct sigaction a = actions[sig];
  if (is_ignored(a)) return;
  if (is_default(a)) {
    // The default action of SIGCHLD is to do nothing; every other signal with the default action
    // ends the process here.
    if (sig == SIGCHLD) return;
    die_of(sig);
  }
  // The entry is reset before the handler runs, so the same signal arriving again meets the
  // default action.
  if (a.sa_flags & SA_RESETHAND) {
    actions[sig].sa_handler = SIG_DFL;
    actions[sig].sa_sigaction = nullptr;
    actions[sig].sa_flags &= ~SA_SIGINFO;
  }
  uint64_t before = blocked.load();
  // The handler runs with its sa_mask and, without SA_NODEFER, its own signal blocked as well. For
  // SIGINT (2) with SIGTERM (15) in sa_mask and nothing blocked before, the mask becomes 0x8004.
  uint64_t during = before | a.sa_mask;
  if (!(a.sa_flags & SA_NODEFER)) during |= bit(sig);
  blocked.store(during);
  if (a.sa_flags & SA_SIGINFO) {
    siginfo_t info;
    // The handler learns the signal number and nothing more: si_code and si_addr are zero and the
    // context argument is null, for faults too.
    memset(&info, 0, sizeof info);
    info.si_signo = sig;
    a.sa_sigaction(sig, &info, nullptr);
  } else {
    a.sa_handler(sig);
  }
  // Puts back the mask from before the handler, which also undoes changes the handler made to it.
  // Signals held back meanwhile then run before deliver returns.
  blocked.store(before);
  deliver_pending();
}

// The console's events, in a thread of their own that the system starts.
BOOL WINAPI console_event(DWORD event) {
  int sig;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      sig = SIGINT;
      break;
    case CTRL_CLOSE_EVENT:
      sig = SIGHUP;
      break;
    // Log-off and shut-down.
    default:
      sig = SIGTERM;
      break;
  }
  struct sigaction a = actions[sig];
  // FALSE passes the event on to the next handler and in the end to the system's own, which ends
  // the process; TRUE counts as handled and stops it there.
  if (is_default(a)) return FALSE;
  if (is_ignored(a)) return TRUE;
  // Events may come in separate threads; the lock lets one at a time run its handler.
  EnterCriticalSection(&delivery_lock);
  deliver(sig);
  LeaveCriticalSection(&delivery_lock);
  // A signal that is blocked is delivered by the thread that unblocks it;
  // this one waits meanwhile, so that the system does not end the process.
  while (pending.load() & bit(sig)) Sleep(10);
  return TRUE;
}

// Stands in for the program's handler at the C library, so that a fault goes through the same
// mask, flags and table as other signals.
void c_library_fault(int sig) {
  deliver(sig);
}

// SetConsoleCtrlHandler adds an entry on each call, so a second registration would run
// console_event twice. The flag stays false when registering fails, and the next sigaction for a
// console signal tries again.
bool console_handler_installed = false;

}  // namespace

int sigaction(int sig, const struct sigaction *act, struct sigaction *old) {
  initialize();
  // The action of SIGKILL can be asked for but not changed.
  if (sig <= 0 || sig >= max_signal || (act && (sig == SIGKILL))) {
    errno = EINVAL;
    return -1;
  }
  if (old) *old = actions[sig];
  if (!act) return 0;
  actions[sig] = *act;
  bool custom = !is_default(*act) && !is_ignored(*act);
  // These signals are raised by the C library, so it must be told too. The ::signal called here is
  // the library's own, because the macro was undefined at the top; a custom action is installed
  // there as c_library_fault, while ignore and default are passed on directly.
  if (sig == SIGSEGV || sig == SIGILL || sig == SIGFPE || sig == SIGABRT) {
    ::signal(sig, custom ? c_library_fault : is_ignored(*act) ? SIG_IGN : SIG_DFL);
  } else if ((sig == SIGINT || sig == SIGHUP || sig == SIGTERM) && !is_default(*act) &&
             !console_handler_installed) {
    // The handler stays registered when the action goes back to the default; console_event then
    // returns FALSE and the system acts as usual.
    console_handler_installed = SetConsoleCtrlHandler(console_event, TRUE) != 0;
  }
  return 0;
}

int sigprocmask(int how, const sigset_t *set, sigset_t *old) {
  initialize();
  uint64_t now = blocked.load();
  if (old) *old = now;
  if (!set) return 0;
  // SIGKILL can never enter the mask, even from a set made by sigfillset.
  uint64_t s = *set & ~bit(SIGKILL);
  switch (how) {
    case SIG_BLOCK:
      blocked.store(now | s);
      break;
    case SIG_UNBLOCK:
      blocked.store(now & ~s);
      break;
    case SIG_SETMASK:
      blocked.store(s);
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  // Signals that this call has unblocked run their actions in this thread before it returns.
  deliver_pending();
  return 0;
}

int sigemptyset(sigset_t *set) {
  *set = 0;
  return 0;
}

int sigfillset(sigset_t *set) {
  *set = ~static_cast<sigset_t>(0);
  return 0;
}

// The range check also keeps bit() from shifting by 64 or more.
int sigaddset(sigset_t *set, int sig) {
  if (sig <= 0 || sig >= max_signal) {
    errno = EINVAL;
    return -1;
  }
  *set |= bit(sig);
  return 0;
}

int sigdelset(sigset_t *set, int sig) {
  if (sig <= 0 || sig >= max_signal) {
    errno = EINVAL;
    return -1;
  }
  *set &= ~bit(sig);
  return 0;
}

// A number out of range counts as not a member; errno is left alone.
int sigismember(const sigset_t *set, int sig) {
  return sig > 0 && sig < max_signal && (*set & bit(sig)) != 0;
}

// The texts are constants and must not be written to. An unknown number uses one static buffer,
// which the next such call overwrites; the longest text takes 15 + 11 + 1 = 27 of its 32 bytes.
char *strsignal(int sig) {
  static char unknown[32];
  switch (sig) {
    case SIGHUP:
      return const_cast<char *>("Hangup");
    case SIGINT:
      return const_cast<char *>("Interrupt");
    case SIGQUIT:
      return const_cast<char *>("Quit");
    case SIGILL:
      return const_cast<char *>("Illegal instruction");
    case SIGBUS:
      return const_cast<char *>("Bus error");
    case SIGFPE:
      return const_cast<char *>("Floating point exception");
    case SIGKILL:
      return const_cast<char *>("Killed");
    case SIGSEGV:
      return const_cast<char *>("Segmentation fault");
    case SIGPIPE:
      return const_cast<char *>("Broken pipe");
    case SIGALRM:
      return const_cast<char *>("Alarm clock");
    case SIGTERM:
      return const_cast<char *>("Terminated");
    case SIGABRT:
      return const_cast<char *>("Aborted");
    case SIGXCPU:
      return const_cast<char *>("CPU time limit exceeded");
    case SIGXFSZ:
      return const_cast<char *>("File size limit exceeded");
    default:
      snprintf(unknown, sizeof unknown, "Unknown signal %d", sig);
      return unknown;
  }
}

qx_w_handler qx_w_signal(int sig, qx_w_handler handler) {
  struct sigaction act, old;
  // No flags: the handler stays installed after a delivery, and its signal is blocked while it
  // runs.
  memset(&act, 0, sizeof act);
  act.sa_handler = handler;
  if (sigaction(sig, &act, &old) != 0) return SIG_ERR;
  return old.sa_handler;
}

int qx_w_raise(int sig) {
  if (sig <= 0 || sig >= max_signal) {
    errno = EINVAL;
    return -1;
  }
  // abort() and the faults go through the C library, which calls the
  // handler installed there.
  if (sig == SIGABRT && is_default(actions[sig])) return ::raise(sig);
  // Returns 0 also when the signal is blocked and has merely been marked as pending.
  deliver(sig);
  return 0;
}

// ---------------------------------------------------------------- children

namespace {

// Owns the process handle. While it is open the exit code can still be read and the system does
// not give the id to another process, so a child that has ended can still be waited for.
struct child_entry {
  pid_t pid;
  HANDLE process;
};
// Null until the first child is started.
std::vector<child_entry> *children;

// The handle is lent: it still belongs to the list, and the caller must not close it.
HANDLE child_handle(pid_t pid) {
  if (!children) return nullptr;
  for (const child_entry &c : *children)
    if (c.pid == pid) return c.process;
  return nullptr;
}

// Any handle obtained from child_handle for this pid is invalid afterwards.
void forget_child(pid_t pid) {
  if (!children) return;
  for (size_t i = 0; i < children->size(); i++) {
    if ((*children)[i].pid == pid) {
      CloseHandle((*children)[i].process);
      children->erase(children->begin() + static_cast<long>(i));
      return;
    }
  }
}

// One argument on a command line as the C library of the child splits it:
// quoted when it holds a blank or a quote, backslashes doubled before a
// quote and at the end.
void append_argument(std::wstring &line, const std::wstring &arg) {
  if (!line.empty()) line += L' ';
  // An empty argument must be quoted as well, or it would vanish from the child's argv.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // Backslashes are counted and written once the next character is known, since they are special
  // only before a quote. Before a quote n of them become 2n + 1, the last one escaping the quote;
  // before anything else they stay n. So say "hi" becomes "say \"hi\"".
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      backslashes++;
      continue;
    }
    if (c == L'"')
      line.append(backslashes * 2 + 1, L'\\');
    else
      line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

bool is_cmd(const std::wstring &path) {
  size_t cut = path.find_last_of(L"\\/");
  std::wstring base = cut == std::wstring::npos ? path : path.substr(cut + 1);
  return CompareStringOrdinal(base.c_str(), -1, L"cmd.exe", -1, TRUE) == CSTR_EQUAL ||
         CompareStringOrdinal(base.c_str(), -1, L"cmd", -1, TRUE) == CSTR_EQUAL;
}

// _get_osfhandle gives -1 for a bad descriptor and -2 for one with no stream behind it; both
// become INVALID_HANDLE_VALUE. The handle still belongs to the descriptor and must not be closed.
HANDLE crt_handle(int fd) {
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  return h == reinterpret_cast<HANDLE>(-2) ? INVALID_HANDLE_VALUE : h;
}

}  // namespace

int posix_spawn_file_actions_init(posix_spawn_file_actions_t *fa) {
  fa->actions = nullptr;
  fa->count = 0;
  return 0;
}

int posix_spawn_file_actions_destroy(posix_spawn_file_actions_t *fa) {
  // Actions other than open have a null path, which free accepts.
  for (int i = 0; i < fa->count; i++) free(fa->actions[i].path);
  free(fa->actions);
  fa->actions = nullptr;
  fa->count = 0;
  return 0;
}

namespace {

// Returns an error number instead of setting errno, as the posix_spawn family does. When realloc
// fails, the old array and the count are untouched and the list can still be destroyed.
int add_action(posix_spawn_file_actions_t *fa, const qx_w_spawn_action &a) {
  void *grown = realloc(fa->actions, (static_cast<size_t>(fa->count) + 1) * sizeof a);
  if (!grown) return ENOMEM;
  fa->actions = static_cast<qx_w_spawn_action *>(grown);
  fa->actions[fa->count++] = a;
  return 0;
}

}  // namespace

int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t *fa, int fd, int target) {
  // The entry's fd is the descriptor that changes in the child, so target comes first and the
  // descriptor copied from goes into source.
  return add_action(fa, {0, target, fd, 0, nullptr});
}

int posix_spawn_file_actions_addclose(posix_spawn_file_actions_t *fa, int fd) {
  return add_action(fa, {1, fd, -1, 0, nullptr});
}

int posix_spawn_file_actions_addopen(posix_spawn_file_actions_t *fa, int fd, const char *path,
                                     int flags, int) {
  // The list keeps its own copy, so the caller's string need not outlive this call. The copy
  // belongs to the list once add_action succeeds; until then it is freed here.
  char *copy = _strdup(path);
  if (!copy) return ENOMEM;
  int r = add_action(fa, {2, fd, -1, flags, copy});
  if (r) free(copy);
  return r;
}

int posix_spawnattr_init(posix_spawnattr_t *attr) {
  attr->flags = 0;
  attr->mask = 0;
  return 0;
}

int posix_spawnattr_destroy(posix_spawnattr_t *) {
  return 0;
}

int posix_spawnattr_setsigmask(posix_spawnattr_t *attr, const sigset_t *mask) {
  attr->mask = *mask;
  return 0;
}

int posix_spawnattr_setflags(posix_spawnattr_t *attr, short flags) {
  attr->flags = flags;
  return 0;
}

// Works out the three standard handles, makes inheritable copies, builds one command line from
// argv, starts the child and records it for waitpid and kill. Failure is returned as an error
// number, and *pid is written on success alone.
int posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *fa,
                const posix_spawnattr_t *, char *const argv[], char *const[]) {
  // The child's standard handles: the program's own, changed by the
  // actions in order.
  HANDLE std_handles[3] = {crt_handle(0), crt_handle(1), crt_handle(2)};
  // Handles opened by the actions, which must be closed on each way out; those from crt_handle
  // belong to descriptors and stay open.
  std::vector<HANDLE> opened;
  auto close_opened = [&opened]() {
    for (HANDLE h : opened) CloseHandle(h);
  };
  for (int i = 0; fa && i < fa->count; i++) {
    const qx_w_spawn_action &a = fa->actions[i];
    // The child receives three handles and no more, so actions on other descriptors have nothing
    // to change.
    if (a.fd < 0 || a.fd > 2) continue;
    if (a.kind == 0) {
      std_handles[a.fd] = crt_handle(a.source);
    } else if (a.kind == 1) {
      std_handles[a.fd] = INVALID_HANDLE_VALUE;
    } else {
      bool ok;
      std::wstring w = strcmp(a.path, "/dev/null") == 0 ? L"NUL" : wide_name(a.path, &ok);
      // O_RDONLY is 0 and cannot be tested as a bit, so the access bits are cut out and compared
      // as a whole.
      int acc = a.flags & (O_RDONLY | O_WRONLY | O_RDWR);
      DWORD access = acc == O_RDONLY   ? GENERIC_READ
                     : acc == O_WRONLY ? GENERIC_WRITE
                                       : GENERIC_READ | GENERIC_WRITE;
      HANDLE h = CreateFileW(w.c_str(), access, share_all, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        // Read before the clean-up, whose calls may change the last error.
        int e = errno_from(GetLastError());
        close_opened();
        return e;
      }
      opened.push_back(h);
      std_handles[a.fd] = h;
    }
  }
  // Inheritable copies of the three, and only these are passed on.
  HANDLE inherit[3] = {nullptr, nullptr, nullptr};
  std::vector<HANDLE> list;
  for (int i = 0; i < 3; i++) {
    // A closed or missing stream leaves its slot null, and the child starts without it.
    if (std_handles[i] == INVALID_HANDLE_VALUE || !std_handles[i]) continue;
    // Duplicates are made because the originals may not be inheritable; TRUE makes the copies so
    // and leaves the originals as they were.
    if (!DuplicateHandle(GetCurrentProcess(), std_handles[i], GetCurrentProcess(), &inherit[i], 0,
                         TRUE, DUPLICATE_SAME_ACCESS)) {
      inherit[i] = nullptr;
      continue;
    }
    list.push_back(inherit[i]);
  }
  auto close_inherited = [&inherit]() {
    for (HANDLE h : inherit)
      if (h) CloseHandle(h);
  };

  bool ok;
  std::wstring program = wide_name(path, &ok);
  std::wstring line;
  // A shell call in the style of sh -c is rewritten for cmd: path cmd with arguments -c and echo
  // hi gives cmd /d /s /c "echo hi". The usual quoting would add backslashes that cmd does not
  // understand.
  if (is_cmd(program) && argv[0] && argv[1] && strcmp(argv[1], "-c") == 0 && argv[2]) {
    // cmd takes the text after /c as it stands; with /s the quotes around
    // it go and nothing inside is changed.
    append_argument(line, program);
    line += L" /d /s /c \"" + wide_name(argv[2], &ok) + L"\"";
  } else {
    for (int i = 0; argv[i]; i++) append_argument(line, i == 0 ? program : wide_name(argv[i], &ok));
  }

  SIZE_T size = 0;
  // This first call is meant to fail: it just reports how many bytes the attribute list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attribute_buffer(size);
  auto *attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_buffer.data());
  // The attribute keeps a pointer to the contents of list, so list must stay unchanged until the
  // child has been created. With no handles to pass on, inheritance is switched off altogether.
  bool have_list =
      !list.empty() && InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
      UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                list.size() * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW si;
  memset(&si, 0, sizeof si);
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inherit[0];
  si.StartupInfo.hStdOutput = inherit[1];
  si.StartupInfo.hStdError = inherit[2];
  if (have_list) si.lpAttributeList = attributes;
  PROCESS_INFORMATION pi;
  // CreateProcessW may write into the command line, so it gets a writable copy ending in a null
  // character.
  std::vector<wchar_t> command(line.begin(), line.end());
  command.push_back(L'\0');
  // The null environment and directory make the child take over those of this process.
  BOOL made =
      CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, have_list ? TRUE : FALSE,
                     CREATE_UNICODE_ENVIRONMENT | (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0),
                     nullptr, nullptr, &si.StartupInfo, &pi);
  // Saved before the clean-up calls can change it.
  DWORD error = GetLastError();
  if (have_list) DeleteProcThreadAttributeList(attributes);
  // If the copies stayed open here, a pipe whose writing end went to the child would never report
  // its end to the reader.
  close_inherited();
  close_opened();
  if (!made) return errno_from(error);
  CloseHandle(pi.hThread);
  if (!children) children = new std::vector<child_entry>;
  // The process handle now belongs to the list, until waitpid has collected the child.
  children->push_back({static_cast<pid_t>(pi.dwProcessId), pi.hProcess});
  *pid = static_cast<pid_t>(pi.dwProcessId);
  return 0;
}

// Waits for one given child started by posix_spawn; any other pid, -1 included, gives ECHILD.
pid_t waitpid(pid_t pid, int *status, int options) {
  HANDLE h = child_handle(pid);
  if (!h) {
    errno = ECHILD;
    return -1;
  }
  DWORD r = WaitForSingleObject(h, (options & WNOHANG) ? 0 : INFINITE);
  // Can happen with WNOHANG alone: the child is still running, and it stays in the list.
  if (r == WAIT_TIMEOUT) return 0;
  if (r != WAIT_OBJECT_0) return fail_with(GetLastError());
  DWORD code = 0;
  if (!GetExitCodeProcess(h, &code)) return fail_with(GetLastError());
  // The plain exit code, not shifted as on POSIX: a child that exits with 3 gives 3, which
  // WEXITSTATUS hands on as it is.
  if (status) *status = static_cast<int>(code);
  // Collected once; a second wait for the same pid gives ECHILD.
  forget_child(pid);
  return pid;
}

int kill(pid_t pid, int sig) {
  if (pid == static_cast<pid_t>(GetCurrentProcessId())) return qx_w_raise(sig);
  HANDLE h = child_handle(pid);
  bool own = h != nullptr;
  // Not a child of this process, or one already collected, so a handle is opened for this call and
  // closed below.
  if (!own) h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (!h) return fail_with(GetLastError());
  // Signal 0 ends nothing and merely tests that the process can be reached. Otherwise the exit
  // code follows the shells' custom: SIGKILL (9) gives 137.
  BOOL done = sig == 0 ? TRUE : TerminateProcess(h, 128 + static_cast<UINT>(sig));
  DWORD error = GetLastError();
  if (!own) CloseHandle(h);
  if (!done) return fail_with(error);
  return 0;
}

// ---------------------------------------------------------------- limits

namespace {

rlimit limits[16];
// Tells a limit that was set from a zeroed entry, which getrlimit reports as RLIM_INFINITY.
bool limits_set[16];
HANDLE job;
HANDLE cpu_watcher;
// Zero means that there is nothing to watch for.
std::atomic<uint64_t> cpu_limit_100ns{0};

// Kernel and user time of all threads in units of 100 ns: 1.5 s and 0.5 s give 20000000. A failed
// query gives 0, which reaches no limit.
uint64_t processor_time() {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
  auto value = [](const FILETIME &t) {
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return value(kernel) + value(user);
}

// SIGXCPU once the processor time reaches the limit, as the kernel sends
// it elsewhere.
DWORD WINAPI watch_processor_time(void *) {
  for (;;) {
    Sleep(20);
    uint64_t limit = cpu_limit_100ns.load();
    if (limit && processor_time() >= limit) {
      // Cleared before the delivery, so the signal comes once per limit and not every 20 ms, and a
      // new limit set by the handler is not wiped out. The handler runs in this watching thread.
      cpu_limit_100ns.store(0);
      deliver(SIGXCPU);
    }
  }
}

bool limit_memory(rlim_t bytes) {
  if (!job) job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info;
  memset(&info, 0, sizeof info);
  // The flag puts ProcessMemoryLimit in force; the other fields of the structure are not looked at
  // without flags of their own.
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
  info.ProcessMemoryLimit = static_cast<SIZE_T>(bytes);
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info))
    return false;
  return AssignProcessToJobObject(job, GetCurrentProcess()) != 0;
}

}  // namespace

int getrlimit(int resource, struct rlimit *rl) {
  if (resource < 0 || resource >= 16) {
    errno = EINVAL;
    return -1;
  }
  if (limits_set[resource]) {
    *rl = limits[resource];
  } else {
    rl->rlim_cur = RLIM_INFINITY;
    rl->rlim_max = RLIM_INFINITY;
  }
  return 0;
}

int setrlimit(int resource, const struct rlimit *rl) {
  if (resource < 0 || resource >= 16) {
    errno = EINVAL;
    return -1;
  }
  if (resource == RLIMIT_CPU && rl->rlim_cur != RLIM_INFINITY) {
    // Seconds to units of 100 ns: a limit of 2 becomes 20000000. It is stored before the thread is
    // created, and later calls change the number and keep the same thread.
    cpu_limit_100ns.store(rl->rlim_cur * 10000000ULL);
    if (!cpu_watcher)
      cpu_watcher = CreateThread(nullptr, 65536, watch_processor_time, nullptr, 0, nullptr);
    if (!cpu_watcher) return fail_with(GetLastError());
  } else if (resource == RLIMIT_AS && rl->rlim_cur != RLIM_INFINITY) {
    if (!limit_memory(rl->rlim_cur)) return fail_with(GetLastError());
  }
  // Recorded once the limit is in force, so a failed call leaves what getrlimit reports unchanged.
  // Resources other than RLIMIT_CPU and RLIMIT_AS are recorded here and not enforced.
  limits[resource] = *rl;
  limits_set[resource] = true;
  return 0;
}

namespace {

std::atomic<unsigned> alarm_seconds, kill_seconds;

// SIGALRM once the wall-clock time is up, and the end of the process the
// backstop's seconds later, should the signal's action not have ended it.
DWORD WINAPI watch_wall_clock(void *) {
  Sleep(alarm_seconds.load() * 1000);
  deliver(SIGALRM);
  Sleep(kill_seconds.load() * 1000);
  // Reached when SIGALRM was ignored or blocked, or when its handler returned.
  TerminateProcess(GetCurrentProcess(), 3);
  return 0;
}

}  // namespace

int start_wall_clock_timers(unsigned seconds, unsigned backstop) {
  // Sleep takes milliseconds in 32 bits: 4000000 s are 4000000000 ms, still below 4294967296. Both
  // values are stored before the thread that reads them starts.
  alarm_seconds.store(seconds < 4000000 ? seconds : 4000000);
  kill_seconds.store(backstop);
  HANDLE watcher = CreateThread(nullptr, 65536, watch_wall_clock, nullptr, 0, nullptr);
  if (!watcher) return fail_with(GetLastError());
  // Closing the handle does not stop the thread, which runs on by itself.
  CloseHandle(watcher);
  return 0;
}
