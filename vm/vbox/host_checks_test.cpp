/*
 * Runs the host checks against scripted VBoxManage answers: vbox.on ties a text to part of a
 * command line, then a test calls the VM object and compares the result, fields, log or recorded
 * commands. The pure helpers are called directly with strings. An error code in a scripted text,
 * such as (0x80004005), comes back as the command's result. Loops over several answers clear the
 * rules first, so that an earlier case's text cannot answer a later one.
 */
#include "vm/vbox/host_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vm/vbox/vm_test_support.h"

using testing::HasSubstr;

namespace {

TEST(VboxSearchPath, VirtualBoxDirectoryGoesInFront) {
  EXPECT_EQ(vbox_search_path("/bin", false, true), "/usr/bin/:/bin");
  EXPECT_EQ(vbox_search_path("/bin", true, false), "/usr/local/bin/:/bin");
  EXPECT_EQ(vbox_search_path("/bin", true, true), "/usr/bin/:/bin");
  EXPECT_EQ(vbox_search_path("/bin:/sbin", false, false), "/bin:/sbin");
}

// 4294967303 is 2^32 + 7, which would wrap to 7 in 32 bits; 2147483647, the largest 32-bit int,
// must still be read.
TEST(ParseVboxVersion, ThreeDottedNumbersOrNothing) {
  struct {
    const char* output;
    bool ok;
    int major, minor, release;
  } cases[] = {
      {"6.1.38r153438\n", true, 6, 1, 38},
      {"\r\n7.0.12_Ubuntur159484\r\n", true, 7, 0, 12},
      {"6.1\n", false, 0, 0, 0},
      {"VBoxManage: not found\n", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      // A number past int's range is no version, not a wrapped one (7.2.6).
      {"4294967303.2.6r170995\n", false, 0, 0, 0},
      {"7.99999999999999999999.6\n", false, 0, 0, 0},
      {"2147483647.0.1\n", true, 2147483647, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    int a = 0, b = 0, r = 0;
    EXPECT_EQ(parse_vbox_version(c.output, a, b, r), c.ok);
    if (c.ok) {
      EXPECT_EQ(a, c.major);
      EXPECT_EQ(b, c.minor);
      EXPECT_EQ(r, c.release);
    }
  }
}

TEST(ParseVboxVersion, RealVersionOutputs) {
  READ_FIXTURE_OR_SKIP(mac, "misc/version-6.0.15-mac.txt");
  int a = 0, b = 0, r = 0;
  ASSERT_TRUE(parse_vbox_version(mac, a, b, r));
  // One number checks all three fields: 6 * 10000 + 0 * 100 + 15 = 60015.
  EXPECT_EQ(a * 10000 + b * 100 + r, 60015);
  READ_FIXTURE_OR_SKIP(ose, "hostinfo/version-chardev-missing-ubuntu-ose-4.1.2.txt");
  // The kernel warning comes first, so no version can be read.
  EXPECT_FALSE(parse_vbox_version(ose, a, b, r));
}

using HostChecks = VM_TEST;

TEST_F(HostChecks, InitializeReadsVersionAndScratchDirectory) {
  vbox.on("--version", "6.1.38r153438\n");
  // Emptied so that the value compared below can only come from initialize.
  vm.virtualbox_version_raw.clear();
  ASSERT_EQ(vm.initialize(), 0);
  EXPECT_EQ(vm.virtualbox_version_raw, "6.1.38");
  EXPECT_EQ(vm.virtualbox_version_display, "VirtualBox VboxManage Interface (Version: 6.1.38)");
  EXPECT_EQ(vm.virtualbox_scratch_directory, "/projects/example/scratch");
  EXPECT_EQ(vm.virtualbox_install_directory, "");
  EXPECT_EQ(vbox.commands()[0], "--version");
  // This comes from get_guest_additions. The test scripts no answer for it, and initialize
  // succeeds all the same, as it ignores that result.
  EXPECT_EQ(vbox.commands()[1], "list systemproperties");
}

TEST_F(HostChecks, InitializeWithUnreadableVersionSaysUnknown) {
  vbox.on("--version", "garbage\n");
  ASSERT_EQ(vm.initialize(), 0);
  EXPECT_EQ(vm.virtualbox_version_raw, "Unknown");
  EXPECT_EQ(vm.virtualbox_version_display, "VirtualBox VboxManage Interface (Version: Unknown)");
  // No number can be read from "Unknown", so it is not newer even than 0.0.0.
  EXPECT_FALSE(vm.is_virtualbox_version_newer(0, 0, 0));
}

TEST_F(HostChecks, InitializeFailsWithTheVersionCommand) {
  vbox.on("--version", "VBoxManage: error: Details: code E_FAIL (0x80004005)\n");
  vm.virtualbox_version_raw.clear();
  // As a 32-bit int 0x80004005 is -2147467259. initialize returns it before it touches the version
  // fields or asks for the guest additions.
  EXPECT_EQ(vm.initialize(), static_cast<int>(0x80004005u));
  EXPECT_EQ(vm.virtualbox_version_raw, "");
  EXPECT_EQ(vbox.count("list systemproperties"), 0);
}

// Environment variables saved and put back around a test.
struct SAVED_ENV {
  std::vector<std::pair<std::string, std::string>> saved;
  // Kept apart from the saved values: a name that was not set must be unset again, not set to an
  // empty string.
  std::vector<std::string> unset_names;
  explicit SAVED_ENV(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (const char* v = getenv(n)) {
        saved.push_back({n, v});
      } else {
        unset_names.push_back(n);
      }
    }
  }
  // initialize can change PATH and VBOX_USER_HOME for the whole process; without this, later tests
  // in the same run would see those changes.
  ~SAVED_ENV() {
    for (auto& [n, v] : saved) setenv(n.c_str(), v.c_str(), 1);
    for (auto& n : unset_names) unsetenv(n.c_str());
  }
};

TEST_F(HostChecks, VirtualBoxHomeFromEnvironment) {
  SAVED_ENV env({"VBOX_USER_HOME", "HOME", "PATH"});
  vbox.on("--version", "6.1.38\n");
  setenv("HOME", "/home/volunteer", 1);
  unsetenv("VBOX_USER_HOME");
  vm.initialize();
  EXPECT_EQ(vm.virtualbox_home_directory, "/home/volunteer/.VirtualBox");
  // A home taken from HOME is stored in the VM object only, not exported.
  EXPECT_EQ(getenv("VBOX_USER_HOME"), nullptr);

  // HOME is still set here, so this shows that VBOX_USER_HOME comes before it.
  setenv("VBOX_USER_HOME", "/elsewhere/vbox", 1);
  vm.initialize();
  EXPECT_EQ(vm.virtualbox_home_directory, "/elsewhere/vbox");
}

TEST_F(HostChecks, SandboxReplacesVirtualBoxHomeAndCreatesIt) {
  SAVED_ENV env({"VBOX_USER_HOME", "HOME", "PATH"});
  vbox.on("--version", "6.1.38\n");
  // The home's path runs through "project/..", which the file system resolves only when project
  // exists.
  std::filesystem::create_directories("project");
  snprintf(client.aid.project_dir, sizeof client.aid.project_dir, "%s/project", slot.dir.c_str());
  client.aid.using_sandbox = true;
  setenv("VBOX_USER_HOME", "/elsewhere/vbox", 1);
  vm.initialize();
  std::string expected = slot.dir + "/project/../virtualbox";
  EXPECT_EQ(vm.virtualbox_home_directory, expected);
  EXPECT_STREQ(getenv("VBOX_USER_HOME"), expected.c_str());
  EXPECT_TRUE(std::filesystem::is_directory(slot.dir + "/virtualbox"));

  // Without HOME the project's home is used as well.
  client.aid.using_sandbox = false;
  unsetenv("HOME");
  // The first call exported the expected path; left in place, it would give the same result even
  // if the missing HOME decided nothing.
  unsetenv("VBOX_USER_HOME");
  vm.initialize();
  EXPECT_EQ(vm.virtualbox_home_directory, expected);
}

// The empty output meets both communication conditions, so its log has the out-of-memory line
// while the message is the later one. The last case looks complete but carries an error code, so
// the command's result alone makes it not ready.
TEST_F(HostChecks, SystemReadyConditions) {
  struct {
    const char* output;
    bool ready;
    const char* message;
    const char* logged;
  } cases[] = {
      {"Host Information:\nProcessor count: 4\n", true, "", ""},
      {"", false, "Communication with VM Hypervisor failed.",
       "WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n"},
      {"VBoxManage: not found\n", false, "Communication with VM Hypervisor failed.",
       "WARNING: Communication with VM Hypervisor failed.\n"},
      {"WARNING: The vboxdrv kernel module is not loaded.\nProcessor count: 2\n", false,
       "Please update/recompile VirtualBox kernel drivers.",
       "WARNING: Please update/recompile VirtualBox kernel drivers.\n"},
      {"WARNING: The VirtualBox kernel modules are not loaded.\nProcessor count: 2\n", false,
       "Please update/recompile VirtualBox kernel drivers.",
       "WARNING: The VirtualBox kernel modules are not loaded.\n"},
      {"Warning: program compiled against libxml2 20901 using older 20900\nProcessor count: 2\n",
       false, "Please update/reinstall VirtualBox",
       "WARNING: VirtualBox incompatible dependencies detected.\n"},
      {"Processor count: 2 (0x80004005)\n", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    vbox.rules.clear();
    vbox.on("list hostinfo", c.output);
    std::string message;
    log();
    EXPECT_EQ(vm.is_system_ready(message), c.ready);
    EXPECT_EQ(message, c.message);
    // An empty expected text is part of any log, so the first and last cases check nothing here.
    EXPECT_THAT(log(), HasSubstr(c.logged));
  }
}

TEST_F(HostChecks, SystemReadyOnRealHostOutputs) {
  struct {
    const char* file;
    bool ready;
  } cases[] = {
      {"hostinfo/v4.2-hostinfo-linux.txt", true},
      {"hostinfo/v6.1-hostinfo-macos-intel.txt", true},
      {"hostinfo/v7.2.12-hostinfo-macos-arm.txt", true},
      {"hostinfo/version-vboxdrv-not-loaded-6.0.12.txt", false},
      {"hostinfo/warning-vboxdrv-not-loaded-initd-4.3era.txt", false},
      {"hostinfo/version-chardev-missing-ubuntu-6.1.26.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    READ_FIXTURE_OR_SKIP(text, c.file);
    vbox.rules.clear();
    vbox.on("list hostinfo", text);
    std::string message;
    EXPECT_EQ(vm.is_system_ready(message), c.ready);
  }
}

// The outcomes are a match, an unknown VM, a successful answer for another name, and a failed
// command whose code is passed on. Only the unknown VM gives -161, the value that sends run() on
// to register or create.
TEST_F(HostChecks, RegistrationDetection) {
  struct {
    const char* output;
    int result;
  } cases[] = {
      {"name=\"quirn_0123456789abcdef\"\nVMState=\"poweroff\"\n", 0},
      {"VBoxManage: error: Could not find a registered machine named 'quirn_0123456789abcdef'\n"
       "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n",
       -161},
      {"name=\"quirn_other\"\n", 0},  // reported, yet 0
      {"VBoxManage: error: Details: code E_FAIL (0x80004005)\n", static_cast<int>(0x80004005u)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    vbox.rules.clear();
    vbox.on("showvminfo", c.output);
    EXPECT_EQ(vm.is_registered(), c.result);
  }
  // The recorded command has no quotes, while the logged text below keeps them, along with
  // "VBoxManage -q" and the space after the last option.
  EXPECT_EQ(vbox.commands()[0], "showvminfo quirn_0123456789abcdef --machinereadable");
  EXPECT_THAT(log(), HasSubstr("Error in registration for VM: 0\nArguments:\nVBoxManage -q "
                               "showvminfo \"quirn_0123456789abcdef\" --machinereadable \nOutput:\n"
                               "name=\"quirn_other\"\n"));
}

TEST_F(HostChecks, RegistrationOfUnknownVmOnRealOutput) {
  READ_FIXTURE_OR_SKIP(text, "errors/showvminfo-object-not-found-4.0.4-ose.txt");
  vbox.on("showvminfo", text);
  EXPECT_EQ(vm.is_registered(), -161);
}

TEST_F(HostChecks, SettingsFilePresence) {
  EXPECT_FALSE(vm.is_vm_settings_file_present());
  // The check looks at the file system alone: a file at this place in the slot is enough, whatever
  // VirtualBox has registered.
  slot.write(vm.vm_master_name + "/" + vm.vm_master_name + ".vbox", "<VirtualBox/>");
  EXPECT_TRUE(vm.is_vm_settings_file_present());
}

// The E_FAIL case holds none of the phrases disk_registered looks for and is refused by its
// result; the UUID mismatch carries no code and is refused by its wording.
TEST_F(HostChecks, DiskImageRegistration) {
  struct {
    const char* output;
    bool registered;
  } cases[] = {
      {"UUID: 1\nLocation: /slot/vm_image.vdi\n", true},
      {"VBoxManage: error: Could not find file (VERR_FILE_NOT_FOUND)\nVBOX_E_FILE_ERROR\n", false},
      {"code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n", false},
      {"UUID {x} of the medium does not match the value {y} stored in the media registry\n", false},
      {"code E_FAIL (0x80004005)\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    vbox.rules.clear();
    vbox.on("showhdinfo", c.output);
    EXPECT_EQ(vm.is_disk_image_registered(), c.registered);
  }
  EXPECT_EQ(vbox.commands()[0], "showhdinfo " + slot.dir + "/vm_image.vdi");
}

// Each rule matches a file name within the command, so the two disks get different answers: the
// image is refused, then the cache disk is found.
TEST_F(HostChecks, DiskImageRegistrationFallsBackToCacheDiskInIsoMode) {
  vm.job.enable_isocontextualization = true;
  vm.job.enable_cache_disk = true;
  vm.cache_disk_filename = "vm_cache.vdi";
  vbox.on("vm_image.vdi", "code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001)\n");
  vbox.on("vm_cache.vdi", "UUID: 2\n");
  EXPECT_TRUE(vm.is_disk_image_registered());
  EXPECT_EQ(vbox.calls.size(), 2u);
}

TEST_F(HostChecks, DiskInUseOnRealOutput) {
  READ_FIXTURE_OR_SKIP(text, "showhdinfo/v4.x-mac-fixed-vdi-in-use.txt");
  vbox.on("showhdinfo", text);
  EXPECT_TRUE(vm.is_disk_image_registered());
}

// The pack's name is not enough: is_extpack_installed also wants VBoxVRDP in the list.
TEST_F(HostChecks, ExtensionPackOnRealOutputs) {
  struct {
    const char* file;
    bool installed;
  } cases[] = {
      {"misc/extpacks-v6.0.4-oracle-pack.txt", true},
      {"misc/extpacks-v6.1.8-vnc-pack.txt", false},
      {"misc/extpacks-v7.2.4-oracle-pack-vrde-crypto.txt", true},
      {"misc/extpacks-v7.2.6-oracle-pack-no-vrde.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    READ_FIXTURE_OR_SKIP(text, c.file);
    vbox.rules.clear();
    vbox.on("list extpacks", text);
    EXPECT_EQ(vm.is_extpack_installed(), c.installed);
  }
}

// 4.1.99 loses on its minor number and 3.9.9 on its major one, whatever follows. deregister_vm
// uses this same bound before it removes the bandwidth group.
TEST_F(HostChecks, VersionComparison) {
  struct {
    const char* installed;
    bool newer_than_4_2_0;
  } cases[] = {
      {"4.2.0", false}, {"4.2.1", true}, {"5.0.0", true}, {"4.1.99", false},
      {"3.9.9", false}, {"4.3.0", true}, {"Unknown", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed);
    vm.virtualbox_version_raw = c.installed;
    EXPECT_EQ(vm.is_virtualbox_version_newer(4, 2, 0), c.newer_than_4_2_0);
  }
}

// The first answer ends in two spaces and a carriage return, which must be stripped for the path
// to be found.
TEST_F(HostChecks, GuestAdditionsPathMustExist) {
  slot.write("additions.iso", "iso");
  struct {
    std::string output;
    int result;
    std::string path;
  } cases[] = {
      {"Default Guest Additions ISO:     " + slot.dir + "/additions.iso  \r\nDefault x: y\n", 0,
       slot.dir + "/additions.iso"},
      {"Default Guest Additions ISO:     /no/such/file.iso\n", -161, ""},
      {"Default Guest Additions ISO:   \n", -161, "unchanged"},
      {"Default machine folder: /x\n", -161, "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    vbox.rules.clear();
    vbox.on("list systemproperties", c.output);
    // A marker that tells the failures apart: a listed file that is missing clears the path, while
    // an absent or blank line leaves it as it was.
    std::string path = "unchanged";
    EXPECT_EQ(vm.get_guest_additions(path), c.result);
    EXPECT_EQ(path, c.path);
  }
}

TEST_F(HostChecks, GuestAdditionsOnRealOutputs) {
  READ_FIXTURE_OR_SKIP(v7, "misc/systemproperties-v7.0-linux.txt");
  std::string value;
  // Read through value_after because get_guest_additions would also need the file to exist on the
  // machine running the test.
  ASSERT_TRUE(value_after(v7, "Default Guest Additions ISO:", value));
  EXPECT_EQ(value, "/usr/share/virtualbox/VBoxGuestAdditions.iso");
  READ_FIXTURE_OR_SKIP(old, "misc/systemproperties-v3.1.2-mac-no-guest-additions-line.txt");
  vbox.on("list systemproperties", old);
  std::string path;
  EXPECT_EQ(vm.get_guest_additions(path), -161);
}

TEST_F(HostChecks, DefaultNetworkInterface) {
  READ_FIXTURE_OR_SKIP(text, "misc/bridgedifs-v5.1.26-windows-nonascii-name.txt");
  vbox.on("list bridgedifs", text);
  std::string name;
  EXPECT_EQ(vm.get_default_network_interface(name), 0);
  EXPECT_EQ(name, "DW1501 Wireless-N WLAN Half-Mini \xe5\x8d\xa1");

  vbox.rules.clear();
  vbox.on("list bridgedifs", "GUID: x\n");
  EXPECT_EQ(vm.get_default_network_interface(name), -161);
  vbox.rules.clear();
  // The key is found but its value is trimmed to nothing, which must fail like a missing line.
  vbox.on("list bridgedifs", "Name:   \nGUID: x\n");
  EXPECT_EQ(vm.get_default_network_interface(name), -161);
}

}  // namespace
