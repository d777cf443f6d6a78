#include "jobfiles/vbox_job.h"

#include <cstdio>
#include <iterator>

#include "lib/log_line.h"
#include "lib/fs.h"
#include "runtime/init_data.h"

namespace {

const int max_port = 65535;
const size_t max_rules = 65536;

// One element of the job file and the field it fills.
struct JOB_FIELD {
  enum KIND { TEXT, NUMBER, FLAG, INT, TEXT_LIST, UPLOAD_LIST };
  const char* tag;
  KIND kind;
  void* value;
};

// Tries the typed read of f on the current tag; true when it took it.
bool read_job_field(XML_READER& xp, const JOB_FIELD& f) {
  switch (f.kind) {
    case JOB_FIELD::TEXT:
      return xp.read_string(f.tag, *static_cast<std::string*>(f.value));
    case JOB_FIELD::NUMBER:
      return xp.read_double(f.tag, *static_cast<double*>(f.value));
    case JOB_FIELD::FLAG:
      return xp.read_bool(f.tag, *static_cast<bool*>(f.value));
    case JOB_FIELD::INT:
      return xp.read_int(f.tag, *static_cast<int*>(f.value));
    case JOB_FIELD::TEXT_LIST: {
      std::string s;
      if (!xp.read_string(f.tag, s)) return false;
      static_cast<std::vector<std::string>*>(f.value)->push_back(s);
      return true;
    }
    case JOB_FIELD::UPLOAD_LIST: {
      VBOX_INTERMEDIATE_UPLOAD u;
      if (!xp.read_string(f.tag, u.file)) return false;
      static_cast<std::vector<VBOX_INTERMEDIATE_UPLOAD>*>(f.value)->push_back(u);
      return true;
    }
  }
  return false;
}

bool is_port(long long p) { return p >= 1 && p <= max_port; }

// Adds rule as read, or its nports consecutive rules. Ports outside 1..65535
// do not exist: such a rule is refused, and a run stops at the last port; a
// job gets at most max_rules rules in all (a huge nports would otherwise
// exhaust memory).
void add_port_forward(std::vector<VBOX_PORT_FORWARD>& list, const VBOX_PORT_FORWARD& rule) {
  if (!is_port(rule.host_port) || !is_port(rule.guest_port) || rule.nports < 0) {
    log_line("VBOX_JOB::parse(): port_forward from %d to %d (nports %d) refused: ports are 1 to %d",
             rule.host_port, rule.guest_port, rule.nports, max_port);
    return;
  }
  if (list.size() >= max_rules) {
    log_line("VBOX_JOB::parse(): port_forward from %d to %d refused: more than %zu rules", rule.host_port,
             rule.guest_port, max_rules);
    return;
  }
  if (rule.nports == 0) {
    list.push_back(rule);
    return;
  }
  long long added = 0;
  for (long long i = 0; i < rule.nports; i++) {
    long long host = rule.host_port + i;
    long long guest = rule.guest_port + i;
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
    log_line("VBOX_JOB::parse(): port_forward of %d ports from %d to %d runs past port %d or %zu rules; %lld added",
             rule.nports, rule.host_port, rule.guest_port, max_port, max_rules, added);
  }
}

}  // namespace

int VBOX_PORT_FORWARD::parse(XML_READER& xp) {
  while (!xp.next_tag()) {
    if (xp.got_tag && xp.tag_is("/port_forward")) {
      if (host_port == 0) {
        log_line("VBOX_PORT_FORWARD::parse(): unspecified host port");
        return -112;
      }
      if (guest_port == 0) {
        log_line("VBOX_PORT_FORWARD::parse(): unspecified guest port");
        return -112;
      }
      return 0;
    }
    if (xp.got_tag) {
      if (xp.read_bool("is_remote", is_remote)) continue;
      if (xp.read_int("host_port", host_port)) continue;
      if (xp.read_int("guest_port", guest_port)) continue;
      if (xp.read_int("nports", nports)) continue;
    }
    log_line("VBOX_PORT_FORWARD::parse(): unexpected text %s", xp.tag_text);
  }
  return -112;
}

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
}

