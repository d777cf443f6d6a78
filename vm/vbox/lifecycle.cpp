// VM lifecycle: getting a usable registered VM and starting it, driving the
// running VM, checkpoints as snapshots, and removing the VM and its media.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/fs.h"
#include "lib/proc.h"
#include "lib/text.h"
#include "vm/vbox/command_runner.h"
#include "vm/vbox/choices.h"
#include "vm/vbox/vbox_vm.h"

namespace {

// A machine with the same UUID is registered already.
const int vbox_e_object_in_use = static_cast<int>(0x80BB000Cu);
const int vbox_e_object_not_found = static_cast<int>(0x80BB0001u);

// Moves a settings file that VirtualBox refused out of the way of createvm,
// keeping it beside for a look; an older one set aside is replaced.
bool set_aside(const std::string& settings_file, std::string& kept_as) {
  kept_as = settings_file + "-damaged";
  return rename(settings_file.c_str(), kept_as.c_str()) == 0;
}

// Both name one existing file, through whatever links.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Present while the VM is being made: a start that VirtualBox stopped
// answering half-way leaves it, and the next start makes the VM again
// instead of starting what was left.
const char unfinished_vm_marker[] = "vbox_unfinished_vm";

// Unregisters what an unfinished creation left, keeping its media, and
// removes its settings file so that nothing re-registers it.
int remove_unfinished_vm(VBOX_BASE& vm, bool registered) {
  log_line("NOTE: The VM was left unfinished by an earlier start; it is made again.");
  vm.vm_name = vm.vm_master_name;
  if (registered) vm.deregister_vm(false);
  std::string slot;
  vm.get_slot_directory(slot);
  std::string settings = slot + "/" + vm.vm_master_name + "/" + vm.vm_master_name + ".vbox";
  remove_file(settings.c_str());
  remove_file((settings + "-prev").c_str());
  return vm.stopped_answering() ? -182 : 0;
}

}  // namespace

// Step 1 of run: is_registered's answer (-161 for a VM to register or make),
// with a VM of this name registered from another folder, or left unfinished
// by an earlier start, taken care of. A failure that ends run is given in
// failed instead.
int VBOX_BASE::registration(int& failed) {
  failed = 0;
  int rc = is_registered();
  if (rc == 0 && !registered_settings_file.empty() && !same_file(registered_settings_file, vm_settings_file())) {
    // Another slot's VM of the same name: using it would run another job's
    // disk, and cleaning it up would delete it.
    if (path_exists(registered_settings_file.c_str())) {
      log_line("ERROR: A VM named '%s' is registered from another folder ('%s'); it is left alone.",
               vm_master_name.c_str(), registered_settings_file.c_str());
      failed = vbox_e_session_locked;
      return rc;
    }
    // Its folder is gone, and with it the snapshot's disks and saved state.
    log_line("WARNING: The VM is registered from a settings file that is gone ('%s'); it is unregistered "
             "and set up again.",
             registered_settings_file.c_str());
    vm_name = vm_master_name;
    deregister_vm(false);
    rc = -161;
  }
  if (path_exists(unfinished_vm_marker) && (rc == 0 || rc == -161)) {
    failed = remove_unfinished_vm(*this, rc == 0);
    rc = -161;
  }
  return rc;
}

// Step 2 of run, for a VM that VirtualBox does not know: the settings file
// of the slot registered, or the VM made afresh (created set then).
int VBOX_BASE::register_or_create(bool& created) {
  if (is_vm_settings_file_present()) {
    int rc = register_vm();
    if (rc == 0) return 0;
    std::string kept_as;
    if (!(settings_file_rejected && set_aside(vm_settings_file(), kept_as))) {
      log_line("Could not register");
      return rc;
    }
    log_line("WARNING: The VM's settings file cannot be registered (%d); it is kept as '%s' and the VM "
             "is created afresh.",
             rc, kept_as.c_str());
  }
  if (is_disk_image_registered()) {
    int rc = deregister_stale_vm();
    if (rc) {
      log_line("Could not deregister stale VM");
      return rc;
    }
  }
  if (FILE* f = fopen(unfinished_vm_marker, "we")) {
    fprintf(f, "%s\n", vm_master_name.c_str());
    fclose(f);
  }
  int rc = create_vm();
  if (rc) {
    // A step after createvm failed: the VM is there, as far as it was set up.
    log_line(is_vm_settings_file_present() ? "Could not finish setting up the VM, which VirtualBox created and "
                                             "registered."
                                           : "Could not create VM");
    return rc;
  }
  created = true;
  remove_file(unfinished_vm_marker);
  return 0;
}

