#include "vm/vbox/monitoring.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "lib/fs.h"
#include "lib/proc.h"
#include "lib/text.h"
#include "vm/vbox/command_runner.h"
#include "vm/guest_log_relay.h"
#include "vm/vbox/trace_digest.h"
#include "vm/vbox/vbox_vm.h"

namespace {

const char* const parse_error = "Error in parsing the log file";
const size_t vm_log_tail_size = 8192;
const size_t vm_log_header_size = 64 << 10;
// Seconds by which a process start and a log's time may disagree: two clocks
// read at different moments.
const double vm_log_opening_slack = 2;

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string vm_log_path(const std::string& master) { return master + "/Logs/VBox.log"; }

}  // namespace

VM_STATE_FLAGS vm_state_flags(const std::string& state, bool from_log) {
  VM_STATE_FLAGS f;
  f.known = true;
  if (state == "starting") {
    f.condition = VM_CONDITION::starting;
  } else if (state == "running" || state == "stopping" || state == "livesnapshotting" ||
             state == "deletingsnapshotlive" || state == "deletingsnapshotlivepaused") {
    f.condition = VM_CONDITION::running;
  } else if (state == "paused") {
    f.condition = VM_CONDITION::paused;
  } else if (state == "saving") {
    f.condition = VM_CONDITION::saving;
  } else if (state == "restoring") {
    f.condition = VM_CONDITION::restoring;
  } else if (from_log && (state == "deletingsnapshotonline" || state == "deletingsnapshotpaused")) {
    f.condition = VM_CONDITION::running;
  } else if (state == "aborted" || state == "gurumeditation") {
    f.condition = VM_CONDITION::crashed;
  } else {
    f.known = false;
  }
  VM_STATE s;
  s.condition = f.condition;
  f.online = s.online();
  f.starting = s.starting();
  f.saving = f.condition == VM_CONDITION::saving;
  f.restoring = f.condition == VM_CONDITION::restoring;
  f.suspended = f.condition == VM_CONDITION::paused;
  f.crashed = f.condition == VM_CONDITION::crashed;
  return f;
}

double sum_statistics_counters(const std::string& output) {
  double sum = 0;
  size_t at = 0;
  while ((at = output.find("c=\"", at)) != std::string::npos) {
    at += 3;
    size_t end = output.find('"', at);
    sum += atof(output.substr(at, end == std::string::npos ? std::string::npos : end - at).c_str());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return sum;
}

size_t vm_log_stamp_length(const char* line, size_t size) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < size && isdigit(static_cast<unsigned char>(line[i]))) ++i;
    return i > from;
  };
  for (int field = 0; field < 3; ++field) {
    if (field > 0 && (i >= size || line[i++] != ':')) return 0;
    if (!digits()) return 0;
  }
  if (i < size && line[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i >= size || line[i] != ' ') return 0;
  return i + 1;
}

bool is_vm_log_line_text(const char* line, const char* at) {
  return line + vm_log_stamp_length(line, static_cast<size_t>(at - line)) == at;
}

namespace {

// Where the line holding text[at] begins.
size_t line_begin(const std::string& text, size_t at) {
  size_t eol = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
  return eol == std::string::npos ? 0 : eol + 1;
}

}  // namespace

int parse_process_id(const std::string& log) {
  const char marker[] = "Process ID: ";
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    if (!is_vm_log_line_text(log.data() + line_begin(log, at), log.data() + at)) continue;
    at += sizeof marker - 1;
    size_t end = log.find('\n', at);
    std::string value = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    trim_whitespace(value);
    if (value.empty()) return 0;
    return text_to_int(value.c_str());  // never a wrapped pid of another process
  }
  return 0;
}

int startup_log_process_id(const std::string& log) {
  const char marker[] = "Process ID: ";
  size_t at = log.find(marker);
  if (at == std::string::npos) return 0;
  at += sizeof marker - 1;
  size_t end = log.find('\n', at);
  std::string value = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
  trim_whitespace(value);
  return value.empty() ? 0 : text_to_int(value.c_str());
}

