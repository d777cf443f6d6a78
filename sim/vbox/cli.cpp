#include "sim/vbox/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "sim/vbox/record_text.h"

namespace vboxsim {

const ResultCode kObjectNotFound = {"VBOX_E_OBJECT_NOT_FOUND", 0x80bb0001};
const ResultCode kInvalidVmState = {"VBOX_E_INVALID_VM_STATE", 0x80bb0002};
const ResultCode kFileError = {"VBOX_E_FILE_ERROR", 0x80bb0004};
const ResultCode kInvalidObjectState = {"VBOX_E_INVALID_OBJECT_STATE", 0x80bb0007};
const ResultCode kObjectInUse = {"VBOX_E_OBJECT_IN_USE", 0x80bb000c};
const ResultCode kInvalidArg = {"NS_ERROR_INVALID_ARG", 0x80070057};
const ResultCode kFail = {"NS_ERROR_FAILURE", 0x80004005};

namespace {

// Every line of text after "VBoxManage: error: ", then the Details line.
std::string error_lines(const std::string& text, const ResultCode& code, const char* component,
                        const char* interface, const char* callee) {
  std::string out;
  size_t start = 0;
  do {
    size_t nl = text.find('\n', start);
    out += "VBoxManage: error: " + text.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
    start = nl == std::string::npos ? text.size() + 1 : nl + 1;
  } while (start <= text.size());
  char details[256];
  snprintf(details, sizeof details, "VBoxManage: error: Details: code %s (0x%08x), component %s, interface %s%s\n",
           code.name, code.value, component, interface, callee);
  return out + details;
}

}  // namespace

int vbox_error(const std::string& text, const ResultCode& code, const char* component, const char* interface,
               const std::string& context) {
  std::string out = error_lines(text, code, component, interface, ", callee nsISupports");
  if (!context.empty()) out += "VBoxManage: error: Context: " + context + "\n";
  fputs(out.c_str(), stderr);
  return kExitFailure;
}

int progress_error(const std::string& text, const ResultCode& code, const char* component, const char* interface) {
  fputs(error_lines(text, code, component, interface, "").c_str(), stderr);
  return kExitFailure;
}

int plain_error(const std::string& text) {
  fprintf(stderr, "VBoxManage: error: %s\n", text.c_str());
  return kExitFailure;
}

int syntax_error(const std::string& text) {
  fprintf(stderr, "VBoxManage: error: %s\n", text.c_str());
  return kExitSyntax;
}

bool Options::has(const std::string& name) const {
  for (const auto& [k, v] : list)
    if (k == name) return true;
  return false;
}

std::string Options::get(const std::string& name, const std::string& fallback) const {
  // Searched from the end, so a repeated option takes its last value. Positional arguments sit
  // under the empty name.
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (it->first == name) return it->second;
  return fallback;
}

bool parse_options(const std::vector<std::string>& args, size_t start, const std::vector<std::string>& flags,
                   Options& out, std::string& bad) {
  for (size_t i = start; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.rfind("--", 0) != 0) {
      out.list.push_back({"", a});  // positional
      continue;
    }
    // "--type=headless" and "--type headless" both store type with headless. The second form takes
    // the next argument as it is, even one that starts with "--".
    std::string name = a.substr(2), value;
    size_t eq = name.find('=');
    bool is_flag = false;
    for (const auto& f : flags) is_flag = is_flag || f == name;
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else if (!is_flag) {
      if (i + 1 >= args.size()) {
        bad = a;
        return false;
      }
      value = args[++i];
    }
    out.list.push_back({name, value});
  }
  return true;
}

long long process_start_time(int pid) {
  if (pid <= 0) return -1;
  std::string text;
  if (!read_text_file("/proc/" + std::to_string(pid) + "/stat", text)) return -1;
  // The process name in parentheses may itself hold blanks or parentheses, so the fields are
  // counted from the last closing one.
  size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::stringstream in(text.substr(close_paren + 2));
  std::string field;
  std::vector<std::string> fields;
  while (in >> field && fields.size() < 20) fields.push_back(field);
  // fields[0] is field 3 (state); field 22 is fields[19].
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return -1;
  return std::atoll(fields[19].c_str());
}