void forget_unfinished_vm() { remove_file(unfinished_vm_marker); }

int VBOX_BASE::run(bool do_restore_snapshot) {
  // A VM created in this run has no snapshot, whatever the checkpoint says.
  bool created = false;
  int failed = 0;
  int rc = registration(failed);
  if (failed) return failed;
  if (rc == -161) {
    rc = register_or_create(created);
    if (rc) return rc;
  }
  if (register_only) return -108;

  vm_name = vm_master_name;
  poll_showvminfo(false);
  if (state().online()) {
    log_line("VM was running");
    if (poweroff()) {
      log_line("Could not stop running VM");
      return -149;
    }
  }
  if (do_restore_snapshot && created && !job.disable_automatic_checkpoints) {
    log_line("WARNING: The VM has no snapshot to restore (it was created afresh); starting it from the "
             "beginning.");
  } else if (do_restore_snapshot) {
    rc = restore_snapshot();
    if (rc) {
      log_line("Could not restore from snapshot");
      return rc;
    }
  }
  if (runtime.stop_requested()) return vm_run_stop_requested;
  rc = start();
  if (rc) {
    log_line("Could not start");
    return rc;
  }
  return 0;
}

void VBOX_BASE::cleanup() {
  poweroff();
  deregister_vm(true);
  sleep_seconds(5);
}

int VBOX_BASE::remove_left_vm() {
  vm_name = vm_master_name;
  int rc = is_registered();
  if (rc != 0 && rc != -161) return rc;
  // A VM of this name from another slot's folder is another job's; this
  // job's is gone already.
  if (rc == 0 && !registered_settings_file.empty() && path_exists(registered_settings_file.c_str()) &&
      !same_file(registered_settings_file, vm_settings_file()))
    return 0;
  if (rc == 0) {
    // As a start finds it: VirtualBox's state, and its process, should it
    // not power off, taken only when it is this VM's.
    poll_showvminfo(false);
    get_vm_process_id();
    poweroff();
  }
  deregister_vm(true);
  sleep_seconds(5);
  rc = is_registered();
  if (rc == -161) return 0;
  return rc ? rc : vbox_e_session_locked;
}

int VBOX_BASE::find_started_vm_process() {
  int known = vm_pid;
  // Only a process bound to this VM is taken (get_vm_process_id).
  if (get_vm_process_id() == 0 && vm_pid > 0 && !process_ended(held_vm_process(*this))) return 0;
  vm_pid = known;
  return -161;
}

