// The QEMU command line of a job's VM, as an argument vector (never a shell
// string): a plain description in, QEMU's options out. Paths reach QEMU
// inside option values whose commas QEMU reads as separators, so each is
// written with its commas doubled: a slot path can name a file, never add
// an option. Also the qemu-img lines of the job's disk: the overlay over the
// shared base, and the look at a disk that tells whether another VM holds
// it, with the readings of their answers.
#ifndef VMC_VM_QEMU_QEMU_COMMAND_LINE_H
#define VMC_VM_QEMU_QEMU_COMMAND_LINE_H

#include <string>
#include <vector>

// kvm:tcg lets QEMU fall back to TCG where KVM cannot be opened; TCG alone
// is the job host's choice where KVM opens but does not run guests.
enum class QEMU_ACCEL { KVM_OR_TCG, KVM, TCG };

struct QEMU_PORT_FORWARD {
  int host_port = 0;   // on the host's 127.0.0.1
  int guest_port = 0;
};

struct QEMU_VM_CONFIG {
  std::string program = "qemu-system-x86_64";
  std::string name;                 // the VM's name, shown by QEMU
  int memory_mb = 256;
  int cpus = 1;
  std::string overlay;              // the job's qcow2 over the base image; checkpoints live in it
  std::string shared_folder;        // exported over 9p; empty for none
  std::string shared_tag = "shared";
  std::string floppy;               // attached read-only (a writable one blocks checkpoints)
  bool network = false;             // user-mode network; port forwards need it
  std::vector<QEMU_PORT_FORWARD> port_forwards;
  QEMU_ACCEL accel = QEMU_ACCEL::KVM_OR_TCG;
  bool pause_on_panic = true;       // pvpanic device and -action panic=pause
  std::string qmp_socket;           // QEMU listens there; required
  std::string loadvm;               // a snapshot in the overlay to start from
  int incoming_fd = -1;             // a saved state to restore from this descriptor
  std::string console_log;          // the guest's serial console into this file
  // Direct kernel boot (a guest without a boot loader on its disk).
  std::string kernel;
  std::string initrd;
  std::string kernel_append;
};

// 0 with argv filled; -178 ("invalid parameter") for a description QEMU
// could not run: no overlay or QMP socket, memory or CPUs out of range, a
// port out of range, port forwards without the network, both loadvm and
// incoming_fd, an initrd or append without a kernel, a text with a zero
// byte or line end, a shared tag that is not a plain word.
int qemu_command_line(const QEMU_VM_CONFIG& config, std::vector<std::string>& argv);

// A text as an option value: commas doubled.
std::string qemu_option_value(const std::string& text);

// qemu-img create of the overlay over the base image (base_format "qcow2"
// or "raw"). A relative base path is taken from the overlay's folder by
// qemu-img, so the base should be absolute. -178 for an empty name or
// format, or a format other than qcow2 and raw.
int qemu_img_create_argv(const std::string& qemu_img, const std::string& base,
                         const std::string& base_format, const std::string& overlay,
                         std::vector<std::string>& argv);

// qemu-img info of a disk, without -U: it fails while another process
// holds the disk open for writing.
void qemu_img_info_argv(const std::string& qemu_img, const std::string& image,
                        std::vector<std::string>& argv);

// What an answer of qemu-img info means.
enum class QEMU_IMAGE_STATE {
  FREE,       // readable, held by none
  HELD,       // locked by another process (a VM still running on it)
  MISSING,    // no such file
  UNREADABLE  // any other failure
};
QEMU_IMAGE_STATE qemu_image_state(const std::string& output, int exit_status);

#endif
