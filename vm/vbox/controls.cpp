// VM controls and failure reports: network access, CPU and network throttles,
// the VM process's priority and the note texts of a failed start.
#include <sys/resource.h>

#include <cerrno>

#include "lib/proc.h"
#include "vm/hypervisor.h"
#include "vm/vbox/command_runner.h"
#include "vm/vbox/vbox_vm.h"

namespace {

// By FAILURE_NOTE, from cleanup_needed on.
const char* const message_texts[] = {
    "   QUIRN will be notified that it needs to clean up the environment.\n"
    "         This is a temporary problem and so this job will be rescheduled for another time.\n",

    "   NOTE: VM was already running.\n"
    "               QUIRN will be notified that it needs to clean up the environment.\n"
    "               This might be a temporary problem and so this job will be rescheduled for "
    "another time.\n",

    "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was configured "
    "to require\n"
    "               hardware acceleration for virtual machines, but your processor does not "
    "support the required feature.\n"
    // Only the volunteer can change this, so the note says whose it is.
    "               This is a setting of this computer, not a fault of the job: its owner can enable\n"
    "               VT-x (Intel) or AMD-V (AMD) in the computer's BIOS, where the processor has it.\n"
    "               Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n",

    "   VboxSvc crashed while attempting to restore the current snapshot.  This is a critical\n"
    "               operation and this job cannot be recovered.\n",

    "   NOTE: VM session lock error encountered.\n"
    "               QUIRN will be notified that it needs to clean up the environment.\n"
    "               This might be a temporary problem and so this job will be rescheduled for "
    "another time.\n",

    "   NOTE: QUIRN has detected that your computer's processor supports hardware acceleration "
    "for\n"
    "               virtual machines but the hypervisor failed to successfully launch with this "
    "feature enabled.\n"
    "               This means that the hardware acceleration feature has been disabled in the "
    "computer's BIOS.\n"
    "               Please enable this feature in your computer's BIOS.\n"
    "               Intel calls it 'VT-x'\n"
    "               AMD calls it 'AMD-V'\n"
    "               More information can be found here: "
    "https://en.wikipedia.org/wiki/X86_virtualization\n"
    "               Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n",

    "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
    "acceleration\n"
    "               for virtual machines feature in exclusive mode.\n",

    "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
    "machine.\n"
    "               This might be a temporary problem and so this job will be rescheduled for "
    "another time.\n",

    "   NOTE: VM failed to enter an online state within the timeout period.\n"
    "               This might be a temporary problem and so this job will be rescheduled for "
    "another time.\n",

    "VM environment needs to be cleaned up.",
    "Foreign VM Hypervisor locked hardware acceleration features.",
    "VM Hypervisor was unable to allocate enough memory to start VM.",
    "VM Hypervisor failed to enter an online state in a timely fashion.",
};

const int message_count = sizeof message_texts / sizeof message_texts[0];
// The array holds 13 texts, so reason_not_online must have the value 13. This catches a text or a
// note added alone, but not two texts in the wrong order: the order has to follow the enum by
// hand.
static_assert(message_count == static_cast<int>(FAILURE_NOTE::reason_not_online), "a text for every note");

// Through the VM process's handle: never a process that took its pid.
int set_priority(VBOX_BASE& vm, int value) {
  // A vm_pid of 0 means that there is no process to act on; the answer is then 0 and no handle is
  // asked for.
  if (vm.vm_pid == 0) return 0;
  return set_process_priority(held_vm_process(vm), value);
}

}  // namespace

// The notes are numbered from cleanup_needed, which maps to index 0. A note before it, or one past
// the last text, gives an empty string instead of a read outside the array.
std::string note_text(FAILURE_NOTE note) {
  int index = static_cast<int>(note) - static_cast<int>(FAILURE_NOTE::cleanup_needed);
  if (index < 0 || index >= message_count) return std::string();
  return message_texts[index];
}

namespace vboxmanage {

int VBOX_VM::set_network_access(bool enabled) {
  // Set before the command runs and not taken back if it fails, so the flag tells what was last
  // asked for, not what VirtualBox has carried out.
  network_suspended = !enabled;
  log_line(enabled ? "Enabling network access for VM." : "Disabling network access for VM.");
  // A running VM refuses modifyvm (its session is locked); its cable is
  // switched through the running machine instead.
  VBOX_COMMAND command;
  // For a VM named quirn_1 that is to lose its network, the running form is controlvm "quirn_1"
  // setlinkstate1 off, and the other form is modifyvm with --cableconnected1 off.
  if (state().online()) {
    command = VBOX_COMMAND("controlvm \"");
    command.val(vm_name).lit("\" setlinkstate1 ").lit(enabled ? "on" : "off");
  } else {
    command = on_vm("modifyvm");
    command.lit(enabled ? "--cableconnected1 on " : "--cableconnected1 off ");
  }
  std::string output;
  return vbm_popen(command, output, enabled ? "enable network" : "disable network", true, true, true);
}

// The percentage goes into the command as given, so 50 becomes "cpuexecutioncap 50". A value that
// VirtualBox refuses shows only in the returned result code.
int VBOX_VM::set_cpu_usage(int percent) {
  log_line("Setting CPU throttle for VM. (%d%%)", percent);
  VBOX_COMMAND command = on_vm("controlvm");
  command.lit("cpuexecutioncap ").val(percent).lit(" ");
  std::string output;
  return vbm_popen(command, output, "CPU throttle", true, true, true);
}

// A value of 0 stands for no throttle. How that is expressed depends on the VirtualBox version,
// but either way exactly one command is run and its result returned.
int VBOX_VM::set_network_usage(int kilobytes) {
  if (kilobytes) {
    log_line("Setting network throttle for VM. (%dKB)", kilobytes);
  } else {
    log_line("Setting network throttle for VM. (1024GB)");
  }
  std::string output;
  // Without a version newer than 4.2.0 the speed is set on the network card itself, and 0 is
  // passed on as it is, with no substitute value.
  if (!is_virtualbox_version_newer(4, 2, 0)) {
    VBOX_COMMAND command = on_vm("modifyvm");
    command.lit("--nicspeed1 ").val(kilobytes).lit(" ");
    return vbm_popen(command, output, "network throttle", true, true, true);
  }
  // The limit belongs to a bandwidth group named after the VM, such as quirn_1_net. The set
  // subcommand changes an existing group, so the name must match the one used when the group was
  // created.
  VBOX_COMMAND command = on_vm("bandwidthctl");
  command.lit("set \"").val(vm_name + "_net").lit("\" ");
  if (kilobytes) {
    // The capital K matters: VBoxManage takes it as kilobytes and a small k as kilobits, an eighth
    // of the speed.
    command.lit("--limit ").val(kilobytes).lit("K ");
    return vbm_popen(command, output, "network throttle (set)", true, true, true);
  }
  // The group stays in place, so the throttle is lifted by a limit too high to be reached, the
  // same 1024 GB that the log line names.
  command.lit("--limit 1024G ");
  return vbm_popen(command, output, "network throttle (set default value)", true, true, true);
}

// On the nice scale a larger number means a lower priority, so 10 makes the VM yield to ordinary
// programs at 0.
int VBOX_VM::lower_vm_process_priority() { return set_priority(*this, 10); }

// Puts back the normal value 0, not whatever the process had before it was lowered.
int VBOX_VM::reset_vm_process_priority() { return set_priority(*this, 0); }

}  // namespace vboxmanage
