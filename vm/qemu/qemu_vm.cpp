/*
 * Plans and runs a job's VM as a QEMU process that is controlled over QMP. The free functions turn
 * a job into command lines and read tools' output; the QEMU_VM methods carry the plan out. start()
 * clears away an earlier run's QEMU, picks a saved state, a checkpoint or the plain disk, and
 * calls launch, which ends in connect_qmp. Commands then go through simple, monitor and status,
 * which also feed queued events into view_, and observe() reports from that. stopping_ marks an
 * end that this program wants, and answering_ turns false at a QMP timeout, after which QEMU is
 * killed rather than asked to quit.
 */
#include "vm/qemu/qemu_vm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "floppyio/floppyio.h"
#include "lib/fs.h"
#include "lib/log_line.h"
#include "lib/status_codes.h"
#include "lib/text.h"
#include "runtime/init_data.h"
#include "vm/free_port.h"
#include "vm/process_runner.h"
#include "vm/qemu/qemu_process.h"

namespace {

// QEMU's refusal of a snapshot or a save while the guest has its 9p folder
// mounted; the guest mounts it only around each write, so a later try goes
// through.
bool refused_for_mounted_folder(const std::string& error) {
  return error.find("Migration is disabled") != std::string::npos;
}

// Seconds for qemu-img's answers and QEMU's version.
const double tool_time_limit = 60;
// Seconds the guest runs between two tries of a refused snapshot or save, in which it can unmount
// the folder.
const double retry_pause = 0.2;

struct DEADLINE : RUN_LIMIT {
  // A point in time, fixed when the object is made, so the limit covers the whole run and doesn't
  // start again at each question.
  double at;
  explicit DEADLINE(double seconds) : at(monotonic_seconds() + seconds) {}
  double deadline() override { return at; }
};

// Runs a tool (qemu-img, QEMU's --version) within limit seconds.
int run_tool(const std::vector<std::string>& argv, std::string& output, int& status, double limit) {
  // There are two results to test: the return value is the runner's, status is the tool's own. A
  // tool that ran and failed shows only in status.
  PROCESS_RUNNER runner;
  DEADLINE d(limit);
  return runner.run_limited(argv, output, status, d);
}

std::string joined(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
  return line;
}

// The last lines of text, at most bytes of them, for a log line.
std::string tail_of(const std::string& text, size_t bytes) {
  std::string t = text.size() > bytes ? text.substr(text.size() - bytes) : text;
  trim_whitespace(t);
  return t;
}

// "a/b", ".", ".." and the empty name are turned down, so a name can't lead out of the folder it
// is joined to.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// A file of the slot named by the job, through its soft link, as an absolute
// path: a job names a file of its slot, never one elsewhere by itself.
bool slot_input(const std::string& slot, const std::string& name, std::string& path) {
  if (!plain_file_name(name)) return false;
  std::string resolved = resolve_soft_link_in(slot, name);
  char real[PATH_MAX];
  // realpath fails for a file that doesn't exist. That is no refusal: the plan is still made with
  // the unresolved path, and check_qemu_job can report the file as missing.
  if (realpath(resolved.c_str(), real) == nullptr) {
    path = resolved;
    return true;
  }
  path = real;
  return true;
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

}  // namespace

// Runs nothing and writes nothing, so that the job check and the real start can share it. It does
// look at the slot: soft links are resolved, and whether the overlay exists decides if one is to
// be created. Returns 0, or err_invalid_param with plan.why set.
int qemu_start_plan(const QEMU_VM_INPUT& in, const std::string& vm_name, int memory_mb, int cpus,
                    const std::string& floppy, const std::string& loadvm, bool incoming, QEMU_START_PLAN& plan) {
  plan = QEMU_START_PLAN();
  const VBOX_JOB& job = in.job;
  // check_qemu_job takes the first word of why as the element at fault, so a refusal about one
  // element must begin with its name.
  auto refuse = [&plan](const std::string& why) {
    plan.why = why;
    return err_invalid_param;
  };
  std::string image = job.qemu_disk_image.empty() ? "vm_image.qcow2" : job.qemu_disk_image;
  if (!slot_input(in.slot, image, plan.base_image))
    return refuse("qemu_disk_image \"" + image + "\" is not the name of a file in the slot");
  if (job.qemu_disk_format != "qcow2" && job.qemu_disk_format != "raw")
    return refuse("qemu_disk_format \"" + job.qemu_disk_format + "\" is neither qcow2 nor raw");
  QEMU_VM_CONFIG& c = plan.config;
  c.program = in.qemu_program;
  c.name = vm_name;
  c.memory_mb = memory_mb;
  c.cpus = cpus;
  c.overlay = path_in(in.slot, qemu_overlay_filename);
  c.qmp_socket = path_in(in.slot, qemu_socket_filename);
  c.console_log = path_in(in.slot, qemu_console_filename);
  c.accel = in.accel.accel;
  // The guest is paused at a panic instead of the VM ending. apply_qmp_event therefore keeps the
  // condition crashed when the STOP that follows comes in.
  c.pause_on_panic = true;
  if (!floppy.empty()) c.floppy = path_in(in.slot, floppy);
  if (job.enable_shared_directory) {
    c.shared_folder = path_in(in.slot, "shared");
    c.shared_tag = qemu_shared_tag;
  }
  c.network = job.enable_network;
  if (job.enable_network) {
    // The web application's forward needs both ports. start() looks for a free host port before it
    // plans, so a job without one normally has it by now.
    if (job.pf_guest_port > 0 && job.pf_host_port > 0) c.port_forwards.push_back({job.pf_host_port, job.pf_guest_port});
    for (const VBOX_PORT_FORWARD& f : job.port_forward) c.port_forwards.push_back({f.host_port, f.guest_port});
  }
  struct BOOT_FILE {
    const char* element;
    const std::string& given;
    // A reference into plan.config, so that slot_input below writes the resolved path straight
    // into the configuration.
    std::string& path;
  } boot_files[] = {{"qemu_kernel", job.qemu_kernel, c.kernel}, {"qemu_initrd", job.qemu_initrd, c.initrd}};
  for (BOOT_FILE& f : boot_files) {
    if (f.given.empty()) continue;
    if (!slot_input(in.slot, f.given, f.path))
      return refuse(std::string(f.element) + " \"" + f.given + "\" is not the name of a file in the slot");
  }
  c.kernel_append = job.qemu_kernel_append;
  c.loadvm = loadvm;
  // Must be the number on which exec_qemu places the saved state in the child.
  if (incoming) c.incoming_fd = 3;
  // Called once the configuration is complete, since the command line is made from all of it.
  if (qemu_command_line(c, plan.command_line) != 0)
    return refuse("QEMU can't run this VM as described (a kernel's options without a kernel, a port or a size out "
                  "of range, or a line end in a name)");
  // A Unix socket address on Linux holds 108 bytes including the ending zero, so 107 is the
  // longest path that passes.
  if (c.qmp_socket.size() >= 108) return refuse("the slot's path is too long for QEMU's QMP socket");
  // An existing overlay is the VM's disk with its snapshots and must not be created again.
  // create_overlay stays empty then, which tells start() to skip qemu-img.
  if (!file_exists(c.overlay)) qemu_img_create_argv(in.qemu_img, plan.base_image, job.qemu_disk_format, c.overlay, plan.create_overlay);
  plan.qmp_steps = {"qmp_capabilities", "query-kvm"};
  if (incoming) {
    plan.qmp_steps.push_back("query-status (until the saved state is in)");
    plan.qmp_steps.push_back("cont");
  }
  plan.qmp_steps.push_back("query-status");
  return 0;
}

// Text for the job check only; checkpoint() doesn't read it. A change to the commands there has to
// be made here by hand, and the same holds for the next two lists and their methods.
std::vector<std::string> qemu_checkpoint_steps() {
  return {"stop", "human-monitor-command savevm quirn_ELAPSED", "query-block",
          "human-monitor-command delvm OLDER_SNAPSHOT", "cont"};
}

std::vector<std::string> qemu_save_steps() {
  return {"stop", "getfd", "migrate-set-parameters", "migrate fd:", "query-migrate (until completed)", "quit"};
}

std::vector<std::string> qemu_power_off_steps() { return {"quit", "(the process's end, else SIGKILL)"}; }

// Takes the last match in the order of the list and doesn't compare the numbers in the names.
// Snapshots without the prefix are passed over, and an empty result means that there is no
// checkpoint.
std::string last_checkpoint_snapshot(const JSON_VALUE& info) {
  std::string last;
  const JSON_VALUE& list = info["snapshots"];
  for (const JSON_VALUE& s : list.items) {
    const std::string& name = s["name"].string_or("");
    if (name.rfind(qemu_snapshot_prefix, 0) == 0) last = name;
  }
  return last;
}

// Goes through all devices, so a snapshot name that two disks carry comes twice. Devices without
// an image or snapshots add nothing.
std::vector<std::string> checkpoint_snapshots(const JSON_VALUE& query_block) {
  std::vector<std::string> names;
  for (const JSON_VALUE& device : query_block.items) {
    for (const JSON_VALUE& s : device["inserted"]["image"]["snapshots"].items) {
      const std::string& name = s["name"].string_or("");
      if (name.rfind(qemu_snapshot_prefix, 0) == 0) names.push_back(name);
    }
  }
  return names;
}

QEMU_FAILURE_FACTS qemu_failure_facts(const std::string& output) {
  QEMU_FAILURE_FACTS f;
  f.no_memory = output.find("cannot set up guest memory") != std::string::npos;
  bool kvm = output.find("KVM") != std::string::npos || output.find("kvm") != std::string::npos;
  // "Could not access KVM kernel module: Device or resource busy" holds the texts of both facts.
  // The busy one is settled first and rules the other out, so a KVM that is merely in use isn't
  // taken for a missing one.
  f.acceleration_in_use = kvm && output.find("Device or resource busy") != std::string::npos;
  f.acceleration_unsupported = !f.acceleration_in_use &&
                               (output.find("Could not access KVM kernel module") != std::string::npos ||
                                output.find("failed to initialize kvm") != std::string::npos);
  return f;
}

// Only these two panics mean a guest that ran out of memory; a panic with another text doesn't
// count.
bool console_shows_guest_out_of_memory(const std::string& console) {
  return console.find("Kernel panic - not syncing: Out of memory") != std::string::npos ||
         console.find("Kernel panic - not syncing: System is deadlocked on memory") != std::string::npos;
}

std::unique_ptr<HYPERVISOR> new_qemu_vm(const VBOX_JOB& job, const std::string& slot) {
  QEMU_VM_INPUT in;
  in.slot = slot;
  in.job = job;
  in.accel = host_qemu_accel();
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when it can't tell, which becomes one CPU here.
  in.host_cpus = cpus >= 1 ? int(cpus) : 1;
  // The job's timeout can only lengthen the limit, never shorten it.
  if (job.vboxmanage_timeout > in.change_time_limit) in.change_time_limit = job.vboxmanage_timeout;
  return std::make_unique<QEMU_VM>(std::move(in));
}

// This name holds until prepare() sets the one made from the task.
QEMU_VM::QEMU_VM(QEMU_VM_INPUT input) : in_(std::move(input)) { vm_name_ = "quirn_vm"; }

QEMU_VM::~QEMU_VM() = default;

std::string QEMU_VM::slot_file(const char* name) const { return path_in(in_.slot, name); }

HV_RESULT QEMU_VM::qemu_result(int code) const {
  HV_RESULT r;
  if (code) r.cause = HV_CAUSE::other;
  r.code = code;
  return r;
}

HV_RESULT QEMU_VM::find(std::string& display) {
  std::string output;
  int status = 0;
  int r = run_tool({in_.qemu_program, "--version"}, output, status, tool_time_limit);
  if (r != 0 || status != 0) {
    log_line("QEMU could not be run (%s): %s", escape_percent(in_.qemu_program).c_str(),
             escape_percent(tail_of(output, 400)).c_str());
    return {HV_CAUSE::other, err_not_found};
  }
  // "QEMU emulator version 7.2.22 (Debian ...)"
  std::string version = output.substr(0, output.find('\n'));
  // From the sample line above, the text after "version " is "7.2.22 (Debian ...)", and its first
  // word gives "QEMU 7.2.22".
  const char* key = "version ";
  size_t at = version.find(key);
  if (at != std::string::npos) version = version.substr(at + strlen(key));
  display = "QEMU " + version.substr(0, version.find(' '));
  return {};
}

bool QEMU_VM::refused(std::string&, std::string&) { return false; }

std::string QEMU_VM::vm_name_of(const APP_INIT_DATA& aid, bool standalone) const {
  // The client's result names the VM, as every hypervisor's VM is named.
  if (standalone) return "quirn_standalone";
  // The first 16 hex digits of the MD5 make a name of 22 characters, however long the result name
  // is, and the same result name gives the same VM name each time.
  return "quirn_" + md5_string(aid.result_name, int(strlen(aid.result_name))).substr(0, 16);
}

void QEMU_VM::idle(double s) {
  // Without a live process there is nothing to watch, so this is a plain sleep. Otherwise the QMP
  // socket is watched along with the process, or -1 in its place once it is closed.
  if (process_.pid == 0 || process_.ended) {
    sleep_seconds(s);
    return;
  }
  ALSO_WATCHED socket;
  socket.fd = socket_.closed ? -1 : socket_.fd;
  sleep_watching(process_, s, &socket);
}

bool QEMU_VM::host_ready(std::string&) { return true; }

void QEMU_VM::prepare(HV_SETUP& setup) {
  // The job as start-up settled it (the web port of the checkpoint).
  in_.job = setup.job;
  vm_name_ = vm_name_of(setup.aid, setup.standalone);
  // A fraction is cut off and less than one becomes one. Then the host's count is the limit: 8
  // asked for on a host with 4 gives 4, which is also written back to setup for the caller.
  int wanted = setup.nthreads >= 1 ? int(setup.nthreads) : 1;
  cpus_ = wanted > in_.host_cpus ? in_.host_cpus : wanted;
  if (cpus_ < 1) cpus_ = 1;
  if (cpus_ < wanted) {
    log_line("WARNING: %d CPUs asked for, but the host has %d; the VM gets %d.", wanted, in_.host_cpus, cpus_);
    setup.nthreads = cpus_;
  }
  // The set-up's size goes before the job's. If the chosen one is below 1 MB, the VM gets 256.
  double memory = setup.memory_mb > 0 ? setup.memory_mb : in_.job.memory_size_mb;
  memory_mb_ = memory >= 1 ? int(memory) : 256;
  if (memory < 1) log_line("The job gives no memory size; the VM gets %d MB.", memory_mb_);
  register_only_ = setup.register_only;
  // Only ever raised, like the job's own timeout in new_qemu_vm.
  if (setup.tool_time_limit > in_.change_time_limit) in_.change_time_limit = setup.tool_time_limit;
  if (in_.job.enable_remotedesktop) log_line("QEMU's VM has no remote desktop; enable_remotedesktop is ignored.");
  if (in_.job.enable_floppyio)
    floppy_name_ = setup.standalone ? "vm_floppy.img" : formatted_text("vm_floppy_%d.img", setup.aid.slot);
  if (in_.job.enable_scratch_directory)
    log_line("QEMU's VM offers only the shared folder; enable_scratch_directory is ignored.");
}

// Decides whether the pid file still points at this slot's QEMU, since the number may by now
// belong to another process. The start time, the program's name and the disk must all fit, because
// the caller goes on to send signals to the process.
bool QEMU_VM::hold_left_qemu(PROCESS_HANDLE& h) {
  std::string text;
  if (read_file_string(slot_file(qemu_pid_filename).c_str(), text, 256, false) != 0) return false;
  int pid = 0;
  long long start_time = -1;
  if (!parse_qemu_pid_file(text, pid, start_time)) return false;
  hold_process(h, pid, start_time);
  // A process with the same number but another start time is a different one.
  if (process_ended(h) || h.start_time != start_time) return false;
  // Only this job's QEMU: its program, and its disk the overlay of this slot.
  std::vector<std::string> args;
  if (!process_arguments(h, args) || args.empty()) return false;
  // Without a slash rfind gives npos, and adding 1 makes that 0, so a bare program name is kept
  // whole.
  std::string program = args[0].substr(args[0].rfind('/') + 1);
  if (program.rfind("qemu-system", 0) != 0) {
    log_line("WARNING: The process %d of %s is no QEMU (%s); it is left alone.", pid, qemu_pid_filename,
             escape_percent(program).c_str());
    return false;
  }
  // Has to be built just as the command line writes its drive argument. The comma at the end keeps
  // a longer path that merely begins with the overlay's path from matching.
  std::string drive = "file=" + qemu_option_value(slot_file(qemu_overlay_filename)) + ",";
  for (const std::string& a : args) {
    if (a.rfind(drive, 0) == 0) return true;
  }
  log_line("WARNING: The QEMU %d of %s runs another disk than this job's; it is left alone.", pid, qemu_pid_filename);
  return false;
}

// Waits up to 30 s after SIGTERM and 10 s more after SIGKILL. Returns 0 also when there was
// nothing of this job's to stop.
int QEMU_VM::stop_left_qemu() {
  PROCESS_HANDLE h;
  bool ours = hold_left_qemu(h);
  int r = 0;
  if (ours) {
    log_line("VM was running (QEMU %d of an earlier run); stopping it.", h.pid);
    // QEMU takes SIGTERM as a quit; a kill is the last resort.
    signal_process(h, SIGTERM);
    double deadline = monotonic_seconds() + 30;
    while (!process_ended(h) && monotonic_seconds() < deadline) sleep_watching(h, 0.1);
    if (!process_ended(h)) {
      r = signal_process(h, SIGKILL);
      deadline = monotonic_seconds() + 10;
      while (!process_ended(h) && monotonic_seconds() < deadline) sleep_watching(h, 0.1);
      if (!process_ended(h)) r = err_not_exited;
    }
    if (r == 0) log_line("The earlier run's QEMU has ended.");
  }
  // The file stays when the old QEMU couldn't be ended, so that a later try can still find it.
  if (r == 0) remove_file(slot_file(qemu_pid_filename).c_str());
  return r;
}

// The order matters. An earlier QEMU of this slot goes first, as it would hold the disk; the disk
// is tested next, then the state to start from is chosen, then the plan is made and carried out.
// Where a saved state can't be used, the method removes it and calls itself again, and that second
// pass goes by the checkpoint or the disk.
HV_RESULT QEMU_VM::start(bool restore) {
  view_ = QEMU_VIEW();
  answering_ = true;
  stopping_ = false;
  network_off_ = false;
  log_line("Starting VM using QEMU. (%s)", escape_percent(vm_name_).c_str());
  if (int r = stop_left_qemu()) {
    log_line("Could not stop running VM");
    return {HV_CAUSE::other, r};
  }
  std::string overlay = slot_file(qemu_overlay_filename);
  if (file_exists(overlay)) {
    std::vector<std::string> argv;
    qemu_img_info_argv(in_.qemu_img, overlay, argv);
    std::string output;
    int status = 0;
    int r = run_tool(argv, output, status, tool_time_limit);
    QEMU_IMAGE_STATE state = r == 0 ? qemu_image_state(output, status) : QEMU_IMAGE_STATE::UNREADABLE;
    // Only a disk that another VM holds ends the start here. An unreadable answer lets it go on,
    // and a real fault of the disk then shows when QEMU opens it.
    if (state == QEMU_IMAGE_STATE::HELD) {
      log_line("The VM's disk %s is held by another VM: %s", qemu_overlay_filename,
               escape_percent(tail_of(output, 400)).c_str());
      return {HV_CAUSE::vm_in_use, status};
    }
  }
  // A saved state is the newest the VM has; else the last checkpoint.
  std::string saved = slot_file(qemu_saved_state_filename);
  bool incoming = file_exists(saved);
  std::string loadvm;
  // A checkpoint is looked for only when a restore is asked for, the job takes checkpoints, and
  // the overlay is there to hold one.
  if (!incoming && restore && !in_.job.disable_automatic_checkpoints && file_exists(overlay)) {
    std::vector<std::string> argv;
    qemu_img_info_argv(in_.qemu_img, overlay, argv);
    std::string output;
    int status = 0;
    JSON_VALUE info;
    if (run_tool(argv, output, status, tool_time_limit) == 0 && status == 0 && parse_json(output, info) == 0)
      loadvm = last_checkpoint_snapshot(info);
    if (loadvm.empty()) log_line("WARNING: The VM's disk holds no checkpoint; the VM starts from its disk as it is.");
  }
  // The guest's web application on the port of the checkpoint, else a free
  // one; a restore keeps it, as the forward is part of the command line.
  if (in_.job.enable_network && in_.job.pf_guest_port > 0 && in_.job.pf_host_port <= 0) {
    // If no free port is found, pf_host_port stays as it was, and qemu_start_plan then leaves the
    // forward out.
    int port = 0;
    if (get_free_port(port) == 0) in_.job.pf_host_port = port;
  }
  web_port_ = in_.job.enable_network && in_.job.pf_guest_port > 0 ? in_.job.pf_host_port : 0;
  QEMU_START_PLAN plan;
  if (qemu_start_plan(in_, vm_name_, memory_mb_, cpus_, floppy_name_, loadvm, incoming, plan) != 0) {
    log_line("ERROR: %s", escape_percent(plan.why).c_str());
    return {HV_CAUSE::other, err_invalid_param};
  }
  if (!plan.create_overlay.empty()) {
    log_line("Creating the VM's disk %s over %s.", qemu_overlay_filename, escape_percent(plan.base_image).c_str());
    std::string output;
    int status = 0;
    int r = run_tool(plan.create_overlay, output, status, in_.change_time_limit);
    if (r != 0 || status != 0) {
      log_line("Could not create VM: qemu-img: %s", escape_percent(tail_of(output, 800)).c_str());
      // A half-made overlay must not stay: the next start would see the file and take it for the
      // VM's disk.
      remove_file(overlay.c_str());
      return {HV_CAUSE::other, r ? r : status};
    }
  }
  // Made once and kept over later starts of the same object. It comes before the launch because
  // the command line names its image file.
  if (!floppy_name_.empty() && !floppy_) {
    floppy_ = std::make_unique<FloppyIONS::FloppyIO>(slot_file(floppy_name_.c_str()).c_str(), 0);
    if (!floppy_->ready()) {
      log_line("Creating virtual floppy image failed.");
      log_line("Error Code '%d' Error Message '%s'", floppy_->error_code,
               escape_percent(floppy_->error_message).c_str());
      floppy_.reset();
      return {HV_CAUSE::other, err_fwrite};
    }
  }
  // A register-only run ends here, with the disk and the floppy image made but no QEMU started.
  // The result is a failure code, not a success.
  if (register_only_) return {HV_CAUSE::other, err_fopen};
  if (!loadvm.empty()) log_line("Restore from previously saved snapshot (%s).", escape_percent(loadvm).c_str());
  int incoming_fd = -1;
  if (incoming) {
    log_line("Resuming the VM's saved state.");
    incoming_fd = open(saved.c_str(), O_RDONLY | O_CLOEXEC);
    if (incoming_fd < 0) {
      log_line("WARNING: The saved state can't be read; the VM starts from its disk.");
      // With the file gone, the call below can't choose the saved state again.
      remove_file(saved.c_str());
      return start(restore);
    }
  }
  HV_RESULT r = launch(plan, incoming_fd);
  // QEMU has had its own copy since the fork; this one is no longer needed, whether the launch
  // worked or not.
  if (incoming_fd >= 0) close(incoming_fd);
  if (!r.failed() && incoming) r = finish_incoming();
  if (incoming) {
    // Used once, whatever came of it: a state that failed to come in is not
    // tried again, and the VM goes on from its checkpoint.
    remove_file(saved.c_str());
    // Only an unspecific failure is laid to the saved state. Missing or busy acceleration and a
    // host short of memory would meet a start from the checkpoint as well, so those go back to the
    // caller.
    if (r.failed() && r.cause == HV_CAUSE::other) {
      log_line("WARNING: The saved state could not be resumed; starting from the checkpoint instead.");
      power_off();
      return start(restore);
    }
  }
  if (r.failed()) return r;
  std::string run_status;
  // Gives the emptied view its first condition. If the question fails the start still counts, and
  // observe() asks again later.
  if (status(run_status) == 0) apply_run_status(view_, run_status);
  last_status_at_ = monotonic_seconds();
  log_line("Successfully started VM. (PID = '%d')", process_.pid);
  return {};
}

HV_RESULT QEMU_VM::launch(const QEMU_START_PLAN& plan, int incoming_fd) {
  forget_process();
  std::string socket_path = plan.config.qmp_socket;
  // Removed so that connect_qmp can only meet a socket that was made after this point.
  remove_file(socket_path.c_str());
  if (in_.accel.unknown_setting)
    log_line("WARNING: %s=%s is none of tcg, kvm and auto; the accelerator is chosen as for auto.",
             qemu_accel_variable, escape_percent(in_.accel.setting).c_str());
  log_line("QEMU accelerator: %s, as %s.",
           plan.config.accel == QEMU_ACCEL::TCG ? "TCG" : plan.config.accel == QEMU_ACCEL::KVM ? "KVM" : "KVM (else TCG)",
           escape_percent(in_.accel.why).c_str());
  log_line("Command: %s", escape_percent(joined(plan.command_line)).c_str());
  std::string output_path = slot_file(qemu_output_filename);
  // The log of this start only.
  remove_file(output_path.c_str());
  // Read before the fork, so that it is no later than the start of the new process.
  long long before = boot_clock_ticks();
  int pid = 0;
  int err = start_qemu_process(plan.command_line, output_path, incoming_fd, pid);
  if (err != 0) {
    log_line("VM failed to start: %s can't be run (%s).", escape_percent(in_.qemu_program).c_str(), strerror(err));
    return {HV_CAUSE::other, err_not_found};
  }
  hold_process(process_, pid, before);
  began_ = true;
  our_child_ = true;
  // -1 means that no exit status has been collected; process_gone() relies on it to collect just
  // once.
  wait_status_ = -1;
  // Written before QMP is up, so that if this program dies during the connect, the next start
  // still finds the QEMU it left.
  write_file_whole(slot_file(qemu_pid_filename).c_str(), qemu_pid_file_text(pid, process_.start_time));
  // A priority set while no process was there is made good now.
  if (low_priority_) set_process_priority(process_, PRIO_MAX - 1);
  return connect_qmp();
}

// Turns QEMU's own messages into a cause and keeps code whichever cause it is. Acceleration is
// tested before memory, so it wins when the output tells of both.
HV_RESULT QEMU_VM::fail_start(int code, const std::string& what) {
  std::string output = output_tail(2000);
  log_line("VM failed to start: %s", escape_percent(what).c_str());
  if (!output.empty()) log_line("QEMU said: %s", escape_percent(output).c_str());
  QEMU_FAILURE_FACTS f = qemu_failure_facts(output);
  if (f.acceleration_in_use) return {HV_CAUSE::acceleration_taken, code};
  if (f.acceleration_unsupported) return {HV_CAUSE::acceleration_missing, code};
  if (f.no_memory) return {HV_CAUSE::host_out_of_memory, code};
  return {HV_CAUSE::other, code};
}

HV_RESULT QEMU_VM::ended_at_once(int wait_status) {
  // QEMU's own exit status is the start's result; a QEMU that a signal
  // ended has none.
  int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  // An exit status of 1 is passed on as 1. An exit with 0, or an end by a signal, has no usable
  // status and becomes err_exec, so that the result is never a success.
  return fail_start(status > 0 ? status : err_exec, formatted_text("QEMU ended at once (status %d).", status));
}

HV_RESULT QEMU_VM::connect_qmp() {
  // The client works on socket_, so it goes before the socket is closed.
  qmp_.reset();
  qmp_socket_close(socket_);
  double deadline = monotonic_seconds() + in_.start_time_limit;
  int r = err_timeout;
  // In short tries, so that a QEMU that ended at once is not waited for.
  while (monotonic_seconds() < deadline) {
    r = qmp_socket_connect(socket_, slot_file(qemu_socket_filename), 0.25);
    // An invalid parameter won't get better by trying again; other errors are tried until the
    // deadline.
    if (r == 0 || r == err_invalid_param) break;
    // This call also collects the exit status, which has to happen before power_off lets go of the
    // process.
    if (process_gone()) {
      int status = wait_status_;
      power_off();
      return ended_at_once(status);
    }
  }
  if (r != 0) {
    // A start that fails from here on leaves no QEMU running unless the kill fails too.
    power_off();
    return fail_start(r, "QEMU's QMP socket did not open.");
  }
  qmp_ = std::make_unique<QMP_CLIENT>(socket_);
  r = qmp_->handshake(in_.start_time_limit);
  if (r != 0) {
    // QEMU listens before it has read its whole command line: a socket
    // closed at once is a QEMU that refused the VM and is ending.
    double deadline = monotonic_seconds() + 5;
    while (socket_.closed && !process_gone() && monotonic_seconds() < deadline) sleep_watching(process_, 0.05);
    // Asked before wait_status_ is read, since it is process_gone() that fills it. It also tells a
    // QEMU that refused the VM from one that runs but doesn't answer.
    bool ended = process_gone();
    int status = wait_status_;
    power_off();
    if (ended) return ended_at_once(status);
    return fail_start(r, "QEMU's QMP socket did not answer.");
  }
  QMP_REPLY reply;
  // Only for the log: a QEMU that doesn't answer this question has still started.
  if (qmp_->execute("query-kvm", "", reply, in_.question_time_limit) == 0 && reply.ok) {
    bool kvm = reply.value["enabled"].bool_or(false);
    log_line("QEMU %d.%d.%d runs the VM with %s.", qmp_->major, qmp_->minor, qmp_->micro,
             kvm ? "KVM" : "TCG (software emulation)");
  }
  return {};
}

// The guest was stopped when its state was saved, so QEMU has to be told to go on once the state
// is in. Until then it reports inmigrate.
HV_RESULT QEMU_VM::finish_incoming() {
  double deadline = monotonic_seconds() + in_.change_time_limit;
  // Begins as inmigrate so that QEMU is asked at least once.
  std::string run_status = "inmigrate";
  while (run_status == "inmigrate") {
    if (status(run_status) != 0 || process_gone()) {
      return fail_start(err_exec, "QEMU did not take the saved state in.");
    }
    if (run_status != "inmigrate") break;
    if (monotonic_seconds() > deadline) return fail_start(err_timeout, "The saved state did not come in in time.");
    sleep_seconds(0.05);
  }
  std::string error;
  if (int r = simple("cont", in_.question_time_limit, error)) return fail_start(r, "QEMU did not go on: " + error);
  return {};
}

bool QEMU_VM::start_began_vm() { return began_ && !process_gone(); }

// No process at all counts as gone. For a child of this process the first call after its end also
// collects the exit status, so callers use it before they read wait_status_. That stays -1 for a
// process that isn't a child.
bool QEMU_VM::process_gone() {
  if (process_.pid == 0) return true;
  if (!process_ended(process_)) return false;
  if (our_child_ && wait_status_ == -1) {
    int status = 0;
    if (collect_qemu_exit(process_.pid, status)) wait_status_ = status;
  }
  return true;
}

void QEMU_VM::take_events(bool ours) {
  if (!qmp_) return;
  QMP_EVENT e;
  while (qmp_->take_event(e)) {
    if (e.kind == QMP_EVENT_KIND::GUEST_PANICKED) log_line("The guest's kernel panicked (QEMU: %s).", escape_percent(e.action).c_str());
    if (e.kind == QMP_EVENT_KIND::SHUTDOWN)
      log_line("QEMU says the VM shut down (%s).", escape_percent(e.reason).c_str());
    // During a stop every event counts as this program's doing, so a STOP then calls for no look
    // at the status.
    apply_qmp_event(view_, e, ours || stopping_);
  }
}

// Sends a command that needs no answer beyond success. Events that came with the reply are taken
// as ours, so the STOP that "stop" causes doesn't set status_wanted. Without a client the result
// is err_read.
int QEMU_VM::simple(const char* command, double timeout, std::string& error) {
  if (!qmp_) return err_read;
  int r = qmp_simple_command(*qmp_, command, timeout, error);
  // Only start() sets this back to true. Until then observe() asks for no status, and stop_process
  // goes straight to the kill.
  if (r == err_timeout) answering_ = false;
  take_events(true);
  return r;
}

int QEMU_VM::monitor(const std::string& line, double timeout, std::string& output, std::string& error) {
  if (!qmp_) return err_read;
  int r = qmp_monitor_command(*qmp_, line, timeout, output, error);
  if (r == err_timeout) answering_ = false;
  take_events(true);
  return r;
}

int QEMU_VM::status(std::string& run_status) {
  if (!qmp_) return err_read;
  bool running = false;
  int r = qmp_query_status(*qmp_, running, run_status, in_.question_time_limit);
  if (r == err_timeout) answering_ = false;
  // A question causes no events, so whatever is in the queue came by itself.
  take_events(false);
  return r;
}

// Takes in what QEMU has sent without waiting, then deals with the end of the process or, when one
// is due, a look at the run status. The answer is read from view_, so a call without news repeats
// the last known state.
VM_OBSERVATION QEMU_VM::observe(bool log_state) {
  VM_OBSERVATION o;
  if (qmp_ && !socket_.closed) {
    int r = qmp_->read_events(0);
    // A read error alone isn't reported here; if QEMU has ended, the test of the process below
    // shows it.
    if (r != 0 && r != err_read) o.code = r;
  }
  take_events(false);
  if (process_.pid != 0 && process_gone()) {
    // What QEMU queued before it closed counts first.
    if (qmp_) {
      qmp_->read_events(0);
      take_events(false);
    }
    if (!view_.ended) {
      apply_process_end(view_);
      // A QEMU that was killed during a wanted stop sent no SHUTDOWN and would count as crashed,
      // so the condition is set to off.
      if (stopping_) view_.state = next_vm_state(view_.state, VM_CONDITION::off);
      std::string output = output_tail(4000);
      if (!view_.shutdown_seen && !stopping_) {
        log_line("The VM's QEMU ended without a shutdown (%s).",
                 wait_status_ == -1                ? "not this process's child"
                 : WIFSIGNALED(wait_status_)        ? formatted_text("signal %d", WTERMSIG(wait_status_)).c_str()
                                                    : formatted_text("status %d", WEXITSTATUS(wait_status_)).c_str());
        if (!output.empty()) log_line("QEMU said: %s", escape_percent(tail_of(output, 1000)).c_str());
      }
    }
  } else if (qmp_ && answering_ && (view_.status_wanted || monotonic_seconds() >= last_status_at_ + status_interval)) {
    // Reached when an event asked for a look or status_interval has passed since the last one, and
    // only while QEMU still answers.
    std::string run_status;
    int r = status(run_status);
    if (r == 0) {
      apply_run_status(view_, run_status);
      if (log_state) log_line("VM state: %s", escape_percent(run_status).c_str());
    } else {
      // The state below is then the old one, and looked tells the caller so.
      o.looked = false;
      o.code = r;
    }
    last_status_at_ = monotonic_seconds();
  }
  o.state = view_.state;
  o.paused_by_us = view_.paused_by_us;
  o.network_off = network_off_;
  // Only an end that nobody asked for is searched for a lack of memory on the host.
  if (view_.ended && !view_.shutdown_seen && !stopping_) o.host_out_of_memory = qemu_failure_facts(output_tail(4000)).no_memory;
  if (view_.panicked) {
    // The guest's console is read only after a panic, as it is the panic's text that tells a lack
    // of memory from other causes.
    std::string console;
    read_file_string(slot_file(qemu_console_filename).c_str(), console, 16384, true);
    o.guest_out_of_memory = console_shows_guest_out_of_memory(console);
  }
  return o;
}

HV_RESULT QEMU_VM::pause() {
  set_low_priority(false);
  std::string error;
  int r = simple("stop", in_.question_time_limit, error);
  if (r != 0) {
    log_line("Could not pause the VM (%d): %s", r, escape_percent(error).c_str());
    return qemu_result(r);
  }
  // Set here as well as by the STOP event, and only once QEMU has agreed. checkpoint() reads it so
  // as not to set a suspended VM going.
  view_.paused_by_us = true;
  view_.state = next_vm_state(view_.state, VM_CONDITION::paused);
  return {};
}

HV_RESULT QEMU_VM::resume() {
  set_low_priority(true);
  std::string error;
  int r = simple("cont", in_.question_time_limit, error);
  if (r != 0) {
    log_line("Could not resume the VM (%d): %s", r, escape_percent(error).c_str());
    return qemu_result(r);
  }
  view_.paused_by_us = false;
  view_.state = next_vm_state(view_.state, VM_CONDITION::running);
  return {};
}

// Stops the guest, saves a snapshot, lets the guest go on, and only then deletes the older ones.
// As the new snapshot is there before an old one goes, a failure on the way leaves the previous
// checkpoint in place. A VM that was paused before stays paused.
HV_RESULT QEMU_VM::checkpoint(double elapsed_time) {
  if (in_.job.disable_automatic_checkpoints) return {};
  log_line("Creating new snapshot for VM.");
  bool was_paused = view_.paused_by_us;
  // The fraction is cut off, so 1234.9 s gives the prefix followed by 1234.
  std::string name = formatted_text("%s%d", qemu_snapshot_prefix, int(elapsed_time));
  std::string output, error;
  int refusals = 0;
  double give_up = monotonic_seconds() + in_.mounted_folder_patience;
  int r = 0;
  for (;;) {
    if (!view_.paused_by_us && (r = simple("stop", in_.question_time_limit, error)) != 0) break;
    r = monitor("savevm " + name, in_.change_time_limit, output, error);
    // Only the refusal for a mounted folder is worth another try, and only until the patience runs
    // out; other errors end the loop at once.
    if (r == 0 || !refused_for_mounted_folder(error) || monotonic_seconds() > give_up) break;
    // The guest has the shared folder mounted for a write: it goes on for a
    // moment and unmounts it.
    refusals++;
    // A guest that was paused before the checkpoint isn't set going, and while it stands still it
    // can't unmount the folder. More tries would meet the same refusal.
    if (was_paused) break;
    simple("cont", in_.question_time_limit, error);
    sleep_seconds(retry_pause);
  }
  if (refusals > 0)
    log_line("QEMU refused the snapshot %d times while the guest had the shared folder mounted.", refusals);
  if (r != 0) {
    log_line("ERROR: The snapshot failed (%d): %s", r, escape_percent(error).c_str());
    // A failed snapshot must not leave the guest stopped. A QEMU that timed out isn't asked, as
    // that would only cost another wait.
    if (!was_paused && answering_) simple("cont", in_.question_time_limit, error);
    return qemu_result(r);
  }
  if (!was_paused) {
    if (int c = simple("cont", in_.question_time_limit, error)) {
      log_line("Could not resume the VM (%d): %s", c, escape_percent(error).c_str());
      return qemu_result(c);
    }
  }
  QMP_REPLY reply;
  if (qmp_->execute("query-block", "", reply, in_.question_time_limit) == 0 && reply.ok) {
    for (const std::string& older : checkpoint_snapshots(reply.value)) {
      // The list from query-block holds the new snapshot too, and that one must stay.
      if (older == name) continue;
      log_line("Deleting stale snapshot.");
      // A failed deletion doesn't fail the checkpoint. The next one lists the snapshots anew and
      // tries the leftover again.
      if (monitor("delvm " + older, in_.change_time_limit, output, error) != 0)
        log_line("WARNING: The stale snapshot %s stays: %s", escape_percent(older).c_str(), escape_percent(error).c_str());
    }
  }
  // "Checkpoint completed." is the caller's, once the checkpoint file holds it.
  return {};
}

// Writes the state to a .part file, renames it when it is whole, and then ends QEMU. The process
// is stopped even when the save fails; the next start then has no new saved state and can fall
// back on the checkpoint.
HV_RESULT QEMU_VM::save_and_stop() {
  log_line("Stopping VM.");
  if (process_gone()) return {};
  std::string saved = slot_file(qemu_saved_state_filename);
  std::string partial = saved + ".part";
  std::string error;
  int r = 0;
  int refusals = 0;
  double give_up = monotonic_seconds() + in_.mounted_folder_patience;
  for (;;) {
    if (!view_.paused_by_us && (r = simple("stop", in_.question_time_limit, error)) != 0) break;
    // Truncated at each try, so that nothing of a refused one stays in the file.
    int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      r = err_fopen;
      error = strerror(errno);
      break;
    }
    r = qmp_save_state_to_fd(*qmp_, fd, in_.change_time_limit, error);
    close(fd);
    take_events(true);
    if (r == err_timeout) answering_ = false;
    if (r == 0 || !refused_for_mounted_folder(error) || monotonic_seconds() > give_up) break;
    refusals++;
    simple("cont", in_.question_time_limit, error);
    sleep_seconds(retry_pause);
  }
  if (refusals > 0) log_line("QEMU refused the save %d times while the guest had the shared folder mounted.", refusals);
  // Only a whole state is ever taken in.
  if (r == 0 && rename(partial.c_str(), saved.c_str()) != 0) r = err_fwrite;
  if (r != 0) {
    remove_file(partial.c_str());
    log_line("ERROR: The VM's state could not be saved (%d): %s", r, escape_percent(error).c_str());
    log_line("VM did not stop when requested.");
  }
  int s = stop_process(in_.change_time_limit);
  if (r == 0 && s == 0) log_line("Successfully stopped VM.");
  // The failure of the save goes before that of the stop.
  return qemu_result(r ? r : s);
}

