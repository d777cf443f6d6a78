/*
 * Reads the job file into a VBOX_JOB by offering each tag to a table whose rows pair an element
 * name with a kind of value and a field of the record. VBOX_JOB::parse runs the outer loop and
 * hands the reader to VBOX_PORT_FORWARD::parse at a port_forward tag; that returns after the end
 * tag, and add_port_forward then checks the rule and spreads it into single-port rules. What is
 * not taken goes to the sink as a message and, when a walk is given, to the walk as an item. The
 * element lists offered to callers are built from the same tables, and a row's position links the
 * two.
 */
#include "jobfiles/vbox_job.h"

#include <cstdio>
#include <iterator>

#include "lib/fs.h"
#include "lib/text.h"
#include "runtime/init_data.h"

namespace {

const int max_port = 65535;
const size_t max_rules = 65536;

// One element of the job file, the kind of its value and the field of the
// record it fills.
template <typename RECORD>
struct FIELD {
  // Chooses the cast that read_field and number_in apply to the untyped field pointer, so a row's
  // kind must match the member's real type: NUMBER is a double, INT an int. The compiler does not
  // check this.
  enum STORE { TEXT, NUMBER, FLAG, INT, TEXT_LIST, UPLOAD_LIST };
  const char* tag;
  STORE store;
  // Gives the field's address in a record without its type, which lets fields of different types
  // share one table.
  void* (*field)(RECORD&);
};
using JOB_FIELD = FIELD<VBOX_JOB>;
using RULE_FIELD = FIELD<VBOX_PORT_FORWARD>;

// The member's name is also the element's name, so renaming a member in the record changes what
// the job file must say. With boot_iso and FLAG the row holds the tag "boot_iso", the kind FLAG
// and a function giving the address of r.boot_iso.
#define VMC_FIELD(RECORD, name, store) \
  { #name, FIELD<RECORD>::store, [](RECORD& r) -> void* { return &r.name; } }

const JOB_FIELD job_fields[] = {
    VMC_FIELD(VBOX_JOB, vm_disk_controller_type, TEXT),
    VMC_FIELD(VBOX_JOB, vm_disk_controller_model, TEXT),
    VMC_FIELD(VBOX_JOB, os_name, TEXT),
    VMC_FIELD(VBOX_JOB, vram_size_mb, NUMBER),
    VMC_FIELD(VBOX_JOB, memory_size_mb, NUMBER),
    VMC_FIELD(VBOX_JOB, job_duration, NUMBER),
    VMC_FIELD(VBOX_JOB, minimum_checkpoint_interval, NUMBER),
    VMC_FIELD(VBOX_JOB, minimum_heartbeat_interval, NUMBER),
    VMC_FIELD(VBOX_JOB, vboxmanage_timeout, NUMBER),
    VMC_FIELD(VBOX_JOB, fraction_done_filename, TEXT),
    VMC_FIELD(VBOX_JOB, heartbeat_filename, TEXT),
    VMC_FIELD(VBOX_JOB, completion_trigger_file, TEXT),
    VMC_FIELD(VBOX_JOB, temporary_exit_trigger_file, TEXT),
    VMC_FIELD(VBOX_JOB, multiattach_vdi_file, TEXT),
    VMC_FIELD(VBOX_JOB, enable_vela_dataformat, FLAG),
    VMC_FIELD(VBOX_JOB, enable_network, FLAG),
    VMC_FIELD(VBOX_JOB, network_bridged_mode, FLAG),
    VMC_FIELD(VBOX_JOB, enable_shared_directory, FLAG),
    VMC_FIELD(VBOX_JOB, enable_scratch_directory, FLAG),
    VMC_FIELD(VBOX_JOB, enable_floppyio, FLAG),
    VMC_FIELD(VBOX_JOB, enable_cache_disk, FLAG),
    VMC_FIELD(VBOX_JOB, enable_isocontextualization, FLAG),
    VMC_FIELD(VBOX_JOB, enable_remotedesktop, FLAG),
    VMC_FIELD(VBOX_JOB, enable_zuvo, FLAG),
    VMC_FIELD(VBOX_JOB, enable_screenshots_on_error, FLAG),
    VMC_FIELD(VBOX_JOB, enable_graphics_support, FLAG),
    VMC_FIELD(VBOX_JOB, enable_vm_savestate_usage, FLAG),
    VMC_FIELD(VBOX_JOB, disable_automatic_checkpoints, FLAG),
    VMC_FIELD(VBOX_JOB, boot_iso, FLAG),
    VMC_FIELD(VBOX_JOB, pf_guest_port, INT),
    VMC_FIELD(VBOX_JOB, pf_host_port, INT),
    VMC_FIELD(VBOX_JOB, copy_to_shared, TEXT_LIST),
    VMC_FIELD(VBOX_JOB, copy_cmdline_to_shared, FLAG),
    VMC_FIELD(VBOX_JOB, trickle_trigger_file, TEXT_LIST),
    VMC_FIELD(VBOX_JOB, intermediate_upload_file, UPLOAD_LIST),
    VMC_FIELD(VBOX_JOB, hypervisor, TEXT),
    VMC_FIELD(VBOX_JOB, qemu_disk_image, TEXT),
    VMC_FIELD(VBOX_JOB, qemu_disk_format, TEXT),
    VMC_FIELD(VBOX_JOB, qemu_kernel, TEXT),
    VMC_FIELD(VBOX_JOB, qemu_initrd, TEXT),
    VMC_FIELD(VBOX_JOB, qemu_kernel_append, TEXT),
};

// The rule's own elements; a later one of a kind replaces the earlier.
const RULE_FIELD rule_fields[] = {
    VMC_FIELD(VBOX_PORT_FORWARD, is_remote, FLAG),
    VMC_FIELD(VBOX_PORT_FORWARD, host_port, INT),
    VMC_FIELD(VBOX_PORT_FORWARD, guest_port, INT),
    VMC_FIELD(VBOX_PORT_FORWARD, nports, INT),
};

#undef VMC_FIELD

// The element of the job file that holds a port forwarding rule.
const char* const rule_tag = "port_forward";

// Tries the typed read of f on the current tag into record; true when it
// took it.
template <typename RECORD>
bool read_field(XML_READER& xp, const FIELD<RECORD>& f, RECORD& record) {
  void* value = f.field(record);
  switch (f.store) {
    case FIELD<RECORD>::TEXT:
      return xp.read_string(f.tag, *static_cast<std::string*>(value));
    case FIELD<RECORD>::NUMBER:
      return xp.read_double(f.tag, *static_cast<double*>(value));
    case FIELD<RECORD>::FLAG:
      return xp.read_bool(f.tag, *static_cast<bool*>(value));
    case FIELD<RECORD>::INT:
      return xp.read_int(f.tag, *static_cast<int*>(value));
    case FIELD<RECORD>::TEXT_LIST: {
      std::string s;
      // Read into a local first, so a refused element adds nothing to the list. Repeated elements
      // add up in file order, whereas a repeated single value replaces the earlier one.
      if (!xp.read_string(f.tag, s)) return false;
      static_cast<std::vector<std::string>*>(value)->push_back(s);
      return true;
    }
    case FIELD<RECORD>::UPLOAD_LIST: {
      // The file supplies the name only; both state flags start false.
      VBOX_INTERMEDIATE_UPLOAD u;
      if (!xp.read_string(f.tag, u.file)) return false;
      static_cast<std::vector<VBOX_INTERMEDIATE_UPLOAD>*>(value)->push_back(u);
      return true;
    }
  }
  return false;
}

// An upload list counts as a text list, since its elements hold just a file name. RECORD can't be
// deduced from the nested STORE type, so callers must name it.
template <typename RECORD>
JOB_VALUE_KIND kind_of(typename FIELD<RECORD>::STORE store) {
  switch (store) {
    case FIELD<RECORD>::TEXT: return JOB_TEXT;
    case FIELD<RECORD>::NUMBER: return JOB_NUMBER;
    case FIELD<RECORD>::FLAG: return JOB_FLAG;
    case FIELD<RECORD>::INT: return JOB_INT;
    case FIELD<RECORD>::TEXT_LIST:
    case FIELD<RECORD>::UPLOAD_LIST: return JOB_TEXT_LIST;
  }
  return JOB_TEXT;
}

// Keeps one entry per row in the table's order, which tell_taken relies on to find an element by
// its row number.
template <typename RECORD, size_t N>
std::vector<JOB_ELEMENT> elements_of(const FIELD<RECORD> (&fields)[N]) {
  std::vector<JOB_ELEMENT> list;
  for (const FIELD<RECORD>& f : fields) list.push_back({f.tag, kind_of<RECORD>(f.store)});
  return list;
}

// The value f holds in record, as a number: 0 for texts.
template <typename RECORD>
double number_in(const FIELD<RECORD>& f, RECORD& record) {
  void* value = f.field(record);
  switch (f.store) {
    case FIELD<RECORD>::NUMBER: return *static_cast<double*>(value);
    case FIELD<RECORD>::INT: return *static_cast<int*>(value);
    // A flag becomes 0 or 1.
    case FIELD<RECORD>::FLAG: return *static_cast<bool*>(value);
    default: return 0;
  }
}

// The item lives only for this call and its text is the reader's current tag text, so a walk that
// wants either later has to copy it.
void tell(JOB_WALK* walk, JOB_ITEM::KIND kind, bool in_rule, const char* text) {
  if (!walk) return;
  JOB_ITEM item{kind, in_rule};
  item.text = text;
  walk->item(item);
}

// The element f took, with the value it read, as an item of the walk.
template <typename RECORD, size_t N>
void tell_taken(JOB_WALK* walk, bool in_rule, const FIELD<RECORD> (&fields)[N], const FIELD<RECORD>& f,
                RECORD& record, const std::vector<JOB_ELEMENT>& elements) {
  if (!walk) return;
  JOB_ITEM item{JOB_ITEM::TAKEN, in_rule};
  // The row number is the distance of f from the table's start, so f must be a reference into
  // fields itself, not a copy, and elements must come from the same table. For os_name, the third
  // row, this gives elements[2].
  item.element = &elements[static_cast<size_t>(&f - fields)];
  item.value = number_in(f, record);
  walk->item(item);
}

void tell_unexpected(READER_SINK& sink, const char* reader, const char* text) {
  sink.message(STAMP_LOG_LINE, std::string(reader) + "::parse(): unexpected text " + text);
}

// Takes a long long so that a port plus an offset can be tested before it is narrowed to int.
bool is_port(long long p) { return p >= 1 && p <= max_port; }

// Adds rule as read, or its nports consecutive rules. Ports outside 1..65535
// do not exist: such a rule is refused, and a run stops at the last port; a
// job gets at most max_rules rules in all (a huge nports would otherwise
// exhaust memory).
void add_port_forward(std::vector<VBOX_PORT_FORWARD>& list, const VBOX_PORT_FORWARD& rule, READER_SINK& sink) {
  if (!is_port(rule.host_port) || !is_port(rule.guest_port) || rule.nports < 0) {
    sink.message(STAMP_LOG_LINE,
                 formatted_text("VBOX_JOB::parse(): port_forward from %d to %d (nports %d) refused: ports are 1 to %d",
                                rule.host_port, rule.guest_port, rule.nports, max_port));
    return;
  }
  if (list.size() >= max_rules) {
    sink.message(STAMP_LOG_LINE,
                 formatted_text("VBOX_JOB::parse(): port_forward from %d to %d refused: more than %zu rules",
                                rule.host_port, rule.guest_port, max_rules));
    return;
  }
  // Rules are stored with nports 0, each standing for one port; a rule with nports 1 gets there
  // through the loop below.
  if (rule.nports == 0) {
    list.push_back(rule);
    return;
  }
  long long added = 0;
  for (long long i = 0; i < rule.nports; i++) {
    long long host = rule.host_port + i;
    long long guest = rule.guest_port + i;
    // From host port 65530 and guest port 80 with nports 10, offsets 0 to 5 are added; offset 6
    // gives host port 65536 and ends the run. The six rules stay in the list and the message below
    // reports them.
    if (!is_port(host) || !is_port(guest) || list.size() >= max_rules) break;
    VBOX_PORT_FORWARD p;
    p.host_port = static_cast<int>(host);
    p.guest_port = static_cast<int>(guest);
    p.is_remote = rule.is_remote;
    p.nports = 0;
    list.push_back(p);
    added++;
  }
  if (added < rule.nports) {
    sink.message(STAMP_LOG_LINE,
                 formatted_text("VBOX_JOB::parse(): port_forward of %d ports from %d to %d runs past port %d or %zu "
                                "rules; %lld added",
                                rule.nports, rule.host_port, rule.guest_port, max_port, max_rules, added));
  }
}

}  // namespace

int VBOX_PORT_FORWARD::parse(XML_READER& xp, READER_SINK& sink, JOB_WALK* walk) {
  JOB_ITEM end{JOB_ITEM::RULE_END, true};
  // A pointer, not a copy, so the item shows the fields as they stand when it is sent.
  end.rule = this;
  while (!xp.next_tag()) {
    if (xp.got_tag && xp.tag_is("/port_forward")) {
      // Sent before the ports are checked, so the walk also sees the end of a rule that is then
      // dropped.
      if (walk) walk->item(end);
      // 0 is the default, so a port given as 0 is treated like one left out.
      if (host_port == 0) {
        sink.message(STAMP_LOG_LINE, "VBOX_PORT_FORWARD::parse(): unspecified host port");
        return -112;
      }
      if (guest_port == 0) {
        sink.message(STAMP_LOG_LINE, "VBOX_PORT_FORWARD::parse(): unspecified guest port");
        return -112;
      }
      return 0;
    }
    const RULE_FIELD* taken = nullptr;
    // Text between elements skips the table because got_tag is false, and the search stops at the
    // first row that takes the tag.
    for (size_t i = 0; xp.got_tag && !taken && i < std::size(rule_fields); i++) {
      if (read_field(xp, rule_fields[i], *this)) taken = &rule_fields[i];
    }
    if (taken) {
      tell_taken(walk, true, rule_fields, *taken, *this, port_forward_elements());
      continue;
    }
    tell(walk, xp.got_tag ? JOB_ITEM::SKIPPED : JOB_ITEM::TEXT, true, xp.tag_text);
    tell_unexpected(sink, "VBOX_PORT_FORWARD", xp.tag_text);
  }
  // The input ended inside the rule; the walk still gets a RULE_END to match its RULE_START.
  if (walk) walk->item(end);
  return -112;
}

// The constructor relies on this for the numbers and flags, which have no initializers in the
// record: a new member of that sort needs a line here or it starts out indeterminate.
void VBOX_JOB::clear() {
  os_name.clear();
  vm_disk_controller_type = "sata";
  vm_disk_controller_model = "IntelAHCI";
  vm_graphics_controller_type = "VBoxVGA";
  vram_size_mb = 16;
  memory_size_mb = 0;
  enable_vela_dataformat = false;
  enable_isocontextualization = false;
  enable_cache_disk = false;
  boot_iso = false;
  enable_network = false;
  network_bridged_mode = false;
  enable_shared_directory = false;
  enable_scratch_directory = false;
  enable_floppyio = false;
  enable_remotedesktop = false;
  enable_zuvo = false;
  enable_graphics_support = false;
  enable_screenshots_on_error = false;
  enable_vm_savestate_usage = false;
  disable_automatic_checkpoints = false;
  job_duration = 0;
  fraction_done_filename.clear();
  heartbeat_filename.clear();
  minimum_heartbeat_interval = 600;
  pf_guest_port = 0;
  pf_host_port = 0;
  port_forward.clear();
  minimum_checkpoint_interval = 600;
  copy_to_shared.clear();
  copy_cmdline_to_shared = false;
  trickle_trigger_file.clear();
  intermediate_upload_file.clear();
  completion_trigger_file.clear();
  temporary_exit_trigger_file.clear();
  multiattach_vdi_file.clear();
  vboxmanage_timeout = 0;
  hypervisor.clear();
  qemu_disk_image.clear();
  qemu_disk_format = "qcow2";
  qemu_kernel.clear();
  qemu_initrd.clear();
  qemu_kernel_append.clear();
}

// Does not clear the record first: absent elements keep their values, and a second parse into the
// same record would append to its lists.
int VBOX_JOB::parse(const std::string& dir, READER_SINK& sink, JOB_WALK* walk, const char* logical_name) {
  std::string path = resolve_soft_link_in(dir, logical_name);
  // Closed by hand on each return below, so a new early return has to close it too.
  FILE* f = open_file_retrying(path.c_str(), "r");
  if (!f) {
    sink.message(STAMP_LOG_LINE, "VBOX_JOB::parse(): can't open job file " + path);
    return -108;
  }
  TEXT_STREAM stream;
  stream.attach_file(f);
  XML_READER xp(&stream);
  if (!xp.open_document("vbox_job")) {
    fclose(f);
    return -112;
  }

  while (!xp.next_tag()) {
    if (!xp.got_tag) {
      tell(walk, JOB_ITEM::TEXT, false, xp.tag_text);
      tell_unexpected(sink, "VBOX_JOB", xp.tag_text);
      continue;
    }
    if (xp.tag_is("/vbox_job")) {
      fclose(f);
      return 0;
    }
    // An element whose value is refused matches no row and ends up as SKIPPED at the bottom of the
    // loop.
    const JOB_FIELD* taken = nullptr;
    for (const JOB_FIELD& field : job_fields) {
      if (read_field(xp, field, *this)) {
        taken = &field;
        break;
      }
    }
    if (taken) {
      // Told before the limits below apply, so the walk gets the value as the file gives it: for a
      // vram_size_mb of 512 it sees 512 while the record ends with 128.
      tell_taken(walk, false, job_fields, *taken, *this, job_elements());
      if (taken->field(*this) == &vram_size_mb) {
        // Written so that a "nan" also ends up at the floor.
        if (!(vram_size_mb >= 16)) vram_size_mb = 16;
        if (vram_size_mb > 128) vram_size_mb = 128;
      }
      continue;
    }
    if (xp.tag_is(rule_tag)) {
      // The start counts as an item of the job, with in_rule false; the items up to and including
      // RULE_END have it true.
      tell(walk, JOB_ITEM::RULE_START, false, xp.tag_text);
      VBOX_PORT_FORWARD rule;
      // A rule without both ports is dropped; its message says which.
      if (rule.parse(xp, sink, walk) == 0) add_port_forward(port_forward, rule, sink);
      continue;
    }
    // Only the tag itself is skipped, not what it encloses, so a known element inside an unknown
    // one is still read as if it stood directly under the root.
    tell(walk, JOB_ITEM::SKIPPED, false, xp.tag_text);
    tell_unexpected(sink, "VBOX_JOB", xp.tag_text);
  }
  // The input ran out before the root's end tag; fields and rules read so far stay in the record.
  fclose(f);
  return -112;
}

const std::vector<JOB_ELEMENT>& job_elements() {
  // Built once, on the first call, and kept until the program ends, so the element pointers in
  // walk items stay valid. The rule's entry goes last, which leaves the row numbers of job_fields
  // unchanged.
  static const std::vector<JOB_ELEMENT> list = [] {
    std::vector<JOB_ELEMENT> l = elements_of(job_fields);
    l.push_back({rule_tag, JOB_RULE});
    return l;
  }();
  return list;
}

const std::vector<JOB_ELEMENT>& port_forward_elements() {
  static const std::vector<JOB_ELEMENT> list = elements_of(rule_fields);
  return list;
}

// An empty name, the default, means VirtualBox. The comparison is exact, so "QEMU" in capitals
// gives unknown.
JOB_HYPERVISOR job_hypervisor(const VBOX_JOB& job) {
  if (job.hypervisor.empty() || job.hypervisor == "virtualbox") return JOB_HYPERVISOR::virtualbox;
  if (job.hypervisor == "qemu") return JOB_HYPERVISOR::qemu;
  return JOB_HYPERVISOR::unknown;
}
