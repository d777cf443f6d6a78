/*
 * Finds the newest VBox.log under the slot and turns what is added to it into state names. poll()
 * compares the file's identity and size with what it last saw, starts over if they don't fit,
 * reads one block at offset_ and cuts it into lines; partial_ and skipping_ carry an unfinished
 * line to the next poll.
 */
#include "sim/client/vm_log_watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "lib/fs.h"

namespace {

// One poll reads at most this much; the rest of a bigger addition waits for later polls.
const size_t kReadLimit = 65536;
const size_t kLineLimit = 4096;

}  // namespace

// The key may stand anywhere in the line, so a timestamp or other prefix doesn't matter.
std::string vm_log_state(const std::string& line) {
  static const std::string key = "Console: Machine state changed to '";
  size_t p = line.find(key);
  if (p == std::string::npos) return "";
  p += key.size();
  size_t q = line.find('\'', p);
  if (q == std::string::npos || q == p || q - p > 40) return "";
  for (size_t i = p; i < q; i++) {
    char c = line[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return "";
  }
  return line.substr(p, q - p);
}

VM_LOG_WATCH::VM_LOG_WATCH(std::string slot) : slot_(std::move(slot)) {
  path_ = find_log();
  struct stat st;
  if (!path_.empty() && stat(path_.c_str(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    offset_ = st.st_size;
  } else {
    path_.clear();
  }
}

// The VM folder's log; of several, the one written last.
std::string VM_LOG_WATCH::find_log() const {
  DIRECTORY_READER dir(slot_.c_str());
  std::string name, best;
  struct timespec best_time = {0, 0};
  while (dir.next_name(name)) {
    if (name == "shared" || name == "scratch") continue;
    std::string folder = slot_ + "/" + name;
    if (!is_directory(folder.c_str())) continue;
    std::string log = folder + "/Logs/VBox.log";
    struct stat st;
    if (stat(log.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    bool later = st.st_mtim.tv_sec > best_time.tv_sec ||
                 (st.st_mtim.tv_sec == best_time.tv_sec && st.st_mtim.tv_nsec > best_time.tv_nsec);
    // The test for empty lets the first log win whatever its time, even one equal to the zero
    // start value.
    if (best.empty() || later) {
      best = log;
      best_time = st.st_mtim;
    }
  }
  return best;
}

void VM_LOG_WATCH::take_line(const std::string& line, std::vector<std::string>& states) {
  std::string s = vm_log_state(line);
  if (!s.empty()) states.push_back(s);
}

void VM_LOG_WATCH::poll(double now, std::vector<std::string>& states) {
  if (path_.empty()) {
    if (now < next_search_) return;
    next_search_ = now + 1;
    path_ = find_log();
    if (path_.empty()) return;
    // With no inode matching 0, the comparison below fails and resets the offset and line state.
    ino_ = 0;  // new since the watch began: read it whole
  }
  struct stat st;
  if (stat(path_.c_str(), &st) != 0) {
    path_.clear();
    return;
  }
  if (st.st_dev != dev_ || st.st_ino != ino_ || st.st_size < offset_) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    offset_ = 0;
    partial_.clear();
    skipping_ = false;
  }
  if (st.st_size == offset_) return;
  // O_NONBLOCK keeps open() from waiting for a writer if the path has become a pipe.
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat opened;
  // Only a regular file, the one just looked at.
  if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_ino != ino_) {
    close(fd);
    return;
  }
  char buf[kReadLimit];
  ssize_t n = pread(fd, buf, sizeof buf, offset_);
  close(fd);
  if (n <= 0) return;
  offset_ += n;
  for (ssize_t i = 0; i < n; i++) {
    char c = buf[i];
    if (c == '\n') {
      if (!skipping_) take_line(partial_, states);
      partial_.clear();
      skipping_ = false;
    } else if (!skipping_) {
      partial_ += c;
      // Dropping the line here bounds partial_; skipping_ then discards the rest up to the
      // newline.
      if (partial_.size() > kLineLimit) {
        partial_.clear();
        skipping_ = true;
      }
    }
  }
}
