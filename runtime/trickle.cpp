#include "runtime/trickle.h"

#include <errno.h>
#include <limits.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/fs.h"
#include "lib/text.h"
#include "runtime/runtime_state.h"

namespace {

const size_t kPrefixLength = 10;  // "quirn_ufs_"

// The names in the working directory, in the order the system yields them.
template <typename F>
void scan_working_directory(F&& visit) {
  char dir[4096];
  absolute_path("", dir);
  DIRECTORY_READER reader(dir);
  std::string name;
  while (reader.next_name(name)) {
    if (name.size() > 255) name.resize(255);
    if (!visit(name)) return;
  }
}

}  // namespace

int quirn_send_trickle_up(const char* variety, const char* text) {
  // Replaced whole: a trickle that fails half-way leaves the one queued
  // before it intact, and its notice still due.
  int rc = write_file_whole(TRICKLE_UP_FILE, formatted_text("<variety>%s</variety>\n", variety) + text);
  if (rc) return rc == -108 ? -108 : -103;  // errno as the write left it
  runtime_state().trickle_up_waiting = true;
  return 0;
}

int quirn_upload_file(const char* name) {
  char path[256];
  snprintf(path, sizeof path, "%s%s", UPLOAD_REQUEST_PREFIX, name);
  FILE* f = open_file_retrying(path, "w");
  if (!f) return -108;
  RUNTIME_STATE& s = runtime_state();
  s.upload_request_waiting = true;
  fclose(f);
  s.trickle_down_watching = true;
  return 0;
}

int quirn_upload_file_status(const char* name) {
  int status;
  return quirn_upload_file_status_received(name, status) ? status : -161;
}

bool quirn_upload_file_status_received(const char* name, int& status) {
  RUNTIME_STATE& s = runtime_state();
  RUNTIME_LOCK l(s);
  for (const auto& entry : s.upload_status_list) {
    if (entry.first == name) {
      status = entry.second;
      return true;
    }
  }
  return false;
}

bool parse_upload_status_line(const char* line, int& status) {
  const char* p = strstr(line, "<status>");
  if (!p) return false;
  p += strlen("<status>");
  char* end;
  errno = 0;
  long long v = strtoll(p, &end, 0);
  // A status past int's range is no status: cut to int, 4294967296 would
  // read as 0, success.
  if (end == p || errno || v < INT_MIN || v > INT_MAX) return false;
  status = int(v);
  return true;
}

void read_upload_status_files() {
  scan_working_directory([](const std::string& name) {
    if (name.compare(0, kPrefixLength, UPLOAD_STATUS_PREFIX) != 0) return true;
    FILE* f = open_file_retrying(name.c_str(), "r");
    if (!f) {
      runtime_message("handle_file_upload_status: can't open %s\n", name.c_str());
      return true;
    }
    char line[256];
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    int status;
    if (!got || !parse_upload_status_line(line, status)) {
      runtime_message("handle_upload_file_status: can't parse %s\n", got ? line : name.c_str());
      return true;
    }
    RUNTIME_STATE& s = runtime_state();
    RUNTIME_LOCK l(s);
    s.upload_status_list.emplace_back(name.substr(kPrefixLength), status);
    return true;
  });
}

bool quirn_receive_trickle_down(char* buf, int size) {
  RUNTIME_STATE& s = runtime_state();
  s.trickle_down_watching = true;
  // Cleared before the scan: a notice that arrives during it is kept.
  if (!s.have_trickle_down.exchange(false)) return false;
  bool found = false;
  scan_working_directory([&](const std::string& name) {
    if (name.find("trickle_down") == std::string::npos) return true;
    bounded_copy(buf, name.c_str(), size_t(size));
    found = true;
    return false;
  });
  if (found) s.have_trickle_down = true;
  return found;
}
