// The dry run of VM creation on VirtualBox: a VM object whose tool answers
// every VBoxManage command as a freshly installed VirtualBox would.
#include <cstdio>

#include "lib/fs.h"
#include "vm/vbox/choices.h"
#include "vm/vbox/command_runner.h"
#include "vm/vbox/os_types.h"
#include "vm/vbox/vbox_vm.h"
#include "vm/vm_check.h"

const char* const dry_run_version = "7.0.20";

namespace {

// The first network interface of this host that is not the loopback, as
// "list bridgedifs" would name it.
std::string host_interface() {
  DIRECTORY_READER dir("/sys/class/net");
  std::string name, best;
  while (dir.next_name(name)) {
    if (name != "lo" && (best.empty() || name < best)) best = name;
  }
  return best.empty() ? "eth0" : best;
}

std::string argument_after(const std::vector<std::string>& argv, const char* option) {
  for (size_t i = 0; i + 1 < argv.size(); i++) {
    if (argv[i] == option) return argv[i + 1];
  }
  return "";
}

std::string medium_not_found(const std::string& path) {
  return "VBoxManage: error: Could not find file for the medium '" + path +
         "' (VERR_FILE_NOT_FOUND)\nVBoxManage: error: Details: code VBOX_E_FILE_ERROR (0x80bb0004), "
         "component MediumWrap, interface IMedium, callee nsISupports\n";
}

// A medium the job ships, as opposed to none, an empty drive, or the floppy
// image that creation makes itself.
bool shipped_medium(const std::vector<std::string>& argv, const std::string& medium) {
  return !medium.empty() && medium != "none" && medium != "emptydrive" &&
         argument_after(argv, "--storagectl") != "Floppy Controller";
}

// Answers as a VirtualBox that has no VMs, no media and no extension pack,
// and knows the guest OS types VirtualBox lists.
struct FRESH_VIRTUALBOX : COMMAND_RUNNER {
  // Retries of a refused command wait for nothing here.
  void pause(double) override {}
  int run(const std::vector<std::string>& argv, std::string& output, int& exit_status) override {
    exit_status = 0;
    output.clear();
    // argv: "VBoxManage", "-q", subcommand, ...
    const std::string sub = argv.size() > 2 ? argv[2] : "";
    const std::string what = argv.size() > 3 ? argv[3] : "";
    if (sub == "createvm") {
      std::string ostype = argument_after(argv, "--ostype");
      if (!ostype.empty() && !find_os_type(ostype)) {
        output = "VBoxManage: error: '" + ostype + "' is not a valid Guest OS type\n" +
                 "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
                 "VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n";
        exit_status = 1;
        return 0;
      }
      std::string name = argument_after(argv, "--name");
      std::string base = argument_after(argv, "--basefolder");
      output = "Virtual machine '" + name + "' is created and registered.\n" +
               "UUID: 3f0c2a4e-7b1d-4c56-9a8e-0d2b6f1e9c47\n" + "Settings file: '" + base + "/" +
               name + "/" + name + ".vbox'\n";
    } else if (sub == "storageattach") {
      std::string medium = argument_after(argv, "--medium");
      if (shipped_medium(argv, medium) && !path_exists(medium.c_str())) {
        output = medium_not_found(medium);
        exit_status = 1;
      }
    } else if (sub == "showhdinfo" && !path_exists(what.c_str())) {
      output = medium_not_found(what);
      exit_status = 1;
    } else if (sub == "showhdinfo") {
      output =
          "UUID:           8d6a1f3e-2c4b-4e7a-b1d9-5f0e3a7c2b68\n"
          "Parent UUID:    base\n"
          "State:          created\n"
          "Type:           normal (base)\n"
          "Location:       " + what + "\n"
          "Storage format: VDI\n"
          "Format variant: dynamic default\n";
    } else if (sub == "list" && what == "extpacks") {
      output = "Extension Packs: 0\n";
    } else if (sub == "list" && what == "bridgedifs") {
      output = "Name:            " + host_interface() + "\nGUID:            00000000-0000-0000-0000-000000000000\nDHCP:            Disabled\nStatus:          Up\n";
    }
    return 0;
  }
};

// Keeps the command lines and the log lines of the dry run; nothing is
// written to the slot directory.
struct DRY_RECORDER : VBOX_RECORDER {
  DRY_RUN& run;
  explicit DRY_RECORDER(DRY_RUN& r) : run(r) {}
  void trace(const std::string& command, const std::string&, int, const VBOX_RUN_TIME&) override { run.commands.push_back(command); }
  void log(const std::string& text) override { run.log += text + "\n"; }
};

// A VM whose floppy image is taken as made, so that creation writes no file.
class DRY_RUN_VM : public vboxmanage::VBOX_VM {
 public:
  DRY_RUN_VM() : VBOX_VM(quirn_runtime_port()) {}

 protected:
  int make_floppy() override { return 0; }
};

}  // namespace

bool dry_run_create_vm(const VBOX_JOB& job, const APP_INIT_DATA& aid, bool standalone,
                       const std::string& slot_path, DRY_RUN& run) {
  run = DRY_RUN();
  DRY_RUN_VM vm;
  vm.job = job;
  // A first start: the checkpoint holds no ports yet.
  vm.job.pf_host_port = 0;
  vm.virtualbox_version_raw = dry_run_version;
  vm.virtualbox_scratch_directory = std::string(aid.project_dir) + "/scratch";
  choose_vm_names(vm, aid, standalone, 0);
  double nthreads = 0;
  vm.vm_cpu_count = choose_cpu_count(aid.ncpus, nthreads);
  FRESH_VIRTUALBOX vbox;
  DRY_RECORDER recorder(run);
  vm.tool.set_runner(&vbox);
  vm.tool.set_recorder(&recorder);
  run.result = vm.run_creation(vm.creation_input(aid, slot_path));
  return true;
}
