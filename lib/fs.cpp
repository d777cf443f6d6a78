#include "lib/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>

#include "lib/proc.h"

namespace {

// A uniform draw in [0, 1] from the process-wide rand() sequence, so that two
// processes failing on the same file do not retry in step.
double random_fraction() { return rand() / 2147483647.0; }

// fopen with close-on-exec requested at open time ('e'), so a fork on another
// thread between open and fcntl cannot leak the descriptor.
FILE* fopen_cloexec(const char* path, const char* mode) {
  char m[16];
  size_t n = strlen(mode);
  if (n + 2 > sizeof m) return fopen(path, mode);
  memcpy(m, mode, n);
  m[n] = 'e';
  m[n + 1] = 0;
  return fopen(path, m);
}

// The directory part of path with its slash ("" for a bare name), and the
// rest.
std::string directory_part(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? std::string(path, size_t(slash + 1 - path)) : "";
}

// The directory that holds path, fsynced so that a rename or link in it
// survives a crash.
void sync_directory_of(const char* path) {
  std::string dir = directory_part(path);
  if (dir.size() > 1) dir.pop_back();
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

unsigned long long random_bits() {
  unsigned long long v;
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) == sizeof v) return v;
  static std::atomic<unsigned long long> counter{0};
  return (static_cast<unsigned long long>(getpid()) << 40) ^ (counter++ << 20) ^
         static_cast<unsigned long long>(clock());
}

// A fresh name beside path for its temporary file: a dot, as much of the
// base name as leaves room in a directory entry, 16 random hex digits and
// ".tmp". Each writer has its own, so that two writers of one path never
// meet in one temporary file.
std::string unique_temp_name(const char* path) {
  std::string dir = directory_part(path);
  std::string base = path + dir.size();
  char suffix[32];
  snprintf(suffix, sizeof suffix, ".%016llx.tmp", random_bits());
  size_t room = NAME_MAX - 1 - strlen(suffix);
  if (base.size() > room) base.resize(room);
  return dir + "." + base + suffix;
}

// Writes bytes to fd, then fsync when asked: 0, -105 or -217.
int fill(int fd, const std::string& bytes, bool sync) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -105;
    done += size_t(n);
  }
  return sync && fsync(fd) != 0 ? -217 : 0;
}

