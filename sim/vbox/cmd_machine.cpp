// createvm, registervm, unregistervm, modifyvm and showvminfo.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "sim/vbox/cli.h"
#include "vm/vbox/os_types.h"

namespace vboxsim {

namespace {

// An id not in the table is returned as it stands. That matters because cmd_modifyvm can store an
// unknown type, which must still be shown by the reports.
std::string os_description(const std::string& id) {
  if (id.empty()) return "Other/Unknown";
  const OS_TYPE* t = find_os_type(id);
  return t ? t->description : id;
}

// Wraps a value in double quotes and puts a backslash before each quote or backslash inside it, so
// a"b comes out as "a\"b" and a reader can find the closing quote.
std::string quoted(const std::string& v) {
  std::string out = "\"";
  for (char ch : v) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// Removes a fixed list of log names from the Logs and Snapshots folders, then the two folders
// themselves, but leaves the path it was given to the caller. Nothing is searched recursively:
// rmdir fails on a folder that holds other files, so those survive. lstat does not follow a
// symbolic link, so a path that is itself a link is left alone.
void remove_tree(const std::string& path) {
  // Only the files the stand-in creates in a VM folder.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    for (const char* sub : {"/Logs", "/Snapshots"}) {
      std::string dir = path + sub;
      for (const char* f : {"/VBox.log", "/VBox.log.1", "/VBox.log.2", "/VBox.log.3", "/VBoxStartup.log",
                            "/VBoxStartup.log.1", "/VBoxStartup.log.2", "/VBoxStartup.log.3"})
        unlink((dir + f).c_str());
      rmdir(dir.c_str());
    }
  }
}

// The option names cmd_modifyvm accepts, without leading dashes because that is how the parsed
// keys are compared. The set is built on the first call and shared afterwards. A name added here
// without its own branch in cmd_modifyvm is stored as a plain property.
const std::set<std::string>& modifyvm_options() {
  static const std::set<std::string> options = {
      "name", "ostype", "description", "memory", "cpus", "acpi", "ioapic", "rtcuseutc", "vram",
      "graphicscontroller", "boot1", "boot2", "boot3", "boot4", "nic1", "nictype1", "natdnsproxy1",
      "cableconnected1", "bridgeadapter1", "macaddress1", "usb", "usbehci", "usbxhci", "uart1", "uart2", "lpt1",
      "lpt2", "audio", "audio-driver", "clipboard", "clipboard-mode", "draganddrop", "drag-and-drop", "hwvirtex",
      "nestedpaging", "largepages", "vtxvpid", "pae", "longmode", "chipset", "firmware", "paravirtprovider",
      "vrde", "vrdeextpack", "vrdeauthlibrary", "vrdeauthtype", "vrdeport", "vrdeproperty", "nicspeed1",
      "natpf1", "cpuexecutioncap", "mouse", "keyboard", "hpet", "x2apic", "biosapic"};
  return options;
}

bool on_off(const std::string& v) { return v == "on" || v == "off"; }

const char* const kCreateMachineContext =
    "\"CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), ComSafeArrayAsInParam(groups), "
    "bstrOsTypeId.raw(), createFlags.raw(), machine.asOutParam())\" at line 284 of file VBoxManageMisc.cpp";

}  // namespace