// Asks QEMU to quit and waits quit_wait seconds, then kills it and waits up to 10 s more. Returns
// 0 once the process is gone, also when it was gone already. On failure the process and its pid
// file are kept, so that it can be stopped later.
int QEMU_VM::stop_process(double quit_wait) {
  // Set before anything is sent, so that the events and the end which follow count as wanted.
  stopping_ = true;
  if (process_gone()) {
    forget_process();
    return 0;
  }
  std::string error;
  bool told = qmp_ && answering_ && !socket_.closed && simple("quit", in_.question_time_limit, error) == 0;
  if (told) {
    double deadline = monotonic_seconds() + quit_wait;
    while (!process_gone() && monotonic_seconds() < deadline) sleep_watching(process_, 0.1);
  }
  int r = 0;
  if (!process_gone()) {
    log_line(told ? "QEMU did not end when told to quit; killing it." : "QEMU can't be told to quit; killing it.");
    r = signal_process(process_, SIGKILL);
    double deadline = monotonic_seconds() + 10;
    while (!process_gone() && monotonic_seconds() < deadline) sleep_watching(process_, 0.1);
    if (!process_gone()) r = err_not_exited;
    log_line(r ? "VM was NOT successfully terminated." : "VM was successfully terminated.");
  }
  if (r == 0) {
    // Set directly instead of through apply_process_end, which would record a crash for a QEMU
    // that was killed without a SHUTDOWN.
    view_.ended = true;
    view_.state = next_vm_state(view_.state, VM_CONDITION::off);
    forget_process();
  }
  return r;
}

