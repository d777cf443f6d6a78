// storagectl, storageattach, showhdinfo, closemedium and the media registry.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "sim/vbox/cli.h"

namespace vboxsim {

namespace {

// Carries out the storage commands of a simulated VBoxManage, editing a machine's controllers and
// attachments and the registry of media that attachments refer to by UUID. A command checks its
// arguments, then does its lookups and edits inside a with_store callback, whose result says
// whether the store changed. The callback reports through captured variables, with rc holding the
// exit code. The two commands that edit a machine also copy it out and write its settings file
// after the callback. An image's UUID comes from a recorded table or from its content, which is
// how copies of one image are noticed.
std::string absolute(const std::string& path) {
  // An empty path stays empty, so it does not turn into the current directory.
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + path : path;
}

// The UUID an image carries: the one written by --setuuid, else one derived
// from its content, so that two copies of one image collide as they do in
// VirtualBox. Empty files (test stand-ins for images) use their path.
std::string image_uuid(const Store& s, const std::string& location) {
  // A recorded UUID wins over the content, so an image keeps it even when its bytes change later.
  auto it = s.file_uuids.find(location);
  if (it != s.file_uuids.end()) return it->second;
  uint64_t h1 = 1469598103934665603ULL, h2 = 1099511628211ULL * 31;
  char buf[65536];
  ssize_t n = 0;
  int fd = open(location.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    // One read of at most 64 KiB feeds the hash, so two images that differ only after that point
    // get the same UUID.
    n = read(fd, buf, sizeof buf);
    close(fd);
  }
  // Two hashes run over the same bytes because a single 64-bit value is too short to fill a UUID.
  // Both depend on byte order and are stable between runs.
  auto mix = [&](const char* p, size_t len) {
    for (size_t i = 0; i < len; ++i) {
      h1 = (h1 ^ static_cast<unsigned char>(p[i])) * 1099511628211ULL;
      h2 = (h2 ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ULL + 0x9e3779b97f4a7c15ULL;
    }
  };
  // A file that is empty or can't be opened or read leaves n at zero or below, and the path is
  // hashed in its place.
  if (n > 0) mix(buf, static_cast<size_t>(n));
  else mix(location.data(), location.size());
  char out[40];
  // The fixed 4 and the 0x8000 mask give the text the form of a version 4 UUID: the fourth group
  // falls between 8000 and bfff. The result is 36 characters plus the terminator, which fits in
  // out.
  snprintf(out, sizeof out, "%08x-%04x-4%03x-%04x-%012llx", unsigned(h1 >> 32), unsigned((h1 >> 16) & 0xffff),
           unsigned(h1 & 0xfff), unsigned(0x8000 | ((h2 >> 48) & 0x3fff)), (unsigned long long)(h2 & 0xffffffffffffULL));
  return out;
}

// Follows symbolic links and accepts regular files alone, so a directory or a device counts as
// missing.
bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Returns 0 when stat fails, so a caller that must tell a missing file from an empty one has to
// call file_exists first.
long long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// Returns the exit code from vbox_error, so a caller can report the error and set rc in one
// statement.
int file_not_found(const std::string& path) {
  return vbox_error("Could not find file for the medium '" + path + "' (VERR_FILE_NOT_FOUND)", kFileError,
                    "MediumWrap", "IMedium",
                    "\"OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, fForceNewUuidOnOpen, "
                    "pMedium.asOutParam())\" at line 201 of file VBoxManageDisk.cpp");
}

int uuid_collision(const std::string& path, const std::string& uuid, const Medium& other) {
  return vbox_error("Cannot register the hard disk '" + path + "' {" + uuid + "} because a hard disk '" +
                        other.location + "' with UUID {" + uuid + "} already exists",
                    kInvalidArg, "VirtualBoxWrap", "IVirtualBox",
                    "\"OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, fForceNewUuidOnOpen, "
                    "pMedium.asOutParam())\" at line 201 of file VBoxManageDisk.cpp");
}

// Maps the --type word of the command line to the kind kept in the registry. The empty result
// marks an unknown type, which cmd_storageattach turns into a syntax error.
std::string kind_of_type(const std::string& type) {
  if (type == "hdd") return "disk";
  if (type == "dvddrive") return "dvd";
  if (type == "fdd") return "floppy";
  return "";
}

// Opens the medium at a location for the registry: the registered one, or a
// new entry. Returns null after printing the error.
Medium* open_medium(Store& s, const std::string& location, const std::string& kind, bool new_uuid_wanted, int& rc) {
  // The registry is asked before the disk, so a location that is already registered is returned
  // without a check that its file still exists.
  if (Medium* m = s.find_medium(location)) {
    if (m->kind != kind) {
      rc = vbox_error("Medium '" + location + "' is not of the requested type", kInvalidArg, "MediumWrap", "IMedium");
      return nullptr;
    }
    if (new_uuid_wanted) {
      // Attachments refer to a medium by UUID. Changing it while a machine uses the medium would
      // leave that machine pointing at an entry that can't be found.
      if (!s.users_of(m->uuid).empty()) {
        rc = vbox_error("Cannot change the UUID of medium '" + location + "' because it is in use", kObjectInUse,
                        "MediumWrap", "IMedium");
        return nullptr;
      }
      m->uuid = new_uuid();
      // The recorded table has to follow the registry entry, since cmd_showhdinfo compares the two
      // and fails when they differ.
      s.file_uuids[location] = m->uuid;
    }
    return m;
  }
  if (!file_exists(location)) {
    rc = file_not_found(location);
    return nullptr;
  }
  std::string uuid;
  if (new_uuid_wanted) {
    uuid = new_uuid();
    // Recording the new UUID makes image_uuid return it from now on in place of the one derived
    // from the content. This is how a copy of a registered image can be registered beside it.
    s.file_uuids[location] = uuid;
  } else {
    uuid = image_uuid(s, location);
    // Two paths with the same leading content give the same UUID, so the second one is refused
    // here unless a new UUID was asked for.
    if (Medium* other = s.find_medium_by_uuid(uuid)) {
      rc = uuid_collision(location, uuid, *other);
      return nullptr;
    }
  }
  s.media.push_back({uuid, location, kind, "normal"});
  // The pointer leads into s.media and may dangle once entries are added or removed, so use it
  // before changing that list again.
  return &s.media.back();
}

// Names are compared exactly, including case. The pointer leads into the machine's own list, so
// edits through it change the machine in the store.
Controller* find_controller(Machine& m, const std::string& name) {
  for (auto& c : m.controllers)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace

// Adds, changes or removes a controller. With --add the new controller is created first and the
// remaining options are then applied to it; without --add or --remove the same options change an
// existing one.
int cmd_storagectl(Cli& c) {
  if (c.args.size() < 2) return syntax_error("Incorrect number of parameters");
  std::string target = c.args[1];
  Options o;
  std::string bad;
  if (!parse_options(c.args, 2, {"remove", "bootable"}, o, bad)) return syntax_error("Missing argument to '" + bad + "'");
  std::string name = o.get("name");
  if (name.empty()) return syntax_error("Storage controller name not specified");
  std::string bus = o.get("add");
  static const std::vector<std::string> buses = {"ide", "sata", "scsi", "floppy", "sas", "usb", "pcie", "virtio"};
  // The bus is matched and stored in lower case, so "SATA" is kept as "sata" and the later
  // comparisons need one spelling. The error message still quotes what was typed.
  std::string lower;
  for (char ch : bus) lower += static_cast<char>(tolower(ch));
  if (!bus.empty()) {
    bool known = false;
    for (const auto& b : buses) known = known || b == lower;
    if (!known) return syntax_error("Invalid --add argument '" + bus + "'");
  }
  int rc = kExitOk;
  bool found = false;
  Machine changed;
  with_store(c.home, true, [&](Store& s) {
    // Failure paths return reaped, so a cleanup made by reap_dead_sessions is still reported as a
    // change when the command itself fails.
    bool reaped = reap_dead_sessions(s);
    Machine* m = s.find_machine(target);
    if (!m) return reaped;
    // Separates an unknown machine from other failures: rc is still kExitOk in that case, and the
    // error is raised after the callback.
    found = true;
    if (is_online_state(m->state)) {
      rc = machine_locked(*m, "\"LockMachine(a->session, LockType_Write)\" at line 1085 of file VBoxManageStorageController.cpp");
      return reaped;
    }
    Controller* ctl = find_controller(*m, name);
    if (o.has("remove")) {
      if (!ctl) {
        rc = vbox_error("Could not find a storage controller named '" + name + "'", kObjectNotFound,
                        "SessionMachine", "IMachine");
        return reaped;
      }
      // Attachments name their controller by text, so they have to go with it; otherwise a later
      // controller of the same name would inherit them. The media stay registered.
      std::erase_if(m->attachments, [&](const Attachment& a) { return a.controller == name; });
      std::erase_if(m->controllers, [&](const Controller& x) { return x.name == name; });
      changed = *m;
      return true;
    }
    if (!lower.empty()) {
      if (ctl) {
        rc = vbox_error("Storage controller named '" + name + "' already exists", kObjectInUse, "SessionMachine",
                        "IMachine");
        return reaped;
      }
      Controller nc;
      nc.name = name;
      nc.bus = lower;
      nc.chipset = lower == "ide" ? "PIIX4" : lower == "sata" ? "IntelAhci" : lower == "scsi" ? "LsiLogic"
                 : lower == "floppy" ? "I82078" : lower == "sas" ? "LsiLogicSas" : "NVMe";
      // These are ports, not devices. An IDE controller gets 2 ports, and cmd_storageattach allows
      // two devices on each, which makes four slots.
      nc.port_count = lower == "ide" ? 2 : lower == "sata" ? 30 : lower == "scsi" ? 16 : lower == "floppy" ? 1 : 8;
      m->controllers.push_back(nc);
      // From here on ctl stands for the new controller, so the options below work the same for new
      // and existing ones.
      ctl = &m->controllers.back();
    }
    if (!ctl) {
      rc = vbox_error("Could not find a storage controller named '" + name + "'", kObjectNotFound, "SessionMachine",
                      "IMachine");
      return reaped;
    }
    // Comes after the defaults above, so an explicit --controller replaces the chipset chosen from
    // the bus.
    if (o.has("controller")) ctl->chipset = o.get("controller");
    // Both spellings set the same field. If both are given, sataportcount is handled last and
    // wins.
    for (const char* key : {"portcount", "sataportcount"}) {
      if (!o.has(key)) continue;
      // atoi gives 0 for text that doesn't start with a number, and the range check then rejects
      // it.
      int n = atoi(o.get(key).c_str());
      if (n < 1 || n > 30) {
        rc = vbox_error("Invalid port count " + o.get(key), kInvalidArg, "StorageControllerWrap", "IStorageController");
        return reaped;
      }
      ctl->port_count = n;
    }
    // Any value other than "on" turns the cache off; leaving the option out keeps the present
    // setting.
    if (o.has("hostiocache")) ctl->host_io_cache = o.get("hostiocache") == "on";
    changed = *m;
    return true;
  });
  if (!found) return machine_not_found(target);
  if (rc == kExitOk) write_settings_file(changed);
  return rc;
}

// Fills, replaces or empties one slot of a controller. The medium may be "none", "emptydrive",
// "additions", a registered UUID or a path, and a path that is not registered yet is registered on
// the way.
int cmd_storageattach(Cli& c) {
  if (c.args.size() < 2) return syntax_error("Incorrect number of parameters");
  std::string target = c.args[1];
  Options o;
  std::string bad;
  if (!parse_options(c.args, 2, {"forceunmount"}, o, bad)) return syntax_error("Missing argument to '" + bad + "'");
  std::string ctl_name = o.get("storagectl");
  if (ctl_name.empty()) return syntax_error("Storage controller name not specified");
  if (!o.has("medium")) return syntax_error("Missing --medium argument");
  int port = atoi(o.get("port", "0").c_str()), device = atoi(o.get("device", "0").c_str());
  std::string medium = o.get("medium");
  std::string mtype = o.get("mtype");
  // An empty --setuuid asks for a fresh UUID, so the presence of the option is what counts and its
  // value must be empty.
  bool set_uuid = o.has("setuuid");
  if (set_uuid && !o.get("setuuid").empty()) return syntax_error("Only an empty --setuuid is supported");
  int rc = kExitOk;
  bool found = false;
  Machine changed;
  with_store(c.home, true, [&](Store& s) {
    bool reaped = reap_dead_sessions(s);
    Machine* m = s.find_machine(target);
    if (!m) return reaped;
    found = true;
    if (is_online_state(m->state)) {
      rc = machine_locked(*m, "\"LockMachine(a->session, LockType_Write)\" at line 402 of file VBoxManageStorageController.cpp");
      return reaped;
    }
    Controller* ctl = find_controller(*m, ctl_name);
    if (!ctl) {
      rc = vbox_error("Could not find a controller named '" + ctl_name + "'", kObjectNotFound, "SessionMachine",
                      "IMachine");
      return reaped;
    }
    int devices = ctl->bus == "ide" ? 2 : 1;
    // Ports and devices count from zero. A SATA controller with 3 ports accepts ports 0 to 2 with
    // device 0, while an IDE one with 2 ports accepts ports 0 and 1 with devices 0 and 1.
    if (port < 0 || port >= ctl->port_count || device < 0 || device >= devices) {
      rc = vbox_error("The port and/or device parameter are out of range: port=" + std::to_string(port) +
                          " (must be in range [0, " + std::to_string(ctl->port_count - 1) + "]), device=" +
                          std::to_string(device) + " (must be in range [0, " + std::to_string(devices - 1) + "])",
                      kInvalidArg, "SessionMachine", "IMachine");
      return reaped;
    }
    // Controller, port and device together identify a slot. The iterator is used again further
    // down, so m->attachments must not be changed in between.
    auto existing = std::find_if(m->attachments.begin(), m->attachments.end(), [&](const Attachment& a) {
      return a.controller == ctl_name && a.port == port && a.device == device;
    });
    // Handled before --type is looked at, so detaching needs no type. The medium itself stays in
    // the registry.
    if (medium == "none") {
      if (existing == m->attachments.end()) {
        rc = vbox_error("No storage device attached to device slot " + std::to_string(device) + " on port " +
                            std::to_string(port) + " of controller '" + ctl_name + "'",
                        kObjectNotFound, "SessionMachine", "IMachine");
        return reaped;
      }
      m->attachments.erase(existing);
      changed = *m;
      return true;
    }
    std::string type = o.get("type");
    // Without --type, a floppy controller implies fdd and an occupied slot lends its present type.
    // An empty slot on another bus leaves the type empty, which is an error.
    if (type.empty()) type = ctl->bus == "floppy" ? "fdd" : existing != m->attachments.end() ? existing->type : "";
    std::string kind = kind_of_type(type);
    if (kind.empty()) {
      rc = syntax_error(type.empty() ? "Argument --type must be specified" : "Invalid --type argument '" + type + "'");
      return reaped;
    }
    // The empty medium UUID stays in place for "emptydrive", giving a drive with nothing in it.
    Attachment att{ctl_name, port, device, type, ""};
    if (medium != "emptydrive") {
      std::string location = medium;
      if (medium == "additions") {
        location = c.settings.guest_additions.empty() ? c.home + "/VBoxGuestAdditions.iso" : c.settings.guest_additions;
      }
      // The text is tried as a UUID before absolute turns it into a path, because a UUID has no
      // leading slash and would get the current directory put in front.
      Medium* d = s.find_medium_by_uuid(location);
      if (!d) d = open_medium(s, absolute(location), kind, set_uuid, rc);
      if (!d) return reaped;
      std::string uuid = d->uuid;
      if (!mtype.empty() && mtype != d->type) {
        auto users = s.users_of(uuid);
        // The machine being edited does not block a type change by itself, unless the medium
        // already sits in the slot being filled.
        std::erase_if(users, [&](const Machine* u) { return u->uuid == m->uuid; });
        if (!users.empty() || (existing != m->attachments.end() && existing->medium_uuid == uuid)) {
          rc = vbox_error("Cannot change the type of medium '" + d->location + "' because it is attached to " +
                              std::to_string(users.size() + 1) + " virtual machines",
                          kObjectInUse, "MediumWrap", "IMedium");
          return reaped;
        }
        d->type = mtype;
      }
      // A disk of type normal belongs to one machine at a time. Other disk types, DVDs and
      // floppies skip this check and can be shared. The machine's own use is passed over, so
      // attaching the disk again is allowed.
      if (kind == "disk" && d->type == "normal") {
        for (const Machine* u : s.users_of(uuid)) {
          if (u->uuid == m->uuid) continue;
          rc = vbox_error("Medium '" + d->location + "' is already attached to the virtual machine '" + u->name +
                              "' {" + u->uuid + "}",
                          kObjectInUse, "SessionMachine", "IMachine");
          return reaped;
        }
      }
      att.medium_uuid = uuid;
    }
    // Overwriting in place keeps at most one attachment per slot.
    if (existing != m->attachments.end()) *existing = att;
    else m->attachments.push_back(att);
    changed = *m;
    return true;
  });
  if (!found) return machine_not_found(target);
  if (rc == kExitOk) write_settings_file(changed);
  return rc;
}

// Describes an image, registered or not, without changing the store: every path of the callback
// returns false, so even the reaped sessions are not saved. They are still reaped first so that a
// dead session does not make the medium look locked.
int cmd_showhdinfo(Cli& c) {
  if (c.args.size() < 2) return syntax_error("Incorrect number of parameters");
  std::string target = c.args[1];
  int rc = kExitOk;
  std::string text;
  with_store(c.home, false, [&](Store& s) {
    reap_dead_sessions(s);
    std::string location = absolute(target);
    Medium* d = s.find_medium_by_uuid(target);
    if (!d) d = s.find_medium(location);
    // Stands in for a registry entry when the image is not registered. It is declared out here
    // because d points to it until the text is built.
    Medium loose;
    if (d) {
      location = d->location;
      if (!file_exists(location)) {
        rc = file_not_found(location);
        return false;
      }
      auto it = s.file_uuids.find(location);
      std::string in_file = it != s.file_uuids.end() ? it->second : image_uuid(s, location);
      // Fails when the image at a registered path no longer carries the registered UUID, for
      // example after its content was replaced and no UUID had been recorded for it.
      if (d->kind == "disk" && in_file != d->uuid) {
        rc = vbox_error("UUID {" + in_file + "} of the medium '" + location + "' does not match the value {" +
                            d->uuid + "} stored in the media registry ('" + c.home + "/VirtualBox.xml')",
                        kFail, "MediumWrap", "IMedium");
        return false;
      }
    } else {
      if (!file_exists(location)) {
        rc = file_not_found(location);
        return false;
      }
      std::string uuid = image_uuid(s, location);
      // No entry has this path, so a match means that another path holds an image with the same
      // UUID.
      if (Medium* other = s.find_medium_by_uuid(uuid)) {
        rc = uuid_collision(location, uuid, *other);
        return false;
      }
      loose = {uuid, location, "disk", "normal"};
      d = &loose;
    }
    auto users = s.users_of(d->uuid);
    bool locked = false;
    for (const Machine* u : users) locked = locked || is_online_state(u->state);
    // Division rounds down, and the capacity is shown as one more. A file of 3670016 bytes (3.5
    // MiB) gives a size of 3 and a capacity of 4.
    long long mb = file_size(location) / (1024 * 1024);
    char buf[4096];
    snprintf(buf, sizeof buf,
             "UUID:           %s\nParent UUID:    base\nState:          %s\nType:           %s\nLocation:       %s\n"
             "Storage format: VDI\nFormat variant: dynamic default\nCapacity:       %lld MBytes\n"
             "Size on disk:   %lld MBytes\nEncryption:     disabled\nProperty:       AllocationBlockSize=1048576\n",
             d->uuid.c_str(), locked ? "locked write" : "created",
             d->type == "normal" ? "normal (base)" : d->type.c_str(), location.c_str(), mb + 1, mb);
    text = buf;
    // The first user follows the label; later ones are indented by 16 spaces, the width of that
    // label, so that the names line up.
    for (size_t i = 0; i < users.size(); ++i)
      text += std::string(i ? "                " : "In use by VMs:  ") + users[i]->name + " (UUID: " + users[i]->uuid + ")\n";
    return false;
  });
  fputs(text.c_str(), stdout);
  return rc;
}

// Drops a medium from the registry, and with --delete removes its file too. A medium that is still
// attached to a machine is refused, since the attachment would lose its entry.
int cmd_closemedium(Cli& c) {
  // The kind only says how to open an image that is not registered; a
  // registered one is found by UUID or location whatever it is.
  [[maybe_unused]] std::string kind = "disk";
  std::string target;
  bool del = false;
  // The words may come in any order. The first one that is neither a kind nor --delete is the
  // target, and a second such word is an error.
  for (size_t i = 1; i < c.args.size(); ++i) {
    const std::string& a = c.args[i];
    if (a == "disk" || a == "dvd" || a == "floppy") kind = a;
    else if (a == "--delete") del = true;
    else if (target.empty()) target = a;
    else return syntax_error("Invalid parameter '" + a + "'");
  }
  if (target.empty()) return syntax_error("Incorrect number of parameters");
  int rc = kExitOk;
  std::string location;
  with_store(c.home, true, [&](Store& s) {
    bool reaped = reap_dead_sessions(s);
    Medium* d = s.find_medium_by_uuid(target);
    if (!d) d = s.find_medium(absolute(target));
    if (!d) {
      // An image that is not registered is opened and closed at once.
      location = absolute(target);
      // Nothing in the registry needs changing here, but location is set so that --delete can
      // still remove the file.
      if (!file_exists(location)) rc = file_not_found(location);
      return reaped;
    }
    location = d->location;
    auto users = s.users_of(d->uuid);
    if (!users.empty()) {
      rc = vbox_error("Medium '" + location + "' cannot be closed because it is still attached to " +
                          std::to_string(users.size()) + " virtual machines",
                      kObjectInUse, "MediumWrap", "IMedium",
                      "\"Close()\" at line 1865 of file VBoxManageDisk.cpp");
      return reaped;
    }
    // Copied because d points into the list that the next line erases from.
    std::string uuid = d->uuid;
    std::erase_if(s.media, [&](const Medium& x) { return x.uuid == uuid; });
    return true;
  });
  // Must come before the deletion, so that a refused close leaves the file in place.
  if (rc != kExitOk) return rc;
  if (del) {
    fputs("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n", stderr);
    unlink(location.c_str());
    // Forgets the recorded UUID, so that a new file at the same path does not inherit it. Without
    // --delete the record stays and the image keeps its UUID when it is opened again.
    with_store(c.home, true, [&](Store& s) { return s.file_uuids.erase(location) > 0; });
  }
  return kExitOk;
}

}  // namespace vboxsim
