// VBox.log as the VM process writes it, in pieces: the state scan after each
// piece (a line may be cut anywhere), then the guest log dump, the process
// id and the failure checks over the kept tail. The first byte gives the
// piece size.
#include <sys/stat.h>

#include <string>

#include "fuzz/fuzz_support.h"
#include "vm/monitoring.h"
#include "vm/vbox_vm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = fuzz_enter_work_dir();
  fuzz_install_clock();
  if (size == 0) return 0;
  static bool made = mkdir("vm", 0700) == 0 && mkdir("vm/Logs", 0700) == 0;
  if (!made) abort();
  size_t piece = 1 + data[0] * 16u;
  data++;
  size--;
  vboxmanage::VBOX_VM vm;
  vm.vm_master_name = dir + "/vm";
  FILE* log = fopen("vm/Logs/VBox.log", "wb");
  if (!log) abort();
  size_t kept = 0;
  for (size_t at = 0; at < size || at == 0; at += piece) {
    size_t n = size - at < piece ? size - at : piece;
    if (fwrite(data + at, 1, n, log) != n || fflush(log) != 0) abort();
    vm.read_vm_log_state();
    // The kept tail is never more than the log or 8192 bytes.
    if (vm.vm_log.size() > 8192 || vm.vm_log.size() > at + n) abort();
    kept = vm.vm_log.size();
    if (size == 0) break;
  }
  fclose(log);
  (void)kept;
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
