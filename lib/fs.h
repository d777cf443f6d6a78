// Filesystem utilities for the slot directory and the VirtualBox home:
// existence and type tests, sizes, opening and deleting with retries (through
// sleep_seconds, with random delays), copying, directories, whole-file and
// tail reads, and the exclusive lock on the slot's lock file. Every failure is
// one of the program's negative status codes. Every file opened here is
// close-on-exec, so child processes inherit none of them.
#ifndef VMC_LIB_FS_H
#define VMC_LIB_FS_H

#include <dirent.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

bool path_exists(const char* path);       // stat succeeds (links followed)
bool is_directory(const char* path);      // lstat: a link is not a directory
bool is_symbolic_link(const char* path);
int get_file_size(const char* path, double& size);  // 0 or -161

int remove_file(const char* path);        // 0 (also when absent) or -110
FILE* open_file_retrying(const char* path, const char* mode);  // null on failure
int copy_file(const char* src, const char* dst);  // 0, -104, -105, -108, -241
int create_directory(const char* path);   // 0 or -192; mode 0771
void absolute_path(const char* name, char* out);  // out holds 4096 bytes
// The file name in directory dir: name itself when it is absolute or dir is
// "" or ".", else dir + "/" + name.
std::string path_in(const std::string& dir, const std::string& name);

// A new NUL-terminated heap buffer (free()) with the file, or its first or
// last limit bytes when limit is nonzero. 0, -161, -108 or -101.
int read_file_text(const char* path, char*& buffer, size_t limit, bool tail);
int read_file_string(const char* path, std::string& text, size_t limit, bool tail);

// Writes the bytes as the whole of path so that a reader finds the previous
// file or the new one, never a part: a temporary file of this call's own is
// written beside it (unnamed until complete where the file system allows,
// else under a fresh dot name: ".NAME.<16 hex digits>.tmp"), then fsync,
// rename, fsync of the directory; so two writers of one path each land
// whole, and any name a directory entry takes can be written. A writer
// killed mid-write can leave its dot name (only there), which
// remove_stale_temp_files clears. Without sync the two fsyncs are left out,
// for a file rewritten every second whose loss in a crash is harmless.
// 0, or -108 (the temporary file can't be created or not renamed onto
// path), -105 (write), -217 (fsync), -241 (close); path is then untouched
// and the temporary file gone.
int write_file_whole(const char* path, const std::string& bytes, bool sync = true);
// The same, but only when path does not exist yet: the temporary file is
// linked into place, so an existing name (a dangling link too) is never
// replaced or followed. 0 also when path exists; errors as above, -108 also
// when the link fails.
int create_file_whole(const char* path, const std::string& bytes);
// Removes from dir the temporary files the whole-file writers name, left by
// writers that were killed: regular files named as above, nothing else (not
// a plain NAME.tmp, whoever made it). Only while no writer of this program
// works in dir (the slot's owner at start-up). The number removed.
int remove_stale_temp_files(const char* dir);
// Whether the whole-file writers try the unnamed way first (they do unless a
// test turns it off, to see the named way where the file system allows both).
void set_unnamed_temp_files(bool on);

// Bounded reads of an open descriptor, for files another party writes and
// may make any size. The whole file from the current position, when it holds
// at most limit bytes: 0. When it holds more: -131 ("file size too big"), text
// with its first limit bytes and size with its size as far as known. -102 on
// a read error. Never reads more than limit + 1 bytes, even from a file that
// grows meanwhile.
int read_descriptor_bounded(int fd, std::string& text, size_t limit, long long& size);
// The last limit bytes of the file (all of a shorter one): 0 or -102.
int read_descriptor_tail(int fd, std::string& text, size_t limit);
// Calls line(text, size) for each line from the current position to the end,
// without its line end and NUL-terminated at text[size]. A line longer than
// max_line comes cut to its first max_line bytes; the rest of it is skipped.
// Memory stays at one buffer of max_line bytes whatever the file holds.
// 0 or -102.
int read_lines_bounded(int fd, size_t max_line, const std::function<void(const char*, size_t)>& line);

// The names in a directory, without those that begin with '.'.
class DIRECTORY_READER {
 public:
  explicit DIRECTORY_READER(const char* path);
  ~DIRECTORY_READER();
  DIRECTORY_READER(const DIRECTORY_READER&) = delete;
  DIRECTORY_READER& operator=(const DIRECTORY_READER&) = delete;
  bool next_name(std::string& name);

 private:
  DIR* dir_;
};

// A write lock on a whole file (fcntl record lock) against a second process.
struct EXCLUSIVE_LOCK {
  int fd = -1;
  bool locked = false;

  int acquire(const char* path);  // 0, -121, or -154 when another holds it
  int release(const char* path);  // closes, removes the file; always 0
};

#endif
