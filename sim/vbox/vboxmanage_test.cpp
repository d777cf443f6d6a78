// The configuration commands of the stand-in VBoxManage and the texts that
// vmcarrier parses from them.
#include <gtest/gtest.h>

#include "sim/vbox/sim_harness.h"

namespace vboxsim {
namespace {

// Deriving from the harness gives each test below a private home and slot folder, so the same
// names, such as vm1, can be used in all of them.
class Config : public SimTest {};

// Follows one VM from creation through a series of modifyvm calls to showvminfo. Each call is a
// separate process, so an option seen at the end must have been saved by one process and loaded by
// another.
TEST_F(Config, CreateConfigureAndShow) {
  RunResult r = vbm("createvm --name \"vm1\" --basefolder \"" + slot + "\" --ostype \"Linux26_64\" --register");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Virtual machine 'vm1' is created and registered.\nUUID: "), std::string::npos);
  EXPECT_NE(r.out.find("Settings file: '" + slot + "/vm1/vm1.vbox'"), std::string::npos);
  EXPECT_TRUE(exists(slot + "/vm1/vm1.vbox"));
  EXPECT_NE(read(home + "/VBoxSVC.log").find("Machine 'vm1' {"), std::string::npos);
  for (const char* options : {"--memory 512 ", "--cpus 2 ", "--acpi on --ioapic on --rtcuseutc on ",
                              "--nic1 nat --natdnsproxy1 on --cableconnected1 off ",
                              "--natpf1 \",tcp,127.0.0.1,8080,,80\" ", "--usb off ", "--boot1 disk --boot2 dvd "}) {
    // The captured text includes standard error, so the empty output expected here rules out
    // warnings as well as normal messages.
    r = vbm(std::string("modifyvm \"vm1\" ") + options);
    EXPECT_EQ(r.status, 0) << options << r.out;
    EXPECT_EQ(r.out, "") << options;
  }
  std::string info = vbm("showvminfo \"vm1\" --machinereadable ").out;
  // The forwarding rule was given without a name and is shown as tcp_8080_80, built from its
  // protocol, host port and guest port. The line end in each expected text stops a longer value
  // from passing: memory=5120 would not satisfy memory=512.
  for (const char* line : {"name=\"vm1\"\n", "memory=512\n", "cpus=2\n", "VMState=\"poweroff\"\n", "rtcuseutc=\"on\"\n",
                           "cableconnected1=\"off\"\n", "Forwarding(0)=\"tcp_8080_80,tcp,127.0.0.1,8080,,80\"\n",
                           "boot1=\"disk\"\n"})
    EXPECT_NE(info.find(line), std::string::npos) << line;
  // The UUID differs from run to run, so only its presence can be checked.
  EXPECT_NE(info.find("UUID=\""), std::string::npos);
}

// Runs a table of commands that must each fail, then damages the registry, and last tries options
// the parser does not know. The rows share one VM and none should change it, so a row can be added
// or moved without touching the others.
TEST_F(Config, ErrorsCarryVirtualBoxCodes) {
  make_vm("vm1", "");
  // This file has to exist so that the row using port 7 fails for its port and not for a missing
  // medium. make_vm gives the controller 3 ports, so 0 to 2 are valid; the missing.vdi row uses
  // port 1 so that only its file is wrong.
  write(slot + "/other.vdi", "other");
  // The text may appear anywhere in the output. The code is compared with the "Details: code"
  // line, and a row without one expects an error that shows no hexadecimal code at all.
  struct Case {
    std::string args;
    const char* text;
    const char* code;
  } cases[] = {
      {"showvminfo \"nothere\" --machinereadable ", "Could not find a registered machine named 'nothere'",
       "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
      {"createvm --name \"vm1\" --basefolder \"" + slot + "\" --register", "already exists", "VBOX_E_FILE_ERROR (0x80bb0004)"},
      {"storageattach \"vm1\" --storagectl \"Hard Disk Controller\" --port 1 --device 0 --type hdd --medium \"" + slot +
           "/missing.vdi\" ",
       "Could not find file for the medium", "VBOX_E_FILE_ERROR (0x80bb0004)"},
      {"storageattach \"vm1\" --storagectl \"Hard Disk Controller\" --port 7 --device 0 --type hdd --medium \"" + slot +
           "/other.vdi\" ",
       "out of range", "NS_ERROR_INVALID_ARG (0x80070057)"},
      {"storagectl \"vm1\" --name \"Hard Disk Controller\" --add \"sata\" ", "already exists", "VBOX_E_OBJECT_IN_USE (0x80bb000c)"},
      {"closemedium disk \"" + slot + "/vm1.vdi\" ", "still attached to 1 virtual machines", "VBOX_E_OBJECT_IN_USE (0x80bb000c)"},
      {"modifyvm \"vm1\" --memory 1 ", "Invalid RAM size", "NS_ERROR_INVALID_ARG (0x80070057)"},
      {"bandwidthctl \"vm1\" set \"vm1_net\" --limit 10K ", "Could not find a bandwidth group", "VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)"},
      {"sharedfolder add \"vm1\" --name \"shared\" --hostpath \"" + slot + "/shared\"", "already exists", "VBOX_E_OBJECT_IN_USE (0x80bb000c)"},
      {"snapshot \"vm1\" restorecurrent ", "This machine does not have any snapshots", ""},
      {"controlvm \"vm1\" pause", "Machine 'vm1' is not currently running", ""},
      {"debugvm \"vm1\" statistics --pattern \"/Devices/*/TransmitBytes\" ", "is not currently running", ""},
  };
  for (const auto& c : cases) {
    RunResult r = vbm(c.args);
    EXPECT_NE(r.status, 0) << c.args;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << c.args << "\n" << r.out;
    if (*c.code) {
      // rfind with position 0 matches only at the very start, so nothing may be printed ahead of
      // the error.
      EXPECT_EQ(r.out.rfind("VBoxManage: error: ", 0), 0u) << r.out;
      EXPECT_NE(r.out.find(std::string("Details: code ") + c.code), std::string::npos) << c.args << "\n" << r.out;
    } else {
      EXPECT_EQ(r.out.find("(0x"), std::string::npos) << c.args << "\n" << r.out;
    }
  }
  // A damaged registry is a service that cannot start, never an empty one.
  std::string registry = read(home + "/vboxsim-registry.txt");
  // The registry ends with a trailer line, and cutting the text in half loses it. The loader then
  // rejects the file, and VBoxManage answers as if its service could not start instead of saying
  // that vm1 is unknown.
  write(home + "/vboxsim-registry.txt", registry.substr(0, registry.size() / 2));
  RunResult broken = vbm("showvminfo \"vm1\" ");
  EXPECT_NE(broken.out.find("Failed to create the VirtualBox object!"), std::string::npos) << broken.out;
  EXPECT_NE(broken.out.find("(0x80004004)"), std::string::npos);
  // The registry is read before a command is dispatched, so it must be whole again for the next
  // two calls to reach their option checks.
  write(home + "/vboxsim-registry.txt", registry);
  // Syntax errors exit with 2, like VirtualBox's option parser.
  EXPECT_EQ(vbm("modifyvm \"vm1\" --frobnicate on ").status, 2);
  EXPECT_EQ(vbm("controlvm \"vm1\" explode").status, 2);
}

// VirtualBox knows a fixed set of guest OS types, matched letter case aside.
// createvm refuses any other; modifyvm refuses it only before 5.0.
TEST_F(Config, GuestOsTypes) {
  // No type is given here, so the rows start from the default, shown as Other/Unknown, and the
  // second loop can append a type of its own.
  const std::string create = "createvm --name \"vm1\" --basefolder \"" + slot + "\" --register";
  // Stops before the component name because that differs by command: modifyvm reports VirtualBox
  // and createvm reports VirtualBoxWrap.
  const std::string not_found = "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), ";
  // The same Plan9 request appears under two versions. 7.0.14 accepts it and shows the unknown
  // name as typed, while 4.3.40 refuses it and the machine keeps its former type. DEBIAN_64 and
  // linux26 show that known types match in either letter case and are displayed by their
  // description.
  const struct {
    const char* version;
    std::string args;           // run after createvm with no type
    std::string refused_lines;  // the first two lines; empty: accepted
    const char* shown;          // ostype of showvminfo afterwards
  } cases[] = {
      {"7.0.14r161095", "", "", "Other/Unknown"},
      {"7.0.14r161095", "modifyvm \"vm1\" --ostype \"DEBIAN_64\" ", "", "Debian (64-bit)"},
      {"7.0.14r161095", "modifyvm \"vm1\" --ostype \"Plan9\" ", "", "Plan9"},
      {"4.3.40r117224", "modifyvm \"vm1\" --ostype \"Plan9\" ",
       "VBoxManage: error: Guest OS type 'Plan9' is invalid\n" + not_found +
           "component VirtualBox, interface IVirtualBox, callee nsISupports\n",
       "Other/Unknown"},
      {"4.3.40r117224", "modifyvm \"vm1\" --ostype \"linux26\" ", "", "Linux 2.6 / 3.x / 4.x / 5.x (32-bit)"},
  };
  for (const auto& c : cases) {
    // The inner parentheses make a std::string first; two plain character pointers could not be
    // added.
    SCOPED_TRACE(c.version + (" " + c.args));
    // Written before createvm, so that creation, change and display all run as the same version.
    settings(std::string("version ") + c.version + "\n");
    ASSERT_EQ(vbm(create).status, 0);
    if (!c.args.empty()) {
      RunResult r = vbm(c.args);
      if (c.refused_lines.empty()) {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "");
      } else {
        EXPECT_EQ(r.status, 1) << r.out;
        // The first two lines must match exactly. The Context line is only searched for by its
        // beginning, so the rest of it is left open.
        EXPECT_EQ(r.out.substr(0, c.refused_lines.size()), c.refused_lines);
        EXPECT_NE(r.out.find("\nVBoxManage: error: Context: \"COMSETTER(OSTypeId)("), std::string::npos) << r.out;
      }
    }
    // The line ends on both sides pin a whole line, so neither a longer key ending in ostype nor a
    // longer description can match.
    EXPECT_NE(vbm("showvminfo \"vm1\" --machinereadable").out.find(std::string("\nostype=\"") + c.shown + "\"\n"),
              std::string::npos);
    // Removes the machine and its settings file, since the next pass creates vm1 again and
    // createvm refuses a name that already exists.
    ASSERT_EQ(vbm("unregistervm \"vm1\" --delete").status, 0);
  }
  // createvm: a known type in any letter case is stored as VirtualBox spells
  // it; an unknown one makes no machine.
  for (const char* version : {"7.0.14r161095", "4.3.40r117224"}) {
    SCOPED_TRACE(version);
    settings(std::string("version ") + version + "\n");
    RunResult r = vbm(create + " --ostype \"Linux2.6\"");
    EXPECT_EQ(r.status, 1);
    // Compares everything up to the word Context, including the prefix that opens that line. If
    // the word were missing, find would return npos, substr would keep the whole output and the
    // comparison would fail with the full text shown.
    EXPECT_EQ(r.out.substr(0, r.out.find("Context:")),
              "VBoxManage: error: 'Linux2.6' is not a valid Guest OS type\n" + not_found +
                  "component VirtualBoxWrap, interface IVirtualBox, callee nsISupports\nVBoxManage: error: ");
    // The refusal must come before anything is stored: neither a registry entry nor a settings
    // file may remain, or the createvm that follows would fail on the name.
    EXPECT_EQ(vbm("list vms").out, "");
    EXPECT_FALSE(exists(slot + "/vm1/vm1.vbox"));
    ASSERT_EQ(vbm(create + " --ostype \"ubuntu_64\"").status, 0);
    // The settings file holds the type's identifier in its proper spelling, while showvminfo
    // prints the description that belongs to it.
    EXPECT_NE(read(slot + "/vm1/vm1.vbox").find("OSType=\"Ubuntu_64\""), std::string::npos);
    EXPECT_NE(vbm("showvminfo \"vm1\" --machinereadable").out.find("\nostype=\"Ubuntu (64-bit)\"\n"),
              std::string::npos);
    ASSERT_EQ(vbm("unregistervm \"vm1\" --delete").status, 0);
  }
}

// Takes disk images through registration, duplicate UUIDs, replacement, sharing and removal. The
// steps build on each other: ports are freed and files restored for the parts that follow, so
// their order matters.
TEST_F(Config, MediaRegistry) {
  make_vm("vm1", "disk one");
  std::string disk = slot + "/vm1.vdi";
  std::string info = vbm("showhdinfo \"" + disk + "\" ").out;
  EXPECT_NE(info.find("\nType:           normal (base)\n"), std::string::npos) << info;
  EXPECT_NE(info.find("In use by VMs:  vm1 (UUID: "), std::string::npos) << info;

  // An image opened as it is keeps the UUID it carries, so a copy of it
  // cannot be registered beside it; a new UUID lets the copy in.
  ASSERT_EQ(vbm("createvm --name \"vm2\" --basefolder \"" + slot + "\" --register").status, 0);
  ASSERT_EQ(vbm("storagectl \"vm2\" --name \"Hard Disk Controller\" --add \"ide\" ").status, 0);
  // The two prefixes differ only in the port, 0 and 1, so that two images can be tried on vm2 side
  // by side.
  std::string attach = "storageattach \"vm2\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd ";
  std::string attach2 = "storageattach \"vm2\" --storagectl \"Hard Disk Controller\" --port 1 --device 0 --type hdd ";
  write(slot + "/base.vdi", "base image");
  // The same bytes as base.vdi make this a true copy that carries the same UUID, which the
  // refusals below depend on.
  write(slot + "/copy.vdi", "base image");
  ASSERT_EQ(vbm(attach + "--medium \"" + slot + "/base.vdi\" ").status, 0);
  // Asking about an unregistered image has to open it, so even this query meets the duplicate
  // check.
  RunResult r = vbm("showhdinfo \"" + slot + "/copy.vdi\" ");
  EXPECT_EQ(r.out.rfind("VBoxManage: error:", 0), 0u) << r.out;
  for (const char* text : {"Cannot register the hard disk", "because a hard disk", "with UUID", "already exists"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  EXPECT_NE(vbm(attach2 + "--medium \"" + slot + "/copy.vdi\" ").status, 0);
  EXPECT_EQ(vbm(attach2 + "--setuuid \"\" --medium \"" + slot + "/copy.vdi\" ").status, 0);
  // An image replaced behind the registry's back no longer matches it.
  write(slot + "/base.vdi", "another image");
  r = vbm("showhdinfo \"" + slot + "/base.vdi\" ");
  EXPECT_NE(r.out.find("does not match the value"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("stored in the media registry"), std::string::npos) << r.out;
  // With the first contents back the query succeeds again, so the failed check did not drop or
  // alter the registry entry.
  write(slot + "/base.vdi", "base image");
  EXPECT_EQ(vbm("showhdinfo \"" + slot + "/base.vdi\" ").status, 0);
  // Both ports must be free before parent.vdi is attached below.
  ASSERT_EQ(vbm(attach + "--medium none ").status, 0);
  ASSERT_EQ(vbm(attach2 + "--medium none ").status, 0);

  // A normal disk belongs to one VM; a multi-attach one to many.
  write(slot + "/parent.vdi", "parent");
  EXPECT_EQ(vbm(attach + "--medium \"" + slot + "/parent.vdi\" ").status, 0);
  // Detaching leaves the medium known but without users, which lets the next attach turn it from
  // normal into multiattach.
  r = vbm(attach + "--medium none ");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(vbm("showhdinfo \"" + slot + "/parent.vdi\" ").out.find("In use by VMs:"), std::string::npos);
  EXPECT_EQ(vbm(attach + "--mtype multiattach --medium \"" + slot + "/parent.vdi\" ").status, 0);
  // Port 0 of vm1 still holds its own disk, so the shared image goes on port 1.
  EXPECT_EQ(vbm("storageattach \"vm1\" --storagectl \"Hard Disk Controller\" --port 1 --device 0 --type hdd "
                "--mtype multiattach --medium \"" + slot + "/parent.vdi\" ").status, 0);
  info = vbm("showhdinfo \"" + slot + "/parent.vdi\" ").out;
  EXPECT_NE(info.find("\nType:           multiattach\n"), std::string::npos) << info;
  EXPECT_NE(info.find("vm1 (UUID: "), std::string::npos);
  EXPECT_NE(info.find("vm2 (UUID: "), std::string::npos);

  // unregistervm --delete takes the VM's own disks, never a shared parent.
  r = vbm("unregistervm \"vm1\" --delete ");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(exists(disk));
  EXPECT_FALSE(exists(slot + "/vm1"));
  EXPECT_TRUE(exists(slot + "/parent.vdi"));
  EXPECT_NE(vbm("showvminfo \"vm1\" ").out.find("VBOX_E_OBJECT_NOT_FOUND"), std::string::npos);

  // A medium no longer in use closes, and --delete removes its file.
  ASSERT_EQ(vbm("unregistervm \"vm2\" ").status, 0);
  // closemedium refuses a medium that is still attached, so vm2 had to be unregistered first. That
  // was done without --delete, which leaves the file for this call to remove.
  r = vbm("closemedium disk \"" + slot + "/parent.vdi\" --delete ");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(exists(slot + "/parent.vdi"));
}

// Checks that the settings file alone is enough to bring a machine back after its registry entry
// is gone, with its UUID, shared folder and bandwidth group.
TEST_F(Config, ReRegistersALeftSettingsFile) {
  make_vm("vm1", "disk");
  // Added before unregistering so that the group has to survive in the settings file.
  ASSERT_EQ(vbm("bandwidthctl \"vm1\" add \"vm1_net\" --type network --limit 1024G ").status, 0);
  std::string uuid_line;
  {
    std::string info = vbm("showvminfo \"vm1\" --machinereadable ").out;
    // The leading line end skips keys that merely end in UUID. The cut then runs from the
    // character after it to the next line end, giving the complete UUID="..." line to look for
    // later.
    size_t p = info.find("\nUUID=");
    uuid_line = info.substr(p + 1, info.find('\n', p + 1) - p - 1);
  }
  ASSERT_EQ(vbm("unregistervm \"vm1\" ").status, 0);
  EXPECT_TRUE(exists(slot + "/vm1/vm1.vbox"));
  // With the machine gone, showvminfo prints no VMState and state returns its "?" fallback.
  EXPECT_NE(state("vm1"), "poweroff");
  RunResult r = vbm("registervm \"" + slot + "/vm1/vm1.vbox\" ");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string info = vbm("showvminfo \"vm1\" --machinereadable ").out;
  EXPECT_NE(info.find(uuid_line), std::string::npos);
  EXPECT_NE(info.find("SharedFolderNameMachineMapping1=\"shared\""), std::string::npos);
  // Changing the limit works only on an existing group, so success here proves that the group was
  // restored.
  EXPECT_EQ(vbm("bandwidthctl \"vm1\" set \"vm1_net\" --limit 500K ").status, 0);
  // The machine is registered again by now, so the same file must be refused for its UUID.
  r = vbm("registervm \"" + slot + "/vm1/vm1.vbox\" ");
  EXPECT_NE(r.out.find("same UUID as an existing virtual machine"), std::string::npos) << r.out;
  EXPECT_NE(vbm("registervm \"" + slot + "/none/none.vbox\" ").out.find("VBOX_E_FILE_ERROR"), std::string::npos);
  EXPECT_EQ(vbm("unregistervm \"vm1\" --delete ").status, 0);
}

// Each row writes its own host settings, runs one list or version command, and names a text that
// must appear and optionally one that must not. With processor_count 8 the processors are numbered
// 0 to 7, so "Processor#8 " has to be absent. The extension pack rows show that its name depends
// on the version: 6.1.38 has "VM" in it and 7.0.14 does not.
TEST_F(Config, HostReports) {
  struct Case {
    std::string settings, args, expect, absent;
  } cases[] = {
      {"", "--version ", "7.0.14r161095\n", "WARNING"},
      {"version 6.1.38r153438\n", "--version ", "6.1.38r153438\n", ""},
      {"hostinfo kernel-warning\nversion 6.0.12r133076\n", "--version ",
       "WARNING: The vboxdrv kernel module is not loaded.", ""},
      {"processor_count 8\n", "list hostinfo ", "Processor count: 8\n", "Processor#8 "},
      {"hostinfo compiled-older\n", "list hostinfo ", "Warning: program compiled against libxml 212 using older 209",
       ""},
      {"hostinfo empty\n", "list hostinfo ", "", "Processor"},
      {"guest_additions /opt/ga.iso\n", "list systemproperties", "Default Guest Additions ISO:     /opt/ga.iso\n", ""},
      {"version 6.1.38r153438\n", "list systemproperties", "API version:                     6_1\n", ""},
      {"bridgedif enp3s0\n", "list bridgedifs", "Name:            enp3s0\n", "eth0"},
      {"", "list extpacks", "Extension Packs: 0\n", "Pack no."},
      {"extpack oracle\nversion 6.1.38r153438\n", "list extpacks",
       "Oracle VM VirtualBox Extension Pack\n", ""},
      {"extpack oracle\nversion 7.0.14r161095\n", "list extpacks", "Oracle VirtualBox Extension Pack\n", "VM VirtualBox"},
      {"extpack oracle-no-vrde\nversion 7.2.6r172322\n", "list extpacks", "VRDE Module:\nCrypto Module:\n", "VBoxVRDP"},
  };
  for (const auto& c : cases) {
    // Replaces the whole settings file, so a version or warning from one row does not reach the
    // next.
    settings(c.settings);
    RunResult r = vbm(c.args);
    // Host warnings are printed ahead of the normal work and do not change the exit status, so the
    // rows with warnings expect 0 too.
    EXPECT_EQ(r.status, 0) << c.args;
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.settings << c.args << "\n" << r.out;
    if (!c.absent.empty()) {
      EXPECT_EQ(r.out.find(c.absent), std::string::npos) << c.settings << c.args << "\n" << r.out;
    }
  }
  settings("hostinfo empty\n");
  // A substring search cannot show that nothing was printed, so this report is compared as a
  // whole.
  EXPECT_EQ(vbm("list hostinfo ").out, "");
}

}  // namespace
}  // namespace vboxsim

namespace vboxsim {
namespace {

// The host report follows the client's word on the processor when a trial
// gives it: VT-x or AMD-V only with vmx or svm among the flags.
TEST_F(Config, HostInfoFollowsTheTrialsProcessorFlags) {
  // Flags count as whole words: svm_lock contains svm but must still give the answer no.
  const struct {
    const char* env;
    const char* answer;
  } cases[] = {
      {"", "yes"},
      {"VBOXSIM_HOST_CPU_FLAGS='fpu vmx sse2' ", "yes"},
      {"VBOXSIM_HOST_CPU_FLAGS='fpu svm' ", "yes"},
      {"VBOXSIM_HOST_CPU_FLAGS='fpu svm_lock sse2' ", "no"},
      {"VBOXSIM_HOST_CPU_FLAGS='' ", "no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    // Uses sh because the assignment has to stand before the program name, where vbm has no place
    // for it. The shell applies it to this one command, so the next row starts without it.
    RunResult r = sh(std::string(c.env) + "VBoxManage -q list hostinfo");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(std::string("Processor supports HW virtualization: ") + c.answer + "\n"), std::string::npos)
        << r.out;
  }
}

}  // namespace
}  // namespace vboxsim