// Always closes the QMP connection, but gives up the process and removes its pid and socket files
// only once it has ended. A QEMU that still runs keeps its pid file, by which hold_left_qemu can
// find it.
void QEMU_VM::forget_process() {
  if (process_.pid != 0 && process_gone()) remove_file(slot_file(qemu_pid_filename).c_str());
  qmp_.reset();
  qmp_socket_close(socket_);
  if (process_.pid != 0 && process_ended(process_)) {
    release_process(process_);
    remove_file(slot_file(qemu_socket_filename).c_str());
  }
}

HV_RESULT QEMU_VM::power_off() {
  log_line("Powering off VM.");
  int r = stop_process(60);
  if (r == 0) log_line("Successfully stopped VM.");
  return qemu_result(r);
}

// To be called only when no QEMU runs on the slot. The VM's disk goes with its checkpoints and any
// saved state, so nothing can be restored afterwards. The base image isn't touched.
void QEMU_VM::remove_files() {
  for (const char* name : {qemu_socket_filename, qemu_pid_filename, qemu_saved_state_filename, qemu_screendump_filename,
                           qemu_console_filename, qemu_output_filename}) {
    remove_file(slot_file(name).c_str());
  }
  remove_file((slot_file(qemu_saved_state_filename) + ".part").c_str());
  if (!floppy_name_.empty()) {
    // The object that uses the image is let go before its file is removed.
    floppy_.reset();
    remove_file(slot_file(floppy_name_.c_str()).c_str());
  }
  remove_file(slot_file(qemu_overlay_filename).c_str());
}

