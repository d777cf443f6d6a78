/*
 * Checks the argument vectors and the interpretation of qemu-img's output without starting either
 * program. The command-line tests begin with small_vm, a description that is accepted as it
 * stands, and alter it to show what one change adds, removes or makes invalid. Expected results
 * are literal words, so a change in an option's spelling shows up here. The qemu-img tests call
 * the builders directly and feed canned messages to qemu_image_state.
 */
#include "vm/qemu/qemu_command_line.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace {

// The overlay and the QMP socket are required and have no usable default; the name is optional,
// and the program comes from the struct's default. Rows that expect a refusal rely on everything
// here being valid.
QEMU_VM_CONFIG small_vm() {
  QEMU_VM_CONFIG c;
  c.name = "quirn_0123456789abcdef";
  c.overlay = "/slots/3/vm_image.qcow2";
  c.qmp_socket = "/slots/3/qmp.sock";
  return c;
}

// The whole vector is compared, so the order of the options and any extra word count as well. A
// new default option has to be added to this list.
TEST(QemuCommandLine, AJobsVmWithEverything) {
  QEMU_VM_CONFIG c = small_vm();
  c.memory_mb = 1024;
  c.cpus = 2;
  c.shared_folder = "/slots/3/shared";
  c.floppy = "/slots/3/vm_floppy_3.img";
  c.network = true;
  // Two forwards must end up in a single -netdev value, in the order given, and not in two network
  // devices.
  c.port_forwards = {{34567, 80}, {34568, 22}};
  c.accel = QEMU_ACCEL::TCG;
  c.console_log = "/slots/3/console.log";
  c.loadvm = "quirn_1234";
  std::vector<std::string> argv;
  ASSERT_EQ(qemu_command_line(c, argv), 0);
  std::vector<std::string> want = {
      "qemu-system-x86_64", "-name", "quirn_0123456789abcdef",
      "-nodefaults", "-no-user-config", "-display", "none",
      "-machine", "q35,accel=tcg",
      "-m", "1024", "-smp", "2",
      "-qmp", "unix:/slots/3/qmp.sock,server=on,wait=off",
      "-drive", "file=/slots/3/vm_image.qcow2,if=virtio,format=qcow2",
      "-drive", "file=/slots/3/vm_floppy_3.img,if=floppy,format=raw,readonly=on",
      "-fsdev", "local,id=shared,security_model=none,path=/slots/3/shared",
      "-device", "virtio-9p-pci,fsdev=shared,mount_tag=shared",
      "-netdev", "user,id=net0,hostfwd=tcp:127.0.0.1:34567-:80,hostfwd=tcp:127.0.0.1:34568-:22",
      "-device", "virtio-net-pci,netdev=net0",
      "-device", "pvpanic", "-action", "panic=pause",
      "-chardev", "file,id=console,path=/slots/3/console.log", "-serial", "chardev:console",
      "-loadvm", "quirn_1234"};
  EXPECT_EQ(argv, want);
}

// Each row applies its change to small_vm and checks only the words it names, so unrelated options
// can change without touching it.
TEST(QemuCommandLine, TheSmallestVmAndItsChoices) {
  struct CASE {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(QEMU_VM_CONFIG&);
    std::vector<std::string> present;  // options and their values, each pair side by side
    std::vector<std::string> absent;   // words that must not
  } cases[] = {
      {"defaults", [](QEMU_VM_CONFIG&) {},
       {"-machine", "q35,accel=kvm:tcg", "-m", "256", "-smp", "1", "-device", "pvpanic", "-action", "panic=pause",
        "-serial", "null"},
       {"-netdev", "-fsdev", "-loadvm", "-incoming", "-kernel", "-chardev"}},
      {"KVM only", [](QEMU_VM_CONFIG& c) { c.accel = QEMU_ACCEL::KVM; }, {"-machine", "q35,accel=kvm"}, {}},
      {"no panic device", [](QEMU_VM_CONFIG& c) { c.pause_on_panic = false; }, {}, {"pvpanic", "-action"}},
      {"network without forwards", [](QEMU_VM_CONFIG& c) { c.network = true; },
       {"-netdev", "user,id=net0", "-device", "virtio-net-pci,netdev=net0"}, {}},
      {"restore from a saved state", [](QEMU_VM_CONFIG& c) { c.incoming_fd = 7; }, {"-incoming", "fd:7"}, {"-loadvm"}},
      {"direct kernel boot",
       [](QEMU_VM_CONFIG& c) {
         c.kernel = "/g/vmlinux";
         c.initrd = "/g/initramfs.cpio";
         c.kernel_append = "console=ttyS0 quiet";
       },
       {"-kernel", "/g/vmlinux", "-initrd", "/g/initramfs.cpio", "-append", "console=ttyS0 quiet"}, {}},
      {"another QEMU and tag",
       [](QEMU_VM_CONFIG& c) {
         c.program = "/opt/qemu/bin/qemu-system-x86_64";
         c.shared_folder = "/s";
         // The underscore is allowed by plain_word, so this tag passes unchanged into the -device
         // value.
         c.shared_tag = "vmc_shared";
       },
       {"/opt/qemu/bin/qemu-system-x86_64", "-name", "-device", "virtio-9p-pci,fsdev=shared,mount_tag=vmc_shared"},
       {}},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh description for each row, so no change carries over into the next one.
    QEMU_VM_CONFIG config = small_vm();
    c.change(config);
    std::vector<std::string> argv;
    ASSERT_EQ(qemu_command_line(config, argv), 0);
    // Steps through present two words at a time, so a row needs an even number of them: an odd
    // last word would go unchecked. Writing i + 1 < size() also avoids the unsigned wraparound
    // that size() - 1 would give for an empty list.
    for (size_t i = 0; i + 1 < c.present.size(); i += 2) {
      // Searches for the two words next to each other. Options such as -device occur several
      // times, so finding the option and the value separately would not show that they belong
      // together.
      auto at = std::search(argv.begin(), argv.end(), c.present.begin() + i, c.present.begin() + i + 2);
      EXPECT_NE(at, argv.end()) << c.present[i] << " " << c.present[i + 1] << " in " << testing::PrintToString(argv);
    }
    // Compares whole elements of argv, so "pvpanic" matches the device's own word and not a longer
    // value that contains it.
    for (const std::string& word : c.absent) {
      EXPECT_EQ(std::find(argv.begin(), argv.end(), word), argv.end()) << word;
    }
  }
}

