// Unit tests of the support units: the temporary-directory registry, the
// fatal-signal layer, the subprocess layer, the replacing of a file and the
// opening of files beneath a directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#if __has_include(<sys/sysmacros.h>)
#include <sys/sysmacros.h>
#endif
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../lib/clean_temp.h"
#include "../lib/fatal_signal.h"
#include "../lib/obstack.h"
#include "../lib/platform.h"
#include "../lib/replace_file.h"
#include "../lib/sandbox.h"
#include "../lib/subprocess.h"

namespace {

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool dir_empty(const std::string &path) {
  return std::filesystem::is_empty(std::filesystem::path(path));
}

void write_file(const std::string &path, const char *text) {
  FILE *fp = fopen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  fputs(text, fp);
  fclose(fp);
}

// Standard error redirected into a temporary file while a call runs.
struct stderr_capture {
  int saved_fd = -1;
  FILE *file = nullptr;
};

stderr_capture begin_capture() {
  stderr_capture c;
  fflush(stderr);
  c.file = tmpfile();
  c.saved_fd = dup(STDERR_FILENO);
  dup2(fileno(c.file), STDERR_FILENO);
  return c;
}

std::string end_capture(stderr_capture &c) {
  fflush(stderr);
  dup2(c.saved_fd, STDERR_FILENO);
  close(c.saved_fd);
  rewind(c.file);
  std::string text;
  int ch;
  while ((ch = getc(c.file)) != EOF) text += static_cast<char>(ch);
  fclose(c.file);
  return text;
}

// The directory the platform falls back to when $TMPDIR is of no use.
std::string fallback_base() {
  return is_dir("/var/tmp") ? "/var/tmp" : "/tmp";
}

// Each test gets a fresh base directory and its own $TMPDIR.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *old = getenv("TMPDIR");
    had_tmpdir = old != nullptr;
    if (old) old_tmpdir = old;
    char templ[] = "/tmp/qx-lib-test-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    base = templ;
    setenv("TMPDIR", base.c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::remove_all(base);
    if (had_tmpdir)
      setenv("TMPDIR", old_tmpdir.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }
  std::string base;
  std::string old_tmpdir;
  bool had_tmpdir = false;
};

TEST_F(TempDirTest, CreatesPrivateDirectoryAndRemovesAllRegisteredFiles) {
  temp_dir *dir = create_temp_dir("qx-", nullptr, true);
  ASSERT_NE(dir, nullptr);
  std::string path = dir->path;
  EXPECT_EQ(path.substr(0, base.size() + 4), base + "/qx-");
  EXPECT_EQ(path.size(), base.size() + 4 + 6);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string kept = path + "/qx-1";
  std::string removed = path + "/qx-2";
  std::string never_made = path + "/qx-3";
  register_temp_file(dir, kept.c_str());
  register_temp_file(dir, removed.c_str());
  register_temp_file(dir, never_made.c_str());

  write_file(kept, "spilled text");
  write_file(removed, "");

  EXPECT_EQ(cleanup_temp_file(dir, removed.c_str()), 0);
  EXPECT_FALSE(exists(removed));
  EXPECT_TRUE(exists(kept));

  // The file that never existed counts as removed.
  EXPECT_EQ(cleanup_temp_dir(dir), 0);
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(dir_empty(base));
}

TEST_F(TempDirTest, UnregisteringFromTheMiddleOfManyKeepsTheRest) {
  temp_dir *dir = create_temp_dir("qx-", nullptr, true);
  ASSERT_NE(dir, nullptr);
  std::string path = dir->path;
  std::vector<std::string> files;
  for (int i = 0; i < 300; i++) {
    files.push_back(path + "/qx-" + std::to_string(i));
    register_temp_file(dir, files.back().c_str());
    write_file(files.back(), "x");
  }
  // Every third file is forgotten (and so left behind), every third
  // removed, in an order that unlinks heads, tails and middles.
  for (int i = 299; i >= 0; i -= 3) unregister_temp_file(dir, files[i].c_str());
  for (int i = 1; i < 300; i += 3) EXPECT_EQ(cleanup_temp_file(dir, files[i].c_str()), 0);
  register_temp_file(dir, files[299].c_str());
  stderr_capture c = begin_capture();
  EXPECT_EQ(cleanup_temp_dir(dir), -1);  // the forgotten files stay
  end_capture(c);
  for (int i = 0; i < 300; i++) {
    SCOPED_TRACE(i);
    bool forgotten = i % 3 == 2 && i != 299;
    EXPECT_EQ(exists(files[i]), forgotten);
    if (forgotten) unlink(files[i].c_str());
  }
  rmdir(path.c_str());
}

TEST_F(TempDirTest, RegisteringTwiceKeepsOneEntry) {
  // After one unregistration the file is no longer known, so the directory
  // cannot be removed; whether that is reported depends on the record.
  for (bool report : {true, false}) {
    SCOPED_TRACE(report);
    temp_dir *dir = create_temp_dir("qx-", nullptr, report);
    ASSERT_NE(dir, nullptr);
    std::string path = dir->path;
    std::string file = path + "/qx-5";
    register_temp_file(dir, file.c_str());
    register_temp_file(dir, file.c_str());
    unregister_temp_file(dir, file.c_str());
    write_file(file, "x");

    stderr_capture c = begin_capture();
    int result = cleanup_temp_dir(dir);
    std::string messages = end_capture(c);
    if (report) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(messages,
                "qx: cannot remove temporary directory " + path + ": Directory not empty\n");
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(messages, "");
    }
    EXPECT_TRUE(exists(file));
    unlink(file.c_str());
    rmdir(path.c_str());
  }
}

