// Files below "shared", the folder of the slot directory that the guest
// writes. The guest may leave symbolic links, FIFOs or climbing names there,
// so every access here promises: no symbolic link is followed in any
// component, the path never leaves "shared", and only regular files (and, for
// existence, directories) count. Anything else is treated as absent and
// logged once per name. Names are taken as the job gives them.
#ifndef VMC_SUPERVISOR_SHARED_FILES_H
#define VMC_SUPERVISOR_SHARED_FILES_H

#include <sys/stat.h>

#include <cstdio>
#include <string>

// The folder, relative to the working directory (the slot directory).
extern const char* const shared_directory_name;

// A descriptor for name below "shared" opened with flags (O_RDONLY, or
// O_WRONLY|O_CREAT[|O_EXCL|O_TRUNC|O_APPEND]) and mode; -1 with errno set when
// it is absent, refused or not a regular file. Close-on-exec; never blocks on
// a FIFO; O_TRUNC is applied only once the file is known to be regular.
int open_shared_fd(const char* name, int flags, mode_t mode = 0644);

// The same as a stdio stream: mode "r", "rb", "w", "wb", "a" or "ab".
FILE* open_shared_file(const char* name, const char* mode);

// True when name is not empty and names a regular file or a directory.
bool shared_file_exists(const std::string& name);

// One look at name that logs nothing: whether it exists (a regular file or a
// directory) with its status, and, when a file of that name was refused,
// why, for the caller to note once it uses what it found.
struct SHARED_LOOK {
  bool exists = false;
  struct stat st {};
  const char* refused = nullptr;
};
SHARED_LOOK look_at_shared_file(const std::string& name);
// Logs, once per name, that name was refused for what (a look's refused).
void note_shared_refusal(const std::string& name, const char* what);
// Removes the regular file (a link of that name is removed, never followed).
void delete_shared_file(const std::string& name);
// 0, or -1 with errno set (ENOENT for a link or another special file).
int stat_shared_file(const std::string& name, struct stat& st);

// The whole file into text when it holds at most limit bytes: 0. -131 when it
// holds more (text then has its first limit bytes, size its size), -161 absent
// (or refused), -108 read error. Never reads more than limit + 1 bytes.
// With refused given, a refusal is not logged but put there (null for none).
int read_shared_file_string(const std::string& name, std::string& text, size_t limit, long long& size,
                            const char** refused = nullptr);
// The last limit bytes of the file (all of a shorter one): 0, -161 or -108.
int read_shared_file_tail(const std::string& name, std::string& text, size_t limit, const char** refused = nullptr);

// Copies the slot-directory file src to "shared/" + name when that does not
// exist; never writes through a link. 0, -108 source unreadable, -105 write
// failed, -161 destination refused.
int copy_to_shared_directory(const char* src, const std::string& name);

// While one lives, the accesses of its thread share one opening of the
// folder (by the first of them), so that a look at several files opens it
// once.
class SHARED_FOLDER_HOLD {
 public:
  SHARED_FOLDER_HOLD();
  ~SHARED_FOLDER_HOLD();
  SHARED_FOLDER_HOLD(const SHARED_FOLDER_HOLD&) = delete;
  SHARED_FOLDER_HOLD& operator=(const SHARED_FOLDER_HOLD&) = delete;

 private:
  bool outer_;
};

// Tests only: take the per-component path even where the kernel resolves
// beneath a directory by itself.
void shared_files_force_component_walk(bool on);

#endif