// Each text holds a comma followed by something that reads like an option of its own. With the
// comma doubled it stays part of the name, and the options the builder sets, such as readonly=on
// after the floppy's path, remain the ones in force.
TEST(QemuCommandLine, CommasInPathsNameFilesAndAddNoOptions) {
  QEMU_VM_CONFIG c = small_vm();
  c.overlay = "/slots/a,file=/etc/shadow/vm.qcow2";
  c.qmp_socket = "/s,server=off/q";
  c.shared_folder = "/x,security_model=passthrough";
  c.floppy = "/f,readonly=off";
  c.console_log = "/c,append=on";
  c.name = "n,debug-threads=on";
  std::vector<std::string> argv;
  ASSERT_EQ(qemu_command_line(c, argv), 0);
  // These are complete elements of argv, so a comma left single or an option added after the value
  // would make the search fail.
  for (const char* word : {"file=/slots/a,,file=/etc/shadow/vm.qcow2,if=virtio,format=qcow2",
                           "unix:/s,,server=off/q,server=on,wait=off",
                           "local,id=shared,security_model=none,path=/x,,security_model=passthrough",
                           "file=/f,,readonly=off,if=floppy,format=raw,readonly=on",
                           "file,id=console,path=/c,,append=on", "n,,debug-threads=on"}) {
    EXPECT_NE(std::find(argv.begin(), argv.end(), word), argv.end()) << word;
  }
  // Covers a comma at the start, two in a row and one at the end: four commas in, eight out.
  EXPECT_EQ(qemu_option_value(",a,,b,"), ",,a,,,,b,,");
}

// Each row breaks one rule and leaves the rest of small_vm valid, so the refusal can be put down
// to that rule.
TEST(QemuCommandLine, RefusesWhatQemuCouldNotRun) {
  struct CASE {
    const char* what;
    void (*change)(QEMU_VM_CONFIG&);
  } cases[] = {
      {"no overlay", [](QEMU_VM_CONFIG& c) { c.overlay.clear(); }},
      {"no QMP socket", [](QEMU_VM_CONFIG& c) { c.qmp_socket.clear(); }},
      {"no program", [](QEMU_VM_CONFIG& c) { c.program.clear(); }},
      {"too little memory", [](QEMU_VM_CONFIG& c) { c.memory_mb = 0; }},
      {"no CPU", [](QEMU_VM_CONFIG& c) { c.cpus = 0; }},
      {"forwards without network", [](QEMU_VM_CONFIG& c) { c.port_forwards = {{3000, 80}}; }},
      {"host port out of range",
       [](QEMU_VM_CONFIG& c) {
         // The network is switched on so that the port range, and not the rule on forwards without
         // a network, causes the refusal: 70000 is above 65535.
         c.network = true;
         c.port_forwards = {{70000, 80}};
       }},
      {"guest port zero",
       [](QEMU_VM_CONFIG& c) {
         c.network = true;
         c.port_forwards = {{3000, 0}};
       }},
      {"two ways to restore",
       [](QEMU_VM_CONFIG& c) {
         // Either field alone is accepted; only the pair is refused, since a VM can start from
         // just one saved state.
         c.loadvm = "q1";
         c.incoming_fd = 3;
       }},
      {"initrd without kernel", [](QEMU_VM_CONFIG& c) { c.initrd = "/i"; }},
      {"append without kernel", [](QEMU_VM_CONFIG& c) { c.kernel_append = "quiet"; }},
      {"line end in a path", [](QEMU_VM_CONFIG& c) { c.overlay = "/a\nb"; }},
      {"zero byte in a name", [](QEMU_VM_CONFIG& c) { c.loadvm = std::string("a\0b", 3); }},
      {"tag with a comma",
       [](QEMU_VM_CONFIG& c) {
         // The tag is checked only when a folder is shared, so without this line the bad tag would
         // be accepted.
         c.shared_folder = "/s";
         c.shared_tag = "shared,readonly=on";
       }},
      {"empty tag",
       [](QEMU_VM_CONFIG& c) {
         c.shared_folder = "/s";
         c.shared_tag.clear();
       }},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    QEMU_VM_CONFIG config = small_vm();
    c.change(config);
    // A word from an earlier use, to show that a refusal also empties the vector.
    std::vector<std::string> argv = {"left over"};
    EXPECT_EQ(qemu_command_line(config, argv), -178);
    EXPECT_TRUE(argv.empty());
  }
}

