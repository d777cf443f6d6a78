#include "supervisor/check/job_elements.h"

#include <algorithm>

const std::vector<JOB_ELEMENT>& job_elements() {
  static const std::vector<JOB_ELEMENT> list = {
      {"vm_disk_controller_type", JOB_TEXT},
      {"vm_disk_controller_model", JOB_TEXT},
      {"os_name", JOB_TEXT},
      {"vram_size_mb", JOB_NUMBER},
      {"memory_size_mb", JOB_NUMBER},
      {"job_duration", JOB_NUMBER},
      {"minimum_checkpoint_interval", JOB_NUMBER},
      {"minimum_heartbeat_interval", JOB_NUMBER},
      {"vboxmanage_timeout", JOB_NUMBER},
      {"fraction_done_filename", JOB_TEXT},
      {"heartbeat_filename", JOB_TEXT},
      {"completion_trigger_file", JOB_TEXT},
      {"temporary_exit_trigger_file", JOB_TEXT},
      {"multiattach_vdi_file", JOB_TEXT},
      {"enable_vela_dataformat", JOB_FLAG},
      {"enable_network", JOB_FLAG},
      {"network_bridged_mode", JOB_FLAG},
      {"enable_shared_directory", JOB_FLAG},
      {"enable_scratch_directory", JOB_FLAG},
      {"enable_floppyio", JOB_FLAG},
      {"enable_cache_disk", JOB_FLAG},
      {"enable_isocontextualization", JOB_FLAG},
      {"enable_remotedesktop", JOB_FLAG},
      {"enable_zuvo", JOB_FLAG},
      {"enable_screenshots_on_error", JOB_FLAG},
      {"enable_graphics_support", JOB_FLAG},
      {"enable_vm_savestate_usage", JOB_FLAG},
      {"disable_automatic_checkpoints", JOB_FLAG},
      {"boot_iso", JOB_FLAG},
      {"pf_guest_port", JOB_INT},
      {"pf_host_port", JOB_INT},
      {"copy_to_shared", JOB_TEXT_LIST},
      {"copy_cmdline_to_shared", JOB_FLAG},
      {"trickle_trigger_file", JOB_TEXT_LIST},
      {"intermediate_upload_file", JOB_TEXT_LIST},
      {"port_forward", JOB_RULE},
  };
  return list;
}

const std::vector<JOB_ELEMENT>& port_forward_elements() {
  static const std::vector<JOB_ELEMENT> list = {
      {"is_remote", JOB_FLAG},
      {"host_port", JOB_INT},
      {"guest_port", JOB_INT},
      {"nports", JOB_INT},
  };
  return list;
}

const JOB_ELEMENT* find_job_element(const std::vector<JOB_ELEMENT>& list, const std::string& name) {
  for (const JOB_ELEMENT& e : list) {
    if (name == e.name) return &e;
  }
  return nullptr;
}

namespace {

// Optimal string alignment distance: Levenshtein plus adjacent swaps.
size_t edit_distance(const std::string& a, const std::string& b) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; i++) d[i][0] = i;
  for (size_t j = 0; j <= m; j++) d[0][j] = j;
  for (size_t i = 1; i <= n; i++) {
    for (size_t j = 1; j <= m; j++) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

}  // namespace

std::string closest_name(const std::vector<JOB_ELEMENT>& list, const std::string& name) {
  std::vector<const char*> names;
  for (const JOB_ELEMENT& e : list) names.push_back(e.name);
  return closest_of(names, name);
}

std::string closest_of(const std::vector<const char*>& names, const std::string& name) {
  // Longer than any known name by far: not a slip, and not worth the table.
  if (name.empty() || name.size() > 64) return "";
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string lowered = lower(name);
  std::string best;
  size_t best_distance = 0;
  for (const char* n : names) {
    size_t d = edit_distance(lowered, lower(n));
    if (best.empty() || d < best_distance) {
      best = n;
      best_distance = d;
    }
  }
  // A third of the name may be wrong, at most three letters.
  size_t allowed = std::min<size_t>(3, std::max<size_t>(1, name.size() / 3));
  return best_distance <= allowed ? best : "";
}