// Checks the arguments, builds the Machine in memory, writes its settings file and, with
// --register, adds it to the store. Without that option just the file is left, which
// cmd_registervm can take in later. Errors found inside the store callback travel out through rc.
int cmd_createvm(Cli& c) {
  Options o;
  std::string bad;
  if (!parse_options(c.args, 1, {"register"}, o, bad)) return syntax_error("Missing argument to '" + bad + "'");
  std::string name = o.get("name");
  if (name.empty()) return syntax_error("Parameter --name is required");
  std::string base = o.get("basefolder");
  // The same default folder that "list systemproperties" prints; the two must be changed together.
  // An unset HOME counts as empty, since building a string from a null pointer is undefined.
  if (base.empty()) base = std::string(getenv("HOME") ? getenv("HOME") : "") + "/VirtualBox VMs";
  // The name becomes both a folder and a file name below, so a slash would add path levels.
  if (name.find('/') != std::string::npos) return vbox_error("Invalid machine name '" + name + "'", kInvalidArg, "VirtualBoxWrap", "IVirtualBox");
  // No type is "Other"; a known one is stored as VirtualBox spells it.
  std::string ostype = o.get("ostype");
  const OS_TYPE* type = find_os_type(ostype.empty() ? "Other" : ostype);
  if (!type)
    return vbox_error("'" + ostype + "' is not a valid Guest OS type", kObjectNotFound, "VirtualBoxWrap",
                      "IVirtualBox", kCreateMachineContext);
  Machine m;
  m.uuid = o.has("uuid") ? strip_braces(o.get("uuid")) : new_uuid();
  m.name = name;
  m.ostype = type->id;
  // The name appears twice: base "/vms" and name "dev" give "/vms/dev/dev.vbox".
  m.settings_file = base + "/" + name + "/" + name + ".vbox";
  // Starting values that cmd_modifyvm can later overwrite. The boot order has to be stored here
  // because print_machine_readable falls back to "none" for a boot slot without a value.
  m.props = {{"memory", "128"}, {"cpus", "1"}, {"vram", "8"}, {"acpi", "on"}, {"ioapic", "on"},
             {"boot1", "floppy"}, {"boot2", "dvd"}, {"boot3", "disk"}, {"boot4", "none"}, {"nic1", "nat"},
             {"cableconnected1", "on"}, {"graphicscontroller", "vboxvga"}, {"hwvirtex", "on"}};
  struct stat st;
  // Refuses before the store is opened, so the settings file of another machine at this path is
  // not overwritten.
  if (stat(m.settings_file.c_str(), &st) == 0)
    return vbox_error("Machine settings file '" + m.settings_file + "' already exists", kFileError, "MachineWrap",
                      "IMachine", kCreateMachineContext);
  bool do_register = o.has("register");
  int rc = kExitOk;
  // Two results come back: ok tells whether the store could be used at all, rc whether the work
  // inside it succeeded. A callback returning false is thus not by itself an error, as the
  // unregistered case shows.
  bool ok = with_store(c.home, true, [&](Store& s) {
    if (do_register) {
      // Name and UUID must both be new, but just among registered machines, so the check is
      // skipped when this one is not going to be registered.
      for (const auto& other : s.machines) {
        if (other.name == name || other.uuid == m.uuid) {
          rc = vbox_error("Machine '" + name + "' with UUID {" + other.uuid + "} already exists", kFileError,
                          "VirtualBoxWrap", "IVirtualBox");
          return false;
        }
      }
    }
    // The file is written before the machine is added, so that a failed write does not leave a
    // store entry without its settings file.
    if (!write_settings_file(m)) {
      rc = vbox_error("Could not create the machine settings file '" + m.settings_file + "'", kFileError,
                      "MachineWrap", "IMachine");
      return false;
    }
    if (!do_register) return false;
    s.machines.push_back(m);
    return true;
  });
  if (!ok) return vbox_error("Cannot access the VirtualBox home", kFail, "VirtualBoxWrap", "IVirtualBox");
  if (rc != kExitOk) return rc;
  svc_log(c.home, "Machine '" + name + "' {" + m.uuid + "} created" + (do_register ? " and registered" : ""));
  printf("Virtual machine '%s' is created%s.\nUUID: %s\nSettings file: '%s'\n", name.c_str(),
         do_register ? " and registered" : "", m.uuid.c_str(), m.settings_file.c_str());
  return kExitOk;
}