namespace {

// The pid that the VM's start-up log names; 0 for none.
int startup_log_process_id_of(const std::string& master) {
  std::string path = master + "/Logs/VBoxStartup.log";
  std::string log;
  if (read_file_string(path.c_str(), log, vm_log_header_size, false) != 0) return 0;
  return startup_log_process_id(log);
}

}  // namespace

bool arguments_name_vm(const std::vector<std::string>& args, const std::string& name, const std::string& uuid) {
  for (const std::string& a : args) {
    if (!name.empty() && a == name) return true;
    if (!uuid.empty() && (a == uuid || a == "{" + uuid + "}")) return true;
  }
  return false;
}

double parse_log_opened(const std::string& log) {
  const char marker[] = "Log opened ";
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    if (!is_vm_log_line_text(log.data() + line_begin(log, at), log.data() + at)) continue;
    struct tm t {};
    int year = 0, month = 0;
    double seconds = 0;
    if (sscanf(log.c_str() + at + sizeof marker - 1, "%d-%d-%dT%d:%d:%lf", &year, &month, &t.tm_mday, &t.tm_hour,
               &t.tm_min, &seconds) != 6)
      return 0;
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_sec = static_cast<int>(seconds);
    time_t whole = timegm(&t);
    return whole < 0 ? 0 : static_cast<double>(whole) + (seconds - t.tm_sec);
  }
  return 0;
}

std::string parse_machine_uuid(const std::string& text) {
  for (const char* marker : {"\nUUID=\"", "<Machine uuid=\"{"}) {
    size_t at = ("\n" + text).find(marker);
    if (at == std::string::npos) continue;
    at += strlen(marker) - 1;  // the line end put in front
    size_t end = text.find_first_of("\"}", at);
    if (end == std::string::npos) return "";
    return text.substr(at, end - at);
  }
  return "";
}

PROCESS_HANDLE& held_vm_process(VBOX_BASE& vm) {
  if (vm.vm_process.pid != vm.vm_pid) hold_process(vm.vm_process, vm.vm_pid, 0);
  return vm.vm_process;
}

void sleep_watching_vm(VBOX_BASE& vm, double s) {
  VM_LOG_READER& r = vm.vm_log_reader;
  if (vm.vm_pid_valid && vm.vm_pid > 0) {
    ALSO_WATCHED log{r.fd >= 0 ? r.watch : -1};
    sleep_watching(held_vm_process(vm), s, &log);
    r.quiet = log.quiet;
  } else {
    sleep_seconds(s);
    r.quiet = false;
  }
}

std::string VBOX_BASE::known_vm_uuid() {
  std::string settings;
  if (read_file_string(vm_settings_file().c_str(), settings, vm_log_header_size, false) == 0) {
    std::string uuid = parse_machine_uuid(settings);
    if (!uuid.empty()) return uuid;
  }
  return vm_uuid;
}

bool VBOX_BASE::is_this_vms_process(const std::string& log_header, std::string& why) {
  std::vector<std::string> args;
  if (!process_arguments(vm_process, args) || !arguments_name_vm(args, vm_master_name, known_vm_uuid())) {
    why = "its command line names neither '" + vm_master_name + "' nor the VM's UUID";
    return false;
  }
  // Before this start's startvm no VM process is this run's: one of an
  // earlier run started before it opened the log that names it.
  if (vm_process_started_after == 0) {
    double opened = parse_log_opened(log_header);
    if (opened <= 0 || vm_process.start_time > boot_clock_ticks_at(opened + vm_log_opening_slack)) {
      why = "it started after VBox.log was opened";
      return false;
    }
  }
  return true;
}

void VM_LOG_READER::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  if (watch >= 0) ::close(watch);
  watch = -1;
  quiet = false;
}

