// VBox.log as the VM process writes it, in pieces: the state scan after each
// piece (a line may be cut anywhere), then the guest log dump, the process
// id and the failure checks over the kept tail. The first byte gives the
// number of pieces (1 to 32), so that one input costs at most 32 scans.
#include <sys/stat.h>

#include <string>

#include "fuzz/fuzz_support.h"
#include "vm/vbox/monitoring.h"
#include "vm/vbox/vbox_vm.h"

namespace {

// VirtualBox's own line: nothing before the marker, or only the time stamp
// "H:M:S" with an optional ".fraction", then one blank. A guest's log line
// holds its text further on.
bool is_vbox_prefix(const std::string& prefix) {
  size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field == 3 && (i >= prefix.size() || prefix[i] != '.')) break;
    if (field > 0) ++i;
    size_t from = i;
    while (i < prefix.size() && isdigit(static_cast<unsigned char>(prefix[i]))) ++i;
    if (i == from) return prefix.empty();
    if (field < 2 && (i >= prefix.size() || prefix[i] != ':')) return false;
  }
  return i + 1 == prefix.size() && prefix[i] == ' ';
}

// The state of the last complete line on which VirtualBox names one: up to
// the next quote, "%" doubled, lower case. False when no complete line does.
bool last_state_named(const std::string& text, std::string& state) {
  static const std::string marker = "Console: Machine state changed to '";
  size_t complete = text.rfind('\n');
  if (complete == std::string::npos) return false;
  bool found = false;
  for (size_t begin = 0; begin <= complete;) {
    size_t end = text.find('\n', begin);
    size_t at = text.find(marker, begin);
    if (at < end && is_vbox_prefix(text.substr(begin, at - begin))) {
      size_t from = at + marker.size();
      size_t quote = text.find('\'', from);
      std::string value = text.substr(from, (quote < end ? quote : end) - from);
      state.clear();
      for (char c : value) {
        state += static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (c == '%') state += '%';
      }
      found = true;
    }
    begin = end + 1;
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = fuzz_enter_work_dir();
  fuzz_install_clock();
  if (size == 0) return 0;
  static bool made = mkdir("vm", 0700) == 0 && mkdir("vm/Logs", 0700) == 0;
  if (!made) abort();
  size_t pieces = 1 + data[0] % 32u;
  data++;
  size--;
  size_t piece = size / pieces + 1;
  vboxmanage::VBOX_VM vm{quirn_runtime_port()};
  vm.vm_master_name = dir + "/vm";
  FILE* log = fopen("vm/Logs/VBox.log", "wb");
  if (!log) abort();
  std::string state;
  for (size_t at = 0; at < size || at == 0; at += piece) {
    size_t n = size - at < piece ? size - at : piece;
    if (fwrite(data + at, 1, n, log) != n || fflush(log) != 0) abort();
    state = vm.read_vm_log_state();
    // The kept tail is never more than the log or 8192 bytes.
    if (vm.vm_log.size() > 8192 || vm.vm_log.size() > at + n) abort();
    if (size == 0) break;
  }
  fclose(log);
  // However the log was cut, the state is the one on the last complete line
  // on which VirtualBox names one.
  std::string expected;
  if (last_state_named(std::string(reinterpret_cast<const char*>(data), size), expected) &&
      state != expected) {
    abort();
  }
  vm.dump_guest_log_entries();
  parse_process_id(vm.vm_log);
  vm.log_reports_vm_extensions_disabled();
  vm.log_reports_vm_extensions_in_use();
  vm.log_reports_vm_extensions_unsupported();
  vm.log_reports_power_up_failure();
  vm.log_reports_host_out_of_memory();
  vm.log_reports_out_of_memory_exit();
  vm.get_vm_process_id();
  std::string tail;
  vm.get_vm_log(tail, true, 8192);
  unlink("vm/Logs/VBox.log");
  return 0;
}
