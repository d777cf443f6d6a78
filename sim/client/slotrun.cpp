// slotrun: plays the client for one slot. It prepares the slot directory,
// writes "init_data.xml", creates the shared segment, starts the program in
// the slot, serves the channels (heartbeats, scheduled control messages,
// status, trickle and upload traffic) and, when the program ends, reads its
// finish or temporary-exit file. On a terminal it keeps one status line up to
// date instead of printing a line per event. See --help.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/fs.h"
#include "lib/proc.h"
#include "lib/text.h"
#include "runtime/init_data.h"
#include "runtime/message_channel.h"
#include "runtime/shmem.h"
#include "sim/client/fresh_slot.h"
#include "sim/client/init_overrides.h"
#include "sim/client/left_qemu.h"
#include "sim/client/run_timeline.h"
#include "jobfiles/vbox_job.h"
#include "lib/reader_sink.h"
#include "sim/client/status_line.h"
#include "sim/client/timeline_svg.h"
#include "sim/client/trial_notes.h"
#include "sim/client/vm_log_watch.h"
#include "sim/clock/scaled_clock.h"
#include "supervisor/check/host_facts.h"
#include "supervisor/check/job_check.h"
#include "supervisor/check/leftovers.h"
#include "supervisor/decided_end.h"
#include "vm/process_runner.h"
#include "vmcarrier_version.h"