namespace {

const char state_marker[] = "Console: Machine state changed to '";
const char guest_marker[] = "Guest Log:";
// The read buffer starts at this size and grows to at most vm_log_chunk
// bytes per pass, which bounds it whatever the log's size.
const size_t vm_log_first_buffer = 64 << 10;
const size_t vm_log_chunk = 256 << 10;

// The lines of text[0, size) that hold marker, in order, the first mark of
// each: at is where the marker starts, end the line's end.
template <class F>
void each_marked_line(const char* text, size_t size, const char* marker, size_t marker_size, F f) {
  const char* end = text + size;
  const char* p = text;
  while (p < end) {
    const char* at = static_cast<const char*>(memmem(p, static_cast<size_t>(end - p), marker, marker_size));
    if (!at) return;
    const char* line_end = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)));
    if (!line_end) line_end = end;
    f(at, line_end);
    p = line_end + 1;
  }
}

// Watches the log's folder for a write to the log, and for the log
// replaced, cut short or removed; without a watch (inotify's limits
// reached, say) every scan asks the file. Set up before the log is read,
// so that whatever is written after that read is an event.
void watch_vm_log(VM_LOG_READER& r) {
  if (r.watch >= 0) return;
  r.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (r.watch < 0) return;
  size_t slash = r.path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : r.path.substr(0, slash);
  if (inotify_add_watch(r.watch, folder.c_str(),
                        IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                            IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
    ::close(r.watch);
    r.watch = -1;
  }
}

// Takes the events that made the watch readable. A folder removed or moved
// is watched no more: the watch goes, and scans ask the file again.
void drain_watch(VM_LOG_READER& r) {
  alignas(struct inotify_event) char events[4096];
  bool lost = false;
  for (;;) {
    ssize_t n = read(r.watch, events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      auto* e = reinterpret_cast<struct inotify_event*>(events + off);
      if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) lost = true;
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
    }
  }
  if (lost) {
    ::close(r.watch);
    r.watch = -1;
  }
}

// Opens the log without the access time update that each read of a file
// just written would cost (only the file's owner may ask for that).
bool open_vm_log(VM_LOG_READER& r) {
  watch_vm_log(r);
  r.fd = open(r.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOATIME);
  if (r.fd < 0 && errno == EPERM) r.fd = open(r.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (r.fd < 0) return false;
  struct stat st;
  if (fstat(r.fd, &st) != 0) {
    r.close();
    return false;
  }
  r.device = st.st_dev;
  r.inode = st.st_ino;
  return true;
}

}  // namespace