// Gives the unnamed file fd the name tmp: through the descriptor itself
// where that is allowed, else through /proc.
bool link_unnamed(int fd, const std::string& tmp) {
  if (linkat(fd, "", AT_FDCWD, tmp.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno == EEXIST) return false;
  char proc[64];
  snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, proc, AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

std::atomic<bool> unnamed_temp_files{true};

// Leaves bytes in a new temporary file tmp beside path. It is written
// unnamed (O_TMPFILE) where the file system allows, so that only a complete
// file ever gets a name and a crash leaves none behind; otherwise under a
// fresh name created with O_EXCL, which a kill can leave behind for
// remove_stale_temp_files. On failure no temporary file is left.
int write_temp_file(const char* path, const std::string& bytes, bool sync, std::string& tmp) {
  std::string dir = directory_part(path);
  for (bool unnamed : {true, false}) {
    tmp.clear();
    int fd = -1;
    if (unnamed) {
      if (!unnamed_temp_files.load(std::memory_order_relaxed)) continue;
      fd = open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
      if (fd < 0) continue;
    } else {
      for (int tries = 0; fd < 0 && tries < 8; tries++) {
        tmp = unique_temp_name(path);
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
      }
      if (fd < 0) return -108;
    }
    int result = fill(fd, bytes, sync);
    if (result == 0 && unnamed) {
      bool named = false;
      for (int tries = 0; !named && tries < 8; tries++) {
        tmp = unique_temp_name(path);
        named = link_unnamed(fd, tmp);
        if (!named && errno != EEXIST) break;
      }
      if (!named) {
        // Unnamed files can't be linked here (no /proc): the named way.
        close(fd);
        continue;
      }
    }
    if (close(fd) != 0 && result == 0) result = -241;
    if (result && !tmp.empty()) unlink(tmp.c_str());
    return result;
  }
  return -108;
}

// read(2), again when a signal interrupts it.
ssize_t read_uninterrupted(int fd, char* p, size_t n) {
  ssize_t r;
  do {
    r = read(fd, p, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

// A name unique_temp_name gives: a dot, at least one character, a dot, 16
// lowercase hexadecimal digits, ".tmp".
bool is_temp_name(const char* name) {
  size_t n = strlen(name);
  const size_t tail = 1 + 16 + 4;  // ".<16 hex>.tmp"
  if (n < 2 + tail || name[0] != '.' || strcmp(name + n - 4, ".tmp") != 0 || name[n - tail] != '.') return false;
  for (size_t i = n - tail + 1; i < n - 4; i++) {
    if (!isdigit(static_cast<unsigned char>(name[i])) && !(name[i] >= 'a' && name[i] <= 'f')) return false;
  }
  return true;
}

int remove_stale_temp_files(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return 0;
  int removed = 0;
  while (dirent* e = readdir(d)) {
    if (!is_temp_name(e->d_name)) continue;
    std::string p = std::string(dir) + "/" + e->d_name;
    struct stat sb;
    if (lstat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && unlink(p.c_str()) == 0) removed++;
  }
  closedir(d);
  return removed;
}

void set_unnamed_temp_files(bool on) { unnamed_temp_files.store(on, std::memory_order_relaxed); }

int write_file_whole(const char* path, const std::string& bytes, bool sync) {
  std::string tmp;
  int rc = write_temp_file(path, bytes, sync, tmp);
  if (rc) return rc;
  // A name that can't be replaced (a directory, say) is a file that can't
  // be created.
  if (rename(tmp.c_str(), path) != 0) {
    unlink(tmp.c_str());
    return -108;
  }
  if (sync) sync_directory_of(path);
  return 0;
}

int create_file_whole(const char* path, const std::string& bytes) {
  if (is_symbolic_link(path) || path_exists(path)) return 0;
  std::string tmp;
  int rc = write_temp_file(path, bytes, true, tmp);
  if (rc) return rc;
  int linked = link(tmp.c_str(), path);
  int err = errno;
  unlink(tmp.c_str());
  if (linked != 0) return err == EEXIST ? 0 : -108;
  sync_directory_of(path);
  return 0;
}

bool path_exists(const char* path) {
  struct stat sb;
  return stat(path, &sb) == 0;
}

bool is_directory(const char* path) {
  struct stat sb;
  return lstat(path, &sb) == 0 && S_ISDIR(sb.st_mode);
}

bool is_symbolic_link(const char* path) {
  struct stat sb;
  return lstat(path, &sb) == 0 && S_ISLNK(sb.st_mode);
}

int get_file_size(const char* path, double& size) {
  struct stat sb;
  if (stat(path, &sb) != 0) return -161;
  size = static_cast<double>(sb.st_size);
  return 0;
}

int remove_file(const char* path) {
  if (!path_exists(path)) return 0;
  if (unlink(path) == 0) return 0;
  double first_failure = monotonic_seconds();
  for (;;) {
    sleep_seconds(random_fraction() * 2);
    if (unlink(path) == 0) return 0;
    if (monotonic_seconds() - first_failure >= 5) return -110;
  }
}

FILE* open_file_retrying(const char* path, const char* mode) {
  if (strchr(mode, 'r') && !path_exists(path)) return nullptr;
  FILE* f = fopen_cloexec(path, mode);
  for (int retry = 0; !f && retry < 5; retry++) {
    int err = errno;  // the sleep must not hide why fopen failed
    sleep_seconds(random_fraction());
    if (err != EINTR) return nullptr;
    f = fopen_cloexec(path, mode);
  }
  if (!f) return nullptr;
  if (fcntl(fileno(f), F_SETFD, FD_CLOEXEC) == -1) {
    fclose(f);
    return nullptr;
  }
  return f;
}

int copy_file(const char* src, const char* dst) {
  FILE* in = open_file_retrying(src, "r");
  if (!in) return -108;
  FILE* out = open_file_retrying(dst, "w");
  if (!out) {
    fclose(in);
    return -108;
  }
  char block[65536];
  int result = 0;
  for (;;) {
    size_t n = fread(block, 1, sizeof block, in);
    if (n == 0) {
      if (!feof(in)) result = -104;
      break;
    }
    if (fwrite(block, 1, n, out) != n) {
      result = -105;
      break;
    }
  }
  int in_closed = fclose(in);
  int out_closed = fclose(out);
  if (in_closed != 0 || out_closed != 0) return -241;
  return result;
}

int create_directory(const char* path) {
  if (is_directory(path)) return 0;
  mode_t old = umask(0);
  int rc = mkdir(path, 0771);
  umask(old);
  return rc == 0 ? 0 : -192;
}

std::string path_in(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir == "." || (!name.empty() && name[0] == '/')) return name;
  return dir + "/" + name;
}

void absolute_path(const char* name, char* out) {
  const size_t size = 4096;
  if (!getcwd(out, size)) {
    out[0] = 0;
    return;
  }
  if (!*name) return;
  // Cut rather than overrun when the name would not fit.
  size_t used = strlen(out);
  if (used + 1 < size) out[used++] = '/';
  size_t n = strlen(name);
  if (n > size - 1 - used) n = size - 1 - used;
  memcpy(out + used, name, n);
  out[used + n] = 0;
}

int read_file_text(const char* path, char*& buffer, size_t limit, bool tail) {
  double file_size;
  int rc = get_file_size(path, file_size);
  if (rc) return rc;
  FILE* f = fopen_cloexec(path, "rb");
  if (!f) return -108;
  size_t size = static_cast<size_t>(file_size);
  if (limit && size > limit) {
    if (tail) fseeko(f, static_cast<off_t>(size - limit), SEEK_SET);
    size = limit;
  }
  char* buf = static_cast<char*>(malloc(size + 1));
  if (!buf) {
    fclose(f);
    return -101;
  }
  size_t n = fread(buf, 1, size, f);
  buf[n] = 0;
  fclose(f);
  buffer = buf;
  return 0;
}

int read_file_string(const char* path, std::string& text, size_t limit, bool tail) {
  text.clear();
  char* buf = nullptr;
  int rc = read_file_text(path, buf, limit, tail);
  if (rc) return rc;
  text = buf;
  free(buf);
  return 0;
}

int read_descriptor_bounded(int fd, std::string& text, size_t limit, long long& size) {
  text.clear();
  struct stat st;
  size = 0;
  if (fstat(fd, &st) != 0) return -102;
  size = st.st_size;
  // Room for what the file says it holds, one byte more to see it grow.
  size_t want = static_cast<size_t>(st.st_size) < limit ? static_cast<size_t>(st.st_size) : limit;
  text.resize(want + 1);
  size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (got > limit) break;
      text.resize(got + 4096 < limit + 1 ? got + 4096 : limit + 1);
    }
    ssize_t n = read_uninterrupted(fd, &text[got], text.size() - got);
    if (n < 0) {
      text.clear();
      return -102;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) {
    text.resize(limit);
    if (size < static_cast<long long>(got)) size = static_cast<long long>(got);
    return -131;
  }
  text.resize(got);
  size = static_cast<long long>(got);
  return 0;
}

int read_descriptor_tail(int fd, std::string& text, size_t limit) {
  text.clear();
  struct stat st;
  if (fstat(fd, &st) != 0) return -102;
  off_t start = st.st_size > static_cast<off_t>(limit) ? st.st_size - static_cast<off_t>(limit) : 0;
  if (lseek(fd, start, SEEK_SET) < 0) return -102;
  long long size = 0;
  int r = read_descriptor_bounded(fd, text, limit, size);
  return r == -131 ? 0 : r;  // grown meanwhile: the limit's worth is enough
}

int read_lines_bounded(int fd, size_t max_line, const std::function<void(const char*, size_t)>& line) {
  if (max_line == 0) max_line = 1;
  std::string buf(max_line + 1, 0);
  size_t held = 0;       // bytes of the current line in buf
  bool skipping = false;  // inside a line already passed on cut
  for (;;) {
    ssize_t n = read_uninterrupted(fd, &buf[held], max_line - held);
    if (n < 0) return -102;
    if (n == 0) break;
    size_t end = held + static_cast<size_t>(n);
    size_t start = 0;
    while (const void* nl = memchr(&buf[start], '\n', end - start)) {
      size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
      if (!skipping) {
        buf[at] = 0;
        line(&buf[start], at - start);
      }
      skipping = false;
      start = at + 1;
    }
    held = end - start;
    if (held && start) memmove(&buf[0], &buf[start], held);
    if (held == max_line) {
      if (!skipping) {
        buf[held] = 0;
        line(&buf[0], held);
      }
      skipping = true;
      held = 0;
    }
  }
  if (held && !skipping) {
    buf[held] = 0;
    line(&buf[0], held);
  }
  return 0;
}

DIRECTORY_READER::DIRECTORY_READER(const char* path) : dir_(opendir(path)) {}

DIRECTORY_READER::~DIRECTORY_READER() {
  if (dir_) closedir(dir_);
}

bool DIRECTORY_READER::next_name(std::string& name) {
  if (!dir_) return false;
  while (struct dirent* e = readdir(dir_)) {
    if (e->d_name[0] == '.') continue;
    name = e->d_name;
    return true;
  }
  return false;
}

int EXCLUSIVE_LOCK::acquire(const char* path) {
  if (fd < 0) {
    fd = open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0664);
    if (fd < 0) return -121;
  }
  struct flock fl;
  memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  if (fcntl(fd, F_SETLK, &fl) == -1 && errno != ENOSYS) return -154;
  locked = true;
  return 0;
}

int EXCLUSIVE_LOCK::release(const char* path) {
  if (fd >= 0) close(fd);
  fd = -1;
  remove_file(path);
  locked = false;
  return 0;
}
