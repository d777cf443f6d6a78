/*
 * Keeps machines and media in one text file that is loaded, worked on and saved as a whole.
 * with_store takes the lock, parse_store builds a Store from the text, the callback reads or
 * changes it, and serialize_store turns it back into text. The Store is gone when with_store
 * returns, so pointers from the find methods must not leave the callback. The serialize and parse
 * functions mirror each other field by field, so a new field has to be added to both, in the same
 * position.
 */
#include "sim/vbox/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "sim/vbox/record_text.h"

namespace vboxsim {

namespace {

// parse_store compares the whole first line with this, so changing it makes existing registries
// count as damaged.
const char kHeader[] = "vboxsim-registry 1";
const char kTrailer[] = "end-of-registry";

std::string b(bool v) { return v ? "1" : "0"; }
// Text that does not start with a number gives 0 rather than an error.
long long num(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }
// A field beyond the end of a record reads as empty, so a short record still parses and its
// missing numbers become 0.
std::string field(const std::vector<std::string>& r, size_t i) { return i < r.size() ? r[i] : ""; }

void put(std::string& out, const std::vector<std::string>& fields) {
  out += format_record(fields);
  out += '\n';
}

}  // namespace

// For "/slots/1/a/a.vbox" this is "/slots/1/a"; a bare file name gives the current directory.
std::string Machine::folder() const {
  size_t slash = settings_file.rfind('/');
  return slash == std::string::npos ? "." : settings_file.substr(0, slash);
}

// The fallback covers a missing key only; a property stored as an empty string is returned as
// empty.
std::string Machine::prop(const std::string& key, const std::string& fallback) const {
  auto it = props.find(key);
  return it == props.end() ? fallback : it->second;
}

// UUIDs of all machines are tried before any name, so a machine named like another's UUID cannot
// hide it. The pointer leads into the machines vector and goes stale when machines are added or
// erased.
Machine* Store::find_machine(const std::string& name_or_uuid) {
  std::string key = strip_braces(name_or_uuid);
  for (auto& m : machines)
    if (m.uuid == key) return &m;
  for (auto& m : machines)
    if (m.name == name_or_uuid) return &m;
  return nullptr;
}

Medium* Store::find_medium_by_uuid(const std::string& uuid) {
  std::string key = strip_braces(uuid);
  for (auto& m : media)
    if (m.uuid == key) return &m;
  return nullptr;
}

Medium* Store::find_medium(const std::string& uuid_or_location) {
  if (Medium* m = find_medium_by_uuid(uuid_or_location)) return m;
  // Locations are compared as plain strings, so two spellings of one path do not match.
  for (auto& m : media)
    if (m.location == uuid_or_location) return &m;
  return nullptr;
}

std::vector<const Machine*> Store::users_of(const std::string& medium_uuid) const {
  std::vector<const Machine*> users;
  for (const auto& m : machines)
    for (const auto& a : m.attachments)
      if (a.medium_uuid == medium_uuid) {
        users.push_back(&m);
        // One match is enough: a machine that attaches the medium twice is listed once.
        break;
      }
  return users;
}

// The machine record comes first and endmachine last, because parse_store uses them to find where
// a machine begins and ends. Properties come out in key order, so equal machines give equal text.
std::string serialize_machine(const Machine& m) {
  std::string out;
  put(out, {"machine", m.uuid, m.name, m.settings_file, m.ostype});
  for (const auto& [k, v] : m.props) put(out, {"prop", k, v});
  for (const auto& r : m.natpf1) put(out, {"natpf1", r});
  for (const auto& c : m.controllers)
    put(out, {"ctl", c.name, c.bus, c.chipset, std::to_string(c.port_count), b(c.host_io_cache)});
  for (const auto& a : m.attachments)
    put(out, {"att", a.controller, std::to_string(a.port), std::to_string(a.device), a.type, a.medium_uuid});
  for (const auto& f : m.shared_folders) put(out, {"sf", f.name, f.host_path, b(f.transient)});
  for (const auto& g : m.bandwidth_groups) put(out, {"bw", g.name, g.type, g.limit});
  for (const auto& s : m.snapshots)
    put(out, {"snap", s.uuid, s.name, s.description, s.parent_uuid, b(s.online), s.position});
  put(out, {"current", m.current_snapshot});
  put(out, {"state", m.state, std::to_string(m.session_pid), std::to_string(m.session_start), b(m.restoring_from_saved)});
  put(out, {"position", m.saved_position, m.live_position});
  put(out, {"request", std::to_string(m.request_seq), std::to_string(m.request_done)});
  put(out, {"runtime", std::to_string(m.net_tx), std::to_string(m.net_rx), std::to_string(m.cpu_cap), b(m.link1)});
  put(out, {"endmachine"});
  return out;
}

// Expects the records from the machine line up to, but not including, endmachine, each with at
// least one field. On failure m may be partly filled.
bool parse_machine(const std::vector<std::vector<std::string>>& records, Machine& m) {
  // The identifying record must be complete, while the later ones tolerate missing fields.
  if (records.empty() || records[0][0] != "machine" || records[0].size() < 5) return false;
  m = Machine();
  m.uuid = records[0][1];
  m.name = records[0][2];
  m.settings_file = records[0][3];
  m.ostype = records[0][4];
  for (size_t i = 1; i < records.size(); ++i) {
    const auto& r = records[i];
    const std::string& k = r[0];
    if (k == "prop") m.props[field(r, 1)] = field(r, 2);
    else if (k == "natpf1") m.natpf1.push_back(field(r, 1));
    else if (k == "ctl") m.controllers.push_back({field(r, 1), field(r, 2), field(r, 3), int(num(field(r, 4))), field(r, 5) == "1"});
    else if (k == "att") m.attachments.push_back({field(r, 1), int(num(field(r, 2))), int(num(field(r, 3))), field(r, 4), field(r, 5)});
    else if (k == "sf") m.shared_folders.push_back({field(r, 1), field(r, 2), field(r, 3) == "1"});
    else if (k == "bw") m.bandwidth_groups.push_back({field(r, 1), field(r, 2), field(r, 3)});
    else if (k == "snap") m.snapshots.push_back({field(r, 1), field(r, 2), field(r, 3), field(r, 4), field(r, 5) == "1", field(r, 6)});
    else if (k == "current") m.current_snapshot = field(r, 1);
    else if (k == "state") {
      m.state = field(r, 1);
      m.session_pid = int(num(field(r, 2)));
      m.session_start = num(field(r, 3));
      m.restoring_from_saved = field(r, 4) == "1";
    } else if (k == "position") {
      m.saved_position = field(r, 1);
      m.live_position = field(r, 2);
    } else if (k == "request") {
      m.request_seq = num(field(r, 1));
      m.request_done = num(field(r, 2));
    } else if (k == "runtime") {
      m.net_tx = num(field(r, 1));
      m.net_rx = num(field(r, 2));
      m.cpu_cap = int(num(field(r, 3)));
      // Tested against "0", unlike the other flags, so a record without this field leaves the link
      // up, as in a new Machine.
      m.link1 = field(r, 4) != "0";
    } else {
      // Skipping an unknown record would lose it at the next save, so the whole machine is
      // refused.
      return false;
    }
  }
  return true;
}

std::string serialize_store(const Store& s) {
  std::string out = kHeader;
  out += '\n';
  put(out, {"generation", std::to_string(s.generation)});
  for (const auto& m : s.machines) out += serialize_machine(m);
  for (const auto& d : s.media) put(out, {"medium", d.uuid, d.location, d.kind, d.type});
  for (const auto& [loc, uuid] : s.file_uuids) put(out, {"fileuuid", loc, uuid});
  out += kTrailer;
  out += '\n';
  return out;
}

// On failure s may hold the part read so far, so callers must not use it.
bool parse_store(const std::string& text, Store& s) {
  s = Store();
  size_t pos = 0;
  bool header = false, trailer = false;
  // Records of the machine being read. While it is not empty, lines belong to that machine;
  // endmachine hands them to parse_machine and clears it.
  std::vector<std::vector<std::string>> machine;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return false;  // every line ends; a cut file does not
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (trailer) return false;
    if (!header) {
      if (line != kHeader) return false;
      header = true;
      continue;
    }
    // A trailer inside an unfinished machine is accepted here, but the final check then fails
    // because machine is not empty.
    if (line == kTrailer) {
      trailer = true;
      continue;
    }
    auto r = parse_record(line);
    if (!machine.empty()) {
      if (r[0] == "endmachine") {
        Machine m;
        if (!parse_machine(machine, m)) return false;
        s.machines.push_back(std::move(m));
        machine.clear();
      } else {
        machine.push_back(std::move(r));
      }
      continue;
    }
    if (r[0] == "machine") machine.push_back(std::move(r));
    else if (r[0] == "generation") s.generation = num(field(r, 1));
    else if (r[0] == "medium" && r.size() >= 5) s.media.push_back({r[1], r[2], r[3], r[4]});
    else if (r[0] == "fileuuid" && r.size() >= 3) s.file_uuids[r[1]] = r[2];
    else return false;
  }
  return header && trailer && machine.empty();
}