namespace {

// Points the reader at the log of master, opened, with its buffer; false
// when the log can't be opened. Position 0 is a new run's log.
bool ready_reader(VM_LOG_READER& r, const std::string& master, int64_t position) {
  if (r.master != master || r.path.empty()) {
    r.close();
    r.master = master;
    r.path = vm_log_path(master);
  }
  if (position == 0) r.close();
  if (r.fd < 0 && !open_vm_log(r)) return false;
  if (!r.buffer) {
    r.capacity = vm_log_first_buffer;
    r.buffer.reset(new char[r.capacity]);
  }
  return true;
}

void grow_buffer(VM_LOG_READER& r) {
  r.capacity *= 2;
  r.buffer.reset();  // the old one goes first: the peak is one buffer
  r.buffer.reset(new char[r.capacity]);
}

// What a pass that found no whole new line does next.
enum NO_LINE_NEXT { READ_AGAIN, SCAN_DONE, SCAN_FAILED };

// No whole line is new. A full buffer grows; a log cut short, or replaced
// by another file (the old one then stops growing), is read again from its
// start, once.
NO_LINE_NEXT after_no_whole_line(VM_LOG_READER& r, size_t n, int64_t& position, bool& reopened) {
  if (n == r.capacity) {
    grow_buffer(r);
    return READ_AGAIN;
  }
  if (reopened) return SCAN_DONE;
  struct stat held, named;
  if (stat(r.path.c_str(), &named) != 0) {
    r.close();
    return SCAN_FAILED;
  }
  bool stale = fstat(r.fd, &held) != 0 || held.st_size < position || named.st_dev != r.device ||
               named.st_ino != r.inode;
  if (!stale) return SCAN_DONE;
  r.close();
  position = 0;
  if (!open_vm_log(r)) return SCAN_FAILED;
  reopened = true;
  return READ_AGAIN;
}

// Keeps the last vm_log_tail_size bytes of the log read so far.
void keep_tail(std::string& tail, const char* buf, size_t complete) {
  if (complete >= vm_log_tail_size) {
    tail.assign(buf + complete - vm_log_tail_size, vm_log_tail_size);
    return;
  }
  if (tail.size() + complete > vm_log_tail_size) tail.erase(0, tail.size() + complete - vm_log_tail_size);
  tail.append(buf, complete);
}

// The state lines of buf[0, complete), and its guest lines to relay when
// asked; true when a state line says the VM runs.
bool scan_lines(VM_LOG_READER& r, const char* buf, size_t complete, std::string& state, GUEST_LOG_RELAY& relay,
                bool relay_guest) {
  bool running = false;
  // Each marker searched once over the new bytes; only marked lines are
  // touched. A state counts only from VirtualBox's own console line, the
  // marker right after the time stamp: a guest's log line may hold the
  // same text.
  each_marked_line(buf, complete, state_marker, sizeof state_marker - 1, [&](const char* at, const char* end) {
    const char* line = static_cast<const char*>(memrchr(buf, '\n', static_cast<size_t>(at - buf)));
    line = line ? line + 1 : buf;
    if ((line == buf && r.mid_line) || !is_vm_log_line_text(line, at)) return;
    at += sizeof state_marker - 1;
    const char* quote = static_cast<const char*>(memchr(at, '\'', static_cast<size_t>(end - at)));
    state = lower(escape_percent(std::string(at, quote ? quote : end)));
    r.state_seen = state;
    if (state == "running") running = true;
  });
  each_marked_line(buf, complete, guest_marker, sizeof guest_marker - 1, [&](const char* at, const char* end) {
    if (relay_guest) relay.line(at, static_cast<size_t>(end - at));
  });
  return running;
}

}  // namespace

bool VBOX_BASE::scan_vm_log(std::string& state, bool& passed_running) {
  state = vm_log_reader.state_seen;
  VM_LOG_READER& r = vm_log_reader;
  if (vm_log_position < 0) return false;
  if (!ready_reader(r, vm_master_name, vm_log_position)) return false;
  // Nothing new in the same file, the common case while the VM runs: the
  // loop's sleep watched the log's folder and saw no change, or else one
  // stat of the path tells, without a read.
  bool quiet = r.quiet;
  r.quiet = false;
  if (quiet && vm_log_position > 0 && r.watch >= 0) return true;
  if (r.watch >= 0) drain_watch(r);
  struct stat now;
  if (vm_log_position > 0 && stat(r.path.c_str(), &now) == 0 && now.st_dev == r.device &&
      now.st_ino == r.inode && now.st_size == vm_log_position)
    return true;
  bool reopened = false;
  GUEST_LOG_RELAY relay;
  for (;;) {
    if (vm_log_position == 0) {
      vm_log.clear();
      r.mid_line = false;
    }
    // One pread takes what is new; a short count means the end was reached.
    char* buf = r.buffer.get();
    ssize_t got;
    do {
      got = pread(r.fd, buf, r.capacity, vm_log_position);
    } while (got < 0 && errno == EINTR);
    if (got < 0) got = 0;
    size_t n = static_cast<size_t>(got);
    // A last line without its line end is left for the next call, so that a
    // state change written in two pieces is seen whole; a line longer than
    // the largest buffer is taken as it is.
    const char* last = n ? static_cast<const char*>(memrchr(buf, '\n', n)) : nullptr;
    size_t complete = last ? static_cast<size_t>(last - buf) + 1 : (n == vm_log_chunk ? n : 0);
    if (complete == 0) {
      NO_LINE_NEXT next = after_no_whole_line(r, n, vm_log_position, reopened);
      if (next == READ_AGAIN) continue;
      return next == SCAN_DONE;
    }
    if (scan_lines(r, buf, complete, state, relay, relay_guest_log)) passed_running = true;
    vm_log_position += static_cast<int64_t>(complete);
    r.mid_line = buf[complete - 1] != '\n';
    keep_tail(vm_log, buf, complete);
    if (n < r.capacity) return true;
    if (r.capacity < vm_log_chunk) grow_buffer(r);
  }
}