int VBOX_BASE::launch_vm_process() {
  const char* program = headless ? "VboxHeadless.exe" : "VirtualBox.exe";
  std::vector<std::string> args = {program, "--startvm", vm_name};
  if (headless) {
    args.push_back("--vrde config");
  } else {
    args.push_back("--no-startvm-errormsgbox");
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int result = 0;
  pid_t pid = fork();
  if (pid == 0) {
    execv(program, argv.data());
    _exit(errno);
  }
  if (pid < 0) {
    int err = errno;
    log_line("Status Report: Launching virtualbox/vboxheadless failed!.");
    log_line("        Error: %s (%d)", strerror(err), err);
    result = -147;
  } else {
    vm_pid = pid;
  }
  std::string command;
  for (const std::string& a : args) command += (command.empty() ? "" : " ") + a;
  vbox_trace(command, "", result);
  return result;
}

namespace vboxmanage {

VBOX_COMMAND VBOX_VM::on_vm(const char* subcommand) const {
  VBOX_COMMAND c(subcommand);
  c.lit(" \"").val(vm_name).lit("\" ");
  return c;
}

int VBOX_VM::register_vm() {
  log_line("Register VM. (%s, slot#%d)", vm_master_name.c_str(), slot_number());
  vm_name = vm_master_name;
  std::string settings_file = vm_settings_file();
  VBOX_COMMAND command("registervm ");
  command.lit("\"").val(settings_file).lit("\" ");
  std::string output;
  int r = vbm_popen(command, output, "register", true, true, true);
  // VirtualBox names the file it could not load; a locked session, a
  // service that did not answer or a duplicate UUID are not the file's fault.
  settings_file_rejected = r != 0 && output.find(settings_file) != std::string::npos &&
                           r != vbox_e_session_locked && r != vbox_e_service_failed &&
                           r != vbox_e_rpc_unavailable && r != vbox_e_object_in_use;
  return r;
}

int VBOX_VM::deregister_vm(bool delete_media) {
  std::string slot;
  get_slot_directory(slot);
  std::string output;
  log_line("Deregistering VM. (%s, slot#%d)", vm_name.c_str(), slot_number());
  // VirtualBox's answer for a VM it does not know: an earlier run's clean-up
  // removed it, so there is nothing of it to remove but its media.
  bool known = cleanup_snapshots(true) != vbox_e_object_not_found;
  if (!known) log_line("NOTE: VirtualBox no longer knows the VM; only its media are removed.");
  if (known && is_virtualbox_version_newer(4, 2, 0)) {
    log_line("Removing network bandwidth throttle group from VM.");
    VBOX_COMMAND c = on_vm("bandwidthctl");
    c.lit("remove \"").val(vm_name + "_net").lit("\" ");
    vbm_popen(c, output, "network throttle group (remove)", false, false, true);
  }
  if (known && job.enable_floppyio) {
    VBOX_COMMAND c = on_vm("storagectl");
    c.lit("--name \"Floppy Controller\" ").lit("--remove ");
    vbm_popen(c, output, "deregister storage controller (floppy disk)", false, false, true);
  }
  if (known) {
    log_line("Removing VM from VirtualBox.");
    // "--delete" also deletes every disk attached to the VM; a stale VM holds
    // this job's own disk image, which must survive its removal.
    VBOX_COMMAND unregister = on_vm("unregistervm");
    if (delete_media) unregister.lit("--delete ");
    vbm_popen(unregister, output, "delete VM", false, false, true);
  }

  auto close_medium = [&](const char* kind, const std::string& file, const char* item) {
    VBOX_COMMAND c("closemedium ");
    c.lit(kind).lit(" \"").val(slot + "/" + file).lit("\" ");
    if (delete_media) c.lit("--delete ");
    vbm_popen(c, output, item, false, false, true);
  };
  if (job.enable_isocontextualization) {
    log_line("Removing virtual ISO 9660 disk from VirtualBox.");
    close_medium("dvd", iso_image_filename, "remove virtual ISO 9660 disk");
    if (job.enable_cache_disk) {
      log_line("Removing virtual cache disk from VirtualBox.");
      close_medium("disk", cache_disk_filename, "remove virtual cache disk");
    }
  }
  if (job.enable_floppyio) {
    log_line("Removing virtual floppy disk from VirtualBox.");
    close_medium("floppy", floppy_image_filename, "remove virtual floppy disk");
  }
  return 0;
}

int VBOX_VM::deregister_stale_vm() {
  std::string slot;
  get_slot_directory(slot);
  const std::string& probe = job.enable_isocontextualization ? cache_disk_filename : image_filename;
  VBOX_COMMAND info("showhdinfo \"");
  info.val(slot + "/" + probe).lit("\" ");
  std::string output;
  int r = vbm_popen(info, output, "get HDD info", true, true, true);
  if (r) return r;
  size_t at = output.find("(UUID: ");
  if (at != std::string::npos) {
    at += strlen("(UUID: ");
    size_t end = output.find(')', at);
    vm_name = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return deregister_vm(false);
  }
  auto close_medium = [&](const char* kind, const std::string& file, const char* item, bool retry) {
    VBOX_COMMAND c("closemedium ");
    c.lit(kind).lit(" \"").val(slot + "/" + file).lit("\" ");
    vbm_popen(c, output, item, false, retry, true);
  };
  if (job.enable_isocontextualization) {
    close_medium("dvd", iso_image_filename, "remove virtual ISO 9660 disk", true);
    if (job.enable_cache_disk) {
      close_medium("disk", cache_disk_filename, "remove virtual cache disk", true);
    }
  } else {
    close_medium("disk", image_filename, "remove virtual disk", false);
    if (job.enable_floppyio) {
      close_medium("floppy", floppy_image_filename, "remove virtual floppy disk", false);
    }
  }
  return 0;
}

int VBOX_VM::start() {
  vm_log_position = 0;
  set_state(started_vm_state(state()));
  relay_guest_log = true;
  // The VM process this start makes starts after this moment.
  release_process(vm_process);
  vm_process_started_after = boot_clock_ticks();
  log_line("Starting VM using VBoxManage interface. (%s, slot#%d)", vm_name.c_str(), slot_number());
  VBOX_COMMAND command("startvm \"");
  command.val(vm_name).lit("\"");
  if (headless) command.lit(" --type headless");
  std::string output;
  int r = vbm_popen(command, output, "start VM", true, false, true);
  start_error = r ? output : "";
  bool ran_to_its_end = false;
  if (r == 0) {
    int sleeps = 0;
    do {
      sleep_seconds(1);
      ++sleeps;
      if (get_vm_process_id() == 0) break;
      // A stop or an abort is not held up by the wait; the VM that
      // VirtualBox started is the end's to power off.
      if (runtime.end_requested()) {
        r = vm_run_stop_requested;
        break;
      }
      // A guest that ran and powered off before its process was found has
      // ended as its job says, not as a start that failed.
      poll(false);
      ran_to_its_end = !state().online() && ran_since_start();
    } while (!ran_to_its_end && sleeps < 46);
    if (vm_pid == 0 && !ran_to_its_end && r == 0) r = -182;
    // VirtualBox did start the VM, only its process id is unknown: the end
    // that follows must power it off, or it would run on, locked.
    if (r) set_state(next_vm_state(state(), VM_CONDITION::starting));
  }
  if (r == vm_run_stop_requested) {
    log_line("NOTE: The start stops: the job is asked to end.");
  } else if (r) {
    log_line("VM failed to start.");
  } else if (ran_to_its_end) {
    log_line("NOTE: The VM ran to its end before its process id was found.");
  } else {
    log_line("Successfully started VM. (PID = '%d')", vm_pid);
    vm_pid_valid = true;
  }
  return r;
}

int VBOX_VM::stop_with(const char* first_line, const char* action, const char* item,
                       const char* still_online) {
  // While the VM process exists it keeps the machine locked, so that the VM
  // could never be unregistered: a VM that is not online but still has its
  // process (guru meditation, a state outside the table, a process still
  // tearing down after its last state line) is stopped too, and awaited. One
  // that is neither is not said to be stopped.
  auto alive = [this] { return vm_pid > 0 && !process_ended(held_vm_process(*this)); };
  if (!state().online() && !alive()) return 0;
  log_line("%s", first_line);
  VBOX_COMMAND command("controlvm \"");
  command.val(vm_name).lit("\" ").lit(action);
  std::string output;
  int r = vbm_popen(command, output, item, true, false, true);
  if (r == 0) {
    double deadline = monotonic_seconds() + 300;
    do {
      // A VM whose process is gone is off, even when its state can't be read.
      bool unread = poll(false) != 0;
      if ((!state().online() || (unread && vm_pid > 0)) && !state().is(VM_CONDITION::saving) && !alive()) break;
      sleep_seconds(1);
    } while (monotonic_seconds() <= deadline);
  }
  if (state().online() || alive()) {
    log_line("%s", still_online);
    // Without a known process there is nothing to kill; pid 0 would signal
    // this program's whole process group. A VM process that has ended is
    // not killed again: its pid may be another's now.
    int k = vm_pid > 0 ? signal_process(held_vm_process(*this), SIGKILL) : -164;
    log_line(k ? "VM was NOT successfully terminated." : "VM was successfully terminated.");
    return k;
  }
  log_line("Successfully stopped VM.");
  return 0;
}

int VBOX_VM::stop() {
  return stop_with("Stopping VM.", "savestate", "stop VM", "VM did not stop when requested.");
}

int VBOX_VM::poweroff() {
  return stop_with("Powering off VM.", "poweroff", "poweroff VM",
                   "VM did not power off when requested.");
}

int VBOX_VM::pause() {
  reset_vm_process_priority();
  VBOX_COMMAND command("controlvm \"");
  command.val(vm_name).lit("\" pause");
  std::string output;
  int r = vbm_popen(command, output, "pause VM", true, true, true);
  if (r == 0) set_state(next_vm_state(state(), VM_CONDITION::paused));
  return r;
}

int VBOX_VM::resume() {
  lower_vm_process_priority();
  VBOX_COMMAND command("controlvm \"");
  command.val(vm_name).lit("\" resume");
  std::string output;
  int r = vbm_popen(command, output, "resume VM", true, true, true);
  if (r == 0) set_state(next_vm_state(state(), VM_CONDITION::running));
  return r;
}

int VBOX_VM::create_snapshot(double elapsed_time) {
  if (job.disable_automatic_checkpoints) return 0;
  log_line("Creating new snapshot for VM.");
  // A VM that the client has suspended is taken as it is, and stays paused.
  bool was_paused = state().is(VM_CONDITION::paused);
  if (!was_paused) pause();
  VBOX_COMMAND command = on_vm("snapshot");
  command.lit("take quirn_").val(clamp_to_int(elapsed_time));
  std::string output;
  int r = vbm_popen(command, output, "create new snapshot", true, true, true);
  if (r) return r;
  if (!was_paused) resume();
  poll(false);
  cleanup_snapshots(false);
  // "Checkpoint completed." is the caller's, once the checkpoint file holds it.
  return 0;
}

int VBOX_VM::cleanup_snapshots(bool delete_active) {
  VBOX_COMMAND list = on_vm("snapshot");
  list.lit("list ");
  std::string output;
  int r = vbm_popen(list, output, "enumerate snapshot(s)", !delete_active, false, true);
  if (r) return r;
  output.insert(0, " \n");
  // Lines are the texts between consecutive line ends, walked last first.
  size_t end = output.rfind('\n');
  while (end != std::string::npos && end > 0) {
    size_t begin = output.rfind('\n', end - 1);
    if (begin == std::string::npos) break;
    std::string line = output.substr(begin + 1, end - begin - 1);
    end = begin;
    if (line.find("does not have any snapshots") != std::string::npos) break;
    if (!delete_active && line.find('*') != std::string::npos) continue;
    size_t at = line.find("(UUID: ");
    if (at == std::string::npos) continue;
    at += strlen("(UUID: ");
    size_t close = line.find(')', at);
    std::string uuid = line.substr(at, close == std::string::npos ? std::string::npos : close - at);
    log_line("Deleting stale snapshot.");
    VBOX_COMMAND del = on_vm("snapshot");
    del.lit("delete \"").val(uuid).lit("\" ");
    std::string del_output;
    r = vbm_popen(del, del_output, "delete stale snapshot", !delete_active, false, true);
    if (r) return r;
  }
  return 0;
}

int VBOX_VM::restore_snapshot() {
  if (job.disable_automatic_checkpoints) return 0;
  log_line("Restore from previously saved snapshot.");
  VBOX_COMMAND command = on_vm("snapshot");
  command.lit("restorecurrent ");
  std::string output;
  int r = vbm_popen(command, output, "restore current snapshot", true, false, true);
  // The snapshot went with the VM's folder or settings; a cold boot is all
  // that is left, and better than losing the job.
  if (output.find("does not have any snapshots") != std::string::npos) {
    log_line("WARNING: The VM has no snapshot to restore; starting it from the beginning.");
    return 0;
  }
  if (r) return r;
  log_line("Restore completed.");
  return 0;
}

}  // namespace vboxmanage
