// create_vm against recorded VirtualBox answers: the exact command sequence
// of each configuration, and the decisions between them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vm/free_port.h"
#include "vm/vbox/vm_test_support.h"

using testing::Contains;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::Not;

namespace {

// Fixture for create_vm on top of VM_TEST. Tests set fields of vm and its job, register VirtualBox
// answers with vbox.on, call create_vm and look at what was sent. The same commands can be seen
// three ways: vbox.calls holds the argument lists, vbox.commands() the lines without prefix and
// quotes, and replay() the quoted lines from the slot's file.
struct Creation : VM_TEST {
  Creation() {
    vm.job.os_name = "Linux26";
    // The fraction shows how the size is cut: 2048.7 goes to VirtualBox as 2048, not 2049.
    vm.job.memory_size_mb = 2048.7;
    vm.vm_cpu_count = "2";
    vm.vm_master_description = "result_0";
  }
  // The shown command lines, prefix included, from the replay file.
  std::vector<std::string> replay() const {
    std::vector<std::string> lines;
    std::istringstream in(TEMP_SLOT::read("vbox_replay.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The VM name in double quotes, as it stands in replay lines; vbox.commands() has it bare.
  std::string n() const { return "\"" + vm.vm_master_name + "\""; }
};

// Compares the whole sequence, so order, spacing and the trailing blanks that some lines end with
// are part of the expectation.
TEST_F(Creation, PlainNatJobRunsTheExactCommandSequence) {
  ASSERT_EQ(vm.create_vm(), 0);
  std::string p = "VBoxManage -q ";
  std::string s = slot.dir;
  std::vector<std::string> expected = {
      p + "createvm --name " + n() + " --basefolder \"" + s + "\" --ostype \"Linux26\" --register",
      p + "modifyvm " + n() + " --description \"result_0\" ",
      p + "modifyvm " + n() + " --memory 2048 ",
      p + "modifyvm " + n() + " --cpus 2 ",
      p + "modifyvm " + n() + " --acpi on --ioapic on --rtcuseutc on ",
      p + "modifyvm " + n() + " --vram 16 --graphicscontroller VBoxVGA ",
      p + "modifyvm " + n() + " --boot1 disk --boot2 dvd --boot3 none --boot4 none ",
      p + "modifyvm " + n() + " --nic1 nat --natdnsproxy1 on --cableconnected1 off ",
      p + "modifyvm " + n() + " --cableconnected1 off ",
      p + "modifyvm " + n() + " --usb off ",
      p + "modifyvm " + n() + " --uart1 off --uart2 off ",
      p + "modifyvm " + n() + " --lpt1 off --lpt2 off ",
      p + "modifyvm " + n() + " --audio none ",
      p + "modifyvm " + n() + " --clipboard disabled ",
      p + "modifyvm " + n() + " --draganddrop disabled ",
      p + "storagectl " + n() +
          " --name \"Hard Disk Controller\" --add \"sata\" --controller \"IntelAHCI\" --hostiocache off "
          "--portcount 3",
      p + "storageattach " + n() +
          " --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd --setuuid \"\" "
          "--medium \"" + s + "/vm_image.vdi\" ",
      p + "bandwidthctl " + n() + " add \"" + vm.vm_master_name + "_net\" --type network --limit 1024G ",
  };
  EXPECT_THAT(replay(), ElementsAreArray(expected));
  EXPECT_EQ(vm.vm_name, vm.vm_master_name);
  std::string l = log();
  EXPECT_THAT(l, HasSubstr("Create VM. (quirn_0123456789abcdef, slot#7)\n"));
  EXPECT_THAT(l, HasSubstr("Setting Memory Size for VM. (2048MB)\n"));
  EXPECT_THAT(l, HasSubstr("Disabling VM Network Access.\n"));
}

TEST_F(Creation, DescriptionWithShellTextReachesVirtualBoxAsOneArgument) {
  vm.vm_master_description = "r\"; touch /tmp/x; $(id)";
  ASSERT_EQ(vm.create_vm(), 0);
  // calls[1] is the command after createvm. The description is one element with its characters
  // unchanged, so nothing has split or expanded it on the way.
  EXPECT_EQ(vbox.calls[1], (std::vector<std::string>{"VBoxManage", "-q", "modifyvm", vm.vm_master_name,
                                                     "--description", "r\"; touch /tmp/x; $(id)"}));
  // In the replay file the same text is written for a shell: the quote and the dollar sign get a
  // backslash, while the semicolon needs none inside double quotes.
  EXPECT_EQ(replay()[1], "VBoxManage -q modifyvm " + n() + " --description \"r\\\"; touch /tmp/x; \\$(id)\" ");
}

TEST_F(Creation, FailingStepEndsCreationWithItsResult) {
  vbox.on("--memory", "VBoxManage: error: Invalid RAM size (0x80070057)\n");
  // The code in the error text becomes creation's result. As an int it is negative: 0x80070057 is
  // -2147024809.
  EXPECT_EQ(vm.create_vm(), static_cast<int>(0x80070057u));
  // The CPU step directly follows the memory step, so a count of zero shows that creation stopped
  // there.
  EXPECT_EQ(vbox.count("--cpus"), 0);
  EXPECT_THAT(log(), HasSubstr("Error in modifymem for VM: "));
}

// Three settings are refused with an error code, and creation still returns 0.
TEST_F(Creation, IgnoredStepsNeverFail) {
  vbox.on("--description", "error (0x80004005)\n");
  vbox.on("--usb", "error (0x80004005)\n");
  vbox.on("--audio", "error (0x80004005)\n");
  EXPECT_EQ(vm.create_vm(), 0);
  EXPECT_EQ(vbox.count("--usb"), 1);  // not retried
}

TEST_F(Creation, BridgedNetworkUsesTheHostInterface) {
  vm.job.network_bridged_mode = true;
  vm.job.enable_network = true;
  // The interface's name is taken from the Name line without its padding, giving eth0.
  vbox.on("list bridgedifs", "Name:            eth0\nGUID: 1\n");
  ASSERT_EQ(vm.create_vm(), 0);
  std::vector<std::string> c = vbox.commands();
  std::string m = "modifyvm " + vm.vm_master_name;
  // Finds the adapter step and then checks its direct followers: the interface is asked for in the
  // middle of creation, between two modifyvm commands. The cable is off while the adapter is being
  // set up and is connected after the interface is named.
  auto at = std::find(c.begin(), c.end(), m + " --nic1 bridged --cableconnected1 off");
  ASSERT_NE(at, c.end());
  EXPECT_EQ(*(at + 1), "list bridgedifs");
  EXPECT_EQ(*(at + 2), m + " --bridgeadapter1 eth0");
  EXPECT_EQ(*(at + 3), m + " --cableconnected1 on");
  EXPECT_THAT(log(), HasSubstr("Setting Bridged Interface. (eth0)\n"));
}

// Runs creation for a table of hosts, clients and guests. Where acceleration is off, a 32-bit
// guest gets one --hwvirtex off command and goes on, while a 64-bit guest ends with -178 and does
// not get that command. The client rows sit around 7.2.16: there one CPU turns acceleration off
// and two do not, and 7.2.15 pays no attention to the flag that 7.2.17 obeys.
TEST_F(Creation, HardwareVirtualizationDecision) {
  struct {
    const char* what;
    const char* features;
    const char* os;
    const char* cpus;
    int client_major, client_minor, client_release;
    bool extensions_disabled;
    int result;
    bool hwvirtex_off;
    const char* logged;
  } cases[] = {
      {"usable", "fpu vmx", "Linux26", "2", 8, 0, 0, false, 0, false, ""},
      // Where the verdict looked is said.
      {"no vmx or svm, 32-bit", "fpu sse2", "Linux26", "2", 8, 0, 0, false, 0, true,
       "): NOTE: The processor features of the client's host report (init_data.xml) name neither vmx nor svm.\n"},
      {"no vmx or svm, 64-bit", "fpu sse2", "Ubuntu_64", "2", 8, 0, 0, false, -178, false,
       "ERROR: Invalid configuration.  VM type requires acceleration but the current "
       "configuration cannot support it."},
      {"under a hypervisor", "svm hypervisor", "Linux26", "2", 8, 0, 0, false, 0, true,
       "): NOTE: The processor features of the client's host report (init_data.xml) name hypervisor.\n"},
      {"legacy client with one CPU", "vmx", "Linux26", "1", 7, 2, 16, false, 0, true,
       "NOTE: Upgrading to QUIRN 7.2.16 or better may re-enable hardware acceleration."},
      {"legacy client with two CPUs", "vmx", "Linux26", "2", 7, 2, 16, false, 0, false, ""},
      {"newer client, one CPU", "vmx", "Linux26", "1", 7, 2, 17, false, 0, false, ""},
      {"newer client, extensions failed before", "vmx", "Linux26", "2", 7, 2, 17, true, 0, true,
       "Hardware acceleration failed with previous execution."},
      {"older client ignores the flag", "vmx", "Linux26", "2", 7, 2, 15, true, 0, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one vm and one vbox, so the calls recorded for the row before are dropped;
    // the counts below would otherwise add up.
    vbox.calls.clear();
    // The feature list is a fixed array; snprintf with its size cuts a longer text and keeps the
    // terminator.
    snprintf(client.aid.host_info.p_features, sizeof client.aid.host_info.p_features, "%s", c.features);
    client.aid.major_version = c.client_major;
    client.aid.minor_version = c.client_minor;
    client.aid.release = c.client_release;
    client.aid.vm_extensions_disabled = c.extensions_disabled;
    vm.job.os_name = c.os;
    vm.vm_cpu_count = c.cpus;
    // Called for its effect alone: text logged by earlier rows should be out of the way before
    // this row's log is examined.
    log();
    EXPECT_EQ(vm.create_vm(), c.result);
    EXPECT_EQ(vbox.count("--hwvirtex off"), c.hwvirtex_off ? 1 : 0);
    // A failed row must not have made a disk controller. Together with the drag-and-drop check
    // below, this places the failure between the last device setting and the storage steps.
    EXPECT_EQ(vbox.count("--name Hard Disk Controller"), c.result == 0 ? 1 : 0);
    if (c.result != 0) {
      EXPECT_EQ(vbox.count("--draganddrop disabled"), 1);
    }
    EXPECT_THAT(log(), HasSubstr(c.logged));
  }
}

// The type decides the options without regard to case, but goes into the command as the job spells
// it: SATA stays SATA. VirtualBox 4.3.0 gets --sataportcount and 6.1.38 gets --portcount. An ide
// controller gets neither a cache nor a port option.
TEST_F(Creation, StorageControllerOptionsByType) {
  struct {
    const char* type;
    const char* version;
    const char* options;
  } cases[] = {
      {"sata", "6.1.38", " --hostiocache off --portcount 3"},
      {"SATA", "4.3.0", " --hostiocache off --sataportcount 3"},
      {"SCSI", "6.1.38", " --hostiocache off"},
      {"sas", "6.1.38", " --hostiocache off"},
      {"ide", "6.1.38", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    vbox.calls.clear();
    vm.job.vm_disk_controller_type = c.type;
    vm.job.vm_disk_controller_model = "Model";
    vm.virtualbox_version_raw = c.version;
    ASSERT_EQ(vm.create_vm(), 0);
    std::string expected = "storagectl " + vm.vm_master_name + " --name Hard Disk Controller --add " +
                           c.type + " --controller Model" + c.options;
    EXPECT_THAT(vbox.commands(), Contains(expected));
  }
}

TEST_F(Creation, IsoContextualizationWithCacheDiskAndGuestAdditions) {
  vm.job.enable_isocontextualization = true;
  vm.job.enable_cache_disk = true;
  vm.job.vm_disk_controller_type = "ide";
  vm.job.vm_disk_controller_model = "PIIX4";
  vm.job.boot_iso = true;
  vm.iso_image_filename = "vm_isocontext.iso";
  vm.cache_disk_filename = "vm_cache.vdi";
  vm.virtualbox_guest_additions = "/usr/share/virtualbox/VBoxGuestAdditions.iso";
  ASSERT_EQ(vm.create_vm(), 0);
  // create_vm carries the replacement out on its own job, whereas creation_plan leaves its input
  // as it was.
  EXPECT_EQ(vm.job.vm_disk_controller_type, "sata");
  EXPECT_EQ(vm.job.vm_disk_controller_model, "IntelAHCI");
  std::string a = "storageattach " + vm.vm_master_name + " --storagectl Hard Disk Controller ";
  std::vector<std::string> attaches;
  for (const std::string& c : vbox.commands()) {
    // rfind with position 0 matches at the start alone, so this picks the commands that begin with
    // storageattach.
    if (c.rfind("storageattach", 0) == 0) attaches.push_back(c);
  }
  // Ports go by role, not by order of attachment: the ISO on 0, the cache disk on 1, the guest
  // additions on 2, which fills the controller's three ports. The VM's disk image is absent. The
  // two blanks after --setuuid stand around an empty argument.
  EXPECT_THAT(attaches,
              ElementsAreArray({a + "--port 0 --device 0 --type dvddrive --medium " + slot.dir + "/vm_isocontext.iso",
                                a + "--port 2 --device 0 --type dvddrive --medium /usr/share/virtualbox/VBoxGuestAdditions.iso",
                                a + "--port 1 --device 0 --type hdd --setuuid  --medium " + slot.dir + "/vm_cache.vdi"}));
  // boot_iso puts the DVD ahead of the disk; in the plain job the disk is first.
  EXPECT_THAT(vbox.commands(), Contains("modifyvm " + vm.vm_master_name +
                                        " --boot1 dvd --boot2 disk --boot3 none --boot4 none"));
  EXPECT_THAT(log(), HasSubstr("Updating drive controller type and model for desired configuration.\n"));
}

// The floppy image sits on a controller of its own, and creation leaves the channel object in
// vm.floppy.
TEST_F(Creation, FloppyChannelAttached) {
  vm.job.enable_floppyio = true;
  vm.floppy_image_filename = "vm_floppy.img";
  ASSERT_EQ(vm.create_vm(), 0);
  ASSERT_NE(vm.floppy, nullptr);
  EXPECT_THAT(vbox.commands(), Contains("storagectl " + vm.vm_master_name + " --name Floppy Controller --add floppy"));
  EXPECT_THAT(vbox.commands(), Contains("storageattach " + vm.vm_master_name +
                                        " --storagectl Floppy Controller --port 0 --device 0 --medium " +
                                        slot.dir + "/vm_floppy.img"));
}

// Runs creation twice on one vm, first without and then with the network. Without it, both the
// job's rule and the web application's are left out, and no host port is taken.
TEST_F(Creation, PortForwardingOnlyWithNetwork) {
  VBOX_PORT_FORWARD extra;
  extra.host_port = 8022;
  extra.guest_port = 22;
  extra.is_remote = true;
  vm.job.port_forward.push_back(extra);
  vm.job.pf_guest_port = 80;
  ASSERT_EQ(vm.create_vm(), 0);
  EXPECT_EQ(vbox.count("--natpf1"), 0);
  EXPECT_EQ(vm.job.pf_host_port, 0);

  vbox.calls.clear();
  vm.job.enable_network = true;
  ASSERT_EQ(vm.create_vm(), 0);
  int port = vm.job.pf_host_port;
  EXPECT_GT(port, 0);
  // The web application's rule has been appended behind the rule already in the job's list, with
  // the port that was just taken.
  ASSERT_EQ(vm.job.port_forward.size(), 2u);
  EXPECT_EQ(vm.job.port_forward[1].host_port, port);
  std::string m = "modifyvm " + vm.vm_master_name + " --natpf1 ";
  // A remote rule leaves the host address empty, so the port is not tied to loopback; the web
  // application's rule is bound to 127.0.0.1.
  EXPECT_THAT(vbox.commands(), Contains(m + ",tcp,,8022,,22"));
  EXPECT_THAT(vbox.commands(), Contains(m + ",tcp,127.0.0.1," + std::to_string(port) + ",,80"));
  EXPECT_THAT(log(), HasSubstr("forwarding host port 8022 to guest port 22\n"));
}

// Ports from the job or checkpoint file that are no ports never reach
// VirtualBox.
TEST_F(Creation, PortsOutsideTheirRangeAreRefused) {
  // A bad rule and a bad web host port are treated differently: the rule is logged and dropped,
  // the web port is logged and replaced by a free one. Neither ends creation.
  vm.job.enable_network = true;
  VBOX_PORT_FORWARD bad;
  bad.host_port = -8022;
  bad.guest_port = 22;
  vm.job.port_forward.push_back(bad);
  vm.job.pf_guest_port = 80;
  vm.job.pf_host_port = 70000;  // as a torn checkpoint file might give it
  ASSERT_EQ(vm.create_vm(), 0);
  // The replacement is written back to the job, so 70000 is gone from it after creation.
  int port = vm.job.pf_host_port;
  EXPECT_TRUE(port >= 1 && port <= 65535) << port;
  EXPECT_EQ(vbox.count("--natpf1"), 1);
  EXPECT_THAT(vbox.commands(), Contains("modifyvm " + vm.vm_master_name + " --natpf1 ,tcp,127.0.0.1," +
                                        std::to_string(port) + ",,80"));
  std::string text = log();
  EXPECT_THAT(text, HasSubstr("Port forward from host port -8022 to guest port 22 refused"));
  EXPECT_THAT(text, HasSubstr("Web application host port 70000 is not a port (1 to 65535); taking a free one."));

  vbox.calls.clear();
  // The list is emptied because creation adds the web rule to it; that rule has a valid port,
  // would be sent again and would spoil the count of zero below.
  vm.job.port_forward.clear();
  // One above the highest port. With no usable guest port there is nothing to forward to, so no
  // host port is taken and pf_host_port stays 0.
  vm.job.pf_guest_port = 65536;
  vm.job.pf_host_port = 0;
  ASSERT_EQ(vm.create_vm(), 0);
  EXPECT_EQ(vbox.count("--natpf1"), 0);
  EXPECT_EQ(vm.job.pf_host_port, 0);
  EXPECT_THAT(log(), HasSubstr("Web application port forward refused: guest port 65536 is not a port"));
}

// No answer for the extension pack list is registered at first, and that counts as not installed:
// remote desktop is skipped with a log line and creation succeeds.
TEST_F(Creation, RemoteDesktopNeedsTheExtensionPack) {
  vm.job.enable_remotedesktop = true;
  ASSERT_EQ(vm.create_vm(), 0);
  EXPECT_EQ(vbox.count("--vrde on"), 0);
  EXPECT_THAT(log(), HasSubstr("Required extension pack not installed, remote desktop not enabled.\n"));

  // The second run on the same vm finds the pack listed with a VRDE module, takes a free port and
  // keeps it in rd_host_port, which is why the expected text is built from that field.
  vbox.on("list extpacks", "Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  VBoxVRDP\n");
  ASSERT_EQ(vm.create_vm(), 0);
  EXPECT_GT(vm.rd_host_port, 0);
  EXPECT_THAT(vbox.commands(),
              Contains("modifyvm " + vm.vm_master_name +
                       " --vrde on --vrdeextpack default --vrdeauthlibrary default --vrdeauthtype null "
                       "--vrdeport " + std::to_string(vm.rd_host_port)));
}

TEST_F(Creation, SharedAndScratchFolders) {
  vm.job.enable_shared_directory = true;
  vm.job.enable_scratch_directory = true;
  vm.virtualbox_scratch_directory = "/projects/example/scratch";
  ASSERT_EQ(vm.create_vm(), 0);
  std::vector<std::string> r = replay();
  // Guards the index below: size() is unsigned, and size() - 2 on a shorter list would wrap
  // around.
  ASSERT_GE(r.size(), 2u);
  // The folders are the last two commands, shared before scratch. The shared one lies in the slot
  // directory, the scratch one at the path held by vm.
  EXPECT_EQ(r[r.size() - 2], "VBoxManage -q sharedfolder add " + n() + " --name \"shared\" --hostpath \"" +
                                 slot.dir + "/shared\"");
  EXPECT_EQ(r.back(), "VBoxManage -q sharedfolder add " + n() +
                          " --name \"scratch\" --hostpath \"/projects/example/scratch\"");
}

// The group is for versions newer than 4.2.0, so 4.2.0 itself, the boundary, goes without it.
TEST_F(Creation, NoBandwidthGroupOnOldVirtualBox) {
  vm.virtualbox_version_raw = "4.2.0";
  ASSERT_EQ(vm.create_vm(), 0);
  EXPECT_EQ(vbox.count("bandwidthctl"), 0);
}

// What VirtualBox prints when it refuses to attach the parent in multi-attach mode. The adjacent
// literals join into one text of two error lines.
const char* multiattach_refusal =
    "VBoxManage: error: Cannot attach medium '/projects/example/parent.vdi': the media type "
    "'MultiAttach' can only be attached to machines that were created with VirtualBox 4.0 or later\n"
    "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n";

// Adds a parent disk to the job, which makes create_vm run the multi-attach procedure: check the
// parent with showhdinfo, register it if needed, then attach it with --mtype multiattach.
struct MultiAttach : Creation {
  MultiAttach() { vm.job.multiattach_vdi_file = "parent.vdi"; }
  std::string parent() const { return "/projects/example/parent.vdi"; }
  // The common start of the attach commands; the trailing blank lets a test append the options
  // that differ.
  std::string base() const {
    return "storageattach " + vm.vm_master_name +
           " --storagectl Hard Disk Controller --port 0 --device 0 --type hdd ";
  }
  // The commands of the multi-attach procedure alone.
  std::vector<std::string> procedure() const {
    std::vector<std::string> out;
    for (const std::string& c : vbox.commands()) {
      // The detach command does not name the parent, hence the second condition.
      if (c.find(parent()) != std::string::npos || c.find("--medium none") != std::string::npos) {
        out.push_back(c);
      }
    }
    return out;
  }
};

// A parent whose type is already multiattach needs no registration, so one check and one attach
// are enough.
TEST_F(MultiAttach, ParentAlreadyMultiAttachIsAttachedOnce) {
  vbox.on("showhdinfo", "UUID: 1\nParent UUID: base\nType:           multiattach\n");
  ASSERT_EQ(vm.create_vm(), 0);
  EXPECT_THAT(procedure(), ElementsAreArray({"showhdinfo " + parent(),
                                             base() + "--mtype multiattach --medium " + parent()}));
}

// A parent of normal type is first attached as a plain disk, which registers it, then detached so
// that port 0 is free for the multi-attach.
TEST_F(MultiAttach, NormalParentIsRegisteredAndDetachedFirst) {
  vbox.on("showhdinfo", "UUID: 1\nType:           normal (base)\n");
  ASSERT_EQ(vm.create_vm(), 0);
  EXPECT_THAT(procedure(), ElementsAreArray({"showhdinfo " + parent(), base() + "--medium " + parent(),
                                             base() + "--medium none",
                                             base() + "--mtype multiattach --medium " + parent()}));
}

TEST_F(MultiAttach, UuidConflictRegistersWithANewUuid) {
  READ_FIXTURE_OR_SKIP(conflict, "errors/clonehd-cannot-register-hard-disk-same-uuid-mac-6.0.txt");
  vbox.on("showhdinfo", conflict);
  ASSERT_EQ(vm.create_vm(), 0);
  // The failing check is retried like any failure, then the parent is
  // registered under a new UUID.
  EXPECT_EQ(vbox.count("showhdinfo"), 6);
  // Indexes 0 to 5 are the six checks, so 6 is the first command after them.
  EXPECT_THAT(procedure()[6], HasSubstr("--type hdd --setuuid  --medium " + parent()));
  EXPECT_THAT(log(), HasSubstr("Disk UUID conflicts with an already existing disk.\nWill set a new UUID for 'parent.vdi'."));
}

// Unlike a UUID conflict, this error is not worked around: creation ends with the check's code,
// and the log holds the command that failed.
TEST_F(MultiAttach, FailedParentCheckEndsCreation) {
  vbox.on("showhdinfo", "VBoxManage: error: Could not find file\nDetails: code VBOX_E_FILE_ERROR (0x80bb0004)\n");
  EXPECT_EQ(vm.create_vm(), static_cast<int>(0x80bb0004u));
  EXPECT_THAT(log(), HasSubstr("Error in check if parent hdd is registered.\nCommand:\nVBoxManage -q showhdinfo"));
}

TEST_F(MultiAttach, RefusalClosesTheParentAndStartsAgain) {
  vbox.on("showhdinfo", "Type: multiattach\n");
  // The last argument limits the refusal to one answer, so the second attach goes through.
  vbox.on("--mtype multiattach", multiattach_refusal, 1);
  ASSERT_EQ(vm.create_vm(), 0);
  // After the refusal the attach is not simply repeated: the parent is closed with closemedium and
  // the procedure starts again from the check.
  EXPECT_THAT(procedure(), ElementsAreArray({"showhdinfo " + parent(),
                                             base() + "--mtype multiattach --medium " + parent(),
                                             "closemedium " + parent(), "showhdinfo " + parent(),
                                             base() + "--mtype multiattach --medium " + parent()}));
  // One pause of one second in the whole creation. The braces make a vector with the single
  // element 1.0, not one of size 1.
  EXPECT_EQ(clock.clock.sleeps(), std::vector<double>{1});
}

TEST_F(MultiAttach, SecondAttachFailureIsReportedAndEndsCreation) {
  vbox.on("showhdinfo", "Type: multiattach\n");
  vbox.on("--mtype multiattach", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
  EXPECT_EQ(vm.create_vm(), static_cast<int>(0x80004005u));
  // Each attach runs six times (retry_failures), twice over.
  EXPECT_EQ(vbox.count("--mtype multiattach"), 12);
  std::string l = log();
  EXPECT_THAT(l, HasSubstr("Error in storage attach (fixed disk - multiattach mode).\nCommand:\n"));
  // 0x80004005 read as a signed int is -2147467259, the number this message shows.
  EXPECT_THAT(l, HasSubstr("Error in storage attach (fixed disk - multiattach mode) for VM: -2147467259"));
  EXPECT_EQ(vbox.count("--type dvddrive"), 0);
}

// Calls get_free_port directly, without the fixture: 0 means success, and the port comes back
// through the argument. The two ports are not compared, so the test does not promise that they
// differ.
TEST(FreePort, LoopbackPortsAreAssigned) {
  int a = 0, b = 0;
  ASSERT_EQ(get_free_port(a), 0);
  ASSERT_EQ(get_free_port(b), 0);
  EXPECT_GT(a, 0);
  EXPECT_LT(a, 65536);
  EXPECT_GT(b, 0);
}

}  // namespace
