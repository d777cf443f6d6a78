// The operations that read what VBoxManage prints, each given the input as
// the answer to every command it runs. The first byte picks the operation:
// host info, system properties, bridged interfaces, snapshot list (both
// ways), medium info for a stale VM and for the disk check, extension packs,
// machine info, registration, statistics, and the version.
#include <string>

#include "fuzz/fuzz_support.h"
#include "vm/vbox/host_checks.h"
#include "vm/vbox/monitoring.h"
#include "vm/vbox/vbox_vm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = fuzz_enter_work_dir();
  fuzz_install_clock();
  if (size == 0) return 0;
  static ANSWERING_RUNNER runner;
  runner.answer.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  runner.exit_status = 0;
  vboxmanage::VBOX_VM vm{quirn_runtime_port()};
  vm.tool.set_runner(&runner);
  vm.vm_master_name = dir + "/vm";
  vm.vm_name = "quirn_0123456789abcdef";
  vm.image_filename = "vm_image.vdi";
  vm.cache_disk_filename = "vm_cache.vdi";
  vm.iso_image_filename = "vm_iso.iso";
  vm.floppy_image_filename = "vm_floppy.img";
  vm.virtualbox_version_raw = "7.0.10";
  vm.job.enable_isocontextualization = data[0] & 0x20;
  vm.job.enable_cache_disk = data[0] & 0x40;
  vm.job.enable_floppyio = data[0] & 0x80;
  const std::string& out = runner.answer;
  std::string text;
  double bytes;
  int major, minor, release;
  switch (data[0] & 0x1f) {
    case 0: vm.is_system_ready(text); break;
    case 1: vm.get_guest_additions(text); break;
    case 2: vm.get_default_network_interface(text); break;
    case 3: vm.cleanup_snapshots(false); break;
    case 4: vm.cleanup_snapshots(true); break;
    case 5: vm.deregister_stale_vm(); break;
    case 6: vm.is_disk_image_registered(); break;
    case 7: vm.is_extpack_installed(); break;
    case 8: vm.poll_showvminfo(true); break;
    case 9: vm.is_registered(); break;
    case 10: vm.get_network_bytes_sent(bytes); break;
    case 11: vm.get_network_bytes_received(bytes); break;
    case 12: sum_statistics_counters(out); break;
    case 13: parse_vbox_version(out, major, minor, release); break;
    case 14: value_after(out, "Name:", text); break;
    case 15: vm_state_flags(out, data[0] & 0x20); break;
    default: break;
  }
  fuzz_drop_traces();
  return 0;
}
