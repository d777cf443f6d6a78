/*
 * Opens, reads, copies and deletes entries of the folder shared with the guest, refusing links,
 * paths that leave the folder and special files. Opens and lookups go through open_checked, which
 * gets the folder descriptor, resolves the name with openat2 or a walk by hand, and then checks
 * the type of what was opened. A refusal looks like a missing file to the caller; its reason is
 * logged once per name or handed back. While a SHARED_FOLDER_HOLD lives, its thread's lookups
 * share one folder descriptor.
 */
#include "supervisor/shared_files.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>

#include "lib/fs.h"
#include "lib/log_line.h"
#include "lib/status_codes.h"

const char* const shared_directory_name = "shared";

namespace {

bool force_walk = false;
// Set by the first ENOSYS, so later opens go straight to the walk.
bool kernel_lacks_openat2 = false;

// Names already reported, so that a link the guest leaves in place is logged
// once rather than every second.
std::mutex refused_mutex;
std::set<std::string> refused_names;

// The name alone is the key: a second refusal of the same name for another reason is not logged
// either.
void note_refused(const char* name, const char* what) {
  std::lock_guard<std::mutex> l(refused_mutex);
  if (!refused_names.insert(name).second) return;
  log_line("WARNING: Ignoring '%s' in the shared directory: %s.", name, what);
}

// A refusal logged now, or kept in *quiet for the caller.
void refuse(const char* name, const char* what, const char** quiet) {
  if (quiet)
    *quiet = what;
  else
    note_refused(name, what);
}

// O_NOFOLLOW guards only the last component, so callers pass a single component, not a path.
int open_directory_nofollow(int at, const char* name) {
  return openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// While a SHARED_FOLDER_HOLD of this thread lives (held), the folder as its
// first access opened it (-1 until then).
thread_local bool held = false;
thread_local int held_folder = -1;

int open_folder() {
  if (!held) return open_directory_nofollow(AT_FDCWD, shared_directory_name);
  // A failed open leaves -1 here, so the next access under the same hold tries again.
  if (held_folder < 0) held_folder = open_directory_nofollow(AT_FDCWD, shared_directory_name);
  return held_folder;
}

// Under a hold the descriptor belongs to the hold's destructor; closing it here would break the
// thread's next access.
void close_folder(int dir) {
  if (!held) close(dir);
}

// Opens name below dir with every component checked by hand: no absolute
// names, no "..", O_NOFOLLOW on each step.
int walk_components(int dir, const char* name, int flags, mode_t mode) {
  if (name[0] == '/') {
    errno = EXDEV;
    return -1;
  }
  std::string rest(name);
  // The walk closes each directory as it steps down, so it works on a duplicate and leaves the
  // caller's dir open.
  int at = dup(dir);
  if (at < 0) return -1;
  size_t start = 0;
  for (;;) {
    size_t slash = rest.find('/', start);
    std::string part = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Refused even where it would stay inside, as in "a/../b". EXDEV is also what openat2 gives
    // for an escape, so open_checked treats both ways alike.
    if (part == "..") {
      close(at);
      errno = EXDEV;
      return -1;
    }
    if (slash == std::string::npos) {
      // A trailing slash leaves an empty last part: "a/" opens a, then "." within it, which is a
      // itself.
      if (part.empty()) part = ".";
      int fd = openat(at, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      int saved = errno;
      close(at);
      errno = saved;
      return fd;
    }
    // Empty and "." parts are skipped, so "a//./b" opens a and then b.
    if (!part.empty() && part != ".") {
      int next = open_directory_nofollow(at, part.c_str());
      int saved = errno;
      if (next < 0) {
        struct stat st;
        // With O_DIRECTORY a link may fail as ENOTDIR, so the entry is examined to report ELOOP,
        // the error open_checked knows as a link.
        if (fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) saved = ELOOP;
        close(at);
        errno = saved;
        return -1;
      }
      close(at);
      at = next;
    }
    start = slash + 1;
  }
}

int open_beneath(int dir, const char* name, int flags, mode_t mode) {
  if (!force_walk && !kernel_lacks_openat2) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    // openat2 rejects a nonzero mode when nothing is to be created.
    if (flags & O_CREAT) how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = syscall(SYS_openat2, dir, name, &how, sizeof how);
    // Errors other than ENOSYS are the kernel's answer about this name and must not lead to a
    // second try by the walk.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    kernel_lacks_openat2 = true;
  }
  return walk_components(dir, name, flags, mode);
}

// The outcome of one lookup: a descriptor, or why there is none.
int open_checked(const char* name, int flags, mode_t mode, bool allow_directory, const char** quiet = nullptr,
                 struct stat* status = nullptr) {
  if (name == nullptr || name[0] == 0) {
    errno = ENOENT;
    return -1;
  }
  int dir = open_folder();
  if (dir < 0) return -1;
  bool truncate = (flags & O_TRUNC) != 0;
  // Truncation waits until the type check below has passed, so an entry that is refused is not
  // emptied first.
  int open_flags = flags & ~O_TRUNC;
  if ((open_flags & O_PATH) == 0) open_flags |= O_NONBLOCK;  // a FIFO must not block us
  int fd = open_beneath(dir, name, open_flags, mode);
  int saved = errno;
  close_folder(dir);
  if (fd < 0) {
    if (saved == ELOOP) {
      refuse(name, "symbolic link", quiet);
      saved = ENOENT;
    } else if (saved == EXDEV) {
      refuse(name, "outside the folder", quiet);
      saved = ENOENT;
    } else if (saved == ENXIO) {  // FIFO opened for writing without a reader
      refuse(name, "not a regular file", quiet);
      saved = ENOENT;
    }
    errno = saved;
    return -1;
  }
  struct stat st;
  // The check is made on the descriptor, not the name, so the guest cannot swap the entry between
  // check and use.
  if (fstat(fd, &st) != 0) {
    saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  bool ok = S_ISREG(st.st_mode) || (allow_directory && S_ISDIR(st.st_mode));
  if (!ok) {
    close(fd);
    refuse(name, S_ISLNK(st.st_mode) ? "symbolic link" : "not a regular file", quiet);
    errno = ENOENT;
    return -1;
  }
  if (status) *status = st;
  if ((open_flags & O_PATH) == 0) {
    // O_NONBLOCK was wanted for the open alone; callers get a descriptor with ordinary blocking
    // reads and writes.
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  }
  if (truncate && ftruncate(fd, 0) != 0) {
    saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

int lookup(const char* name, const char** quiet = nullptr, struct stat* status = nullptr) {
  // O_PATH|O_NOFOLLOW yields the link itself, which open_checked refuses.
  return open_checked(name, O_PATH | O_NOFOLLOW, 0, true, quiet, status);
}

}  // namespace

// outer_ reads held before the body sets it, so only the first of nested holds is the outer one,
// and only that one closes the folder.
SHARED_FOLDER_HOLD::SHARED_FOLDER_HOLD() : outer_(!held) { held = true; }

SHARED_FOLDER_HOLD::~SHARED_FOLDER_HOLD() {
  if (!outer_) return;
  if (held_folder >= 0) close(held_folder);
  held_folder = -1;
  held = false;
}

int open_shared_fd(const char* name, int flags, mode_t mode) {
  return open_checked(name, flags, mode, false);
}

// The first letter of mode picks the open flags. On success the FILE owns the descriptor; it is
// closed here only when fdopen fails.
FILE* open_shared_file(const char* name, const char* mode) {
  int flags;
  switch (mode[0]) {
    case 'r': flags = O_RDONLY; break;
    case 'w': flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case 'a': flags = O_WRONLY | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
  }
  int fd = open_shared_fd(name, flags, 0644);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, mode);
  if (f == nullptr) close(fd);
  return f;
}

// True for a directory too; a refused entry counts as absent and is logged.
bool shared_file_exists(const std::string& name) {
  int fd = lookup(name.c_str());
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Hands the reason for a refusal back in look.refused instead of logging it; st is filled only
// when exists is true.
SHARED_LOOK look_at_shared_file(const std::string& name) {
  SHARED_LOOK look;
  int fd = lookup(name.c_str(), &look.refused, &look.st);
  if (fd < 0) return look;
  look.exists = true;
  close(fd);
  return look;
}

void note_shared_refusal(const std::string& name, const char* what) { note_refused(name.c_str(), what); }

void delete_shared_file(const std::string& name) {
  if (name.empty()) return;
  // Remove through the parent folder opened without links, so only an entry
  // inside "shared" can go.
  std::string parent = ".";
  std::string leaf = name;
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) {
    // "a/b" gives parent "a" and leaf "b"; "/b" gives an empty parent, taken as the folder itself.
    parent = name.substr(0, slash);
    leaf = name.substr(slash + 1);
    if (parent.empty()) parent = ".";
  }
  if (leaf.empty() || leaf == "." || leaf == "..") return;
  int dir = open_directory_nofollow(AT_FDCWD, shared_directory_name);
  if (dir < 0) return;
  int at = parent == "." ? dup(dir) : open_beneath(dir, parent.c_str(), O_RDONLY | O_DIRECTORY, 0);
  close(dir);
  if (at < 0) return;
  // Without AT_REMOVEDIR a directory stays, and a link is removed itself, not its target.
  unlinkat(at, leaf.c_str(), 0);
  close(at);
}

int stat_shared_file(const std::string& name, struct stat& st) {
  int fd = lookup(name.c_str());
  if (fd < 0) return -1;
  int r = fstat(fd, &st);
  int saved = errno;
  close(fd);
  errno = saved;
  return r == 0 ? 0 : -1;
}

int read_shared_file_string(const std::string& name, std::string& text, size_t limit, long long& size,
                            const char** refused) {
  text.clear();
  size = 0;
  if (refused) *refused = nullptr;
  int fd = open_checked(name.c_str(), O_RDONLY, 0, false, refused);
  // Every failed open gives err_not_found; a non-null *refused tells a refusal from a missing
  // file.
  if (fd < 0) return err_not_found;
  int r = read_descriptor_bounded(fd, text, limit, size);
  close(fd);
  return r == err_read ? err_fopen : r;
}

int read_shared_file_tail(const std::string& name, std::string& text, size_t limit, const char** refused) {
  text.clear();
  if (refused) *refused = nullptr;
  int fd = open_checked(name.c_str(), O_RDONLY, 0, false, refused);
  if (fd < 0) return err_not_found;
  int r = read_descriptor_tail(fd, text, limit);
  close(fd);
  return r ? err_fopen : 0;
}

int copy_to_shared_directory(const char* src, const std::string& name) {
  int in = open(src, O_RDONLY | O_CLOEXEC);
  if (in < 0) return err_fopen;
  // O_EXCL never follows a link and never reuses what the guest left.
  int out = open_shared_fd(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (out < 0) {
    close(in);
    return err_not_found;
  }
  int result = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      result = err_fopen;
      break;
    }
    ssize_t done = 0;
    // write may take less than asked: if 40000 of 65536 bytes go out, the next call starts at
    // 40000 with 25536 left.
    while (done < n) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        result = err_fwrite;
        break;
      }
      done += w;
    }
    if (result) break;
  }
  close(in);
  // close can report a write error that came late, but it must not replace an earlier result.
  if (close(out) != 0 && result == 0) result = err_fwrite;
  return result;
}

void shared_files_force_component_walk(bool on) { force_walk = on; }
