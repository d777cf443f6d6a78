// The job description "vbox_job.xml": how to build and run the job's VM and
// how the guest talks to the program. VBOX_JOB holds it with its defaults;
// parse reads it once at start-up. Unknown elements and stray text are told
// to the caller's sink and skipped, never fatal; a caller that checks the
// file follows the reader's walk item by item.
#ifndef VMC_JOBFILES_VBOX_JOB_H
#define VMC_JOBFILES_VBOX_JOB_H

#include <string>
#include <vector>

#include "lib/reader_sink.h"
#include "lib/xml.h"

// The kind of value an element of the job file holds, as the reader reads it.
enum JOB_VALUE_KIND { JOB_TEXT, JOB_NUMBER, JOB_INT, JOB_FLAG, JOB_TEXT_LIST, JOB_RULE };

struct JOB_ELEMENT {
  const char* name;
  JOB_VALUE_KIND kind;
};

// The children of "vbox_job" that the reader takes, in its order of testing
// (the port_forward rule last), and the children of "port_forward": both
// made from the reader's own tables.
const std::vector<JOB_ELEMENT>& job_elements();
const std::vector<JOB_ELEMENT>& port_forward_elements();

struct VBOX_PORT_FORWARD;

// One item of the job file as the reader meets it. A rule's items come
// between its RULE_START and RULE_END.
struct JOB_ITEM {
  enum KIND {
    TEXT,        // text between elements, skipped
    TAKEN,       // an element read into the record
    SKIPPED,     // a tag not read: unknown, its value refused, or an end tag
    RULE_START,  // a port_forward element begins
    RULE_END,    // it ended, or the input did inside it
  };
  KIND kind;
  bool in_rule;                             // inside a port_forward element
  const char* text = nullptr;               // TEXT and SKIPPED: as read
  const JOB_ELEMENT* element = nullptr;     // TAKEN
  double value = 0;                         // TAKEN: a number, whole number or flag as read
  const VBOX_PORT_FORWARD* rule = nullptr;  // RULE_END: the rule as read
};

// Follows the reader's walk, for what the record can't tell.
class JOB_WALK {
 public:
  virtual ~JOB_WALK() = default;
  virtual void item(const JOB_ITEM& item) = 0;
};

// One port forwarding rule; nports 0 and 1 both mean one port.
struct VBOX_PORT_FORWARD {
  int host_port = 0;
  int guest_port = 0;
  bool is_remote = false;  // host side listens on all addresses
  int nports = 0;

  // Reads the inside of a port_forward element, the reader just after its
  // start tag; messages go to sink, items to walk when given. 0, or -112
  // (input ended, or host or guest port missing).
  int parse(XML_READER& xp, READER_SINK& sink, JOB_WALK* walk = nullptr);
};

// A file in "shared" that the client is asked to upload while the job runs.
struct VBOX_INTERMEDIATE_UPLOAD {
  std::string file;
  bool reported = false;  // upload requested
  bool ignore = false;    // upload finished
};

struct VBOX_JOB {
  std::string os_name;
  std::string vm_disk_controller_type;
  std::string vm_disk_controller_model;
  std::string vm_graphics_controller_type;
  double vram_size_mb;
  double memory_size_mb;
  bool enable_vela_dataformat;
  bool enable_isocontextualization;
  bool enable_cache_disk;
  bool boot_iso;
  bool enable_network;
  bool network_bridged_mode;
  bool enable_shared_directory;
  bool enable_scratch_directory;
  bool enable_floppyio;
  bool enable_remotedesktop;
  bool enable_zuvo;
  bool enable_graphics_support;
  bool enable_screenshots_on_error;
  bool enable_vm_savestate_usage;
  bool disable_automatic_checkpoints;
  double job_duration;
  std::string fraction_done_filename;
  std::string heartbeat_filename;
  double minimum_heartbeat_interval;
  int pf_guest_port;
  int pf_host_port;
  std::vector<VBOX_PORT_FORWARD> port_forward;
  double minimum_checkpoint_interval;
  std::vector<std::string> copy_to_shared;
  bool copy_cmdline_to_shared;
  std::vector<std::string> trickle_trigger_file;
  std::vector<VBOX_INTERMEDIATE_UPLOAD> intermediate_upload_file;
  std::string completion_trigger_file;
  std::string temporary_exit_trigger_file;
  std::string multiattach_vdi_file;
  // Seconds a VBoxManage command may take at least; 0 keeps the built-in
  // limits, and a smaller value never lowers them.
  double vboxmanage_timeout;
  // The hypervisor that runs the VM: "" or "virtualbox" for VirtualBox,
  // "qemu" for QEMU.
  std::string hypervisor;
  // QEMU's base disk in the slot ("" for the default name) and its format,
  // "qcow2" or "raw"; used read-only under the job's own overlay.
  std::string qemu_disk_image;
  std::string qemu_disk_format;
  // A guest without a boot loader: its kernel and initial ramdisk in the
  // slot, and the kernel's command line.
  std::string qemu_kernel;
  std::string qemu_initrd;
  std::string qemu_kernel_append;

  VBOX_JOB() { clear(); }
  // Every field to its default, lists empty.
  void clear();
  // Reads the job file logical_name of directory dir, resolved through its
  // soft link; messages go to sink, the walk's items to walk when given.
  // 0; -108 when it won't open; -112 when the root is not "vbox_job" or the
  // input ends before "/vbox_job" (fields read until then are kept).
  int parse(const std::string& dir, READER_SINK& sink, JOB_WALK* walk = nullptr,
            const char* logical_name = "vbox_job.xml");
};

// The hypervisor a job names; unknown for a name this program doesn't drive.
enum class JOB_HYPERVISOR { virtualbox, qemu, unknown };
JOB_HYPERVISOR job_hypervisor(const VBOX_JOB& job);

#endif