std::string VBOX_BASE::read_vm_log_state(bool& passed_running) {
  std::string state;
  passed_running = false;
  if (!scan_vm_log(state, passed_running)) return parse_error;
  return state;
}

void VBOX_BASE::dump_guest_log_entries() {
  std::string path = vm_log_path(vm_master_name);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // Line by line through one small buffer: the log may be as large as the
  // guest made it.
  GUEST_LOG_RELAY relay;
  read_lines_bounded(fd, vm_log_tail_size, [&](const char* line, size_t size) {
    const char* at = static_cast<const char*>(memmem(line, size, guest_marker, sizeof guest_marker - 1));
    if (!at) return;
    int stamp[4];
    if (scan_ints(line, "::.", stamp, 4) != 4) return;
    GUEST_LOG_TIME t{stamp[0], stamp[1], stamp[2], stamp[3]};
    const GUEST_LOG_TIME& l = last_guest_log_time;
    bool later = t.hours != l.hours       ? t.hours > l.hours
                 : t.minutes != l.minutes ? t.minutes > l.minutes
                 : t.seconds != l.seconds ? t.seconds > l.seconds
                                          : t.fraction > l.fraction;
    if (!later) return;
    last_guest_log_time = t;
    relay.line(at, size - static_cast<size_t>(at - line));
  });
  ::close(fd);
}