TEST_F(TempDirTest, ChoosesBaseDirectory) {
  std::string regular = base + "/plain-file";
  write_file(regular, "");
  struct base_case {
    const char *what;
    std::string tmpdir;  // empty: unset
    const char *prefix;
    const char *parent;
    std::string expected_start;
  };
  const std::string fallback = fallback_base();
  const base_case cases[] = {
      {"trailing slashes", base + "///", "qx-", nullptr, base + "/qx-"},
      {"regular file", regular, "qx-", nullptr, fallback + "/qx-"},
      {"missing directory", base + "/missing", "qx-", nullptr, fallback + "/qx-"},
      {"unset", "", "qx-", nullptr, fallback + "/qx-"},
      {"long prefix", base, "abcdefgh", nullptr, base + "/abcde"},
      {"parent", regular, "qx-", base.c_str(), base + "/qx-"},
  };
  for (const base_case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.tmpdir.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", c.tmpdir.c_str(), 1);
    temp_dir *dir = create_temp_dir(c.prefix, c.parent, true);
    ASSERT_NE(dir, nullptr);
    std::string path = dir->path;
    EXPECT_EQ(path.substr(0, c.expected_start.size()), c.expected_start);
    EXPECT_EQ(path.size(), c.expected_start.size() + 6);
    EXPECT_TRUE(is_dir(path));
    EXPECT_EQ(cleanup_temp_dir(dir), 0);
    EXPECT_FALSE(exists(path));
  }
}

// Makes a directory under `base` whose path has exactly `length` bytes.
std::string make_dir_of_length(const std::string &base, size_t length) {
  std::string path = base;
  while (path.size() + 150 < length) {
    path.push_back('/');
    path.append(100, 'a');
    mkdir(path.c_str(), 0700);
  }
  path.push_back('/');
  path.append(length - path.size(), 'b');
  mkdir(path.c_str(), 0700);
  return path;
}

TEST_F(TempDirTest, TemplateMustFitInBuffer) {
  // "/qx-XXXXXX" and the NUL add 11 bytes to the base.
  std::string fits = make_dir_of_length(base, 1024 - 11);
  std::string too_long = make_dir_of_length(base, 1024 - 10);
  ASSERT_TRUE(is_dir(fits));
  ASSERT_TRUE(is_dir(too_long));

  setenv("TMPDIR", fits.c_str(), 1);
  temp_dir *dir = create_temp_dir("qx-", nullptr, true);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(strlen(dir->path), 1023u);
  EXPECT_EQ(cleanup_temp_dir(dir), 0);

  // A parent given explicitly that is one byte too long fails; a TMPDIR
  // that long is passed over like a missing one.
  stderr_capture c = begin_capture();
  errno = 0;
  dir = create_temp_dir("qx-", too_long.c_str(), true);
  std::string messages = end_capture(c);
  EXPECT_EQ(dir, nullptr);
  EXPECT_EQ(messages,
            "qx: cannot find a temporary directory, try setting $TMPDIR: Invalid argument\n");

  setenv("TMPDIR", too_long.c_str(), 1);
  dir = create_temp_dir("qx-", nullptr, true);
  ASSERT_NE(dir, nullptr);
  EXPECT_NE(std::string(dir->path).rfind(too_long, 0), 0u);
  EXPECT_EQ(cleanup_temp_dir(dir), 0);
}