// Reads a settings file into a Machine, fits it to the current store and adds it. The file is
// parsed before the store is opened, so a missing or invalid file leaves the store untouched.
int cmd_registervm(Cli& c) {
  if (c.args.size() < 2) return syntax_error("Incorrect number of parameters");
  std::string path = c.args[1];
  // A relative path is anchored at the current directory, because later commands may run from
  // elsewhere. Testing for empty first keeps path[0] from being read on an empty string. If getcwd
  // fails, the path stays as given.
  if (path.empty() || path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) path = std::string(cwd) + "/" + path;
  }
  Machine m;
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return vbox_error("Could not find an open virtual machine with settings file '" + path +
                          "' (VERR_FILE_NOT_FOUND)", kFileError, "MachineWrap", "IMachine",
                      "\"OpenMachine(Bstr(a->argv[0]).raw(), Bstr().raw(), machine.asOutParam())\" at line 106 of file VBoxManageMisc.cpp");
  if (!read_settings_file(path, m))
    return vbox_error("Machine settings file '" + path + "' is not valid", kFileError, "MachineWrap", "IMachine");
  int rc = kExitOk;
  with_store(c.home, true, [&](Store& s) {
    for (const auto& other : s.machines) {
      if (other.uuid == m.uuid) {
        rc = vbox_error("Trying to open a VM config '" + path + "' which has the same UUID as an existing virtual "
                        "machine", kObjectInUse, "VirtualBoxWrap", "IVirtualBox");
        return false;
      }
    }
    // The media the settings name are opened and registered again.
    for (auto& a : m.attachments) {
      // A reference to a medium the store does not know is cleared; empty and known ones are left
      // as they are.
      if (a.medium_uuid.empty() || s.find_medium_by_uuid(a.medium_uuid)) continue;
      a.medium_uuid.clear();
    }
    // After the clearing, an attachment without a medium is dropped unless it is a DVD drive,
    // which may stand empty. A disk with an unknown UUID therefore disappears, while a DVD drive
    // in the same position stays and is reported as "emptydrive".
    std::vector<Attachment> kept;
    for (const auto& a : m.attachments)
      if (!a.medium_uuid.empty() || a.type == "dvddrive") kept.push_back(a);
    m.attachments = kept;
    // The file may have been written while the machine ran. An online state is not carried over,
    // since it would make other commands treat the new entry as locked.
    if (is_online_state(m.state)) m.state = "poweroff";
    s.machines.push_back(m);
    return true;
  });
  if (rc == kExitOk) svc_log(c.home, "Machine '" + m.name + "' {" + m.uuid + "} registered");
  return rc;
}