namespace {

// True when the log holds one of texts outside a guest's log line: the
// guest's own VERR_NO_MEMORY, say, is not the host's.
bool vbox_reports_any(const std::string& log, std::initializer_list<const char*> texts) {
  for (const char* t : texts) {
    for (size_t at = log.find(t); at != std::string::npos; at = log.find(t, at + 1)) {
      size_t guest = log.find("Guest Log:", line_begin(log, at));
      if (guest == std::string::npos || guest > at) return true;
    }
  }
  return false;
}

bool reports_extensions_disabled(const std::string& text) {
  return vbox_reports_any(text, {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                                 "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED",
                                 "VERR_VMX_MSR_VMX_DISABLED", "VERR_VMX_MSR_ALL_VMX_DISABLED",
                                 "VERR_VMX_MSR_LOCKING_FAILED"});
}

bool reports_extensions_in_use(const std::string& text) {
  return vbox_reports_any(text, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE"});
}

bool reports_extensions_unsupported(const std::string& text) {
  return vbox_reports_any(text, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool reports_host_out_of_memory(const std::string& text) {
  return vbox_reports_any(text, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY"});
}

}  // namespace

HV_CAUSE vbox_host_refusal(const std::string& text) {
  if (reports_extensions_disabled(text)) return HV_CAUSE::acceleration_disabled;
  if (reports_extensions_unsupported(text)) return HV_CAUSE::acceleration_missing;
  if (reports_extensions_in_use(text)) return HV_CAUSE::acceleration_taken;
  // startvm names the host's want of low memory on its own.
  if (reports_host_out_of_memory(text) || vbox_reports_any(text, {"VERR_NO_LOW_MEMORY"}))
    return HV_CAUSE::host_out_of_memory;
  return HV_CAUSE::none;
}

bool VBOX_BASE::log_reports_vm_extensions_disabled() { return reports_extensions_disabled(vm_log); }

bool VBOX_BASE::log_reports_vm_extensions_in_use() { return reports_extensions_in_use(vm_log); }

bool VBOX_BASE::log_reports_vm_extensions_unsupported() { return reports_extensions_unsupported(vm_log); }

bool VBOX_BASE::log_reports_power_up_failure() {
  return vbox_reports_any(vm_log, {"Power up failed (vrc=VINF_SUCCESS, rc=E_FAIL (0X80004005))"});
}

bool VBOX_BASE::log_reports_host_out_of_memory() { return reports_host_out_of_memory(vm_log); }

// The guest reports this one itself.
bool VBOX_BASE::log_reports_out_of_memory_exit() { return contains(vm_log, "EXIT_OUT_OF_MEMORY"); }

namespace {

int read_log(const std::string& path, std::string& log, bool tail_only, unsigned int tail_size,
             int missing) {
  if (!path_exists(path.c_str())) return missing;
  int r = read_file_string(path.c_str(), log, tail_only ? tail_size : 0, tail_only);
  if (r) return r;
  if (tail_only && log.size() + 115 >= tail_size) {
    size_t eol = log.find('\n');
    log.erase(0, eol == std::string::npos ? log.size() : eol + 1);
  }
  return 0;
}

}  // namespace

int VBOX_BASE::get_system_log(std::string& log, bool tail_only, unsigned int tail_size) {
  return read_log(virtualbox_home_directory + "/VBoxSVC.log", log, tail_only, tail_size, 0);
}

int VBOX_BASE::get_vm_log(std::string& log, bool tail_only, unsigned int tail_size) {
  return read_log(vm_log_path(vm_master_name), log, tail_only, tail_size, 0);
}

int VBOX_BASE::get_trace_log(std::string& log, bool tail_only, unsigned int tail_size) {
  return read_log("vbox_trace.txt", log, tail_only, tail_size, -161);
}

int VBOX_BASE::get_startup_log(std::string& log, bool tail_only, unsigned int tail_size) {
  return read_log(vm_master_name + "/Logs/VBoxStartup.log", log, tail_only, tail_size, 0);
}

namespace {

const char trace_digest_note[] =
    "The commands that failed and the last ones, each with its start and duration (of an earlier run, the "
    "time it ended); vbox_trace.txt holds every command.\n";

}  // namespace

void VBOX_BASE::dump_hypervisor_logs(bool include_logs) {
  std::string system_log, vm_execution_log, startup_log;
  get_system_log(system_log, true, 8192);
  get_vm_log(vm_execution_log, true, 8192);
  std::string trace_log = trace_digest_of_file("vbox_trace.txt");
  get_startup_log(startup_log, true, 8192);
  unsigned long exit_code = 0;
  get_vm_exit_code(exit_code);
  if (include_logs) {
    dump_screenshot();
    fprintf(stderr,
            "\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n    VM Startup "
            "Log:\n\n%s\n    VM Trace Log:\n\n%s%s\n",
            system_log.c_str(), vm_execution_log.c_str(), startup_log.c_str(), trace_digest_note,
            trace_log.c_str());
  }
  if (exit_code != 0) {
    fprintf(stderr, "\n    VM Exit Code: %d (0x%x)\n\n", static_cast<int>(exit_code),
            static_cast<unsigned int>(exit_code));
  }
  fflush(stderr);
}

void VBOX_BASE::dump_service_log() {
  std::string system_log;
  get_system_log(system_log, true, 8192);
  fprintf(stderr, "\n    Hypervisor System Log:\n\n%s\n", system_log.c_str());
  fflush(stderr);
}

int VBOX_BASE::dump_screenshot() {
  std::string slot;
  get_slot_directory(slot);
  std::string path = slot + "/vbox_screenshot.png";
  if (!path_exists(path.c_str())) return 0;
  char digest[33];
  double size = 0;
  int r = md5_file(path.c_str(), digest, size);
  if (r) return r;
  std::vector<unsigned char> buffer;
  try {
    buffer.resize(static_cast<size_t>(size));
  } catch (...) {
    log_line("Failed to allocate buffer for screenshot image dump.");
    return -101;
  }
  FILE* f = fopen(path.c_str(), "rbe");
  if (f == nullptr) {
    log_line("Failed to open screenshot image file. (%s)", path.c_str());
    return -108;
  }
  size_t got = buffer.empty() ? 0 : fread(buffer.data(), 1, buffer.size(), f);
  if (got < buffer.size()) log_line("Failed to read screenshot image file into buffer.");
  std::string data = base64_encode(buffer.data(), got);
  fclose(f);
  fprintf(stderr, "\nScreen Shot Information (Base64 Encoded PNG):\nMD5 Signature: %s\nData: %s\n\n",
          digest, data.c_str());
  fflush(stderr);
  return 0;
}

namespace vboxmanage {

namespace {

// False when the VM process is known and gone, which is logged.
bool check_vm_process(VBOX_BASE& vm) {
  if (vm.vm_pid_valid && vm.vm_pid != 0 && process_ended(held_vm_process(vm))) {
    log_line("Status Report: virtualbox/vboxheadless is no longer running.");
    return false;
  }
  return true;
}

}  // namespace

void VBOX_VM::set_state_flags(const std::string& state, bool from_log) {
  set_state(next_vm_state(this->state(), vm_state_flags(state, from_log).condition));
}

int VBOX_VM::vbox_vm_state(std::string& state) {
  VBOX_COMMAND command = on_vm("showvminfo");
  command.lit("--machinereadable ");
  std::string output;
  // Not retried: a poll that fails is tried again by the next one.
  int r = tool.ask_once(command, output, "VM state");
  size_t at = output.find("VMState=\"");
  if (r != 0 || at == std::string::npos) return -148;
  std::string uuid = parse_machine_uuid(output);
  if (!uuid.empty()) vm_uuid = uuid;
  at += strlen("VMState=\"");
  size_t end = output.find('"', at);
  state = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
  return 0;
}

int VBOX_VM::poll(bool log_state) {
  std::string& last_logged = polled_state_logged;
  bool alive = check_vm_process(*this);
  bool passed_running = false;
  std::string state = read_vm_log_state(passed_running);
  // The log showed the VM running, whatever the poll finds next.
  if (passed_running && !this->state().ran_since_start) {
    VM_STATE ran = this->state();
    ran.ran_since_start = true;
    set_state(ran);
  }
  if (state == parse_error) {
    log_line("%s", parse_error);
    return -148;
  }
  bool from_log = true;
  if (!alive && vm_state_flags(state, true).online) {
    // The VM process died without its last state line (killed, or its host
    // process crashed), so the log still says it runs; VirtualBox knows what
    // became of it ("aborted"). While VirtualBox, too, says it runs, the
    // state cannot be read.
    if (vbox_vm_state(state) != 0 || vm_state_flags(state, false).online) return -148;
    from_log = false;
  }
  set_state_flags(state, from_log);
  if (!vm_state_flags(state, from_log).known && log_state) {
    log_line("VM is no longer in a running state. It is in '%s'.", state.c_str());
  }
  if (log_state && state != last_logged) {
    log_line("VM state change detected. (old = '%s', new = '%s')", last_logged.c_str(), state.c_str());
    last_logged = state;
  }
  return 0;
}

int VBOX_VM::poll_showvminfo(bool log_state) {
  std::string& last_logged = shown_state_logged;
  check_vm_process(*this);
  int result = -148;
  std::string state;
  if (vbox_vm_state(state) == 0) {
    set_state_flags(state, false);
    if (!vm_state_flags(state, false).known && log_state) {
      log_line("VM is no longer in a running state. It is in '%s'.", state.c_str());
    }
    if (log_state && state != last_logged) {
      log_line("VM state change detected. (old = '%s', new = '%s')", last_logged.c_str(),
               state.c_str());
      last_logged = state;
    }
    result = 0;
  }
  get_vm_log(vm_log, true, 8192);
  if (relay_guest_log) dump_guest_log_entries();
  return result;
}

int VBOX_VM::get_vm_process_id() {
  std::string path = vm_log_path(vm_master_name);
  if (!path_exists(path.c_str())) return -161;
  // VirtualBox writes the process id in the log's header; the guest's lines
  // that may follow are not read.
  std::string log;
  if (read_file_string(path.c_str(), log, vm_log_header_size, false) != 0) return -161;
  int pid = parse_process_id(log);
  bool from_startup_log = false;
  // The start-up log, where VirtualBox writes one, names the process too.
  if (pid == 0) {
    pid = startup_log_process_id_of(vm_master_name);
    from_startup_log = true;
  }
  if (pid == 0) return -161;
  vm_pid = pid;
  // Held at once: should it end before the next look, the pid may go to
  // another process, which must never pass for the VM's.
  if (vm_process.pid != pid) {
    hold_process(vm_process, pid, vm_process_started_after);
    std::string why;
    if (!process_ended(vm_process) && !is_this_vms_process(log, why)) {
      if (from_startup_log)
        log_line("WARNING: Process %d, which VBoxStartup.log names, is not this VM's (%s); it is left alone.",
                 pid, why.c_str());
      else
        log_line("WARNING: Process %d, which VBox.log names, is not this VM's (%s); it is left alone.", pid,
                 why.c_str());
      vm_process.ended = true;
    }
  }
  return 0;
}

int VBOX_VM::get_vm_exit_code(unsigned long& exit_code) {
  exit_code = 0;
  if (vm_pid <= 0) return 0;
  int status = 0;
  if (waitpid(vm_pid, &status, WNOHANG) > 0) exit_code = static_cast<unsigned long>(status);
  return 0;
}

double VBOX_VM::get_vm_cpu_time() {
  double t = vm_pid > 0 ? process_tree_cpu_time(held_vm_process(*this)) : 0;
  if (t > vm_cpu_time) vm_cpu_time = t;
  return vm_cpu_time;
}

int VBOX_VM::byte_counter(const char* pattern, const char* item, double& bytes) {
  VBOX_COMMAND command = on_vm("debugvm");
  command.lit(pattern);
  std::string output;
  int r = vbm_popen(command, output, item, true, true, true);
  if (r) return r;
  bytes = sum_statistics_counters(output);
  return 0;
}

int VBOX_VM::get_network_bytes_sent(double& bytes) {
  return byte_counter("statistics --pattern \"/Devices/*/TransmitBytes\" ", "get bytes sent", bytes);
}

int VBOX_VM::get_network_bytes_received(double& bytes) {
  return byte_counter("statistics --pattern \"/Devices/*/ReceiveBytes\" ", "get bytes received",
                      bytes);
}

int VBOX_VM::capture_screenshot() {
  if (!job.enable_screenshots_on_error || !is_virtualbox_version_newer(5, 0, 0)) return 0;
  log_line("Capturing screenshot.");
  VBOX_COMMAND scancode = on_vm("controlvm");
  scancode.lit("keyboardputscancode 39");
  std::string output;
  vbm_popen(scancode, output, "put scancode", true, true, true);
  sleep_seconds(1);
  std::string slot;
  get_slot_directory(slot);
  VBOX_COMMAND shot = on_vm("controlvm");
  shot.lit("screenshotpng \"").val(slot).lit("/").lit("vbox_screenshot.png").lit("\"");
  int r = vbm_popen(shot, output, "capture screenshot", true, true, true);
  if (r) return r;
  log_line("Screenshot completed.");
  return 0;
}

}  // namespace vboxmanage