HV_RESULT QEMU_VM::remove() {
  log_line("Deregistering VM. (%s)", escape_percent(vm_name_).c_str());
  int r = stop_process(60);
  // A QEMU that couldn't be stopped still uses these files, so they stay.
  if (r != 0) return qemu_result(r);
  remove_files();
  return {};
}

// Clears up what an earlier run may have left: first a process this object holds, then one known
// only from the pid file. If another VM still holds the disk, no file is removed in the end,
// except that stop_left_qemu may already have removed the pid file.
HV_RESULT QEMU_VM::remove_left() {
  if (process_.pid != 0) {
    if (int r = stop_process(60)) return qemu_result(r);
  }
  if (int r = stop_left_qemu()) return qemu_result(r);
  std::string overlay = slot_file(qemu_overlay_filename);
  if (file_exists(overlay)) {
    std::vector<std::string> argv;
    qemu_img_info_argv(in_.qemu_img, overlay, argv);
    std::string output;
    int status = 0;
    if (run_tool(argv, output, status, tool_time_limit) == 0 &&
        qemu_image_state(output, status) == QEMU_IMAGE_STATE::HELD) {
      log_line("The VM's disk %s is held by another VM; it stays.", qemu_overlay_filename);
      return {HV_CAUSE::vm_in_use, status};
    }
  }
  remove_files();
  return {};
}