int VBOX_JOB::parse(const char* logical_name) {
  char path[1024];
  quirn_resolve_soft_link(logical_name, path, sizeof(path));
  FILE* f = open_file_retrying(path, "r");
  if (!f) {
    log_line("VBOX_JOB::parse(): can't open job file %s", path);
    return -108;
  }
  TEXT_STREAM stream;
  stream.attach_file(f);
  XML_READER xp(&stream);
  if (!xp.open_document("vbox_job")) {
    fclose(f);
    return -112;
  }

  const JOB_FIELD fields[] = {
      {"vm_disk_controller_type", JOB_FIELD::TEXT, &vm_disk_controller_type},
      {"vm_disk_controller_model", JOB_FIELD::TEXT, &vm_disk_controller_model},
      {"os_name", JOB_FIELD::TEXT, &os_name},
      {"vram_size_mb", JOB_FIELD::NUMBER, &vram_size_mb},
      {"memory_size_mb", JOB_FIELD::NUMBER, &memory_size_mb},
      {"job_duration", JOB_FIELD::NUMBER, &job_duration},
      {"minimum_checkpoint_interval", JOB_FIELD::NUMBER, &minimum_checkpoint_interval},
      {"minimum_heartbeat_interval", JOB_FIELD::NUMBER, &minimum_heartbeat_interval},
      {"vboxmanage_timeout", JOB_FIELD::NUMBER, &vboxmanage_timeout},
      {"fraction_done_filename", JOB_FIELD::TEXT, &fraction_done_filename},
      {"heartbeat_filename", JOB_FIELD::TEXT, &heartbeat_filename},
      {"completion_trigger_file", JOB_FIELD::TEXT, &completion_trigger_file},
      {"temporary_exit_trigger_file", JOB_FIELD::TEXT, &temporary_exit_trigger_file},
      {"multiattach_vdi_file", JOB_FIELD::TEXT, &multiattach_vdi_file},
      {"enable_vela_dataformat", JOB_FIELD::FLAG, &enable_vela_dataformat},
      {"enable_network", JOB_FIELD::FLAG, &enable_network},
      {"network_bridged_mode", JOB_FIELD::FLAG, &network_bridged_mode},
      {"enable_shared_directory", JOB_FIELD::FLAG, &enable_shared_directory},
      {"enable_scratch_directory", JOB_FIELD::FLAG, &enable_scratch_directory},
      {"enable_floppyio", JOB_FIELD::FLAG, &enable_floppyio},
      {"enable_cache_disk", JOB_FIELD::FLAG, &enable_cache_disk},
      {"enable_isocontextualization", JOB_FIELD::FLAG, &enable_isocontextualization},
      {"enable_remotedesktop", JOB_FIELD::FLAG, &enable_remotedesktop},
      {"enable_zuvo", JOB_FIELD::FLAG, &enable_zuvo},
      {"enable_screenshots_on_error", JOB_FIELD::FLAG, &enable_screenshots_on_error},
      {"enable_graphics_support", JOB_FIELD::FLAG, &enable_graphics_support},
      {"enable_vm_savestate_usage", JOB_FIELD::FLAG, &enable_vm_savestate_usage},
      {"disable_automatic_checkpoints", JOB_FIELD::FLAG, &disable_automatic_checkpoints},
      {"boot_iso", JOB_FIELD::FLAG, &boot_iso},
      {"pf_guest_port", JOB_FIELD::INT, &pf_guest_port},
      {"pf_host_port", JOB_FIELD::INT, &pf_host_port},
      {"copy_to_shared", JOB_FIELD::TEXT_LIST, &copy_to_shared},
      {"copy_cmdline_to_shared", JOB_FIELD::FLAG, &copy_cmdline_to_shared},
      {"trickle_trigger_file", JOB_FIELD::TEXT_LIST, &trickle_trigger_file},
      {"intermediate_upload_file", JOB_FIELD::UPLOAD_LIST, &intermediate_upload_file},
  };

  while (!xp.next_tag()) {
    if (!xp.got_tag) {
      log_line("VBOX_JOB::parse(): unexpected text %s", xp.tag_text);
      continue;
    }
    if (xp.tag_is("/vbox_job")) {
      fclose(f);
      return 0;
    }
    const JOB_FIELD* taken = nullptr;
    for (const JOB_FIELD& field : fields) {
      if (read_job_field(xp, field)) {
        taken = &field;
        break;
      }
    }
    if (taken) {
      if (taken->value == &vram_size_mb) {
        // Written so that a "nan" also ends up at the floor.
        if (!(vram_size_mb >= 16)) vram_size_mb = 16;
        if (vram_size_mb > 128) vram_size_mb = 128;
      }
      continue;
    }
    if (xp.tag_is("port_forward")) {
      VBOX_PORT_FORWARD rule;
      // A rule without both ports is dropped; its message says which.
      if (rule.parse(xp) == 0) add_port_forward(port_forward, rule);
      continue;
    }
    log_line("VBOX_JOB::parse(): unexpected text %s", xp.tag_text);
  }
  fclose(f);
  return -112;
}