// Works in two phases. Inside the store callback the entries are removed and the paths of disks to
// delete are collected; the files themselves are unlinked afterwards, once the callback has
// accepted the removal. A refused request therefore deletes nothing.
int cmd_unregistervm(Cli& c) {
  if (c.args.size() < 2) return syntax_error("Incorrect number of parameters");
  std::string target = c.args[1];
  bool del = false;
  for (size_t i = 2; i < c.args.size(); ++i) {
    // Both spellings have the same effect here, and an argument other than these two is refused.
    if (c.args[i] == "--delete") del = true;
    else if (c.args[i] != "--delete-all") return syntax_error("Invalid parameter '" + c.args[i] + "'");
    else del = true;
  }
  int rc = kExitOk;
  Machine removed;
  std::vector<std::string> files;
  bool found = false;
  with_store(c.home, true, [&](Store& s) {
    bool reaped = reap_dead_sessions(s);
    Machine* m = s.find_machine(target);
    // On the early exits the callback returns whether reaping changed something, so that
    // cleaned-up sessions are kept even though the request itself fails.
    if (!m) return reaped;
    found = true;
    // A VM process still tearing down holds the session, and so the lock.
    if (is_online_state(m->state) || m->session_pid != 0) {
      rc = vbox_error("Cannot unregister the machine '" + m->name + "' while it is locked", kInvalidObjectState,
                      "MachineWrap", "IMachine",
                      "\"Unregister(CleanupMode_DetachAllReturnHardDisksOnly, ComSafeArrayAsOutParam(aMedia))\" at line 156 of file VBoxManageMisc.cpp");
      return reaped;
    }
    // A full copy, because m points into the vector that is erased from below, while the UUID,
    // folder and file names are needed after the callback.
    removed = *m;
    if (del) {
      // Hard disks used only by this machine go with it; DVD and floppy
      // images and shared (multi-attach) parents stay.
      for (const auto& a : removed.attachments) {
        Medium* d = s.find_medium_by_uuid(a.medium_uuid);
        if (!d || d->kind != "disk" || d->type == "multiattach") continue;
        // This machine is still in the store at this point and counts as a user itself, so more
        // than one means the disk is shared. Erasing the machine before this loop would break the
        // test.
        if (s.users_of(d->uuid).size() > 1) continue;
        files.push_back(d->location);
        // The UUID is copied first because d points into s.media, and erase_if moves the elements
        // of that vector while the comparison is still running.
        std::string uuid = d->uuid;
        std::erase_if(s.media, [&](const Medium& x) { return x.uuid == uuid; });
      }
    }
    std::erase_if(s.machines, [&](const Machine& x) { return x.uuid == removed.uuid; });
    return true;
  });
  // Tested before rc, which is still kExitOk when the name matched no machine.
  if (!found) return machine_not_found(target);
  if (rc != kExitOk) return rc;
  // These two files go even without --delete. They are named by UUID, and registering the kept
  // settings file again brings back the same UUID, which would otherwise meet leftovers.
  unlink(control_path(c.home, removed.uuid).c_str());
  unlink(ack_path(c.home, removed.uuid).c_str());
  if (del) {
    fputs("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n", stderr);
    // Results of unlink are ignored, so a disk file that is already gone does not turn the command
    // into a failure.
    for (const auto& f : files) unlink(f.c_str());
    unlink(removed.settings_file.c_str());
    unlink((removed.settings_file + "-prev").c_str());
    // The order matters: remove_tree empties and removes the subfolders, and just then can rmdir
    // take the machine folder. A folder holding other files stays.
    remove_tree(removed.folder());
    rmdir(removed.folder().c_str());
  }
  svc_log(c.home, "Machine '" + removed.name + "' {" + removed.uuid + "} unregistered" + (del ? " and deleted" : ""));
  return kExitOk;
}