TEST_F(TempDirTest, ReportsFailedMkdtemp) {
  stderr_capture c = begin_capture();
  temp_dir *dir = create_temp_dir("qx-", (base + "/missing").c_str(), true);
  std::string messages = end_capture(c);
  EXPECT_EQ(dir, nullptr);
  EXPECT_EQ(messages, "qx: cannot create a temporary directory using template \"" + base +
                          "/missing/qx-XXXXXX\": No such file or directory\n");
}

TEST_F(TempDirTest, FatalSignalRemovesEverything) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Three directories, the middle one gone before a fourth takes its slot;
    // each holds a registered file with its stream still open.
    temp_dir *a = create_temp_dir("qx-", nullptr, true);
    temp_dir *b = create_temp_dir("qx-", nullptr, true);
    temp_dir *c = create_temp_dir("qx-", nullptr, true);
    if (!a || !b || !c || cleanup_temp_dir(b) != 0) _exit(10);
    temp_dir *d = create_temp_dir("qx-", nullptr, true);
    if (!d) _exit(11);
    for (temp_dir *dir : {a, c, d}) {
      std::string name = std::string(dir->path) + "/qx-1";
      register_temp_file(dir, name.c_str());
      FILE *fp = fopen(name.c_str(), "w+");
      if (!fp || fputs("text", fp) < 0 || fflush(fp) != 0) _exit(12);
    }
    raise(SIGINT);
    _exit(13);
  }
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_TRUE(dir_empty(base));
}

// The fatal-signal layer is set up once per process, so each case runs in a
// freshly started copy of the test program.
std::string read_file(const std::string &path) {
  std::string text;
  FILE *fp = fopen(path.c_str(), "r");
  if (!fp) return "<missing>";
  int ch;
  while ((ch = getc(fp)) != EOF) text += static_cast<char>(ch);
  fclose(fp);
  return text;
}

std::vector<std::string> dir_entries(const std::string &path) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(path))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(TempDirTest, ReplaceFileRenamesIntoPlaceOnlyWhenComplete) {
  std::string dest = base + "/state";
  write_file(dest, "old");
  chmod(dest.c_str(), 0640);

  FILE *fp = replace_file_open(dest.c_str(), 0);
  ASSERT_NE(fp, nullptr);
  fputs("new", fp);
  fflush(fp);
  // Until the commit the old file stands, with the new one beside it
  // under a temporary name where it cannot be without a name.
  EXPECT_EQ(read_file(dest), "old");
  std::vector<std::string> names = dir_entries(base);
  ASSERT_GE(names.size(), 1u);
  ASSERT_LE(names.size(), 2u);
  if (names.size() == 2) {
    EXPECT_EQ(names[1].substr(0, 6), "state.");
  }
  ASSERT_EQ(replace_file_commit(fp, dest.c_str()), 0);
  EXPECT_EQ(read_file(dest), "new");
  EXPECT_EQ(dir_entries(base), std::vector<std::string>{"state"});
  struct stat st;
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A write that fails (here its descriptor is gone) keeps the old file
  // and removes the new one.
  fp = replace_file_open(dest.c_str(), 0);
  ASSERT_NE(fp, nullptr);
  fputs("lost", fp);
  close(fileno(fp));
  EXPECT_EQ(replace_file_commit(fp, dest.c_str()), EOF);
  EXPECT_EQ(read_file(dest), "new");
  EXPECT_EQ(dir_entries(base), std::vector<std::string>{"state"});
}

