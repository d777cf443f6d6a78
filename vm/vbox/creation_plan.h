// VM creation as a plan: the job, the VM's names and the host's facts turned
// into the ordered steps that create the VM, each with the lines it logs, its
// VBoxManage command line and item, and whether a failure ends creation.
// creation_plan is pure; the VM object runs the plan (create_vm), and the
// checker runs the same plan against a VirtualBox of its own. What only
// the host can answer while creating (the bridged interface, the extension
// pack, free ports) is a step that asks; the plan ends at the first one not
// answered yet and is made again once it is.
#ifndef VMC_VM_VBOX_CREATION_PLAN_H
#define VMC_VM_VBOX_CREATION_PLAN_H

#include <string>
#include <vector>

#include "jobfiles/vbox_job.h"
#include "vm/vbox/command_line.h"

// Why hardware acceleration is switched off, in the order they are tested.
enum ACCELERATION_REASON {
  NO_CPU_EXTENSIONS,   // neither "vmx" nor "svm" among the processor's features
  UNDER_HYPERVISOR,    // "hypervisor" among them
  FAILED_BEFORE,       // the client (newer than 7.2.16) says it failed before
  LEGACY_ONE_CPU,      // a client of 7.2.16 or older, and one CPU for the VM
};

struct ACCELERATION_FACTS {
  std::string cpu_features;  // the host's processor feature list
  int client_major = 0, client_minor = 0, client_release = 0;
  bool vm_extensions_disabled = false;
  std::string vm_cpu_count;  // as given to "--cpus"
};

// Every reason that holds; acceleration is off when there is any.
std::vector<ACCELERATION_REASON> acceleration_verdict(const ACCELERATION_FACTS& facts);

// What the host answered during creation; the plan asks for what is unset.
struct CREATION_ANSWERS {
  bool interface_known = false;
  std::string interface;  // the default network interface ("" when none)
  bool extpack_known = false;
  bool extpack = false;   // the extension pack with remote desktop is installed
  int web_port = 0;       // a free port for the web application's rule
  int desktop_port = 0;   // a free port for remote desktop
};

struct CREATION_INPUT {
  VBOX_JOB job;  // as read, before creation replaces anything in it
  std::string vm_name;
  std::string vm_description;
  int slot_number = 0;
  std::string slot;  // the slot directory's path
  std::string image_filename, iso_image_filename, cache_disk_filename, floppy_image_filename;
  std::string guest_additions;    // path, or empty
  std::string scratch_directory;  // the project's scratch folder
  std::string project_dir;
  bool vbox_newer_4_2 = true;  // VirtualBox newer than 4.2.0
  bool vbox_newer_4_3 = true;  // and than 4.3.0
  ACCELERATION_FACTS acceleration;
  CREATION_ANSWERS answers;
};

struct CREATION_STEP {
  enum ACTION {
    NOTE,                // only the log lines
    RUN,                 // the command
    FAIL,                // creation ends with result
    REPLACE_CONTROLLER,  // the job's disk controller becomes sata, IntelAHCI
    ASK_INTERFACE,       // the host's default network interface
    ASK_EXTPACK,         // whether the extension pack is installed
    TAKE_WEB_PORT,       // a free port into the job's pf_host_port
    ADD_WEB_RULE,        // rule joins the job's port_forward list
    TAKE_DESKTOP_PORT,   // a free port for remote desktop
    ATTACH_MULTIATTACH,  // the multi-attach procedure on the parent at path
    MAKE_FLOPPY,         // the floppy image and its channel
  };
  ACTION action = NOTE;
  std::vector<std::string> log;  // logged before the step is done
  VBOX_COMMAND command;
  const char* item = "";
  bool stops = true;  // a failed command ends creation with its result
  int result = 0;
  std::string path;
  VBOX_PORT_FORWARD rule;
};

// The steps, in order, up to the end or to the first question not answered.
std::vector<CREATION_STEP> creation_plan(const CREATION_INPUT& input);

// The result of creation for a 64-bit guest without hardware acceleration.
const int creation_needs_acceleration = -178;

#endif