// The comma in the base's name stays single here, unlike in QEMU's -drive values, because the name
// is a whole argument.
TEST(QemuImg, OverlayOverTheBaseAndTheLookAtADisk) {
  std::vector<std::string> argv;
  ASSERT_EQ(qemu_img_create_argv("qemu-img", "/data/base,1.qcow2", "qcow2", "/slots/3/vm_image.qcow2", argv), 0);
  EXPECT_EQ(argv, (std::vector<std::string>{"qemu-img", "create", "-q", "-f", "qcow2", "-b", "/data/base,1.qcow2",
                                            "-F", "qcow2", "/slots/3/vm_image.qcow2"}));
  EXPECT_EQ(qemu_img_create_argv("qemu-img", "/b.img", "raw", "/o", argv), 0);
  // Index 8 is the word after -F, the base's format; the overlay's own format at index 4 is qcow2
  // whatever the base is.
  EXPECT_EQ(argv[8], "raw");
  EXPECT_EQ(qemu_img_create_argv("qemu-img", "/b.img", "vmdk", "/o", argv), -178);
  EXPECT_EQ(qemu_img_create_argv("qemu-img", "", "raw", "/o", argv), -178);
  EXPECT_EQ(qemu_img_create_argv("qemu-img", "/b", "raw", "", argv), -178);

  qemu_img_info_argv("qemu-img", "/slots/3/vm_image.qcow2", argv);
  EXPECT_EQ(argv, (std::vector<std::string>{"qemu-img", "info", "--output=json", "/slots/3/vm_image.qcow2"}));
  // With -U, qemu-img would open a disk that a VM holds, and the HELD answer could not be told
  // from FREE.
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "-U"), argv.end());
}

// The rows give the messages in full because the match spans a line end: "lock" must end one line
// and the hint must begin the next. That is why "/blocked/" in a path isn't taken for a lock.
// Status 127 with no output shows that a failure without a known message is UNREADABLE, never
// FREE.
TEST(QemuImg, WhatItsAnswersMean) {
  struct CASE {
    const char* what;
    const char* output;
    int exit_status;
    QEMU_IMAGE_STATE state;
  } cases[] = {
      {"free", "{\n    \"virtual-size\": 10485760,\n    \"filename\": \"/s/d.qcow2\"\n}\n", 0, QEMU_IMAGE_STATE::FREE},
      {"held by a running VM",
       "qemu-img: Could not open '/s/d.qcow2': Failed to get shared \"write\" lock\n"
       "Is another process using the image [/s/d.qcow2]?\n",
       1, QEMU_IMAGE_STATE::HELD},
      {"missing",
       "qemu-img: Could not open '/s/d.qcow2': Could not open '/s/d.qcow2': No such file or directory\n", 1,
       QEMU_IMAGE_STATE::MISSING},
      {"missing, in a folder whose name holds the word lock",
       "qemu-img: Could not open '/blocked/d.qcow2': Could not open '/blocked/d.qcow2': No such file or directory\n",
       1, QEMU_IMAGE_STATE::MISSING},
      {"not an image", "qemu-img: Could not open '/s/x': Image is not in qcow2 format\n", 1,
       QEMU_IMAGE_STATE::UNREADABLE},
      {"no qemu-img", "", 127, QEMU_IMAGE_STATE::UNREADABLE},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(qemu_image_state(c.output, c.exit_status), c.state);
  }
}

}  // namespace