TEST_F(TempDirTest, ReplaceFileKeepsSeveralReplacementsApart) {
  std::string a = base + "/a", b = base + "/b";
  write_file(a, "old a");
  write_file(b, "old b");
  int fa = replace_file_create(a.c_str(), 0);
  int fb = replace_file_create(b.c_str(), 0);
  ASSERT_GT(fa, 2);
  ASSERT_GT(fb, 2);
  // The same destination twice at once is refused.
  EXPECT_EQ(replace_file_create(a.c_str(), 0), -1);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(write(fa, "new a", 5), 5);
  ASSERT_EQ(write(fb, "new b", 5), 5);
  EXPECT_LE(dir_entries(base).size(), 4u);
  // One is abandoned, the other put in place while still open.
  replace_file_abandon(b.c_str());
  ASSERT_EQ(replace_file_rename(a.c_str()), 0);
  close(fa);
  close(fb);
  EXPECT_EQ(read_file(a), "new a");
  EXPECT_EQ(read_file(b), "old b");
  EXPECT_EQ(dir_entries(base), (std::vector<std::string>{"a", "b"}));
  // Both slots are free again.
  fa = replace_file_create(a.c_str(), 0);
  ASSERT_GT(fa, 2);
  close(fa);
  replace_file_abandon(a.c_str());
  EXPECT_EQ(dir_entries(base), (std::vector<std::string>{"a", "b"}));
}