std::string vbox_home() {
  const char* home = getenv("VBOX_USER_HOME");
  // An empty variable counts as unset.
  if (home && *home) return home;
  const char* user = getenv("HOME");
  return std::string(user ? user : "") + "/.VirtualBox";
}

std::string registry_path(const std::string& home) { return home + "/vboxsim-registry.txt"; }

// fn runs with the lock held. Calling with_store again for the same home inside it opens the lock
// file anew and blocks for ever if either call is a writer.
bool with_store(const std::string& home, bool write, const std::function<bool(Store&)>& fn, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  struct stat st;
  if (stat(home.c_str(), &st) != 0) {
    if (!write) {
      // A home that was never used holds nothing.
      Store empty;
      fn(empty);
      return true;
    }
    // Another process may create the directory between the stat and this call, so EEXIST is fine.
    // Only the last path component is created.
    if (mkdir(home.c_str(), 0755) != 0 && errno != EEXIST) return fail("cannot create " + home);
  }
  // The lock has a file of its own, so it does not depend on the registry existing yet or staying
  // the same file across a save.
  std::string lock_path = home + "/vboxsim.lock";
  int fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot open " + lock_path);
  // A signal can interrupt the wait for the lock; that case just tries again.
  while (flock(fd, write ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) {
      close(fd);
      return fail("cannot lock " + lock_path);
    }
  }
  Store store;
  std::string text;
  std::string path = registry_path(home);
  // When no registry exists yet, the store stays empty and fn still runs.
  if (read_text_file(path, text) && !parse_store(text, store)) {
    close(fd);
    return fail("damaged registry " + path);
  }
  bool changed = fn(store);
  bool ok = true;
  // For a reader the result of fn is ignored. The save happens before the lock is released, so the
  // next holder sees the finished change.
  if (write && changed) {
    ++store.generation;
    ok = write_file_atomic(path, serialize_store(store));
  }
  close(fd);  // releases the lock
  return ok ? true : fail("cannot write " + path);
}

std::string new_uuid() {
  // Seeded once per process. The pid fills the upper 32 bits, above the device's value, so
  // processes running side by side get different seeds even if that value repeats.
  static std::mt19937_64 rng(std::random_device{}() ^ (uint64_t(getpid()) << 32));
  uint64_t a = rng(), c = rng();
  char buf[40];
  // The fixed 4 is the version digit of a random UUID. Keeping 14 bits and setting 0x8000 makes
  // the fourth group run from 8000 to bfff, which marks the standard variant.
  snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", unsigned(a >> 32), unsigned((a >> 16) & 0xffff),
           unsigned(a & 0xfff), unsigned(0x8000 | ((c >> 48) & 0x3fff)), (unsigned long long)(c & 0xffffffffffffULL));
  return buf;
}

std::string strip_braces(const std::string& s) {
  // Only a matching pair is removed: "{ab}" becomes "ab", while "{ab" stays as it is.
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') return s.substr(1, s.size() - 2);
  return s;
}

}  // namespace vboxsim
