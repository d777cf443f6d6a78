// Test helpers for work on disk: a fresh directory under /tmp for one test,
// optionally entered as the working directory, and removed with everything
// in it when the scope ends (nftw, never a shell); whole-file reads and
// writes; unnamed temporary files. Failures are reported to GoogleTest,
// never thrown.
#ifndef VMC_LIB_TESTING_TEMP_DIR_H
#define VMC_LIB_TESTING_TEMP_DIR_H

#include <ftw.h>
#include <sys/stat.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace temp_dir_detail {
inline int remove_one(const char* p, const struct stat*, int type, struct FTW* at) {
  if (at->level == 0) return 0;  // the root is left to the caller
  return (type == FTW_DP || type == FTW_DNR ? rmdir(p) : unlink(p)) == 0 ? 0 : -1;
}
}  // namespace temp_dir_detail

// Removes everything below the directory at path, leaving it empty; symbolic
// links are removed, never followed. True when nothing below it is left.
inline bool empty_tree(const std::string& path) {
  return nftw(path.c_str(), temp_dir_detail::remove_one, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

// Removes path and all below it, as empty_tree does. True when it is gone.
inline bool remove_tree(const std::string& path) {
  return empty_tree(path) && rmdir(path.c_str()) == 0;
}

// Writes data as the whole file at path.
inline void write_file(const std::string& path, std::string_view data) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) {
    ADD_FAILURE() << "cannot create " << path;
    return;
  }
  if (fwrite(data.data(), 1, data.size(), f) != data.size()) ADD_FAILURE() << "cannot write " << path;
  if (fclose(f) != 0) ADD_FAILURE() << "cannot close " << path;
}

// The file's bytes, or nothing when it cannot be opened or read.
inline std::optional<std::string> read_file(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  bool failed = ferror(f);
  fclose(f);
  if (failed) return std::nullopt;
  return text;
}

// An unnamed temporary file holding text, read from its start; nullptr (and
// a failure) when it cannot be made. The caller closes it.
inline FILE* tmpfile_holding(std::string_view text) {
  FILE* f = tmpfile();
  if (!f || fwrite(text.data(), 1, text.size(), f) != text.size()) {
    ADD_FAILURE() << "cannot make a temporary file";
    if (f) fclose(f);
    return nullptr;
  }
  rewind(f);
  return f;
}

// All that the open file f holds, from its start.
inline std::string whole_stream(FILE* f) {
  std::string text;
  rewind(f);
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  return text;
}

// A fresh directory "/tmp/<prefix>XXXXXX" for the lifetime of the object.
// With ENTER it is the working directory until then, as a program's slot.
class SCOPED_TEMP_DIR {
 public:
  enum MODE { STAY, ENTER };

  explicit SCOPED_TEMP_DIR(const char* prefix = "vmc_test_", MODE mode = STAY) {
    std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
    if (!mkdtemp(tmpl.data())) {
      ADD_FAILURE() << "mkdtemp " << tmpl;
      return;
    }
    path_ = tmpl;
    if (mode == STAY) {
      ok_ = true;
      return;
    }
    char old[PATH_MAX];
    if (!getcwd(old, sizeof old) || chdir(path_.c_str()) != 0) {
      ADD_FAILURE() << "cannot enter " << path_;
      return;
    }
    old_cwd_ = old;
    ok_ = true;
  }
  ~SCOPED_TEMP_DIR() {
    if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) ADD_FAILURE() << "cannot go back to " << old_cwd_;
    if (!path_.empty() && !remove_tree(path_)) ADD_FAILURE() << "cannot remove " << path_;
  }
  SCOPED_TEMP_DIR(const SCOPED_TEMP_DIR&) = delete;
  SCOPED_TEMP_DIR& operator=(const SCOPED_TEMP_DIR&) = delete;

  // False when the directory could not be made (or, with ENTER, entered).
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Removes all the directory holds, for a test that runs several cases.
  void clear() const {
    if (ok_ && !empty_tree(path_)) ADD_FAILURE() << "cannot empty " << path_;
  }

 private:
  std::string path_;
  std::string old_cwd_;
  bool ok_ = false;
};

#endif