// Option names are checked before the store is opened; values are checked while they are applied
// to the machine in the store. On success a copy is written to the settings file afterwards, so
// the store and the file carry the same values.
int cmd_modifyvm(Cli& c) {
  if (c.args.size() < 2) return syntax_error("Incorrect number of parameters");
  std::string target = c.args[1];
  Options o;
  std::string bad;
  if (!parse_options(c.args, 2, {}, o, bad)) return syntax_error("Missing argument to '" + bad + "'");
  for (const auto& [k, v] : o.list) {
    // An empty key marks an argument that is not an option; its text is then in v.
    if (k.empty()) return syntax_error("Invalid parameter '" + v + "'");
    if (!modifyvm_options().count(k)) return syntax_error("Unknown option: --" + k);
  }
  int rc = kExitOk;
  bool found = false;
  Machine changed;
  with_store(c.home, true, [&](Store& s) {
    // Reaping comes first, so that a machine whose process has died is not refused below as still
    // locked.
    bool reaped = reap_dead_sessions(s);
    Machine* m = s.find_machine(target);
    if (!m) return reaped;
    found = true;
    if (is_online_state(m->state)) {
      rc = machine_locked(*m, "\"LockMachine(a->session, LockType_Write)\" at line 531 of file VBoxManageModifyVM.cpp");
      return reaped;
    }
    if (m->state == "saved") {
      rc = vbox_error("The machine is not mutable (state is Saved)", kInvalidVmState, "SessionMachine", "IMachine");
      return reaped;
    }
    // Options take effect in the order given. For a plain property the last one wins, and a natpf1
    // deletion can be followed by a new rule of the same name in one command.
    for (const auto& [k, v] : o.list) {
      if (k == "memory") {
        long mb = atol(v.c_str());
        // atol stops at the first character that is not a digit, so "512MB" would pass as 512; the
        // search for other characters refuses it. An empty value converts to 0 and fails the lower
        // bound. The range is the one "list systemproperties" reports.
        if (mb < 4 || mb > 2097152 || v.find_first_not_of("0123456789") != std::string::npos) {
          rc = vbox_error("Invalid RAM size: " + v + " MB (must be in range [4, 2097152] MB)", kInvalidArg,
                          "SessionMachine", "IMachine",
                          "\"COMSETTER(MemorySize)(ValueUnion.u32)\" at line 625 of file VBoxManageModifyVM.cpp");
          return reaped;
        }
      }
      if (k == "cpus" && (atoi(v.c_str()) < 1 || atoi(v.c_str()) > 64)) {
        rc = vbox_error("Invalid virtual CPU count: " + v + " (must be in range [1, 64])", kInvalidArg,
                        "SessionMachine", "IMachine");
        return reaped;
      }
      if ((k == "acpi" || k == "ioapic" || k == "rtcuseutc" || k == "cableconnected1" || k == "usb" ||
           k == "hwvirtex" || k == "natdnsproxy1" || k == "vrde") && !on_off(v)) {
        rc = syntax_error("Invalid --" + k + " argument '" + v + "'");
        return reaped;
      }
      if (k == "natpf1") {
        if (v.rfind("delete", 0) == 0) {
          // Position 7 skips "delete" and one separator, so "delete ssh" yields "ssh". A bare
          // "delete" yields an empty name instead of reading past the end.
          std::string name = v.size() > 7 ? v.substr(7) : "";
          auto before = m->natpf1.size();
          // A rule is stored as one comma-separated string whose first field is its name, hence
          // the comparison up to the first comma.
          std::erase_if(m->natpf1, [&](const std::string& r) { return r.substr(0, r.find(',')) == name; });
          if (m->natpf1.size() == before) {
            rc = vbox_error("Invalid argument value", kInvalidArg, "NATEngineWrap", "INATEngine");
            return reaped;
          }
          continue;
        }
        std::vector<std::string> f;
        size_t start = 0;
        // Splits at commas and keeps empty fields, so "ssh,tcp,,2222,,22" gives six fields with
        // the third and fifth empty. The last field is added before the loop ends.
        for (;;) {
          size_t comma = v.find(',', start);
          f.push_back(v.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
        // The order is name, protocol, host address, host port, guest address, guest port. Both
        // addresses may be empty, but a port that converts to 0 or less is refused.
        if (f.size() != 6 || (f[1] != "tcp" && f[1] != "udp") || atoi(f[3].c_str()) <= 0 || atoi(f[5].c_str()) <= 0) {
          rc = syntax_error("Invalid NAT rule '" + v + "'");
          return reaped;
        }
        // A rule without a name gets one made of protocol and ports.
        if (f[0].empty()) f[0] = f[1] + "_" + f[3] + "_" + f[5];
        for (const auto& r : m->natpf1) {
          if (r.substr(0, r.find(',')) == f[0]) {
            rc = vbox_error("A NAT rule of this name already exists", kInvalidArg, "NATEngineWrap", "INATEngine");
            return reaped;
          }
        }
        // Joined again from the fields instead of storing v, so that a generated name is part of
        // the rule and can be used to delete it.
        m->natpf1.push_back(f[0] + "," + f[1] + "," + f[2] + "," + f[3] + "," + f[4] + "," + f[5]);
      } else if (k == "name") {
        // settings_file is not touched, so the folder and file keep the name they were created
        // with.
        m->name = v;
      } else if (k == "ostype") {
        // Before 5.0 an unknown type is refused; later releases keep it as
        // given, so that a machine of a newer release stays editable.
        const OS_TYPE* type = find_os_type(v);
        if (!type && atoi(c.settings.version.c_str()) < 5) {
          rc = vbox_error("Guest OS type '" + v + "' is invalid", kObjectNotFound, "VirtualBox", "IVirtualBox",
                          "\"COMSETTER(OSTypeId)(Bstr(ValueUnion.psz).raw())\" at line 406 of file "
                          "VBoxManageModifyVM.cpp");
          return reaped;
        }
        // A known type is stored in the table's spelling, whatever spelling was typed.
        m->ostype = type ? type->id : v;
      } else {
        m->props[k] = v;
      }
    }
    // Copied while the store is open, as m must not be used after the callback ends.
    changed = *m;
    return true;
  });
  if (!found) return machine_not_found(target);
  if (rc == kExitOk) write_settings_file(changed);
  return rc;
}

namespace {

// Builds the key of a snapshot from its place in the tree. The chain is collected from the
// snapshot up to the root, then walked back down, adding one number per level. The root is
// "SnapshotName"; its second child is "SnapshotName-2", and that one's first child
// "SnapshotName-2-1". Numbers follow the order of m.snapshots, so reordering that list changes the
// keys.
std::string snapshot_path(const Machine& m, const Snapshot& snap) {
  std::string path = "SnapshotName";
  std::vector<const Snapshot*> chain;
  // Climbs until no snapshot has the UUID named as parent, which is how the root is recognized.
  for (const Snapshot* s = &snap; s;) {
    chain.push_back(s);
    const Snapshot* parent = nullptr;
    for (const auto& p : m.snapshots)
      if (p.uuid == s->parent_uuid) parent = &p;
    s = parent;
  }
  // Children are numbered from 1 among their siblings.
  for (size_t i = chain.size() - 1; i-- > 0;) {
    int index = 0;
    for (const auto& sib : m.snapshots) {
      if (sib.parent_uuid != chain[i + 1]->uuid) continue;
      ++index;
      if (sib.uuid == chain[i]->uuid) break;
    }
    path += "-" + std::to_string(index);
  }
  return path;
}

// Prints key=value lines, with p quoting and escaping the value and n writing it as it is. Keys
// are not quoted by either, so those that need quotes bring their own. The second argument of prop
// is the value shown when the machine has none stored.
void print_machine_readable(const Machine& m, const Store& s) {
  auto p = [](const std::string& k, const std::string& v) { printf("%s=%s\n", k.c_str(), quoted(v).c_str()); };
  auto n = [](const std::string& k, const std::string& v) { printf("%s=%s\n", k.c_str(), v.c_str()); };
  std::string folder = m.folder();
  p("name", m.name);
  p("groups", "/");
  p("ostype", os_description(m.ostype));
  p("UUID", m.uuid);
  p("CfgFile", m.settings_file);
  p("SnapFldr", folder + "/Snapshots");
  p("LogFldr", folder + "/Logs");
  p("hardwareuuid", m.uuid);
  n("memory", m.prop("memory", "128"));
  p("pagefusion", "off");
  n("vram", m.prop("vram", "8"));
  n("cpuexecutioncap", std::to_string(m.cpu_cap));
  p("hpet", m.prop("hpet", "off"));
  p("chipset", m.prop("chipset", "piix3"));
  p("firmware", m.prop("firmware", "BIOS"));
  n("cpus", m.prop("cpus", "1"));
  p("pae", m.prop("pae", "on"));
  p("longmode", m.prop("longmode", "on"));
  p("bootmenu", "messageandmenu");
  for (int i = 1; i <= 4; ++i) p("boot" + std::to_string(i), m.prop("boot" + std::to_string(i), "none"));
  p("acpi", m.prop("acpi", "on"));
  p("ioapic", m.prop("ioapic", "on"));
  p("biosapic", "apic");
  n("biossystemtimeoffset", "0");
  p("rtcuseutc", m.prop("rtcuseutc", "off"));
  p("hwvirtex", m.prop("hwvirtex", "on"));
  p("nestedpaging", m.prop("nestedpaging", "on"));
  p("VMState", m.state);
  p("VMStateChangeTime", iso_time_now().substr(0, 29));
  if (m.state == "saved") p("VMStateFile", folder + "/Snapshots/" + m.uuid + ".sav");
  p("graphicscontroller", m.prop("graphicscontroller", "vboxvga"));
  n("monitorcount", "1");
  p("accelerate3d", "off");
  for (size_t i = 0; i < m.controllers.size(); ++i) {
    const auto& ctl = m.controllers[i];
    std::string idx = std::to_string(i);
    p("storagecontrollername" + idx, ctl.name);
    p("storagecontrollertype" + idx, ctl.chipset);
    p("storagecontrollerinstance" + idx, "0");
    // A SATA controller reports 30 as its maximum however many ports are in use; for other buses
    // the maximum equals the port count.
    p("storagecontrollermaxportcount" + idx, ctl.bus == "sata" ? "30" : std::to_string(ctl.port_count));
    p("storagecontrollerportcount" + idx, std::to_string(ctl.port_count));
    p("storagecontrollerbootable" + idx, "on");
  }
  for (const auto& ctl : m.controllers) {
    for (int port = 0; port < ctl.port_count; ++port) {
      // IDE has two devices on a port, the other buses one. An IDE controller with two ports thus
      // yields 0-0, 0-1, 1-0 and 1-1.
      for (int dev = 0; dev < (ctl.bus == "ide" ? 2 : 1); ++dev) {
        std::string key = "\"" + ctl.name + "-" + std::to_string(port) + "-" + std::to_string(dev) + "\"";
        // The value has three stages: "none" for a free slot, "emptydrive" once an attachment is
        // found there, and the file location once its medium is found in the store. The UUID stays
        // empty in the first two, which suppresses the ImageUUID line.
        std::string value = "none", uuid;
        for (const auto& a : m.attachments) {
          if (a.controller != ctl.name || a.port != port || a.device != dev) continue;
          value = "emptydrive";
          for (const auto& d : s.media)
            if (d.uuid == a.medium_uuid) value = d.location, uuid = d.uuid;
        }
        // The key already carries its quotes, and the value is quoted here, so n is used to print
        // both unchanged.
        n(key, quoted(value));
        if (!uuid.empty())
          n("\"" + ctl.name + "-ImageUUID-" + std::to_string(port) + "-" + std::to_string(dev) + "\"", quoted(uuid));
      }
    }
  }
  std::string nic = m.prop("nic1", "nat");
  if (nic == "nat") p("natnet1", "nat");
  p("macaddress1", m.prop("macaddress1", "080027A1B2C3"));
  p("cableconnected1", m.prop("cableconnected1", "on"));
  p("nic1", nic);
  if (nic == "bridged") p("bridgeadapter1", m.prop("bridgeadapter1", ""));
  p("nictype1", m.prop("nictype1", "82540EM"));
  p("nicspeed1", m.prop("nicspeed1", "0"));
  for (size_t i = 0; i < m.natpf1.size(); ++i) p("Forwarding(" + std::to_string(i) + ")", m.natpf1[i]);
  for (int i = 2; i <= 8; ++i) p("nic" + std::to_string(i), "none");
  p("hidpointing", "ps2mouse");
  p("hidkeyboard", "ps2kbd");
  p("uart1", m.prop("uart1", "off"));
  p("uart2", m.prop("uart2", "off"));
  p("lpt1", m.prop("lpt1", "off"));
  p("lpt2", m.prop("lpt2", "off"));
  p("audio", m.prop("audio", "none"));
  p("clipboard", m.prop("clipboard", "disabled"));
  p("draganddrop", m.prop("draganddrop", "disabled"));
  p("vrde", m.prop("vrde", "off"));
  if (m.prop("vrde") == "on") p("vrdeports", m.prop("vrdeport", "3389"));
  p("usb", m.prop("usb", "off"));
  for (size_t i = 0; i < m.shared_folders.size(); ++i) {
    const auto& f = m.shared_folders[i];
    std::string kind = f.transient ? "TransientMapping" : "MachineMapping";
    // The number is the position in the whole list, shared by both kinds: a machine folder
    // followed by a transient one gives MachineMapping1 and TransientMapping2.
    p("SharedFolderName" + kind + std::to_string(i + 1), f.name);
    p("SharedFolderPath" + kind + std::to_string(i + 1), f.host_path);
  }
  if (!m.prop("description").empty()) p("description", m.prop("description"));
  if (!m.snapshots.empty()) {
    for (const auto& snap : m.snapshots) {
      std::string key = snapshot_path(m, snap);
      p(key, snap.name);
      // "SnapshotName" has 12 characters, so the cut leaves the path numbers: "SnapshotName-2"
      // becomes "SnapshotUUID-2", and the root gets no suffix. Changing the prefix in
      // snapshot_path means changing this number.
      p("SnapshotUUID" + key.substr(12), snap.uuid);
    }
    // A second pass, so that the current snapshot follows the complete tree. Without a match for
    // current_snapshot these three lines are left out.
    for (const auto& snap : m.snapshots) {
      if (snap.uuid != m.current_snapshot) continue;
      p("CurrentSnapshotName", snap.name);
      p("CurrentSnapshotUUID", snap.uuid);
      p("CurrentSnapshotNode", snapshot_path(m, snap));
    }
  }
}

// States without a special wording are returned as a pointer into s. The result is valid just as
// long as the caller's string, so a temporary must not be passed if the result is kept.
const char* human_state(const std::string& s) {
  if (s == "poweroff") return "powered off";
  if (s == "gurumeditation") return "guru meditation";
  if (s == "livesnapshotting") return "live snapshotting";
  return s.c_str();
}

}  // namespace

// Prints either the full key=value form or a short summary. Both are printed inside the store
// callback, because m points into the store. --details is accepted and changes nothing.
int cmd_showvminfo(Cli& c) {
  if (c.args.size() < 2) return syntax_error("Incorrect number of parameters");
  std::string target = c.args[1];
  bool machine_readable = false;
  for (size_t i = 2; i < c.args.size(); ++i) {
    if (c.args[i] == "--machinereadable") machine_readable = true;
    else if (c.args[i] != "--details") return syntax_error("Invalid parameter '" + c.args[i] + "'");
  }
  bool found = false;
  with_store(c.home, false, [&](Store& s) {
    reap_dead_sessions(s);  // shown, saved by the next change
    Machine* m = s.find_machine(target);
    if (!m) return false;
    found = true;
    if (machine_readable) {
      print_machine_readable(*m, s);
      return false;
    }
    printf("Name:                        %s\nGroups:                      /\nGuest OS:                    %s\n"
           "UUID:                        %s\nConfig file:                 %s\nMemory size:                 %sMB\n"
           "VRAM size:                   %sMB\nNumber of CPUs:              %s\nState:                       %s (since %s)\n",
           m->name.c_str(), os_description(m->ostype).c_str(), m->uuid.c_str(), m->settings_file.c_str(),
           m->prop("memory", "128").c_str(), m->prop("vram", "8").c_str(), m->prop("cpus", "1").c_str(),
           human_state(m->state), iso_time_now().substr(0, 23).c_str());
    return false;
  });
  if (!found) return machine_not_found(target);
  return kExitOk;
}

}  // namespace vboxsim