int QEMU_VM::pid() const { return process_.pid != 0 && !process_.ended ? process_.pid : 0; }

double QEMU_VM::cpu_time() {
  if (process_.pid == 0) return 0;
  return process_tree_cpu_time(process_);
}

unsigned long QEMU_VM::exit_code() {
  // Called for its effect: it collects the status if the process has ended since. A result of 0
  // can therefore also mean that the process still runs or that its status isn't known.
  process_gone();
  // A QEMU killed by a signal has no exit code of its own.
  return wait_status_ != -1 && WIFEXITED(wait_status_) ? WEXITSTATUS(wait_status_) : 0;
}

bool QEMU_VM::network_bytes(double&, double&) {
  // QEMU's user-mode network counts no bytes it could tell.
  return false;
}

HV_RESULT QEMU_VM::set_network_access(bool enabled) {
  // Without a network or a QMP connection nothing is done, and that counts as success.
  if (!in_.job.enable_network || !qmp_) return {};
  QMP_REPLY reply;
  // net0 has to be the id that the command line gives the VM's network device.
  std::string args = std::string("{\"name\": \"net0\", \"up\": ") + (enabled ? "true" : "false") + "}";
  int r = qmp_->execute("set_link", args, reply, in_.question_time_limit);
  take_events(true);
  if (r == err_timeout) answering_ = false;
  if (r == 0 && !reply.ok) {
    log_line("QEMU refused set_link: %s", escape_percent(reply.error_text).c_str());
    r = -243;
  }
  // Changed only when QEMU has agreed, so observe() reports the link as it really is. start() sets
  // it to false for each new QEMU.
  if (r == 0) network_off_ = !enabled;
  return qemu_result(r);
}