bool session_alive(const Machine& m) { return m.session_pid > 0 && process_matches(m.session_pid, m.session_start); }

bool is_online_state(const std::string& s) {
  return s == "running" || s == "paused" || s == "starting" || s == "stopping" || s == "saving" ||
         s == "restoring" || s == "livesnapshotting" || s == "onlinesnapshotting" || s == "gurumeditation" ||
         s == "deletingsnapshotlive" || s == "deletingsnapshotlivepaused";
}

// A session pid of 0 is left alone, as there is no process to miss. Otherwise a dead session is
// cleared: a running machine becomes aborted, while one that was starting from a saved state goes
// back to saved. States without a process, such as poweroff, stay as they are.
bool reap_dead_sessions(Store& s) {
  bool changed = false;
  for (auto& m : s.machines) {
    if (m.session_pid == 0 || session_alive(m)) continue;
    bool launching = m.state == "starting" || m.state == "restoring";
    m.session_pid = 0;
    m.session_start = 0;
    // A launch that died keeps the saved state it was to restore.
    if (launching && m.restoring_from_saved) m.state = "saved";
    else if (is_online_state(m.state)) m.state = "aborted";
    m.restoring_from_saved = false;
    changed = true;
  }
  return changed;
}

namespace {
const char kSettingsBegin[] = "<vboxsim><![CDATA[";
const char kSettingsEnd[] = "]]></vboxsim>";

// Escapes what would end or break a double-quoted attribute; a plain > is allowed there.
std::string xml_attr(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == '&') out += "&amp;";
    else if (ch == '"') out += "&quot;";
    else if (ch == '<') out += "&lt;";
    else out += ch;
  }
  return out;
}

void make_dirs(const std::string& path) {
  // For "/a/b" this makes /a and then /a/b; the search starts at 1 to pass over the leading slash.
  // Results are ignored because mkdir also fails for directories that exist already.
  for (size_t p = path.find('/', 1); ; p = path.find('/', p + 1)) {
    mkdir(path.substr(0, p).c_str(), 0755);
    if (p == std::string::npos) break;
  }
}
}  // namespace

bool write_settings_file(const Machine& m) {
  make_dirs(m.folder());
  // Runtime state does not belong in the settings; a copy without it.
  Machine clean = m;
  clean.session_pid = 0;
  clean.session_start = 0;
  clean.request_seq = clean.request_done = 0;
  // Settings describe a machine at rest, so one that is running is written as poweroff; the
  // caller's machine keeps its state.
  if (is_online_state(clean.state)) clean.state = "poweroff";
  clean.props.erase("__powerup_error");
  clean.props.erase("__powered_up");
  std::string body = serialize_machine(clean);
  std::string text = "<?xml version=\"1.0\"?>\n<VirtualBox xmlns=\"http://www.virtualbox.org/\" version=\"1.19-linux\">\n"
                     "  <Machine uuid=\"{" + m.uuid + "}\" name=\"" + xml_attr(m.name) + "\" OSType=\"" +
                     xml_attr(m.ostype) + "\">\n" + kSettingsBegin + "\n" + body + kSettingsEnd +
                     "\n  </Machine>\n</VirtualBox>\n";
  return write_file_atomic(m.settings_file, text);
}

bool read_settings_file(const std::string& path, Machine& m) {
  std::string text;
  if (!read_text_file(path, text)) return false;
  size_t b = text.find(kSettingsBegin), e = text.find(kSettingsEnd);
  if (b == std::string::npos || e == std::string::npos || e < b) return false;
  // sizeof counts the terminating null, which here stands for the newline that write_settings_file
  // puts after the opening marker, so the body starts exactly at its first record.
  std::stringstream in(text.substr(b + sizeof kSettingsBegin, e - b - sizeof kSettingsBegin));
  std::vector<std::vector<std::string>> records;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto r = parse_record(line);
    if (r[0] == "endmachine") break;
    records.push_back(r);
  }
  if (!parse_machine(records, m)) return false;
  m.settings_file = path;
  return true;
}

