// snapshot, sharedfolder and bandwidthctl.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "sim/vbox/cli.h"

namespace vboxsim {

namespace {

// Carries out the snapshot, shared folder and bandwidth group commands on a machine kept in the
// store. A command finds the machine inside a with_store callback, changes it there, and copies it
// out so that its settings file can be written afterwards. Taking or deleting a snapshot of a
// running machine takes three steps: a first look at the store, a request to the VM process, and a
// second callback that looks the machine up again and makes the change. Snapshots form a tree
// through parent UUIDs, with the machine's current snapshot as the point where the next one is
// added.
const char kProgress[] = "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n";

// Prints to standard output, not as an error, yet returns a failing exit code for the caller to
// pass on.
int no_snapshots() {
  printf("This machine does not have any snapshots\n");
  return kExitFailure;
}

// Goes through the whole list by UUID before trying names, so a name that looks like another
// snapshot's UUID can't hide that snapshot. Names may repeat, and the earliest in the list wins.
// Braces are stripped for the UUID comparison alone.
const Snapshot* find_snapshot(const Machine& m, const std::string& key) {
  std::string uuid = strip_braces(key);
  for (const auto& s : m.snapshots)
    if (s.uuid == uuid) return &s;
  for (const auto& s : m.snapshots)
    if (s.name == key) return &s;
  return nullptr;
}

// Prints the children of one parent and calls itself for each child, so a snapshot is followed by
// its whole branch. Roots have an empty parent, which is why the first call passes "". Depth 0 is
// indented by 3 spaces, depth 1 by 6, and a star marks the current snapshot.
void print_tree(const Machine& m, const std::string& parent, int depth) {
  for (const auto& s : m.snapshots) {
    if (s.parent_uuid != parent) continue;
    std::string indent(static_cast<size_t>(3 * (depth + 1)), ' ');
    printf("%sName: %s (UUID: %s)%s\n", indent.c_str(), s.name.c_str(), s.uuid.c_str(),
           s.uuid == m.current_snapshot ? " *" : "");
    if (!s.description.empty()) printf("%sDescription:\n%s\n", indent.c_str(), s.description.c_str());
    print_tree(m, s.uuid, depth + 1);
  }
}

// Accepts digits with at most one unit letter at the end. In "100M" the first non-digit is at
// index 3, the last position, so it passes. "M" fails because it has no digits, and "10MB" because
// its first non-digit is not the last character.
bool valid_limit(const std::string& v) {
  if (v.empty()) return false;
  size_t digits = v.find_first_not_of("0123456789");
  if (digits == 0) return false;
  if (digits == std::string::npos) return true;
  return digits == v.size() - 1 && std::string("kmgKMG").find(v.back()) != std::string::npos;
}

}  // namespace

int cmd_snapshot(Cli& c) {
  if (c.args.size() < 3) return syntax_error("Incorrect number of parameters");
  std::string target = c.args[1], action = c.args[2];
  // A copy, since a pointer into the store must not be used after the callback. It serves for the
  // early checks; changes are made on the entry looked up again later.
  Machine m;
  bool found = false;
  with_store(c.home, true, [&](Store& s) {
    bool reaped = reap_dead_sessions(s);
    if (Machine* mp = s.find_machine(target)) {
      found = true;
      m = *mp;
    }
    return reaped;
  });
  if (!found) return machine_not_found(target);
  // A session process is needed as well as an online state, because that process has to answer the
  // requests sent below.
  bool online = is_online_state(m.state) && m.session_pid != 0;

  if (action == "list") {
    if (m.snapshots.empty()) return no_snapshots();
    // Recognised only directly after "list".
    bool machine_readable = c.args.size() > 3 && c.args[3] == "--machinereadable";
    if (!machine_readable) {
      print_tree(m, "", 0);
      return kExitOk;
    }
    for (const auto& s : m.snapshots) printf("SnapshotName=\"%s\"\nSnapshotUUID=\"%s\"\n", s.name.c_str(), s.uuid.c_str());
    if (const Snapshot* cur = find_snapshot(m, m.current_snapshot))
      printf("CurrentSnapshotName=\"%s\"\nCurrentSnapshotUUID=\"%s\"\nCurrentSnapshotNode=\"SnapshotName\"\n",
             cur->name.c_str(), cur->uuid.c_str());
    return kExitOk;
  }

  // Adds a snapshot below the current one and makes it current, so taking A and then B gives B the
  // parent A.
  if (action == "take") {
    if (c.args.size() < 4) return syntax_error("Missing snapshot name");
    Options o;
    std::string bad;
    if (!parse_options(c.args, 4, {"live", "pause", "uniquename"}, o, bad)) return syntax_error("Missing argument to '" + bad + "'");
    Snapshot snap;
    snap.uuid = new_uuid();
    snap.name = c.args[3];
    snap.description = o.get("description");
    // Done before the store is opened again, so that live_position read below is the one the VM
    // process has recorded for this snapshot.
    if (online) {
      // The VM process records where the guest is and logs the state changes.
      if (!send_request(c, m.uuid, "snapshot"))
        return vbox_error("The VM session was closed while taking the snapshot", kFail, "SessionMachine", "IMachine");
    }
    int rc = kExitOk;
    with_store(c.home, true, [&](Store& s) {
      // The machine may have changed or gone since the first look, so it is searched again by the
      // UUID found then.
      Machine* mp = s.find_machine(m.uuid);
      if (!mp) {
        rc = machine_not_found(target);
        return false;
      }
      // A saved machine also holds a guest position, so its snapshot counts as online and takes
      // saved_position. A powered-off machine gives an offline snapshot.
      snap.online = online || mp->state == "saved";
      snap.position = online ? mp->live_position : mp->saved_position;
      // Read the old current snapshot before replacing it; in the other order the snapshot would
      // become its own parent.
      snap.parent_uuid = mp->current_snapshot;
      mp->snapshots.push_back(snap);
      mp->current_snapshot = snap.uuid;
      m = *mp;
      return true;
    });
    if (rc != kExitOk) return rc;
    write_settings_file(m);
    fputs(kProgress, stderr);
    printf("Snapshot taken. UUID: %s\n", snap.uuid.c_str());
    return kExitOk;
  }

  // Removes one snapshot and joins its child, if it has one, to its parent.
  if (action == "delete") {
    if (c.args.size() < 4) return syntax_error("Missing snapshot name");
    // Checked on the copy first, so that the VM process is not asked to delete a snapshot that
    // doesn't exist.
    if (!find_snapshot(m, c.args[3]))
      return vbox_error("Could not find a snapshot named '" + c.args[3] + "'", kObjectNotFound, "MachineWrap", "IMachine");
    // A running VM merges the snapshot while it runs and logs it.
    if (online && !send_request(c, m.uuid, "snapshot_delete"))
      return vbox_error("The VM session was closed while deleting the snapshot", kFail, "SessionMachine", "IMachine");
    int rc = kExitOk;
    with_store(c.home, true, [&](Store& s) {
      Machine* mp = s.find_machine(m.uuid);
      const Snapshot* snap = mp ? find_snapshot(*mp, c.args[3]) : nullptr;
      if (!snap) {
        rc = vbox_error("Could not find a snapshot named '" + c.args[3] + "'", kObjectNotFound, "MachineWrap",
                        "IMachine");
        return false;
      }
      // Copied because snap points into the list that is erased from below.
      std::string uuid = snap->uuid, parent = snap->parent_uuid;
      int children = 0;
      for (const auto& x : mp->snapshots) children += x.parent_uuid == uuid;
      // A snapshot where the tree branches is refused; with one child or none the chain can simply
      // be closed.
      if (children > 1) {
        rc = vbox_error("Snapshot '" + snap->name + "' of the machine '" + mp->name +
                            "' has more than one child snapshot (" + std::to_string(children) + ")",
                        kInvalidObjectState, "SessionMachine", "IMachine");
        return false;
      }
      // With A, B and C in a chain, deleting B gives C the parent A. Deleting A gives B an empty
      // parent, which makes B the root.
      for (auto& x : mp->snapshots)
        if (x.parent_uuid == uuid) x.parent_uuid = parent;
      // The current snapshot must be one that exists, so it moves to the parent. If the root was
      // the last snapshot, it becomes empty.
      if (mp->current_snapshot == uuid) mp->current_snapshot = parent;
      std::erase_if(mp->snapshots, [&](const Snapshot& x) { return x.uuid == uuid; });
      m = *mp;
      return true;
    });
    if (rc != kExitOk) return rc;
    write_settings_file(m);
    fputs(kProgress, stderr);
    return kExitOk;
  }

  // Puts the machine back to a snapshot. The other snapshots stay in the list, so a snapshot taken
  // after going back to an older one starts a second branch, and that is how a parent gets several
  // children.
  if (action == "restorecurrent" || action == "restore") {
    if (online) {
      std::string shown = m.state == "paused" ? "Paused" : "Running";
      return vbox_error("Cannot delete the current state of the running machine (machine state: " + shown + ")",
                        kInvalidVmState, "SessionMachine", "IMachine");
    }
    if (m.snapshots.empty()) return no_snapshots();
    // For restorecurrent the key is the UUID of the current snapshot, so the same lookup serves
    // both actions.
    std::string key = action == "restore" ? (c.args.size() > 3 ? c.args[3] : "") : m.current_snapshot;
    const Snapshot* snap = find_snapshot(m, key);
    if (!snap)
      return vbox_error("Could not find a snapshot named '" + key + "'", kObjectNotFound, "MachineWrap", "IMachine");
    // Copied because snap points into m, which is overwritten inside the callback while the name
    // and UUID are still needed for the message.
    Snapshot chosen = *snap;
    with_store(c.home, true, [&](Store& s) {
      Machine* mp = s.find_machine(m.uuid);
      if (!mp) return false;
      mp->current_snapshot = chosen.uuid;
      // An online snapshot has a guest position to resume from, so the machine ends up saved. An
      // offline one leaves it powered off.
      mp->state = chosen.online ? "saved" : "poweroff";
      mp->saved_position = chosen.position;
      m = *mp;
      return true;
    });
    write_settings_file(m);
    printf("Restoring snapshot '%s' (%s)\n", chosen.name.c_str(), chosen.uuid.c_str());
    fputs(kProgress, stderr);
    return kExitOk;
  }
  return syntax_error("Invalid parameter '" + action + "'");
}

// Adds or removes a shared folder. Transient folders can be changed only while the machine is
// online, and permanent ones only while it is not.
int cmd_sharedfolder(Cli& c) {
  if (c.args.size() < 3) return syntax_error("Incorrect number of parameters");
  std::string action = c.args[1], target = c.args[2];
  if (action != "add" && action != "remove") return syntax_error("Invalid parameter '" + action + "'");
  Options o;
  std::string bad;
  if (!parse_options(c.args, 3, {"transient", "readonly", "automount"}, o, bad))
    return syntax_error("Missing argument to '" + bad + "'");
  std::string name = o.get("name"), host = o.get("hostpath");
  if (name.empty()) return syntax_error("Shared folder name not specified");
  if (action == "add" && host.empty()) return syntax_error("Shared folder path not specified");
  bool transient = o.has("transient");
  int rc = kExitOk;
  bool found = false;
  Machine m;
  with_store(c.home, true, [&](Store& s) {
    bool reaped = reap_dead_sessions(s);
    Machine* mp = s.find_machine(target);
    if (!mp) return reaped;
    found = true;
    bool online = is_online_state(mp->state);
    if (transient && !online) {
      rc = plain_error("Machine '" + mp->name + "' is not currently running");
      return reaped;
    }
    if (!transient && online) {
      rc = machine_locked(*mp, "\"LockMachine(a->session, LockType_Write)\" at line 1086 of file VBoxManageMisc.cpp");
      return reaped;
    }
    // A folder is identified by its name and its transient flag together, so one of each sort may
    // have the same name, and removing a transient folder requires --transient.
    auto it = std::find_if(mp->shared_folders.begin(), mp->shared_folders.end(),
                           [&](const SharedFolder& f) { return f.name == name && f.transient == transient; });
    if (action == "add") {
      // Reading the first character relies on the check above that rejects an empty path for
      // "add".
      if (host[0] != '/') {
        rc = vbox_error("Shared folder path '" + host + "' is not absolute", kInvalidArg, "SessionMachine", "IMachine");
        return reaped;
      }
      if (it != mp->shared_folders.end()) {
        rc = vbox_error("Shared folder named '" + name + "' already exists", kObjectInUse, "SessionMachine",
                        "IMachine");
        return reaped;
      }
      mp->shared_folders.push_back({name, host, transient});
    } else {
      if (it == mp->shared_folders.end()) {
        rc = vbox_error("Could not find a shared folder named '" + name + "'.", kObjectNotFound, "SessionMachine",
                        "IMachine");
        return reaped;
      }
      mp->shared_folders.erase(it);
    }
    m = *mp;
    return true;
  });
  if (!found) return machine_not_found(target);
  if (rc == kExitOk) write_settings_file(m);
  return rc;
}

// Lists the bandwidth groups of a machine, or adds, changes or removes one. Names are unique
// within a machine.
int cmd_bandwidthctl(Cli& c) {
  if (c.args.size() < 3) return syntax_error("Incorrect number of parameters");
  std::string target = c.args[1], action = c.args[2];
  if (action != "add" && action != "set" && action != "remove" && action != "list")
    return syntax_error("Invalid parameter '" + action + "'");
  std::string name = c.args.size() > 3 ? c.args[3] : "";
  if (action != "list" && name.empty()) return syntax_error("Bandwidth group name not specified");
  Options o;
  std::string bad;
  // For "list" the options start where the other actions have the group name, hence the different
  // starting index.
  if (!parse_options(c.args, action == "list" ? 3 : 4, {"machinereadable"}, o, bad))
    return syntax_error("Missing argument to '" + bad + "'");
  std::string limit = o.get("limit"), type = o.get("type");
  if ((action == "add" || action == "set") && !valid_limit(limit)) return syntax_error("Limit is not a valid number");
  if (action == "add" && type != "disk" && type != "network") return syntax_error("Invalid bandwidth group type '" + type + "'");
  int rc = kExitOk;
  bool found = false;
  Machine m;
  with_store(c.home, true, [&](Store& s) {
    bool reaped = reap_dead_sessions(s);
    Machine* mp = s.find_machine(target);
    if (!mp) return reaped;
    found = true;
    auto it = std::find_if(mp->bandwidth_groups.begin(), mp->bandwidth_groups.end(),
                           [&](const BandwidthGroup& g) { return g.name == name; });
    // Comes before the state check, so groups can be listed whatever state the machine is in.
    if (action == "list") {
      for (const auto& g : mp->bandwidth_groups)
        printf("Name: '%s', Type: %s, Limit: %s\n", g.name.c_str(), g.type.c_str(), g.limit.c_str());
      return reaped;
    }
    // Groups are part of the settings; only their limits change at run time.
    if (action != "set" && is_online_state(mp->state)) {
      rc = vbox_error("The machine is not mutable (state is " + std::string(mp->state == "paused" ? "Paused" : "Running") + ")",
                      kInvalidVmState, "SessionMachine", "IMachine");
      return reaped;
    }
    if (action == "add") {
      if (it != mp->bandwidth_groups.end()) {
        rc = vbox_error("Bandwidth group named '" + name + "' already exists", kObjectInUse, "BandwidthControlWrap",
                        "IBandwidthControl");
        return reaped;
      }
      // The checks for a missing group follow as else branches, so "set" and "remove" below can
      // rely on it pointing to a group.
      mp->bandwidth_groups.push_back({name, type, limit});
    } else if (it == mp->bandwidth_groups.end()) {
      rc = vbox_error("Could not find a bandwidth group named '" + name + "'", kObjectNotFound,
                      "BandwidthControlWrap", "IBandwidthControl");
      return reaped;
    } else if (action == "set") {
      // The type is fixed when the group is added; "set" replaces the limit alone.
      it->limit = limit;
    } else {
      mp->bandwidth_groups.erase(it);
    }
    m = *mp;
    return true;
  });
  if (!found) return machine_not_found(target);
  // Listing never fills m, so writing the settings then would write out an empty machine.
  if (rc == kExitOk && action != "list") write_settings_file(m);
  return rc;
}

}  // namespace vboxsim