void QEMU_VM::set_throttles(int cpu_percent, int network_kib_per_s) {
  if (throttles_told_) return;
  // A CPU limit of 0 or 100 and a network limit of 0 ask for nothing. The message comes once, at
  // the first real limit, however often the limits are set later.
  if ((cpu_percent > 0 && cpu_percent < 100) || network_kib_per_s > 0) {
    log_line("QEMU can't cap its VM's CPU use or network bandwidth; the client's limits (CPU %d%%, network %d KiB/s) "
             "are not applied.",
             cpu_percent, network_kib_per_s);
    throttles_told_ = true;
  }
}

void QEMU_VM::set_low_priority(bool low) {
  // Remembered even without a process, so that launch can apply it. PRIO_MAX is 20 on Linux, so
  // low means a nice value of 19, the weakest there is.
  low_priority_ = low;
  if (process_.pid == 0) return;
  set_process_priority(process_, low ? PRIO_MAX - 1 : 0);
}

void QEMU_VM::write_floppy(const std::string& data) {
  // Data for a VM without a floppy is dropped silently.
  if (floppy_) floppy_->send(data);
}

// The end of the current start's output only, since launch removes the file before each start.
// Empty when the file can't be read.
std::string QEMU_VM::output_tail(size_t bytes) const {
  std::string text;
  read_file_string(slot_file(qemu_output_filename).c_str(), text, bytes, true);
  trim_whitespace(text);
  return text;
}