namespace {

// Printed by --help alone; a bad option gets one line that points here. An option added to
// parse_options needs its entry here as well, since nothing ties the two together.
const char kUsage[] =
    "usage: slotrun [options] -- PROGRAM [ARGS...]\n"
    "Plays the client for one slot: prepares the slot directory, writes init_data.xml,\n"
    "creates the shared segment, runs PROGRAM in the slot and serves its channels.\n"
    "\n"
    "  --slot DIR               slot directory (created if missing; default: a new one under /tmp)\n"
    "  --fresh-from DIR         empty the slot (only one it filled so before) and copy the\n"
    "                           job's inputs from DIR into it, so that nothing of an\n"
    "                           earlier run is left\n"
    "  --init-data FILE         start from this init data file instead of the defaults\n"
    "  --set FIELD=VALUE        set an init data field; OUTER.FIELD for host_info,\n"
    "                           proxy_info and global_preferences fields (repeatable);\n"
    "                           result_name, which names the VM, is by default one of\n"
    "                           the slot's own (slotrun_, 12 hex digits of its path, _N\n"
    "                           for the Nth --fresh-from copy); host_info.p_features,\n"
    "                           the processor's flags, name vmx by default, and the\n"
    "                           VirtualBox stand-in's host has VT-x only when they name\n"
    "                           vmx or svm\n"
    "  --reread-set FIELD=VALUE applied to init_data.xml before each scheduled\n"
    "                           reread_app_info (repeatable)\n"
    "  --checkpoint-period T    the init data's checkpoint period (default 300)\n"
    "  --max-checkpoint-offset T\n"
    "                           start PROGRAM under a process id that gives vmcarrier a\n"
    "                           random offset of at most T seconds before its first\n"
    "                           automatic checkpoint (the offset, 0 to 600 s, is drawn from\n"
    "                           rand() seeded with the process id)\n"
    "  --mmap                   use the mapped file quirn_mmap_file (shm_key -1)\n"
    "                           instead of a System V segment\n"
    "  --no-heartbeat           send no heartbeats\n"
    "  --stop-heartbeat-at T    stop the heartbeats T seconds after the start\n"
    "  --client-pid PID         client_pid written into the init data\n"
    "  --at T ACTION            at T seconds: suspend, resume, quit, abort, reread_app_info,\n"
    "                           network_available, suspend-network or resume-network\n"
    "                           (repeatable); while the network is suspended every\n"
    "                           heartbeat carries <suspend_network/>\n"
    "  --upload-status TEXT     status written into quirn_ufs_ files as given (default 0)\n"
    "  --upload-delay T         seconds between an upload notice and its status files\n"
    "  --trickle-down T FILE    at T seconds copy FILE into the slot as trickle_down_N.xml\n"
    "                           and send <have_trickle_down/> (repeatable)\n"
    "  --record FILE            write the whole run as JSON\n"
    "  --timeline FILE.svg      draw the run: VM states over time, fraction done, CPU time,\n"
    "                           checkpoints, controls, trickles and the end; failed\n"
    "                           trickles and checkpoints as red crosses\n"
    "  --restart N              start PROGRAM again after a temporary exit, up to N times\n"
    "  --max-delay T            cap on the delay before a restart (default 10)\n"
    "  --timeout T              kill PROGRAM after T seconds in all (default: none), and\n"
    "                           power off and remove the VM it left in the slot (stop the\n"
    "                           QEMU that qemu.pid names, when it runs this slot's disk)\n"
    "  --run-anyway             run PROGRAM even when the job check finds errors\n"
    "  --quiet                  print only the summary\n"
    "  --raw                    off a terminal, print every message on the channels as it\n"
    "                           is (status messages too, one a second) instead of the events\n"
    "  --help                   this text\n"
    "  --version                print slotrun's version and exit\n"
    "\n"
    "Before it starts PROGRAM, slotrun checks the job as vmcarrier-check does, shows what the\n"
    "check finds and refuses a job with errors (exit status 2); it says when the first\n"
    "checkpoint comes and which setting decides it. Each run's summary gives the WARNING and\n"
    "NOTE lines the program logged.\n"
    "Before it starts PROGRAM, slotrun also warns of what an earlier run left in the slot that\n"
    "changes this run (finish, temporary-exit and checkpoint files, the guest's trigger\n"
    "files in shared, a VM folder, a deleted disk image); vmcarrier-sim-clean, beside the\n"
    "VirtualBox stand-in, lists the VMs that trials left in its home (--remove removes them).\n"
    "On a terminal slotrun keeps one status line up to date (VM state, elapsed and CPU time,\n"
    "fraction done, last event); otherwise it prints one line per event, in the same words\n"
    "(start, checkpoint N, trickle sent, upload done, suspend, quit asked, end, ...).\n"
    "A run that ends without a finish file or a temporary-exit file is named so in its\n"
    "summary: its exit status alone does not say whether the job finished.\n"
    "Times are seconds since PROGRAM first started. slotrun exits with PROGRAM's last exit\n"
    "status (128 + signal number when killed), or 2 for bad options or an unusable slot.\n"
    "With VMC_TEST_CLOCK_SCALE=N in the environment (for tests, with vmcarrier's test build\n"
    "and the VirtualBox stand-in under the same N) all times run N times faster.\n";

// The host processor's flags in the default host report: an x86-64 one
// with VT-x, not itself a VM.
const char kHostCpuFlags[] =
    "fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 clflush mmx fxsr sse sse2 ss ht "
    "syscall nx pdpe1gb rdtscp lm constant_tsc pni pclmulqdq vmx ssse3 fma cx16 sse4_1 sse4_2 x2apic movbe popcnt "
    "aes xsave avx f16c rdrand lahf_lm abm";

// One entry of the --at or --trickle-down schedule. Its time counts from the first start of the
// program and done is never set back, so a restart does not play the schedule again.
struct TIMED {
  double t;
  std::string what;
  std::string file;  // trickle-down source
  bool done = false;
};

// A value of -1 in max_checkpoint_offset, stop_heartbeat_at and timeout means that the option was
// not given. number_arg refuses negative numbers, so the command line can't produce it by chance.
struct OPTIONS {
  std::string slot;
  std::string fresh_from;
  std::string init_data;
  std::vector<std::string> sets;
  std::vector<std::string> reread_sets;
  double max_checkpoint_offset = -1;
  bool mmap = false;
  bool heartbeat = true;
  double stop_heartbeat_at = -1;
  int client_pid = 0;
  std::vector<TIMED> controls;
  std::vector<TIMED> trickle_downs;
  std::string upload_status = "0";  // written as given, so out-of-range values can be tried
  double upload_delay = 0;
  std::string record;
  std::string timeline;
  int restarts = 0;
  double max_delay = 10;
  double timeout = -1;
  bool run_anyway = false;  // despite the job check's errors
  bool quiet = false;
  bool raw = false;  // channel messages as they are, not event words
  std::vector<std::string> program;
};

// Something that happened at t seconds after the first start, kept for the --record file. The
// client holds three lists of these: messages received, controls sent and files exchanged.
struct EVENT {
  double t;
  std::string kind;  // channel name, or a file event
  std::string text;
};

// One start of the program and how it ended, with times in seconds since the first start. The has_
// flags tell an empty file from a missing one, which the texts alone can't do.
struct RUN {
  double start = 0;
  double end = 0;
  int exit_status = 0;
  int signal = 0;
  bool timed_out = false;
  std::string finish_called;
  bool has_finish = false;
  std::string temporary_exit;
  bool has_temporary_exit = false;
};

// Doesn't return, so the code after a failed test can rely on the value it tested.
[[noreturn]] void usage_error(const std::string& text) {
  fprintf(stderr, "slotrun: %s (see slotrun --help)\n", text.c_str());
  exit(2);
}

// The whole text must be a number: "3s" stops strtod at the s and is refused, as are an empty
// text, a negative number and one out of range. errno is cleared first because strtod leaves an
// old value standing when it succeeds.
double number_arg(const char* opt, const char* s) {
  char* end;
  errno = 0;
  double v = strtod(s, &end);
  if (!*s || *end || errno || v < 0) usage_error(std::string("bad number for ") + opt + ": " + s);
  return v;
}

// The six names without a hyphen go out as they are, wrapped as "<name/>"; the two network ones
// change what the heartbeats carry. serve tells them apart by name, so a name added here is sent
// as a tag unless serve handles it.
bool valid_action(const std::string& a) {
  static const char* const actions[] = {"suspend", "resume", "quit", "abort", "reread_app_info",
                                        "network_available", "suspend-network", "resume-network"};
  for (const char* x : actions) {
    if (a == x) return true;
  }
  return false;
}

// Options are read up to "--"; what follows is the program with its arguments, untouched even
// where it looks like an option. A single-valued option given twice keeps the last value, while
// the repeatable ones collect in order.
OPTIONS parse_options(int argc, char** argv) {
  OPTIONS o;
  int i = 1;
  // Has to be called before i moves on, as the message names argv[i]. With argc 3 and the option
  // at index 2, need(1) finds 3 >= 3 and stops.
  auto need = [&](int n) {
    if (i + n >= argc) usage_error(std::string("missing value for ") + argv[i]);
  };
  for (; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") {
      i++;
      break;
    }
    if (a == "--help") {
      fputs(kUsage, stdout);
      exit(0);
    } else if (a == "--version") {
      printf("slotrun %s\n", VMC_VERSION);
      exit(0);
    } else if (a == "--slot") {
      need(1);
      o.slot = argv[++i];
    } else if (a == "--fresh-from") {
      need(1);
      o.fresh_from = argv[++i];
    } else if (a == "--init-data") {
      need(1);
      o.init_data = argv[++i];
    } else if (a == "--set" || a == "--reread-set") {
      need(1);
      std::string v = argv[++i];
      if (v.find('=') == std::string::npos) usage_error(a + " needs FIELD=VALUE: " + v);
      (a == "--set" ? o.sets : o.reread_sets).push_back(v);
    } else if (a == "--checkpoint-period") {
      need(1);
      number_arg("--checkpoint-period", argv[++i]);
      // Becomes an ordinary --set once the number has been checked, so it takes its place in the
      // order of the command line: a later --set checkpoint_period overrides it.
      o.sets.push_back(std::string("checkpoint_period=") + argv[i]);
    } else if (a == "--max-checkpoint-offset") {
      need(1);
      o.max_checkpoint_offset = number_arg("--max-checkpoint-offset", argv[++i]);
    } else if (a == "--mmap") {
      o.mmap = true;
    } else if (a == "--no-heartbeat") {
      o.heartbeat = false;
    } else if (a == "--stop-heartbeat-at") {
      need(1);
      o.stop_heartbeat_at = number_arg("--stop-heartbeat-at", argv[++i]);
    } else if (a == "--client-pid") {
      need(1);
      o.client_pid = int(number_arg("--client-pid", argv[++i]));
    } else if (a == "--at") {
      need(2);
      TIMED t;
      t.t = number_arg("--at", argv[++i]);
      t.what = argv[++i];
      if (!valid_action(t.what)) usage_error("unknown action: " + t.what);
      o.controls.push_back(t);
    } else if (a == "--upload-status") {
      need(1);
      o.upload_status = argv[++i];
    } else if (a == "--upload-delay") {
      need(1);
      o.upload_delay = number_arg("--upload-delay", argv[++i]);
    } else if (a == "--trickle-down") {
      need(2);
      TIMED t;
      t.t = number_arg("--trickle-down", argv[++i]);
      t.file = argv[++i];
      o.trickle_downs.push_back(t);
    } else if (a == "--record") {
      need(1);
      o.record = argv[++i];
    } else if (a == "--timeline") {
      need(1);
      o.timeline = argv[++i];
    } else if (a == "--restart") {
      need(1);
      o.restarts = int(number_arg("--restart", argv[++i]));
    } else if (a == "--max-delay") {
      need(1);
      o.max_delay = number_arg("--max-delay", argv[++i]);
    } else if (a == "--timeout") {
      need(1);
      o.timeout = number_arg("--timeout", argv[++i]);
    } else if (a == "--run-anyway") {
      o.run_anyway = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--raw") {
      o.raw = true;
    } else {
      usage_error("unknown option: " + a);
    }
  }
  for (; i < argc; i++) o.program.push_back(argv[i]);
  // Without a "--" the loop above runs to the end of the arguments and the program list is empty,
  // so this also catches a forgotten separator.
  if (o.program.empty()) usage_error("no program given after --");
  auto by_time = [](const TIMED& x, const TIMED& y) { return x.t < y.t; };
  // Stable, so that actions of the same time keep their order on the command line: "--at 5 suspend
  // --at 5 quit" sends the suspend first. serve goes through the lists from the front and relies
  // on this order.
  std::stable_sort(o.controls.begin(), o.controls.end(), by_time);
  std::stable_sort(o.trickle_downs.begin(), o.trickle_downs.end(), by_time);
  return o;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

// A missing file and an empty one both give an empty text; where the difference matters, the
// caller tests for the file itself.
std::string read_text(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

bool write_text(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose stands first so that the file is closed even after a short write. Its result counts
  // too, since buffered bytes may reach the disk only here and a full disk shows up then.
  return fclose(f) == 0 && ok;
}

// The writer wants a FILE, so the text takes a detour through a temporary file, which the system
// deletes on closing. Empty when no such file can be made.
std::string init_data_text(const APP_INIT_DATA& aid) {
  FILE* f = tmpfile();
  if (!f) return "";
  write_init_data_file(f, aid);
  rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

bool parse_init_data_text(const std::string& text, APP_INIT_DATA& aid) {
  FILE* f = tmpfile();
  if (!f) return false;
  fwrite(text.data(), 1, text.size(), f);
  // Besides going back to the start, this ends the writing: C allows no read straight after a
  // write on the same stream.
  rewind(f);
  int rc = parse_init_data_file(f, aid, stderr_reader_sink());
  fclose(f);
  return rc == 0;
}

// A file's lines joined with " | ", for the summary.
std::string one_line(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  std::string out;
  for (char c : text) {
    if (c == '\n') out += " | ";
    else out += c;
  }
  return out;
}

// "slotrun_" and 12 hexadecimal digits of the MD5 of the slot's path.
std::string slot_result_name(const std::string& slot) {
  // The path is the absolute one from realpath, so a slot named relatively or through a link still
  // gets the same name.
  return "slotrun_" + md5_string(slot.data(), int(slot.size())).substr(0, 12);
}

// vmcarrier's random offset before its first automatic checkpoint, as it
// draws it: rand() seeded with its process id, scaled to 0..600 s.
double checkpoint_offset_of(pid_t pid) {
  // Follows from the process id alone, so parent and child get the same answer without talking. A
  // draw of 0 gives 0 s, 1073741823 about 300 s and 2147483647 gives 600 s. It reseeds rand() for
  // the whole process, so no other sequence of rand() can be kept up across a call.
  srand(static_cast<unsigned>(pid));
  return 600.0 * (rand() / 2147483647.0);
}

// Enough forks to find an offset below a second many times over (one process
// id in 600 gives one).
const int kOffsetTries = 200000;

// Only a lookup: without IPC_CREAT shmget makes nothing, and size 0 fits a segment of any size.
bool shmem_key_in_use(int key) { return shmget(key, 0, 0) >= 0; }

// The client's side of one slot, used through a single call of run(). Setting up has a fixed
// order: prepare_slot finds the absolute path, create_segment the key, and write_init_data puts
// that key into the file the program reads. After that everything happens on one thread, in
// serve(), about ten times a second. Methods are handed the absolute time now; lists, timeline and
// printed lines take since_start(now).
class CLIENT {
 public:
  explicit CLIENT(OPTIONS o) : o_(std::move(o)) {}
  int run();

 private:
  void prepare_slot();
  void write_init_data(const std::vector<std::string>& extra);
  bool check_job();
  void tell_first_checkpoint(pid_t pid);
  void remove_left_vms();
  void create_segment();
  void remove_segment();
  pid_t start_program();
  void serve(double now);
  void take(MESSAGE_CHANNEL& ch, const char* name, double now);
  void on_trickle_up(double now);
  void on_upload(double now);
  void send_control(const std::string& text, MESSAGE_CHANNEL& ch, double now);
  void log(double now, const char* kind, const std::string& text);
  void write_record(int status);
  void write_timeline();
  void draw(double now);
  void end_line(double now);
  double since_start(double now) const { return now - t0_; }

  OPTIONS o_;
  std::string slot_;
  // The init data as last written to the slot, empty before the first write. It is the base of the
  // next write, so the --reread-set changes stay in force.
  std::string init_xml_;
  CHECKPOINT_SETTINGS checkpoints_;
  // Held from create_segment to remove_segment and null outside that span.
  SHARED_SEGMENT* seg_ = nullptr;
  // Stays 0 with --mmap, where the init data says -1 instead.
  int key_ = 0;
  // Set once, just before the first start; since_start gives nothing meaningful earlier.
  double t0_ = 0;
  // An absolute time, unlike the times in the lists; negative until the first heartbeat, which
  // therefore goes out at once.
  double last_heartbeat_ = -1;
  bool network_suspended_ = false;
  int trickle_count_ = 0;
  int trickle_down_count_ = 0;
  int heartbeats_ = 0;
  // When the waiting upload notice is to be answered, as an absolute time; negative when none
  // waits.
  double upload_due_ = -1;
  std::vector<std::string> pending_controls_;     // control_request texts waiting for room
  std::vector<std::string> pending_downs_;        // trickle_down texts waiting for room
  std::vector<EVENT> messages_;
  std::vector<EVENT> controls_;
  std::vector<EVENT> files_;
  std::vector<RUN> runs_;
  RUN_TIMELINE timeline_;
  std::unique_ptr<VM_LOG_WATCH> vm_log_;
  std::vector<std::string> vm_states_;  // read from the VM log, not yet taken
  bool live_ = false;                   // a status line instead of a line per event
  bool line_shown_ = false;
  // The text last put on the terminal, compared in draw to leave out needless redraws.
  std::string drawn_;
  std::string last_event_;
};

// Tells the user of one event in one of three ways: as the last event of the status line, as a
// line of event words, or with --raw off a terminal as the message itself on one line. It feeds
// neither the record nor the timeline, so --quiet takes nothing away from those.
void CLIENT::log(double now, const char* kind, const std::string& text) {
  if (o_.quiet) return;
  std::string one = text;
  while (!one.empty() && one.back() == '\n') one.pop_back();
  for (auto& c : one) {
    if (c == '\n') c = ' ';
  }
  if (live_ || !o_.raw) {
    // Status messages show as CPU time and fraction done, or not at all.
    if (strcmp(kind, "app_status") == 0) return;
    std::string words = terminal_safe(event_words(kind, text));
    // Without words for an event nothing is printed, and the status line keeps the event it showed
    // before.
    if (words.empty()) return;
    if (live_) {
      last_event_ = words;
      return;
    }
    printf("[%8.1f] %s\n", since_start(now), words.c_str());
  } else {
    printf("[%8.1f] %s: %s\n", since_start(now), kind, one.c_str());
  }
  // Output to a pipe or a file is buffered in blocks; without this a reader would see events long
  // after they happened.
  fflush(stdout);
}

// Settles on the slot directory, makes or fills it and leaves its absolute path in slot_. With
// --fresh-from a missing directory is left to fill_fresh_slot; otherwise it is made here, or under
// /tmp when no slot was named. Every failure ends slotrun, before the segment exists.
void CLIENT::prepare_slot() {
  if (o_.slot.empty()) {
    char tmpl[] = "/tmp/slotrun_XXXXXX";
    if (!mkdtemp(tmpl)) usage_error(std::string("can't create a slot directory: ") + strerror(errno));
    o_.slot = tmpl;
  } else if (o_.fresh_from.empty() && !is_directory(o_.slot.c_str())) {
    // Makes the last part of the path only; a missing parent is an error.
    if (mkdir(o_.slot.c_str(), 0771) != 0) {
      usage_error("can't create slot directory " + o_.slot + ": " + strerror(errno));
    }
  }
  std::string error;
  if (!o_.fresh_from.empty() && !fill_fresh_slot(o_.fresh_from, o_.slot, error)) usage_error(error);
  char abs[4096];
  if (!realpath(o_.slot.c_str(), abs)) usage_error("can't use slot directory " + o_.slot);
  // The absolute path is needed because the program is started inside the slot, and because the
  // VM's name is derived from it.
  slot_ = abs;
  // A file is really written, so that a slot that can't be used shows up now and not in the middle
  // of a run.
  std::string probe = slot_ + "/.slotrun_probe";
  if (!write_text(probe, "")) usage_error("slot directory " + slot_ + " is not writable");
  unlink(probe.c_str());
}

// Writes the slot's init data file: once before the first start, and again with the --reread-set
// values for each scheduled reread_app_info. The overrides work on the XML text, which is then
// parsed and written out again, so the file holds just what the record can carry. Any failure ends
// slotrun.
void CLIENT::write_init_data(const std::vector<std::string>& extra) {
  APP_INIT_DATA aid;
  if (init_xml_.empty()) {
    // A file given by the user replaces the defaults below altogether, names and processor flags
    // included; only --set then changes it.
    if (!o_.init_data.empty()) {
      std::string text = read_text(o_.init_data);
      if (!parse_init_data_text(text, aid)) usage_error("can't read init data file " + o_.init_data);
    } else {
      aid.major_version = 8;
      aid.checkpoint_period = 300;
      aid.fraction_done_end = 1;
      // The VM's name comes from the result name: one of the slot's own, so
      // that trials in two slots never meet in one VirtualBox home; the same
      // for every run in one slot, so that a restart finds its VM, until a
      // fresh copy of the job starts a new trial there.
      std::string wu = slot_result_name(slot_);
      // The trial number sets a fresh copy apart from the one before it in the same directory:
      // slotrun_0a1b2c3d4e5f_2 after the second copy.
      std::string result = wu + "_" + std::to_string(fresh_slot_trial(slot_));
      bounded_copy(aid.app_name, "slotrun_app", sizeof aid.app_name);
      bounded_copy(aid.wu_name, wu.c_str(), sizeof aid.wu_name);
      bounded_copy(aid.result_name, result.c_str(), sizeof aid.result_name);
      // A host with VT-x, as VirtualBox from 6.1 on needs to run any VM.
      bounded_copy(aid.host_info.p_features, kHostCpuFlags, sizeof aid.host_info.p_features);
    }
    init_xml_ = init_data_text(aid);
    for (const auto& s : o_.sets) {
      if (!apply_init_data_override(init_xml_, s)) usage_error("can't apply --set " + s);
    }
  }
  for (const auto& s : extra) {
    if (!apply_init_data_override(init_xml_, s)) usage_error("can't apply --reread-set " + s);
  }
  if (!parse_init_data_text(init_xml_, aid)) usage_error("the init data does not read back");
  // Comes after the overrides, so a --set of shm_key or client_pid has no effect. The key must be
  // the one of the segment this slotrun made, or the program would look for its channels
  // elsewhere; hence create_segment runs first.
  aid.shm_key = o_.mmap ? -1 : key_;
  aid.client_pid = o_.client_pid;
  init_xml_ = init_data_text(aid);
  // A field the record does not know is dropped by the reader.
  const std::vector<std::string>* lists[] = {&o_.sets, &extra};
  for (const auto* list : lists) {
    for (const auto& s : *list) {
      std::string path = s.substr(0, s.find('='));
      // "host_info.p_ncpus" gives "p_ncpus". Without a dot rfind returns npos, adding 1 wraps to 0
      // and the whole path is the name.
      std::string name = path.substr(path.rfind('.') + 1);
      if (init_xml_.find("<" + name + ">") == std::string::npos) {
        // Only a warning: the run goes on without the field, as a misspelt name would otherwise go
        // unnoticed.
        fprintf(stderr, "slotrun: warning: init data has no field %s\n", path.c_str());
      }
    }
  }
  if (!write_text(slot_ + "/" + INIT_DATA_FILE, init_xml_)) {
    usage_error("can't write " + slot_ + "/" + INIT_DATA_FILE);
  }
}

// Makes the memory the program attaches to, as a mapped file in the slot or as a System V segment,
// and clears it. Has to run before write_init_data, which passes key_ on.
void CLIENT::create_segment() {
  void* p = nullptr;
  if (o_.mmap) {
    std::string path = slot_ + "/" + MMAP_FILE_NAME;
    if (create_shmem_mmap(path.c_str(), SHARED_SEGMENT_SIZE, &p)) {
      usage_error("can't create " + path);
    }
  } else {
    // A key no one else holds: pid-based, moving on past keys in use.
    for (int i = 0; i < 1000 && !p; i++) {
      // The keys lie between 0x51520000 and 0x5152ffff. Process 10000 starts at 70000 & 0xffff =
      // 4464, which is key 0x51521170, and goes up by one for each try; the mask wraps round at
      // the end of the range. The factor 7 starts neighbouring processes seven keys apart.
      int key = int(0x51520000u + ((unsigned(getpid()) * 7 + unsigned(i)) & 0xffffu));
      if (shmem_key_in_use(key)) continue;
      // key_ is set only when the segment was made, so remove_segment destroys the one that
      // belongs to this slotrun.
      if (create_shmem(key, SHARED_SEGMENT_SIZE, 0, &p) == 0) key_ = key;
    }
    if (!p) usage_error("can't create a shared memory segment");
  }
  seg_ = static_cast<SHARED_SEGMENT*>(p);
  clear_shared_segment(seg_);
}

// A System V segment outlives the processes that used it, so detaching is not enough and the key
// is destroyed too. The null test makes a second call harmless.
void CLIENT::remove_segment() {
  if (!seg_) return;
  if (o_.mmap) {
    detach_shmem_mmap(seg_, SHARED_SEGMENT_SIZE);
  } else {
    detach_shmem(seg_);
    destroy_shmem(key_);
  }
  seg_ = nullptr;
}

// Forks and runs the program in the slot, and returns its process id, or a negative number when
// fork failed. With --max-checkpoint-offset it forks again and again until a process id fits,
// since the id can't be chosen directly.
pid_t CLIENT::start_program() {
  std::vector<std::string> args = o_.program;
  // A relative program path names a file here, not in the slot.
  if (args[0].find('/') != std::string::npos && args[0][0] != '/') {
    char abs[4096];
    // Done before the child changes into the slot, where "./prog" would mean another file. A name
    // without a slash is left to execvp's search of PATH; a path that can't be resolved stays as
    // it is and fails at execvp.
    if (realpath(args[0].c_str(), abs)) args[0] = abs;
  }
  std::vector<char*> argv;
  // The pointers refer into args, which must not change from here on.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Puts out what slotrun has printed so far, so that it stands before the program's own output to
  // the same place.
  fflush(nullptr);
  // Children whose process id would give a longer offset leave at once;
  // parent and child reckon the same offset, so no word passes between them.
  double max_offset = o_.max_checkpoint_offset;
  for (int tries = 0;; tries++) {
    pid_t pid = fork();
    // In these cases this child is the one, whatever its offset: fork failed, no limit was given,
    // or the tries are used up. Both sides work out the same value, as it depends on nothing that
    // differs between them after a successful fork except the pid < 0 test.
    bool take = pid < 0 || max_offset < 0 || tries >= kOffsetTries;
    if (pid == 0) {
      // With a limit of 1 s, a child whose id gives 250 s leaves here, while the parent reckons
      // 250 s too, collects it below and forks the next.
      if (!take && checkpoint_offset_of(getpid()) > max_offset) _exit(0);
      if (chdir(slot_.c_str()) != 0) _exit(127);
      execvp(argv[0], argv.data());
      fprintf(stderr, "slotrun: can't run %s: %s\n", argv[0], strerror(errno));
      // _exit, not exit, so that the child runs none of slotrun's exit handlers. 127 is the status
      // shells use for a command that can't be run.
      _exit(127);
    }
    if (take || checkpoint_offset_of(pid) <= max_offset) {
      if (max_offset >= 0 && pid > 0 && tries >= kOffsetTries) {
        fprintf(stderr, "slotrun: warning: no process id with a checkpoint offset of at most %g s found\n",
                max_offset);
      }
      return pid;
    }
    // Collects the rejected child; otherwise up to 200000 dead entries could pile up in the
    // process table.
    waitpid(pid, nullptr, 0);
  }
}

// Sends a text on control_request or trickle_down, or queues it when the channel has no room;
// serve tries the queue again on each pass. Only a text that went out is recorded, so the times in
// the record are those of sending, not of the schedule. Any channel other than control_request is
// treated as trickle_down.
void CLIENT::send_control(const std::string& text, MESSAGE_CHANNEL& ch, double now) {
  const char* name = &ch == &seg_->control_request ? "control_request" : "trickle_down";
  if (!ch.send(text.c_str())) {
    (&ch == &seg_->control_request ? pending_controls_ : pending_downs_).push_back(text);
    return;
  }
  controls_.push_back({since_start(now), name, text});
  if (&ch == &seg_->control_request) timeline_.control_sent(since_start(now), text);
  log(now, name, text);
}

// Takes at most one message per call, records it and acts on it. Only trickle_up messages ask for
// something to be done; the other channels are just recorded and shown.
void CLIENT::take(MESSAGE_CHANNEL& ch, const char* name, double now) {
  char buf[MSG_CHANNEL_SIZE];
  if (!ch.receive(buf)) return;
  messages_.push_back({since_start(now), name, buf});
  if (&ch == &seg_->app_status) {
    // The timeline finds checkpoints by itself and reports nothing back, so a grown list of marks
    // is the sign that this message brought one. The size must be read before the message is
    // handed over.
    size_t marks = timeline_.marks().size();
    timeline_.status_message(since_start(now), buf);
    if (timeline_.marks().size() > marks) log(now, "checkpoint", timeline_.marks().back().label);
  }
  log(now, name, buf);
  if (&ch != &seg_->trickle_up) return;
  if (strstr(buf, "<have_new_trickle_up/>")) on_trickle_up(now);
  // One answer covers all waiting request files, so a second notice before the due time changes
  // nothing and doesn't put the answer off. A message may hold both tags, hence two separate
  // tests.
  if (strstr(buf, "<have_new_upload_file/>") && upload_due_ < 0) upload_due_ = now + o_.upload_delay;
}

// Collects the trickle the program announced by renaming it, which keeps its content in the slot
// and frees trickle_up.xml for the next one.
void CLIENT::on_trickle_up(double now) {
  std::string from = slot_ + "/trickle_up.xml";
  std::string content = read_text(from);
  char name[64];
  // The number goes up even if the file turns out to be missing: when the first announcement
  // fails, the next trickle is trickle_up_2.xml.
  snprintf(name, sizeof name, "trickle_up_%d.xml", ++trickle_count_);
  if (rename(from.c_str(), (slot_ + "/" + name).c_str()) != 0) {
    std::string why = std::string("trickle_up.xml missing: ") + strerror(errno);
    timeline_.file_event(since_start(now), MARK_KIND::trickle_failed, why);
    log(now, "trickle failed", why);
    return;
  }
  files_.push_back({since_start(now), std::string("trickle_up ") + name, content});
  timeline_.file_event(since_start(now), MARK_KIND::trickle_up, name);
  log(now, "trickle_up file", std::string(name) + ": " + content);
}

// Answers the upload requests in the slot, with no real transfer: quirn_ufr_out.zip is removed and
// quirn_ufs_out.zip holds the status given by --upload-status.
void CLIENT::on_upload(double now) {
  DIRECTORY_READER dir(slot_.c_str());
  std::string name;
  std::vector<std::string> requests;
  while (dir.next_name(name)) {
    // Names are gathered first and worked on later, because the second loop adds and removes files
    // in the directory being read.
    if (name.compare(0, 10, "quirn_ufr_") == 0) requests.push_back(name);
  }
  // A directory gives its names in no fixed order; sorting makes the record the same from run to
  // run.
  std::sort(requests.begin(), requests.end());
  for (const auto& r : requests) {
    std::string logical = r.substr(10);
    std::string text = "<status>" + o_.upload_status + "</status>\n";
    write_text(slot_ + "/quirn_ufs_" + logical, text);
    // The request goes away so that the next notice doesn't answer it a second time.
    unlink((slot_ + "/" + r).c_str());
    files_.push_back({since_start(now), "upload " + logical, text});
    timeline_.file_event(since_start(now), MARK_KIND::upload, logical);
    log(now, "upload", logical + " " + text);
  }
  // Sent after the status files are in place, so the program finds them when it looks. It goes out
  // even when there was no request file.
  send_control("<upload_file_status/>", seg_->trickle_down, now);
}

// One pass over the slot and its channels: news from the VM log, then everything to be sent, then
// what the program sent, then the status line. run() calls it about every 0.1 s while the program
// runs and once more after its end.
void CLIENT::serve(double now) {
  double t = since_start(now);
  if (vm_log_) {
    vm_states_.clear();
    vm_log_->poll(now, vm_states_);
    // The line's first field shows the state.
    for (const auto& s : vm_states_) timeline_.vm_state(t, s);
  }
  timeline_.touch(t);
  // Messages held back by a full channel go first, in order.
  for (auto* q : {&pending_controls_, &pending_downs_}) {
    MESSAGE_CHANNEL& ch = q == &pending_controls_ ? seg_->control_request : seg_->trickle_down;
    // The test for room is what ends this loop: without it send_control would put a text that
    // can't go back into the queue, behind the others, and the loop would run on.
    while (!q->empty() && !ch.full()) {
      // Copied before the erase, as the reference to the front would be gone by the time of
      // sending.
      std::string text = q->front();
      q->erase(q->begin());
      send_control(text, ch, now);
    }
  }
  for (auto& c : o_.controls) {
    if (c.done || c.t > t) continue;
    // Marked before acting, so that each entry is carried out once even if its message has to wait
    // in the queue.
    c.done = true;
    if (c.what == "suspend-network" || c.what == "resume-network") {
      // The network state is no message of its own; the heartbeats carry it from the next one on.
      // With the heartbeats off the program isn't told.
      network_suspended_ = c.what == "suspend-network";
      controls_.push_back({t, "heartbeat", c.what});
      timeline_.network_changed(t, network_suspended_);
      log(now, "network", c.what);
      continue;
    }
    // The file is rewritten before the message goes out; the other way round the program could
    // still read the old values.
    if (c.what == "reread_app_info") write_init_data(o_.reread_sets);
    send_control("<" + c.what + "/>", seg_->control_request, now);
  }
  for (auto& d : o_.trickle_downs) {
    if (d.done || d.t > t) continue;
    d.done = true;
    char name[64];
    snprintf(name, sizeof name, "trickle_down_%d.xml", ++trickle_down_count_);
    // Also before its notice, for the same reason. A source that can't be read gives an empty
    // trickle file, since read_text returns an empty text for it.
    write_text(slot_ + "/" + name, read_text(d.file));
    files_.push_back({t, std::string("trickle_down ") + name, d.file});
    timeline_.file_event(t, MARK_KIND::trickle_down, name);
    send_control("<have_trickle_down/>", seg_->trickle_down, now);
  }
  // With --stop-heartbeat-at 30 none is sent from second 30 on; T 0 means none at all.
  bool beating = o_.heartbeat && (o_.stop_heartbeat_at < 0 || t < o_.stop_heartbeat_at);
  if (beating && (last_heartbeat_ < 0 || now - last_heartbeat_ >= 1)) {
    // Set even when the channel turns out to be full, so the next attempt comes a second later and
    // not at the next pass. heartbeats_ counts only those that got in.
    last_heartbeat_ = now;
    std::string text = network_suspended_ ? "<heartbeat/><suspend_network/>" : "<heartbeat/>";
    if (seg_->heartbeat.send(text.c_str())) heartbeats_++;
  }
  take(seg_->app_status, "app_status", now);
  take(seg_->trickle_up, "trickle_up", now);
  take(seg_->viewer_address, "viewer_address", now);
  // Looked at after the messages are taken: with no --upload-delay the due time equals now, and a
  // notice is answered in the pass that read it.
  if (upload_due_ >= 0 && now >= upload_due_) {
    upload_due_ = -1;
    on_upload(now);
  }
  draw(now);
}

// Asked at every redraw, so the line follows a resized window; 80 columns when the terminal
// doesn't tell.
int terminal_width() {
  struct winsize ws;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void CLIENT::draw(double now) {
  if (!live_) return;
  STATUS_VIEW v;
  v.state = shown_state(timeline_.state());
  v.elapsed = since_start(now);
  v.cpu = timeline_.cpu();
  v.fraction = timeline_.fraction();
  v.event = last_event_;
  std::string line = format_status_line(v, terminal_width());
  // Nothing changed, so nothing is written. After end_line the same text is drawn again, as the
  // cursor is on a new line by then.
  if (line_shown_ && line == drawn_) return;
  fputs(redraw_text(line).c_str(), stdout);
  fflush(stdout);
  drawn_ = line;
  line_shown_ = true;
}

// Leaves the status line as it last was, for lines printed below it.
void CLIENT::end_line(double now) {
  if (!live_) return;
  // Draws first so that the line left behind shows the latest event, such as how the run ended.
  draw(now);
  fputs("\n", stdout);
  line_shown_ = false;
}

// Writes the picture to a temporary file beside its target and renames it, so that a viewer never
// loads half a picture. A failure is reported but leaves slotrun's exit status alone.
void CLIENT::write_timeline() {
  if (o_.timeline.empty()) return;
  std::string program = o_.program[0].substr(o_.program[0].rfind('/') + 1);
  std::string svg = timeline_svg(timeline_, "slotrun: " + program + " in " + slot_);
  std::string tmp = o_.timeline + ".tmp";
  if (!write_text(tmp, svg) || rename(tmp.c_str(), o_.timeline.c_str()) != 0) {
    unlink(tmp.c_str());
    fprintf(stderr, "slotrun: can't write %s\n", o_.timeline.c_str());
  }
}

// Builds the --record file, whose top-level finish_called and temporary_exit are those of the last
// run. A missing file is null there, an empty one "".
void CLIENT::write_record(int status) {
  if (o_.record.empty()) return;
  std::string j = "{\n";
  j += "  \"slot\": " + json_string(slot_) + ",\n";
  // Takes only numbers and short fixed words; texts of any length go through json_string straight
  // into j.
  char buf[128];
  snprintf(buf, sizeof buf, "  \"exit_status\": %d,\n  \"heartbeats\": %d,\n", status, heartbeats_);
  j += buf;
  const RUN* last = runs_.empty() ? nullptr : &runs_.back();
  j += "  \"finish_called\": " +
       (last && last->has_finish ? json_string(last->finish_called) : std::string("null")) + ",\n";
  j += "  \"temporary_exit\": " +
       (last && last->has_temporary_exit ? json_string(last->temporary_exit) : std::string("null")) +
       ",\n";
  j += "  \"runs\": [";
  for (size_t i = 0; i < runs_.size(); i++) {
    const RUN& r = runs_[i];
    snprintf(buf, sizeof buf,
             "%s\n    {\"start\": %.3f, \"end\": %.3f, \"exit_status\": %d, \"signal\": %d, "
             "\"timed_out\": %s, ",
             i ? "," : "", r.start, r.end, r.exit_status, r.signal, r.timed_out ? "true" : "false");
    j += buf;
    j += "\"finish_called\": " + (r.has_finish ? json_string(r.finish_called) : "null") + ", ";
    j += "\"temporary_exit\": " +
         (r.has_temporary_exit ? json_string(r.temporary_exit) : "null") + "}";
  }
  j += "\n  ],\n";
  // Adds one list as an array. The kind is stored under kind_key, "channel" for messages and
  // controls and "event" for files, so the caller decides what it is called.
  auto events = [&](const char* key, const std::vector<EVENT>& list, const char* kind_key) {
    j += std::string("  \"") + key + "\": [";
    for (size_t i = 0; i < list.size(); i++) {
      snprintf(buf, sizeof buf, "%s\n    {\"time\": %.3f, \"%s\": ", i ? "," : "", list[i].t, kind_key);
      j += buf + json_string(list[i].kind) + ", \"text\": " + json_string(list[i].text) + "}";
    }
    j += "\n  ]";
  };
  events("messages", messages_, "channel");
  j += ",\n";
  events("controls", controls_, "channel");
  j += ",\n";
  events("files", files_, "event");
  j += "\n}\n";
  if (!write_text(o_.record, j)) fprintf(stderr, "slotrun: can't write %s\n", o_.record.c_str());
}

// The job checked as vmcarrier-check checks it, in the slot with this run's
// init data; its findings on standard error. False when they hold an error
// and the job is not to run. A slot without a job file is another
// application's.
bool CLIENT::check_job() {
  if (!path_exists((slot_ + "/vbox_job.xml").c_str())) return true;
  CHECK_REPORT report;
  check_slot(slot_, read_host_facts(), report);
  VBOX_JOB job;
  // The check's findings tell what the reader's messages say.
  READER_MESSAGES untold;
  // Parsed here a second time because tell_first_checkpoint needs the job's settings, not only
  // findings. known is set only after a good parse, and without it no first checkpoint is told.
  int parsed = job.parse(slot_, untold);
  if (parsed == 0) {
    checkpoints_.minimum_checkpoint_interval = job.minimum_checkpoint_interval;
    checkpoints_.automatic = !job.disable_automatic_checkpoints;
    checkpoints_.known = true;
  }
  for (const CHECK_FINDING& f : report.findings) fprintf(stderr, "slotrun: %s\n", check_finding_line(f).c_str());
  if (report.exit_status() < CHECK_ERROR) return true;
  // The job's end is decided: the run only completes it, without the job's
  // files.
  if (path_exists((slot_ + "/" + DECIDED_END_FILE).c_str())) {
    fprintf(stderr, "slotrun: the job check found errors, but the run completes the end that an earlier run "
                    "decided (%s)\n", DECIDED_END_FILE);
    return true;
  }
  if (o_.run_anyway) {
    fprintf(stderr, "slotrun: the job check found errors; the job runs all the same (--run-anyway)\n");
    return true;
  }
  fprintf(stderr,
          "slotrun: the job check found errors (above, as vmcarrier-check tells them); the job is not run "
          "(--run-anyway runs it all the same)\n");
  return false;
}

// Where the first snapshot comes, from the settings and the offset that this
// process id gives.
void CLIENT::tell_first_checkpoint(pid_t pid) {
  // Needs the process id of the running program, so it comes after the start; the period is taken
  // from the init data as written, with the overrides in it.
  if (o_.quiet || !checkpoints_.known) return;
  APP_INIT_DATA aid;
  if (!parse_init_data_text(init_xml_, aid)) return;
  checkpoints_.checkpoint_period = aid.checkpoint_period;
  checkpoints_.offset = checkpoint_offset_of(pid);
  // Closes the status line first, or the text would be printed into it.
  end_line(now_seconds());
  printf("slotrun: %s\n", first_checkpoint_words(checkpoints_).c_str());
  fflush(stdout);
}

// A limit for the clean-up's VBoxManage runs.
struct CLEANUP_LIMIT : RUN_LIMIT {
  // Fixed when the object is made, 60 s ahead. Each VBoxManage command gets a new object and with
  // it a full minute, so one that hangs can't use up the time of the next.
  double at = monotonic_seconds() + 60;
  double deadline() override { return at; }
};

// A program killed here leaves its VM running: it is powered off and
// removed, or named with the commands that do it; a QEMU is stopped.
void CLIENT::remove_left_vms() {
  PROCESS_RUNNER runner;
  auto run = [&](std::vector<std::string> argv) {
    std::string output;
    int status = 0;
    CLEANUP_LIMIT limit;
    // True only when the command ran within its limit and exited with 0.
    return runner.run_limited(argv, output, status, limit) == 0 && status == 0;
  };
  for (const std::string& name : trial_vm_names(slot_)) {
    // Finds out whether a VM of this name is registered at all. Where VBoxManage is absent this
    // fails as well, and the name is passed over.
    if (!run({"VBoxManage", "-q", "showvminfo", name, "--machinereadable"})) continue;
    std::string commands = "VBoxManage controlvm " + name + " poweroff; VBoxManage unregistervm " + name + " --delete";
    // The result doesn't matter, as the VM may be off already; whether it can be unregistered
    // decides what is reported.
    run({"VBoxManage", "-q", "controlvm", name, "poweroff"});
    if (run({"VBoxManage", "-q", "unregistervm", name, "--delete"})) {
      printf("slotrun:   the killed program's VM %s was powered off and removed (%s)\n", name.c_str(),
              commands.c_str());
    } else {
      printf("slotrun:   warning: the killed program left its VM %s registered; remove it with: %s\n",
              name.c_str(), commands.c_str());
    }
  }
  // A QEMU job's QEMU runs in a session of its own and outlives the program.
  LEFT_QEMU qemu = stop_left_qemu(slot_);
  switch (qemu.outcome) {
    case LEFT_QEMU_OUTCOME::none:
      break;
    case LEFT_QEMU_OUTCOME::stopped:
      printf("slotrun:   the killed program's QEMU %d was stopped\n", qemu.pid);
      break;
    case LEFT_QEMU_OUTCOME::not_stopped:
      printf("slotrun:   warning: the killed program's QEMU %d runs on after SIGTERM and SIGKILL\n", qemu.pid);
      break;
    case LEFT_QEMU_OUTCOME::stranger:
      // The reason may quote the other process's program name, which can hold any characters, so
      // it passes through terminal_safe.
      printf("slotrun:   the process %d of qemu.pid is not this slot's QEMU (%s); it is left alone\n", qemu.pid,
             terminal_safe(qemu.why).c_str());
      break;
  }
}

// The number of the SIGINT or SIGTERM received, 0 while there was none. The handler does no more
// than store it, as little else is allowed in one; the loops of run() look at it about every 0.1 s
// and do the work.
volatile sig_atomic_t stop_signal = 0;
extern "C" void on_stop_signal(int sig) { stop_signal = sig; }

// Plays the whole trial: sets the slot up, runs the program as often as its temporary exits and
// --restart call for, and writes the record and the picture at the end. Returns the last run's
// exit status, or 2 when the job is refused or can't be started.
int CLIENT::run() {
  prepare_slot();
  create_segment();
  write_init_data({});
  for (const LEFTOVER& l : find_leftovers(slot_)) {
    fprintf(stderr, "slotrun: warning: %s: %s\n", l.file.c_str(), l.effect.c_str());
  }
  // Follows write_init_data because the check works with this run's init data in the slot.
  if (!check_job()) {
    remove_segment();
    return 2;
  }
  // The VirtualBox stand-in's host follows the client's host report.
  APP_INIT_DATA host;
  // Set in slotrun's own environment, which each child inherits, so it has to be done before the
  // first fork.
  if (parse_init_data_text(init_xml_, host)) setenv("VBOXSIM_HOST_CPU_FLAGS", host.host_info.p_features, 1);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  // exec puts caught signals back to their default action, so the program doesn't inherit this
  // handler.
  sa.sa_handler = on_stop_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  if (!o_.quiet) printf("slotrun: slot %s, %s\n", slot_.c_str(), o_.mmap ? "mapped file" : "System V segment");
  const char* term = getenv("TERM");
  // The status line is redrawn in place, which needs a real terminal. --raw has no effect where
  // this is true.
  live_ = !o_.quiet && isatty(STDOUT_FILENO) && !(term && strcmp(term, "dumb") == 0);
  // Logs already in the slot tell of earlier runs; the watch skips them.
  vm_log_ = std::make_unique<VM_LOG_WATCH>(slot_);

  t0_ = now_seconds();
  // One trial for the VirtualBox stand-in: its fault rules count their
  // occurrences afresh, and every restart of this run goes on counting.
  char trial[64];
  // Process id and start time in microseconds keep trials apart; made outside the loop so that all
  // restarts share it.
  snprintf(trial, sizeof trial, "slotrun-%d-%lld", int(getpid()), static_cast<long long>(t0_ * 1e6));
  setenv("VBOXSIM_TRIAL", trial, 1);
  int status = 0;
  for (int attempt = 0;; attempt++) {
    RUN r;
    double now = now_seconds();
    r.start = since_start(now);
    timeline_.program_started(r.start);
    log(now, "start", attempt ? "run " + std::to_string(attempt + 1) : std::string());
    // The program's log lines of this run begin where the log ends now.
    struct stat log_before;
    // 0 when there is no log yet. The size is taken before the start, as the program may add lines
    // at once.
    off_t log_start = stat((slot_ + "/stderr.txt").c_str(), &log_before) == 0 ? log_before.st_size : 0;
    pid_t pid = start_program();
    if (pid < 0) {
      fprintf(stderr, "slotrun: fork failed: %s\n", strerror(errno));
      remove_segment();
      return 2;
    }
    if (attempt == 0) tell_first_checkpoint(pid);
    int ws = 0;
    for (;;) {
      now = now_seconds();
      serve(now);
      // Doesn't block, so the channels are served while the program runs; ws is filled only when
      // it has ended.
      pid_t w = waitpid(pid, &ws, WNOHANG);
      if (w == pid) break;
      // Counted from the first start, so restarts and the delays between them use up the same
      // --timeout.
      bool timed_out = o_.timeout >= 0 && since_start(now) >= o_.timeout;
      if (stop_signal || timed_out) {
        r.timed_out = timed_out;
        // SIGKILL can't be caught, so the wait that follows is short and yields the status that is
        // evaluated below.
        kill(pid, SIGKILL);
        waitpid(pid, &ws, 0);
        break;
      }
      sleep_seconds(0.1);
    }
    now = now_seconds();
    serve(now);  // what the program sent just before it ended
    r.end = since_start(now);
    if (WIFEXITED(ws)) r.exit_status = WEXITSTATUS(ws);
    if (WIFSIGNALED(ws)) {
      r.signal = WTERMSIG(ws);
      // A program killed by SIGKILL, signal 9, gives 137, as in a shell.
      r.exit_status = 128 + r.signal;
    }
    std::string fin = slot_ + "/" + "quirn_finish_called";
    std::string tmp = slot_ + "/" + "quirn_temporary_exit";
    r.has_finish = path_exists(fin.c_str());
    if (r.has_finish) r.finish_called = read_text(fin);
    r.has_temporary_exit = path_exists(tmp.c_str());
    if (r.has_temporary_exit) r.temporary_exit = read_text(tmp);
    runs_.push_back(r);
    status = r.exit_status;
    char label[64];
    // The time-out comes first because such a run was also ended by a signal and would otherwise
    // be labelled by that.
    if (r.timed_out) snprintf(label, sizeof label, "timed out");
    else if (r.signal) snprintf(label, sizeof label, "killed by signal %d", r.signal);
    else if (r.has_temporary_exit && !r.has_finish) snprintf(label, sizeof label, "temporary exit");
    else snprintf(label, sizeof label, "exit %d", r.exit_status);
    // Chooses only the kind of mark on the timeline. Whether there is another run is decided at
    // the end of the loop, which also weighs --restart.
    bool again = r.has_temporary_exit && !r.has_finish && !r.signal && !r.timed_out;
    // vmcarrier's reason for a checkpoint that failed.
    if (r.has_temporary_exit && r.temporary_exit.find("snapshot failed") != std::string::npos) {
      timeline_.file_event(r.end, MARK_KIND::checkpoint_failed, "checkpoint failed");
      log(now, "checkpoint failed", "");
    }
    timeline_.program_ended(r.end, again ? MARK_KIND::temporary_exit : MARK_KIND::end, label, r.has_finish);
    std::string end_words = std::string(label) + (r.has_finish ? ", finished" : "");
    if (live_) last_event_ = end_words;
    else log(now, "end", end_words);
    end_line(now);
    printf("slotrun: run %d ended after %.1f s: exit status %d%s%s", attempt + 1, r.end - r.start,
           r.exit_status, r.signal ? " (killed)" : "", r.timed_out ? " (timed out)" : "");
    if (r.has_finish) {
      std::string code = virtualbox_code_text(atoll(r.finish_called.c_str()));
      printf(", finished: %s%s", one_line(r.finish_called).c_str(),
             code.empty() ? "" : (" (VirtualBox code " + code + ")").c_str());
    }
    if (r.has_temporary_exit) printf(", temporary exit: %s", one_line(r.temporary_exit).c_str());
    if (!r.has_finish && !r.has_temporary_exit) printf(", no finish file and no temporary-exit file");
    printf("\n");
    // This string hides the method log() for the rest of the block.
    std::string log = read_text(slot_ + "/stderr.txt");
    // Cuts off the lines of earlier runs: 800 bytes now and 500 before leave the last 300. A log
    // that is shorter than before was started anew and is kept whole.
    if (log_start > 0 && static_cast<size_t>(log_start) <= log.size()) log.erase(0, static_cast<size_t>(log_start));
    for (const std::string& line : warning_and_note_lines(log)) printf("slotrun:   %s\n", terminal_safe(line).c_str());
    fflush(stdout);
    // A program this process killed had no time to stop its VM.
    if (r.timed_out || stop_signal) remove_left_vms();
    // attempt counts from 0, so --restart 2 allows three runs in all. A finish file ends the trial
    // even beside a temporary-exit file.
    if (!r.has_temporary_exit || r.has_finish || attempt >= o_.restarts || stop_signal || r.timed_out) {
      break;
    }
    // The delay is the number at the beginning of the file; a text without one gives 0.
    // --max-delay caps it so that a trial needn't wait as long as the program asks.
    double delay = atof(r.temporary_exit.c_str());
    if (delay > o_.max_delay) delay = o_.max_delay;
    if (delay < 0) delay = 0;
    // Left in place, the file would make the next run look like another temporary exit, however it
    // ended.
    unlink(tmp.c_str());
    // Messages the ended run had not read are dropped, so the new one starts with empty channels;
    // texts in slotrun's own queues still go out.
    clear_shared_segment(seg_);
    double until = now_seconds() + delay;
    while (!stop_signal && now_seconds() < until) {
      timeline_.touch(since_start(now_seconds()));
      draw(now_seconds());
      // Short naps instead of one long sleep keep the status line moving and let a signal cut the
      // delay short.
      sleep_seconds(std::min(0.1, until - now_seconds()));
    }
  }
  remove_segment();
  write_record(status);
  write_timeline();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before anything reads the time, so that every time slotrun measures is on the same
  // scale.
  install_scaled_clock_from_environment(false);
  OPTIONS o = parse_options(argc, argv);
  CLIENT client(std::move(o));
  return client.run();
}