// The process that writes the new file (a sandboxed run, which may have
// been taken over) changes its mode: the file is put in place with the mode
// it was made with, without set-ID bits it did not have.
TEST_F(TempDirTest, ReplaceFileKeepsTheModeItGaveTheNewFile) {
  std::string dest = base + "/tool";
  write_file(dest, "old");
  chmod(dest.c_str(), 0750);
  int fd = replace_file_start(dest.c_str(), 0);
  ASSERT_GT(fd, 2);
  ASSERT_EQ(write(fd, "new", 3), 3);
  ASSERT_EQ(fchmod(fd, 06777), 0);
  ASSERT_EQ(replace_file_rename(dest.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(read_file(dest), "new");
}

TEST_F(TempDirTest, ReplaceFileWritesOtherFilesInPlace) {
  // A new file gets the mode of a newly created file.
  mode_t mask = umask(022);
  std::string fresh = base + "/fresh";
  FILE *fp = replace_file_open(fresh.c_str(), 0);
  ASSERT_NE(fp, nullptr);
  fputs("text", fp);
  ASSERT_EQ(replace_file_commit(fp, fresh.c_str()), 0);
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A symbolic link is written through, and stays a link.
  std::string target = base + "/target";
  std::string link = base + "/link";
  write_file(target, "old");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  fp = replace_file_open(link.c_str(), 0);
  ASSERT_NE(fp, nullptr);
  fputs("new", fp);
  ASSERT_EQ(replace_file_commit(fp, link.c_str()), 0);
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(dir_entries(base), (std::vector<std::string>{"fresh", "link", "target"}));

  // A file in a directory that does not exist cannot be made.
  errno = 0;
  EXPECT_EQ(replace_file_open((base + "/missing/state").c_str(), 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

class FatalSignalDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void say(const char *s) {
  ssize_t r = write(STDERR_FILENO, s, strlen(s));
  (void)r;
}
void action_a() {
  say("A");
}
void action_b() {
  say("B");
}
void action_c_then_sigterm() {
  say("C");
  raise(SIGTERM);
}

int ticks = 0;
void tick() {
  ticks++;
}
void last_registered() {
  say("L");
}
void first_registered() {
  char text[16];
  snprintf(text, sizeof text, "F%d", ticks);
  say(text);
}

void exit_seven_handler(int) {
  say("H");
  _exit(7);
}

TEST_F(FatalSignalDeathTest, ActionsRunNewestFirstAndSignalIsRaisedAgain) {
  EXPECT_EXIT(
      {
        at_fatal_signal(action_a);
        at_fatal_signal(action_b);
        raise(SIGINT);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "^BA$");
}

// A signal that arrives while the actions run waits until they are all
// done; the process then dies of the signal that came first.
TEST_F(FatalSignalDeathTest, SignalDuringActionRunsEachActionOnce) {
  EXPECT_EXIT(
      {
        at_fatal_signal(action_a);
        at_fatal_signal(action_b);
        at_fatal_signal(action_c_then_sigterm);
        raise(SIGINT);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "^CBA$");
}

TEST_F(FatalSignalDeathTest, ActionListGrowsPastStaticArray) {
  EXPECT_EXIT(
      {
        at_fatal_signal(first_registered);
        for (int i = 0; i < 70; i++) at_fatal_signal(tick);
        at_fatal_signal(last_registered);
        raise(SIGXFSZ);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGXFSZ), "^LF70$");
}

TEST_F(FatalSignalDeathTest, BlockedSignalWaitsForOutermostUnblock) {
  EXPECT_EXIT(
      {
        at_fatal_signal(action_a);
        block_fatal_signals();
        raise(SIGTERM);
        say("X");
        block_fatal_signals();
        unblock_fatal_signals();
        say("Y");
        unblock_fatal_signals();
        _exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "^XYA$");
}

TEST_F(FatalSignalDeathTest, IgnoredSignalStaysIgnored) {
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        at_fatal_signal(action_a);
        struct sigaction act;
        sigaction(SIGHUP, nullptr, &act);
        if (act.sa_handler != SIG_IGN) _exit(3);
        raise(SIGHUP);
        say("alive");
        raise(SIGPIPE);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGPIPE), "^aliveA$");
}

TEST_F(FatalSignalDeathTest, EarlierHandlerIsRestoredBeforeRaising) {
  EXPECT_EXIT(
      {
        signal(SIGTERM, exit_seven_handler);
        at_fatal_signal(action_a);
        raise(SIGTERM);
        _exit(0);
      },
      ::testing::ExitedWithCode(7), "^AH$");
}

// "sh -c COMMAND" as the argument vector the layer takes.
struct shell_command {
  const char *argv[4];
  explicit shell_command(const char *command) : argv{"sh", "-c", command, nullptr} {}
  char *const *get() const { return const_cast<char *const *>(argv); }
};

TEST(ExecuteTest, MapsEndOfChildToStatus) {
  struct status_case {
    const char *command;
    bool ignore_sigpipe;
    int status;
    int termsig;
  };
  const status_case cases[] = {
      {"exit 0", false, 0, 0},
      {"exit 3", false, 3, 0},
      {"exit 255", false, 255, 0},
      {"kill -9 $$", false, 127, 9},
      {"kill -PIPE $$", false, 127, SIGPIPE},
      {"kill -PIPE $$", true, 0, SIGPIPE},
  };
  for (const status_case &c : cases) {
    for (bool slave : {false, true}) {
      SCOPED_TRACE(std::string(c.command) + (slave ? " (slave)" : ""));
      shell_command cmd(c.command);
      int termsig = -1;
      // With a signal slot given, a killed child is not reported.
      stderr_capture capture = begin_capture();
      int status = execute("sh", "/bin/sh", cmd.get(), c.ignore_sigpipe, false, false, false, slave,
                           false, &termsig);
      EXPECT_EQ(end_capture(capture), "");
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(termsig, c.termsig);
    }
  }
}

TEST(ExecuteTest, ReportsFailures) {
  struct failure_case {
    const char *what;
    const char *prog_path;
    const char *command;
    bool null_stderr;
    bool give_slot;
    const char *message;
    int errno_after;
  };
  const failure_case cases[] = {
      {"exit 127", "/bin/sh", "exit 127", false, true, "qx: syscmd subprocess failed\n", 0},
      {"exit 127 quiet", "/bin/sh", "exit 127", true, true, "", 0},
      {"killed, no slot", "/bin/sh", "kill -9 $$", false, false,
       "qx: syscmd subprocess got fatal signal 9\n", 0},
      {"missing program", "/nonexistent/qx-prog", "", false, true,
       "qx: syscmd subprocess failed: No such file or directory\n", ENOENT},
      {"missing program quiet", "/nonexistent/qx-prog", "", true, true, "", ENOENT},
  };
  for (const failure_case &c : cases) {
    SCOPED_TRACE(c.what);
    shell_command cmd(c.command);
    int termsig = -1;
    errno = 0;
    stderr_capture capture = begin_capture();
    int status = execute("syscmd", c.prog_path, cmd.get(), false, false, false, c.null_stderr, true,
                         false, c.give_slot ? &termsig : nullptr);
    int errno_after = errno;
    EXPECT_EQ(end_capture(capture), c.message);
    EXPECT_EQ(status, 127);
    EXPECT_EQ(errno_after, c.errno_after);
    if (c.give_slot) {
      EXPECT_EQ(termsig, 0);
    }
  }
}

TEST(ExecuteTest, NullDevicesAndSignalMask) {
  shell_command null_fds(
      "for fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 1; done");
  EXPECT_EQ(execute("sh", "/bin/sh", null_fds.get(), false, true, true, true, true, false, nullptr),
            0);

  // The child has the mask the program had before the fatal signals were
  // blocked: SIGUSR1 (bit 0x200) blocked, SIGINT (bit 0x2) not.
  shell_command mask(
      "blk=$(sed -n 's/^SigBlk:[[:space:]]*//p' /proc/$$/status);"
      "[ $((0x$blk & 0x2)) -eq 0 ] && [ $((0x$blk & 0x200)) -ne 0 ]");
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, &old);
  int status =
      execute("sh", "/bin/sh", mask.get(), false, false, false, false, true, false, nullptr);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(status, 0);
}

std::string read_all(int fd) {
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, n);
  return text;
}

TEST(CreatePipeInTest, ReadsOutputOnDescriptorAboveStderr) {
  // With 0 and 1 closed a plain pipe would land on them.
  shell_command cmd("echo hi");
  int saved_in = dup(STDIN_FILENO);
  int saved_out = dup(STDOUT_FILENO);
  fflush(stdout);
  close(STDIN_FILENO);
  close(STDOUT_FILENO);
  int fd[1] = {-1};
  pid_t pid = create_pipe_in("esyscmd", "/bin/sh", cmd.get(), nullptr, false, true, false, fd);
  dup2(saved_in, STDIN_FILENO);
  dup2(saved_out, STDOUT_FILENO);
  close(saved_in);
  close(saved_out);
  ASSERT_GT(pid, 0);
  EXPECT_GT(fd[0], 2);
  EXPECT_EQ(read_all(fd[0]), "hi\n");
  close(fd[0]);
  int termsig = -1;
  EXPECT_EQ(wait_subprocess(pid, "esyscmd", false, true, true, false, &termsig), 0);
  EXPECT_EQ(termsig, 0);
}

TEST(CreatePipeInTest, InputFileAndMissingProgram) {
  char dir_templ[] = "/tmp/qx-lib-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_templ), nullptr);
  std::string input = std::string(dir_templ) + "/input";
  write_file(input, "data\n");
  shell_command cat("cat");
  int fd[1] = {-1};
  pid_t pid =
      create_pipe_in("esyscmd", "/bin/sh", cat.get(), input.c_str(), false, true, false, fd);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(read_all(fd[0]), "data\n");
  close(fd[0]);
  EXPECT_EQ(wait_subprocess(pid, "esyscmd", false, true, true, false, nullptr), 0);
  std::filesystem::remove_all(dir_templ);

  stderr_capture capture = begin_capture();
  errno = 0;
  pid =
      create_pipe_in("esyscmd", "/nonexistent/qx-prog", cat.get(), nullptr, false, true, false, fd);
  int errno_after = errno;
  EXPECT_EQ(end_capture(capture), "qx: esyscmd subprocess failed: No such file or directory\n");
  EXPECT_EQ(pid, -1);
  EXPECT_EQ(errno_after, ENOENT);
}

TEST(SlaveTest, CleanupHangsUpOnlyActiveChildren) {
  // More children than the table's first size, with finished ones in
  // between: only the 40 still running are hung up.
  shell_command waits("exec sleep 60");
  shell_command quick("exit 0");
  std::vector<pid_t> pids;
  std::vector<int> fds;
  for (int i = 0; i < 40; i++) {
    int fd[1];
    pid_t pid = create_pipe_in("sh", "/bin/sh", waits.get(), nullptr, false, true, false, fd);
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
    fds.push_back(fd[0]);
    if (i % 10 == 0) {
      EXPECT_EQ(
          execute("sh", "/bin/sh", quick.get(), false, false, false, false, true, false, nullptr),
          0);
    }
  }
  cleanup_slaves();
  for (size_t i = 0; i < pids.size(); i++) {
    int termsig = -1;
    EXPECT_EQ(wait_subprocess(pids[i], "sh", false, true, true, false, &termsig), 127);
    EXPECT_EQ(termsig, SIGHUP);
    close(fds[i]);
  }
}

TEST(MkstempSaferTest, CreatesPrivateFileAboveStderr) {
  char dir_templ[] = "/tmp/qx-lib-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir_templ), nullptr);
  std::string templ = std::string(dir_templ) + "/fooXXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');

  int saved_in = dup(STDIN_FILENO);
  close(STDIN_FILENO);
  int fd = mkstemp_safer(name.data());
  dup2(saved_in, STDIN_FILENO);
  close(saved_in);
  ASSERT_GT(fd, 2);
  close(fd);
  std::string made = name.data();
  EXPECT_EQ(made.substr(0, templ.size() - 6), templ.substr(0, templ.size() - 6));
  EXPECT_NE(made, templ);
  struct stat st;
  ASSERT_EQ(stat(made.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  std::string missing = std::string(dir_templ) + "/missing/fooXXXXXX";
  std::vector<char> bad(missing.begin(), missing.end());
  bad.push_back('\0');
  errno = 0;
  EXPECT_EQ(mkstemp_safer(bad.data()), -1);
  EXPECT_EQ(errno, ENOENT);
  std::filesystem::remove_all(dir_templ);
}

// An arena filled and released round after round, each round a little
// larger, as the arguments of a recursion whose text grows: with
// reuse_chunks the chunk of one round serves the next ones until they
// outgrow it by a quarter, and what each round holds is intact.
TEST(ObstackTest, ReusingArenaKeepsItsChunkForTheNextRounds) {
  obstack o;
  obstack_init(&o);
  o.reuse_chunks = true;
  std::string text(120000, 'x');
  obstack_chunk *kept = nullptr;
  int made = 0;  // rounds that needed a chunk other than the kept one
  for (int round = 0; round < 1000; round++) {
    size_t len = 100000 + 20 * round;
    // A small value first, then the long object, which moves to a chunk
    // of its own.
    void *first = obstack_alloc(&o, 16);
    text[len - 1] = static_cast<char>('a' + round % 26);
    obstack_grow(&o, text.data(), len);
    ASSERT_EQ(obstack_object_size(&o), len);
    ASSERT_EQ(obstack_base(&o)[len - 1], 'a' + round % 26);
    ASSERT_EQ(obstack_base(&o)[0], 'x');
    if (o.chunk != kept) made++;
    text[len - 1] = 'x';
    obstack_end_round(&o, first);
    // The chunk of the long object stays as the spare.
    ASSERT_NE(o.spare, nullptr);
    EXPECT_GE(static_cast<size_t>(o.spare->limit - o.spare->contents()), len);
    kept = o.spare;
  }
  // 100,000 to 120,000 bytes: one chunk, and one more where the first
  // one's quarter runs out.
  EXPECT_LE(made, 2);
  // A round that fits its first chunk lets the spare go.
  void *first = obstack_alloc(&o, 16);
  obstack_grow(&o, "short", 5);
  obstack_end_round(&o, first);
  EXPECT_EQ(o.spare, nullptr);
  obstack_free(&o, nullptr);
}

}  // namespace

// Both resolvers, the kernel's where there is one and the step-by-step one,
// on the same tree: root/top (outside), root/base/{f, d/g, links}.
class OpenBeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/qx-beneath-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root_ = templ;
    std::string base = root_ + "/base";
    ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((base + "/d").c_str(), 0700), 0);
    write_file(root_ + "/top", "top");
    write_file(base + "/f", "f");
    write_file(base + "/d/g", "g");
    const char *const links[][2] = {
        {"same", "f"},        {"d/up", "../f"},        {"out", "../top"},
        {"abs", "/dev/null"}, {"d/deep", "../../top"}, {"loop", "loop"},
        {"dir", "d"},         {"chain", "dir/up"},     {"dangling", "nothing"},
    };
    for (const auto &l : links) ASSERT_EQ(symlink(l[1], (base + "/" + l[0]).c_str()), 0) << l[0];
    // Files that are neither regular nor directories: a FIFO that nobody
    // writes (an open that waited would hang the test), a link to it, and,
    // where the test may make one, a device node with /dev/null's numbers.
    ASSERT_EQ(mkfifo((base + "/pipe").c_str(), 0600), 0);
    ASSERT_EQ(symlink("pipe", (base + "/to-pipe").c_str()), 0);
    have_device_ = mknod((base + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    dirfd_ = open(base.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirfd_, 0);
  }
  void TearDown() override {
    close(dirfd_);
    std::filesystem::remove_all(root_);
  }
  // The text of the file opened, or "errno N".
  std::string open_text(const char *name) {
    errno = 0;
    int fd = GetParam() ? open_beneath_portable(dirfd_, name) : open_beneath(dirfd_, name);
    if (fd < 0) return "errno " + std::to_string(errno);
    char buf[16];
    ssize_t n = read(fd, buf, sizeof buf);
    struct stat st;
    bool dir = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    int flags = fcntl(fd, F_GETFD);
    int status_flags = fcntl(fd, F_GETFL);
    close(fd);
    if (!(flags & FD_CLOEXEC)) return "no close-on-exec";
    if (status_flags & O_NONBLOCK) return "non-blocking";
    if (dir) return "directory";
    return n < 0 ? "read failed" : std::string(buf, static_cast<size_t>(n));
  }
  std::string root_;
  int dirfd_ = -1;
  bool have_device_ = false;
};

TEST_P(OpenBeneathTest, FollowsLinksOnlyWhileTheyStayBeneath) {
  const std::string exdev = "errno " + std::to_string(EXDEV);
  const std::string enoent = "errno " + std::to_string(ENOENT);
  const std::string eloop = "errno " + std::to_string(ELOOP);
  const struct {
    const char *name;
    std::string want;
  } cases[] = {
      {"f", "f"},
      {"./f", "f"},
      {"d//g", "g"},
      {"d/../f", "f"},
      {"same", "f"},
      {"d/up", "f"},
      {"dir/g", "g"},
      {"chain", "f"},
      {"d/", "directory"},
      {".", "directory"},
      {"d/..", "directory"},
      {"../top", exdev},
      {"d/../../top", exdev},
      {"out", exdev},
      {"abs", exdev},
      {"d/deep", exdev},
      {"/dev/null", exdev},
      {"missing", enoent},
      {"dangling", enoent},
      {"loop", eloop},
  };
  for (const auto &c : cases) EXPECT_EQ(open_text(c.name), c.want) << c.name;
}

TEST_P(OpenBeneathTest, RefusesWhatIsNeitherFileNorDirectoryWithoutWaiting) {
  const std::string eperm = "errno " + std::to_string(EPERM);
  EXPECT_EQ(open_text("pipe"), eperm);
  EXPECT_EQ(open_text("to-pipe"), eperm);
  EXPECT_EQ(open_text("./pipe"), eperm);
  if (have_device_) {
    EXPECT_EQ(open_text("null"), eperm);
  }
  // The same by name, relative to the working directory.
  std::string base = root_ + "/base/";
  for (const char *name : {"pipe", "to-pipe", "null"}) {
    if (!have_device_ && strcmp(name, "null") == 0) continue;
    errno = 0;
    EXPECT_EQ(open_file_only((base + name).c_str()), -1) << name;
    EXPECT_EQ(errno, EPERM) << name;
  }
  int fd = open_file_only((base + "f").c_str());
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
}

// In a child, so that the test's own descriptors stay: descriptors 3, a
// middle one and a high one are open, and after the call only 0 to 2 are.
TEST(CloseInheritedDescriptors, ClosesEveryDescriptorAboveTwo) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int a = open("/dev/null", O_RDONLY);
    int b = dup2(a, 100);
    int c = dup2(a, 1000);
    if (a < 3 || b != 100 || c != 1000) _exit(3);
    close_inherited_descriptors();
    for (int fd = 3; fd < 1100; fd++)
      if (fcntl(fd, F_GETFD) != -1) _exit(4);
    for (int fd = 0; fd < 3; fd++)
      if (fcntl(fd, F_GETFD) == -1) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, OpenBeneathTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? std::string("Portable") : std::string("Kernel");
                         });
