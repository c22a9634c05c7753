// The temporary-directory registry. The signal-time clean-up walks these
// lists at any instant, so every link and slot is written with an atomic
// store after the element it leads to is complete, and an element is
// unlinked before it is freed.
#include "clean_temp.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "atomic_access.h"
#include "error.h"
#include "fatal_signal.h"
#include "fopen_safer.h"
#include "platform.h"
#include "xalloc.h"

struct temp_file_node {
  char *path;
  temp_file_node *next;
  temp_file_node **link;  // the link that points at this node
  temp_dir *dir;
};

namespace {

// The registered files of every directory by path, so that registering and
// unregistering take constant time however many files a directory holds.
// Only the lists are read at signal time, never this index.
std::unordered_map<std::string_view, temp_file_node *> *file_index;

temp_file_node *find_file(const temp_dir *dir, const char *path) {
  if (!file_index) return nullptr;
  auto it = file_index->find(path);
  return it == file_index->end() || it->second->dir != dir ? nullptr : it->second;
}

// Takes `f` out of its directory's list and the index, and frees it.
void drop_file(temp_file_node *f) {
  file_index->erase(f->path);
  publish(*f->link, f->next);
  if (f->next) f->next->link = f->link;
  free(f->path);
  free(f);
}

// Directories: a removed one leaves a null slot for the next to reuse.
temp_dir **cleanup_list = nullptr;
size_t cleanup_list_count = 0;
size_t cleanup_list_allocated = 0;

// The name of `path` inside `dir`, when `path` is the directory's path, a
// slash and a name without further slashes; null otherwise.
const char *name_in(const temp_dir *dir, const char *path) {
  size_t n = strlen(dir->path);
  if (strncmp(path, dir->path, n) != 0 || path[n] != '/' || strchr(path + n + 1, '/'))
    return nullptr;
  return path + n + 1;
}

// Files inside the directory are removed through its descriptor, so that a
// directory swapped in under the same name is never touched.
int unlink_in(temp_dir *dir, const char *path) {
  const char *name = name_in(dir, path);
  int fd = fetch(dir->fd);
  if (name && fd >= 0) return unlinkat(fd, name, 0);
  return unlink(path);
}

// Runs in the fatal-signal handler: only unlink and rmdir.
void cleanup_action() {
  temp_dir **list = fetch(cleanup_list);
  size_t count = fetch(cleanup_list_count);
  for (size_t i = 0; i < count; i++) {
    temp_dir *dir = fetch(list[i]);
    if (!dir) continue;
    for (temp_file_node *f = fetch(dir->registered_files); f; f = fetch(f->next))
      unlink_in(dir, f->path);
    rmdir(dir->path);
  }
}

// Opens the directory that mkdtemp just made and checks that it is still
// this user's private directory; the descriptor, or -1 with errno set.
int open_private_dir(const char *path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  int e = 0;
  if (fstat(fd, &st) != 0)
    e = errno;
  else if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700)
    e = EPERM;
  if (e) {
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool is_directory(const char *name) {
  struct stat st;
  return stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

// The length of BASE without its trailing slashes.
size_t base_length(const char *base) {
  size_t n = strlen(base);
  while (n > 0 && base[n - 1] == '/') n--;
  return n;
}

// Builds "BASE/PREFIXXXXXXX" in buf; -1 with errno ENOENT when no base
// directory exists, EINVAL when the name does not fit. A TMPDIR too long
// for the name is passed over like a missing one.
int make_template(char *buf, size_t size, const char *parent, const char *prefix) {
  if (!prefix) prefix = "";
  size_t prefix_len = strlen(prefix);
  if (prefix_len > 5) prefix_len = 5;
  size_t room = size - (1 + prefix_len + 6 + 1);
  const char *base = parent;
  if (!base) {
    const char *env = getenv("TMPDIR");
    const char *system = system_temp_dir();
    if (env && is_directory(env) && base_length(env) <= room)
      base = env;
    else if (system && is_directory(system) && base_length(system) <= room)
      base = system;
    else if (is_directory("/var/tmp/"))
      base = "/var/tmp/";
    else if (is_directory("/tmp"))
      base = "/tmp";
    else {
      errno = ENOENT;
      return -1;
    }
  }
  size_t base_len = base_length(base);
  if (base_len > room) {
    errno = EINVAL;
    return -1;
  }
  snprintf(buf, size, "%.*s/%.*sXXXXXX", static_cast<int>(base_len), base,
           static_cast<int>(prefix_len), prefix);
  return 0;
}

// Both report a failure other than a missing file, when the directory asks
// for it, and count only such a failure.
int remove_file(temp_dir *dir, const char *path) {
  if (unlink_in(dir, path) < 0 && errno != ENOENT && dir->report_failures) {
    error(0, errno, "cannot remove temporary file %s", path);
    return -1;
  }
  return 0;
}

int remove_dir(temp_dir *dir) {
  if (rmdir(dir->path) < 0 && errno != ENOENT && dir->report_failures) {
    error(0, errno, "cannot remove temporary directory %s", dir->path);
    return -1;
  }
  return 0;
}

}  // namespace

temp_dir *create_temp_dir(const char *prefix, const char *parent, bool report_failures) {
  size_t count = cleanup_list_count;
  size_t slot = count;
  for (size_t i = 0; i < count; i++) {
    if (!cleanup_list[i]) {
      slot = i;
      break;
    }
  }
  if (slot == count && count == cleanup_list_allocated) {
    size_t new_allocated = 2 * cleanup_list_allocated + 1;
    temp_dir **old_list = cleanup_list;
    temp_dir **new_list = static_cast<temp_dir **>(xmalloc(new_allocated * sizeof(temp_dir *)));
    for (size_t i = 0; i < new_allocated; i++) new_list[i] = i < count ? old_list[i] : nullptr;
    publish(cleanup_list, new_list);
    cleanup_list_allocated = new_allocated;
    if (old_list)
      free(old_list);
    else
      at_fatal_signal(cleanup_action);
  }

  char templ[1024];
  if (make_template(templ, sizeof templ, parent, prefix) < 0) {
    error(0, errno, "cannot find a temporary directory, try setting $TMPDIR");
    return nullptr;
  }

  temp_dir *dir = static_cast<temp_dir *>(xmalloc(sizeof(temp_dir)));
  dir->path = xstrdup(templ);
  dir->fd = -1;
  dir->report_failures = report_failures;
  dir->registered_files = nullptr;

  // A signal between making the directory and recording it would leave it
  // behind.
  block_fatal_signals();
  bool made = mkdtemp(dir->path) != nullptr;
  if (made) {
    dir->fd = open_private_dir(dir->path);
    made = dir->fd >= 0;
    if (!made) {
      int e = errno;
      rmdir(dir->path);
      errno = e;
    }
  }
  int saved_errno = errno;
  if (made) {
    publish(cleanup_list[slot], dir);
    if (slot == count) publish(cleanup_list_count, count + 1);
  }
  unblock_fatal_signals();

  if (!made) {
    error(0, saved_errno, "cannot create a temporary directory using template \"%s\"", templ);
    free(dir->path);
    free(dir);
    return nullptr;
  }
  return dir;
}

void register_temp_file(temp_dir *dir, const char *path) {
  if (find_file(dir, path)) return;
  if (!file_index) file_index = new std::unordered_map<std::string_view, temp_file_node *>;
  temp_file_node *node = static_cast<temp_file_node *>(xmalloc(sizeof(temp_file_node)));
  node->path = xstrdup(path);
  node->next = dir->registered_files;
  node->link = &dir->registered_files;
  node->dir = dir;
  if (node->next) node->next->link = &node->next;
  (*file_index)[node->path] = node;
  publish(dir->registered_files, node);
}

void unregister_temp_file(temp_dir *dir, const char *path) {
  if (temp_file_node *f = find_file(dir, path)) drop_file(f);
}

int cleanup_temp_file(temp_dir *dir, const char *path) {
  int result = remove_file(dir, path);
  unregister_temp_file(dir, path);
  return result;
}

int cleanup_temp_dir(temp_dir *dir) {
  size_t count = cleanup_list_count;
  size_t slot = 0;
  while (slot < count && cleanup_list[slot] != dir) slot++;
  if (slot == count) abort();  // not a registered directory

  int result = 0;
  while (temp_file_node *f = dir->registered_files) {
    if (remove_file(dir, f->path) < 0) result = -1;
    drop_file(f);
  }
  // The signal-time clean-up must never see the descriptor once closed.
  int fd = dir->fd;
  publish(dir->fd, -1);
  if (fd >= 0) close(fd);
  if (remove_dir(dir) < 0) result = -1;

  publish(cleanup_list[slot], static_cast<temp_dir *>(nullptr));
  if (slot + 1 == count) {
    while (count > 0 && !cleanup_list[count - 1]) count--;
    publish(cleanup_list_count, count);
  }
  free(dir->path);
  free(dir);
  return result;
}

int open_unnamed_temp_file(temp_dir *dir) {
  int fd = fetch(dir->fd);
  if (fd < 0) {
    errno = EINVAL;
    return -1;
  }
  int made = open_unnamed_file(fd);
  if (made >= 0) return fd_safer(made);
  if (errno != EOPNOTSUPP) return -1;
  // The name is registered before the file exists and the file unlinked at
  // once, so that a fatal signal in between still removes it.
  std::string path = std::string(dir->path) + "/unnamed";
  register_temp_file(dir, path.c_str());
  block_fatal_signals();
  made = openat(fd, "unnamed", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  int e = errno;
  // A name that cannot be unlinked stays registered for the clean-up.
  if (made < 0 || unlinkat(fd, "unnamed", 0) == 0) unregister_temp_file(dir, path.c_str());
  unblock_fatal_signals();
  if (made < 0) {
    errno = e;
    return -1;
  }
  return fd_safer(made);
}

int create_unnamed_temp_file(const char *prefix) {
#ifdef O_TMPFILE
  // A file without a name needs no private directory: nobody can reach it.
  char templ[1024];
  if (make_template(templ, sizeof templ, nullptr, prefix) == 0) {
    char *slash = strrchr(templ, '/');
    if (slash == templ) slash++;
    *slash = '\0';
    int dir = open(templ, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int made = dir >= 0 ? open_unnamed_file(dir) : -1;
    if (dir >= 0) close(dir);
    if (made >= 0) return fd_safer(made);
  }
#endif
  temp_dir *dir = create_temp_dir(prefix, nullptr, true);
  if (!dir) return -1;
  int fd = open_unnamed_temp_file(dir);
  int e = errno;
  cleanup_temp_dir(dir);
  errno = e;
  return fd;
}