int machine_not_found(const std::string& name) {
  return vbox_error("Could not find a registered machine named '" + name + "'", kObjectNotFound, "VirtualBoxWrap",
                    "IVirtualBox",
                    "\"FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())\" at line 1041 of file VBoxManageMisc.cpp");
}

int machine_locked(const Machine& m, const char* context) {
  return vbox_error("The machine '" + m.name + "' is already locked for a session (or being unlocked)",
                    kInvalidObjectState, "MachineWrap", "IMachine", context);
}

void svc_log(const std::string& home, const std::string& text) {
  std::string path = home + "/VBoxSVC.log";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm t;
  localtime_r(&tv.tv_sec, &t);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%06ld ", t.tm_hour, t.tm_min, t.tm_sec, long(tv.tv_usec));
  // Stamp, text and newline go out in one write on a descriptor opened with O_APPEND, so each line
  // lands at the end of the file when several processes log.
  std::string line = std::string(stamp) + text + "\n";
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

std::string iso_time_now() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  tm t;
  gmtime_r(&tv.tv_sec, &t);
  char buf[64];
  // The clock gives microseconds; three fixed zeros fill them up to nine digits, so 678000 becomes
  // .678000000.
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld000Z", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
           t.tm_hour, t.tm_min, t.tm_sec, long(tv.tv_usec));
  return buf;
}

std::string control_path(const std::string& home, const std::string& uuid) { return home + "/vboxsim-ctl-" + uuid; }
std::string ack_path(const std::string& home, const std::string& uuid) { return home + "/vboxsim-ack-" + uuid; }

// The start time tells the recorded process from a later one that was given the same pid.
bool process_matches(int pid, long long start_time) {
  long long t = process_start_time(pid);
  return t >= 0 && (start_time == 0 || t == start_time);
}

bool send_request(Cli& c, const std::string& uuid, const std::string& action) {
  long long seq = 0, start_time = 0;
  int pid = 0;
  bool ok = with_store(c.home, true, [&](Store& s) {
    Machine* m = s.find_machine(uuid);
    if (!m) return false;
    seq = ++m->request_seq;
    pid = m->session_pid;
    start_time = m->session_start;
    // Written under the lock, so that requests reach the VM in their order.
    if (!write_file_atomic(control_path(c.home, uuid), std::to_string(seq) + " " + action + "\n")) seq = 0;
    return true;
  });
  // A number of 0 marks a control file that could not be written, so there is nothing to wait for.
  if (!ok || seq == 0) return false;
  std::string ack = ack_path(c.home, uuid);
  auto done = [&] {
    std::string text;
    // At least, not equal: if a later request is acknowledged before this look, 5 in the file also
    // settles 4. Text without a number reads as 0 and settles nothing.
    return read_text_file(ack, text) && std::atoll(text.c_str()) >= seq;
  };
  timespec begin;
  clock_gettime(CLOCK_MONOTONIC, &begin);
  for (int i = 1;; ++i) {
    if (done()) return true;
    // With pauses of 5 ms, every twentieth turn comes about each 100 ms; the process check is left
    // to those turns.
    if (i % 20 == 0) {
      if (pid == 0) {
        // A launch in progress: its process records itself soon.
        with_store(c.home, false, [&](Store& s) {
          if (Machine* m = s.find_machine(uuid)) pid = m->session_pid, start_time = m->session_start;
          return false;
        });
      } else if (!process_matches(pid, start_time)) {
        // The acknowledgement may have been written between the check at the top of this turn and
        // the exit, so the file is read once more.
        return done();  // it acknowledges before it exits
      }
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds are compared: a limit of 10 ends the wait once the difference reads 11.
    if (now.tv_sec - begin.tv_sec > c.settings.startvm_timeout) return false;
    timespec pause = {0, 5000000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace vboxsim