void QEMU_VM::dump_diagnostics(HV_DIAGNOSTICS what) {
  if (what == HV_DIAGNOSTICS::exit_code) {
    // Collects the status first, so that the two lines below can tell an exit from a signal. With
    // no status to tell of, neither is logged.
    process_gone();
    if (wait_status_ != -1 && WIFEXITED(wait_status_)) log_line("QEMU's exit status: %lu", exit_code());
    if (wait_status_ != -1 && WIFSIGNALED(wait_status_)) log_line("QEMU was killed by signal %d.", WTERMSIG(wait_status_));
    return;
  }
  if (what == HV_DIAGNOSTICS::screen) {
    if (in_.job.enable_screenshots_on_error) screendump();
    return;
  }
  std::string output = output_tail(8192);
  log_line("QEMU's output (%s):\n%s", qemu_output_filename, escape_percent(output.empty() ? "(none)" : output).c_str());
  // The other kinds end with QEMU's output; only a full dump adds the guest's console.
  if (what != HV_DIAGNOSTICS::full) return;
  std::string console;
  read_file_string(slot_file(qemu_console_filename).c_str(), console, 8192, true);
  log_line("The guest's console (the end of %s):\n%s", qemu_console_filename, escape_percent(console).c_str());
}

void QEMU_VM::screendump() {
  // A QEMU that has timed out isn't asked, so a diagnosis doesn't wait for another timeout.
  if (!qmp_ || !answering_ || process_gone()) return;
  QMP_REPLY reply;
  // QEMU writes the picture itself, so it is given the path in the slot, quoted as a JSON string.
  std::string args = "{\"filename\": " + json_quote(slot_file(qemu_screendump_filename)) + "}";
  int r = qmp_->execute("screendump", args, reply, in_.question_time_limit);
  take_events(true);
  if (r == err_timeout) answering_ = false;
  if (r == 0 && reply.ok) log_line("The VM's screen is in %s.", qemu_screendump_filename);
  else log_line("No picture of the VM's screen: %s", escape_percent(r ? error_text(r) : reply.error_text).c_str());
}
