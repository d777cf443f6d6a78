// The stand-in's machine and media registry under the VirtualBox home.
//
// Every invocation loads the registry under a file lock (shared to read,
// exclusive to change) and an exclusive holder writes it back atomically, so
// any number of concurrent VBoxManage and VM processes keep it consistent.
// The file is line based (record_text.h) and ends with a trailer line; a file
// without the trailer is reported as damaged, never half-read.
#ifndef VMC_SIM_VBOX_STORE_H
#define VMC_SIM_VBOX_STORE_H

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vboxsim {

struct Controller {
  std::string name;
  std::string bus;      // ide, sata, scsi, sas, floppy, usb, pcie
  std::string chipset;  // PIIX4, IntelAHCI, LsiLogic, I82078, ...
  int port_count = 0;
  bool host_io_cache = true;
};

struct Attachment {
  std::string controller;
  int port = 0;
  int device = 0;
  std::string type;  // hdd, dvddrive, fdd
  std::string medium_uuid;
};

struct SharedFolder {
  std::string name;
  std::string host_path;
  bool transient = false;
};

struct BandwidthGroup {
  std::string name;
  std::string type;  // disk, network
  std::string limit;  // as given, e.g. "1024G"
};

struct Snapshot {
  std::string uuid;
  std::string name;
  std::string description;
  std::string parent_uuid;  // empty for the root
  bool online = false;      // taken from a running or paused VM
  std::string position;     // the guest's position (guest_script.h)
};

struct Machine {
  std::string uuid;
  std::string name;
  std::string settings_file;  // <basefolder>/<name>/<name>.vbox
  std::string ostype;
  std::map<std::string, std::string> props;  // modifyvm options by name
  std::vector<std::string> natpf1;           // "name,tcp,hostip,hostport,guestip,guestport"
  std::vector<Controller> controllers;
  std::vector<Attachment> attachments;
  std::vector<SharedFolder> shared_folders;
  std::vector<BandwidthGroup> bandwidth_groups;
  std::vector<Snapshot> snapshots;
  std::string current_snapshot;

  std::string state = "poweroff";  // showvminfo's lower-case name
  int session_pid = 0;             // VM process while one owns the VM
  long long session_start = 0;     // its start time (/proc stat field 22)
  bool restoring_from_saved = false;  // the current start restores a saved state
  std::string saved_position;      // guest position kept in the saved state
  std::string live_position;       // last position the VM process reported
  long long request_seq = 0;       // last control request sent
  long long request_done = 0;      // last one the VM process handled
  long long net_tx = 0, net_rx = 0;
  int cpu_cap = 100;
  bool link1 = true;

  std::string folder() const;  // folder of the settings file
  std::string prop(const std::string& key, const std::string& fallback = "") const;
};

struct Medium {
  std::string uuid;
  std::string location;  // absolute path
  std::string kind;      // disk, dvd, floppy
  std::string type = "normal";  // normal, multiattach, immutable, ...
};

struct Store {
  std::vector<Machine> machines;
  std::vector<Medium> media;
  std::map<std::string, std::string> file_uuids;  // location -> UUID written into the image
  long long generation = 0;

  Machine* find_machine(const std::string& name_or_uuid);
  Medium* find_medium(const std::string& uuid_or_location);
  Medium* find_medium_by_uuid(const std::string& uuid);
  // Machines that attach the medium, in registry order.
  std::vector<const Machine*> users_of(const std::string& medium_uuid) const;
};

std::string serialize_machine(const Machine& m);
// Parses the records of one machine; false on an unknown layout.
bool parse_machine(const std::vector<std::vector<std::string>>& records, Machine& m);

std::string serialize_store(const Store& s);
// False when the text is damaged (no trailer, bad record).
bool parse_store(const std::string& text, Store& s);

// The VirtualBox home: $VBOX_USER_HOME, else $HOME/.VirtualBox.
std::string vbox_home();
std::string registry_path(const std::string& home);

// Runs fn on the registry under the lock. With write set the lock is
// exclusive and the registry is saved when fn returns true. Returns false
// (with a message in error) when the home or registry cannot be used.
bool with_store(const std::string& home, bool write, const std::function<bool(Store&)>& fn,
                std::string* error = nullptr);

// A fresh random UUID in the 8-4-4-4-12 form.
std::string new_uuid();

// Strips the braces VirtualBox accepts around a UUID.
std::string strip_braces(const std::string& s);

}  // namespace vboxsim

#endif
