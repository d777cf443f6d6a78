/*
 * Writes small job files into a temporary directory, has VBOX_JOB::parse() read them, and checks
 * the fields, the return code and the messages that come out. Most tests go through the fixture:
 * parse_job() wraps a body in the root element and saves it, then parse_file() clears the shared
 * job, reads the file and keeps what went to stderr in log_. The tests after that give parse()
 * another directory, another message sink or a walk object that is told of items as they are met.
 * Return codes follow one pattern: 0 when the closing root tag is reached, even if items inside
 * were refused, -108 when the file can't be opened and -112 when the read fails.
 */
#include "jobfiles/vbox_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "lib/fake_clock.h"
#include "lib/testing/temp_dir.h"

namespace {

// Runs each test in a fresh directory, as the program runs in its slot.
class VboxJobTest : public testing::Test {
 protected:
  // A fatal failure in SetUp() makes gtest skip the test body, so without its own directory a test
  // doesn't go on to write job files wherever the process happens to be.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  // Parses a vbox_job element around body; the log goes to log_.
  int parse_job(const std::string& body) {
    // The root element is closed here, so a body can't be used to test a file that ends early;
    // such tests write the file themselves and call parse_file().
    write_file("vbox_job.xml", "<vbox_job>" + body + "</vbox_job>");
    return parse_file();
  }
  // Reads whatever vbox_job.xml now holds and returns parse()'s code. Call it directly when the
  // file needs text outside the root element or a missing end tag.
  int parse_file() {
    // One test may parse many files with the same job_. Without the clear, list entries and
    // scalars from the case before could make the next one pass or fail wrongly.
    job_.clear();
    // gtest allows one stderr capture at a time, so the capture is opened and closed within each
    // call, and nothing between the two may return early.
    testing::internal::CaptureStderr();
    int r = job_.parse(".", stderr_reader_sink());
    log_ = testing::internal::GetCapturedStderr();
    return r;
  }

  SCOPED_FAKE_CLOCK clock_;
  // ENTER makes the new directory the working one, which parse(".") and the bare file names given
  // to write_file() rely on.
  SCOPED_TEMP_DIR dir_{"vboxjob.", SCOPED_TEMP_DIR::ENTER};
  VBOX_JOB job_;
  // Holds the messages of the latest parse only, since each parse_file() replaces it.
  std::string log_;
};

// Pins the values that a job gets by leaving elements out. Changing a default changes how existing
// job files that rely on it behave.
TEST_F(VboxJobTest, AnEmptyJobGivesEveryDefault) {
  ASSERT_EQ(parse_job(""), 0);
  EXPECT_EQ(job_.os_name, "");
  EXPECT_EQ(job_.vm_disk_controller_type, "sata");
  EXPECT_EQ(job_.vm_disk_controller_model, "IntelAHCI");
  EXPECT_EQ(job_.vm_graphics_controller_type, "VBoxVGA");
  EXPECT_EQ(job_.vram_size_mb, 16);
  EXPECT_EQ(job_.memory_size_mb, 0);
  EXPECT_EQ(job_.minimum_checkpoint_interval, 600);
  EXPECT_EQ(job_.minimum_heartbeat_interval, 600);
  EXPECT_EQ(job_.job_duration, 0);
  EXPECT_EQ(job_.vboxmanage_timeout, 0);
  // With no hypervisor element the answer is virtualbox, not unknown; unknown is for a name that
  // is given but not recognised.
  EXPECT_EQ(job_hypervisor(job_), JOB_HYPERVISOR::virtualbox);
  EXPECT_EQ(job_.qemu_disk_image, "");
  EXPECT_EQ(job_.qemu_disk_format, "qcow2");
  EXPECT_EQ(job_.qemu_kernel, "");
  EXPECT_FALSE(job_.enable_network);
  EXPECT_FALSE(job_.disable_automatic_checkpoints);
  EXPECT_TRUE(job_.port_forward.empty());
  EXPECT_TRUE(job_.copy_to_shared.empty());
  EXPECT_TRUE(job_.trickle_trigger_file.empty());
  EXPECT_TRUE(job_.intermediate_upload_file.empty());
  // Leaving everything out is legal and brings no message.
  EXPECT_EQ(log_, "");
}

TEST_F(VboxJobTest, TheExampleJob) {
  ASSERT_EQ(parse_job("<memory_size_mb>2048</memory_size_mb>\n<enable_network/>\n"
                      "<enable_shared_directory />\n<pf_guest_port>80</pf_guest_port>\n"
                      "<port_forward><host_port>5000</host_port><guest_port>6000</guest_port>"
                      "<nports>2</nports></port_forward>\n"
                      "<completion_trigger_file>done</completion_trigger_file>\n"),
            0);
  EXPECT_EQ(job_.memory_size_mb, 2048);
  EXPECT_TRUE(job_.enable_network);
  EXPECT_TRUE(job_.enable_shared_directory);
  EXPECT_EQ(job_.pf_guest_port, 80);
  // The single port_forward element with nports 2 has become two rules, 5000 to 6000 and 5001 to
  // 6001. The size is asserted because the lines below index into the list.
  ASSERT_EQ(job_.port_forward.size(), 2u);
  EXPECT_EQ(job_.port_forward[0].host_port, 5000);
  EXPECT_EQ(job_.port_forward[0].guest_port, 6000);
  EXPECT_EQ(job_.port_forward[1].host_port, 5001);
  EXPECT_EQ(job_.port_forward[1].guest_port, 6001);
  // nports is 0 in an expanded rule: each entry stands for one pair of ports, and the count from
  // the file isn't carried along.
  EXPECT_EQ(job_.port_forward[1].nports, 0);
  EXPECT_EQ(job_.completion_trigger_file, "done");
  EXPECT_FALSE(job_.enable_floppyio);
  EXPECT_EQ(job_.vram_size_mb, 16);
}

struct FieldCase {
  const char* element;  // written as <element>content</element>, or as given
  // Gets the job after the parse and tells whether the element had its expected effect, which for
  // a refused value means that the default is still there.
  std::function<bool(const VBOX_JOB&)> holds;
};

// One element per parse, so an effect can't come from a neighbour. Besides plain values the table
// pins the text rules: outer spaces are trimmed, entities decoded, and a flag is set by an empty
// tag or 1 and left off by 0.
TEST_F(VboxJobTest, EveryElementReadsIntoItsField) {
  // Integers take C prefixes: 0x10 gives 16 and 010 gives 8. A number with trailing letters, or
  // too long for an int, is refused whole, so 12abc gives 0 and not 12. Video memory is held to 16
  // to 128: 8 becomes 16, 256 becomes 128, 64 stays, and nan ends at 16. Hypervisor names are
  // case-sensitive, so QEMU is unknown while qemu with spaces around it is accepted.
  const FieldCase cases[] = {
      {"<os_name>  Linux26_64 </os_name>", [](const VBOX_JOB& j) { return j.os_name == "Linux26_64"; }},
      {"<vm_disk_controller_type>ide</vm_disk_controller_type>",
       [](const VBOX_JOB& j) { return j.vm_disk_controller_type == "ide"; }},
      {"<vm_disk_controller_model>PIIX4</vm_disk_controller_model>",
       [](const VBOX_JOB& j) { return j.vm_disk_controller_model == "PIIX4"; }},
      {"<vm_graphics_controller_type>VMSVGA</vm_graphics_controller_type>",
       [](const VBOX_JOB& j) { return j.vm_graphics_controller_type == "VBoxVGA"; }},
      {"<memory_size_mb>1536.5</memory_size_mb>",
       [](const VBOX_JOB& j) { return j.memory_size_mb == 1536.5; }},
      {"<memory_size_mb></memory_size_mb>", [](const VBOX_JOB& j) { return j.memory_size_mb == 0; }},
      {"<job_duration>3600</job_duration>", [](const VBOX_JOB& j) { return j.job_duration == 3600; }},
      {"<minimum_checkpoint_interval>900</minimum_checkpoint_interval>",
       [](const VBOX_JOB& j) { return j.minimum_checkpoint_interval == 900; }},
      {"<minimum_heartbeat_interval>1200</minimum_heartbeat_interval>",
       [](const VBOX_JOB& j) { return j.minimum_heartbeat_interval == 1200; }},
      {"<vboxmanage_timeout>1800</vboxmanage_timeout>",
       [](const VBOX_JOB& j) { return j.vboxmanage_timeout == 1800; }},
      {"<fraction_done_filename>progress</fraction_done_filename>",
       [](const VBOX_JOB& j) { return j.fraction_done_filename == "progress"; }},
      {"<heartbeat_filename>hb</heartbeat_filename>",
       [](const VBOX_JOB& j) { return j.heartbeat_filename == "hb"; }},
      {"<temporary_exit_trigger_file>later</temporary_exit_trigger_file>",
       [](const VBOX_JOB& j) { return j.temporary_exit_trigger_file == "later"; }},
      {"<multiattach_vdi_file>a &amp; b.vdi</multiattach_vdi_file>",
       [](const VBOX_JOB& j) { return j.multiattach_vdi_file == "a & b.vdi"; }},
      {"<enable_vela_dataformat>1</enable_vela_dataformat>",
       [](const VBOX_JOB& j) { return j.enable_vela_dataformat; }},
      {"<network_bridged_mode/>", [](const VBOX_JOB& j) { return j.network_bridged_mode; }},
      {"<enable_scratch_directory/>", [](const VBOX_JOB& j) { return j.enable_scratch_directory; }},
      {"<enable_floppyio/>", [](const VBOX_JOB& j) { return j.enable_floppyio; }},
      {"<enable_cache_disk/>", [](const VBOX_JOB& j) { return j.enable_cache_disk; }},
      {"<enable_isocontextualization/>",
       [](const VBOX_JOB& j) { return j.enable_isocontextualization; }},
      {"<enable_remotedesktop/>", [](const VBOX_JOB& j) { return j.enable_remotedesktop; }},
      {"<enable_zuvo/>", [](const VBOX_JOB& j) { return j.enable_zuvo; }},
      {"<enable_screenshots_on_error/>",
       [](const VBOX_JOB& j) { return j.enable_screenshots_on_error; }},
      {"<enable_graphics_support/>", [](const VBOX_JOB& j) { return j.enable_graphics_support; }},
      {"<enable_vm_savestate_usage/>",
       [](const VBOX_JOB& j) { return j.enable_vm_savestate_usage; }},
      {"<disable_automatic_checkpoints/>",
       [](const VBOX_JOB& j) { return j.disable_automatic_checkpoints; }},
      {"<boot_iso/>", [](const VBOX_JOB& j) { return j.boot_iso; }},
      {"<copy_cmdline_to_shared/>", [](const VBOX_JOB& j) { return j.copy_cmdline_to_shared; }},
      {"<enable_network>0</enable_network>", [](const VBOX_JOB& j) { return !j.enable_network; }},
      {"<pf_host_port>0x10</pf_host_port>", [](const VBOX_JOB& j) { return j.pf_host_port == 16; }},
      {"<pf_guest_port>010</pf_guest_port>", [](const VBOX_JOB& j) { return j.pf_guest_port == 8; }},
      {"<pf_guest_port>12abc</pf_guest_port>", [](const VBOX_JOB& j) { return j.pf_guest_port == 0; }},
      {"<pf_guest_port>99999999999999999999</pf_guest_port>",
       [](const VBOX_JOB& j) { return j.pf_guest_port == 0; }},
      {"<vram_size_mb>8</vram_size_mb>", [](const VBOX_JOB& j) { return j.vram_size_mb == 16; }},
      {"<vram_size_mb>256</vram_size_mb>", [](const VBOX_JOB& j) { return j.vram_size_mb == 128; }},
      {"<vram_size_mb>64</vram_size_mb>", [](const VBOX_JOB& j) { return j.vram_size_mb == 64; }},
      {"<vram_size_mb>nan</vram_size_mb>", [](const VBOX_JOB& j) { return j.vram_size_mb == 16; }},
      {"<hypervisor> qemu </hypervisor>",
       [](const VBOX_JOB& j) { return job_hypervisor(j) == JOB_HYPERVISOR::qemu; }},
      {"<hypervisor>virtualbox</hypervisor>",
       [](const VBOX_JOB& j) { return job_hypervisor(j) == JOB_HYPERVISOR::virtualbox; }},
      {"<hypervisor>QEMU</hypervisor>",
       [](const VBOX_JOB& j) { return job_hypervisor(j) == JOB_HYPERVISOR::unknown; }},
      {"<hypervisor>xen</hypervisor>",
       [](const VBOX_JOB& j) { return job_hypervisor(j) == JOB_HYPERVISOR::unknown; }},
      {"<qemu_disk_image>base.img</qemu_disk_image>",
       [](const VBOX_JOB& j) { return j.qemu_disk_image == "base.img"; }},
      {"<qemu_disk_format>raw</qemu_disk_format>",
       [](const VBOX_JOB& j) { return j.qemu_disk_format == "raw"; }},
      {"<qemu_kernel>vmlinux</qemu_kernel>", [](const VBOX_JOB& j) { return j.qemu_kernel == "vmlinux"; }},
      {"<qemu_initrd>initramfs.cpio</qemu_initrd>",
       [](const VBOX_JOB& j) { return j.qemu_initrd == "initramfs.cpio"; }},
      {"<qemu_kernel_append>console=ttyS0 quiet</qemu_kernel_append>",
       [](const VBOX_JOB& j) { return j.qemu_kernel_append == "console=ttyS0 quiet"; }},
  };
  for (const FieldCase& c : cases) {
    // A refused value is not a failed read: the cases with bad numbers must return 0 as well.
    ASSERT_EQ(parse_job(c.element), 0) << c.element;
    EXPECT_TRUE(c.holds(job_)) << c.element << "\n" << log_;
  }
}

TEST_F(VboxJobTest, RepeatedScalarsKeepTheLastAndListsKeepEveryOne) {
  ASSERT_EQ(parse_job("<os_name>A</os_name><os_name>B</os_name>"
                      "<copy_to_shared>x</copy_to_shared><copy_to_shared>y</copy_to_shared>"
                      "<copy_to_shared>x</copy_to_shared>"
                      "<trickle_trigger_file>t1</trickle_trigger_file>"
                      "<intermediate_upload_file>u1</intermediate_upload_file>"
                      "<intermediate_upload_file>u2</intermediate_upload_file>"),
            0);
  EXPECT_EQ(job_.os_name, "B");
  // Entries keep the file's order, and the second x stays: the list is not reduced to distinct
  // names.
  EXPECT_EQ(job_.copy_to_shared, (std::vector<std::string>{"x", "y", "x"}));
  EXPECT_EQ(job_.trickle_trigger_file, (std::vector<std::string>{"t1"}));
  ASSERT_EQ(job_.intermediate_upload_file.size(), 2u);
  EXPECT_EQ(job_.intermediate_upload_file[1].file, "u2");
  // The flags beside the file name are not read from the element here; a new entry starts with
  // both off.
  EXPECT_FALSE(job_.intermediate_upload_file[1].reported);
  EXPECT_FALSE(job_.intermediate_upload_file[1].ignore);
}

TEST_F(VboxJobTest, PortForwardsExpandByNports) {
  ASSERT_EQ(parse_job("<port_forward><host_port>8000</host_port><guest_port>9000</guest_port>"
                      "<nports>3</nports><is_remote>1</is_remote></port_forward>"
                      "<port_forward><host_port>22</host_port><guest_port>2222</guest_port>"
                      "<nports>1</nports></port_forward>"
                      "<port_forward><host_port>80</host_port><guest_port>8080</guest_port>"
                      "</port_forward>"),
            0);
  // Three rules from the first element, and one each from nports 1 and from no nports at all, make
  // 5.
  ASSERT_EQ(job_.port_forward.size(), 5u);
  // Both ports step together, 8000 to 9000 up to 8002 to 9002, and is_remote is copied to each
  // rule of the run.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(job_.port_forward[i].host_port, 8000 + i);
    EXPECT_EQ(job_.port_forward[i].guest_port, 9000 + i);
    EXPECT_TRUE(job_.port_forward[i].is_remote);
    EXPECT_EQ(job_.port_forward[i].nports, 0);
  }
  EXPECT_EQ(job_.port_forward[3].host_port, 22);
  EXPECT_EQ(job_.port_forward[3].nports, 0);
  EXPECT_EQ(job_.port_forward[4].guest_port, 8080);
  EXPECT_FALSE(job_.port_forward[4].is_remote);
}

// The first rule lacks a host port and the second a guest port. Each is dropped alone with its own
// message, and the pf_guest_port after them proves that the reader is back at the job's level.
TEST_F(VboxJobTest, ARuleWithoutBothPortsIsDroppedAndTheReadGoesOn) {
  ASSERT_EQ(parse_job("<port_forward><guest_port>1</guest_port></port_forward>"
                      "<port_forward><host_port>2</host_port><bogus/></port_forward>"
                      "<pf_guest_port>443</pf_guest_port>"),
            0);
  EXPECT_TRUE(job_.port_forward.empty());
  EXPECT_EQ(job_.pf_guest_port, 443);
  EXPECT_NE(log_.find("): VBOX_PORT_FORWARD::parse(): unspecified host port\n"), std::string::npos);
  EXPECT_NE(log_.find("): VBOX_PORT_FORWARD::parse(): unspecified guest port\n"), std::string::npos);
  // Unknown items inside a rule are logged under the rule's parser, not the job's. The slash in
  // the text is that of the self-closing tag.
  EXPECT_NE(log_.find("VBOX_PORT_FORWARD::parse(): unexpected text bogus/\n"), std::string::npos);
}

// Ports 65530 to 65535 make 6 rules, then the run is cut. The count is the largest int, so adding
// it to the start port would overflow; a change to the limit check has to avoid that sum.
TEST_F(VboxJobTest, AHugeNportsStopsAtTheLastPort) {
  ASSERT_EQ(parse_job("<port_forward><host_port>65530</host_port><guest_port>100</guest_port>"
                      "<nports>2147483647</nports></port_forward>"),
            0);
  ASSERT_EQ(job_.port_forward.size(), 6u);
  EXPECT_EQ(job_.port_forward.back().host_port, 65535);
  EXPECT_NE(log_.find("runs past port 65535"), std::string::npos) << log_;
}

// Ports from the job file outside 1..65535 are refused with a line in the
// log; a negative start with a huge nports used to allocate until the
// process died.
TEST_F(VboxJobTest, PortsOutsideTheirRangeAreRefused) {
  // Both start ports must lie in 1 to 65535 and nports must not be negative, or the whole element
  // is refused; guest -1 with 3 ports isn't trimmed to its valid part. In the row with guest 65535
  // the guest side runs out first, so one rule remains although host ports are left.
  const struct {
    const char* host;
    const char* guest;
    const char* nports;
    size_t rules;
    int last_host;  // of the last rule, when there is one
  } cases[] = {
      {"-2147483648", "-2147483648", "2147483647", 0, 0},
      {"-1", "80", "0", 0, 0},
      {"80", "-1", "3", 0, 0},
      {"65536", "80", "0", 0, 0},
      {"80", "70000", "0", 0, 0},
      {"80", "8080", "-5", 0, 0},
      {"1", "65535", "2147483647", 1, 1},
      {"65535", "65535", "1", 1, 65535},
      {"1", "1", "0", 1, 1},
  };
  for (const auto& c : cases) {
    std::string rule = std::string("<port_forward><host_port>") + c.host + "</host_port><guest_port>" + c.guest +
                       "</guest_port><nports>" + c.nports + "</nports></port_forward>";
    SCOPED_TRACE(rule);
    ASSERT_EQ(parse_job(rule), 0);
    // Must be an assertion: back() on an empty list below would be undefined.
    ASSERT_EQ(job_.port_forward.size(), c.rules);
    if (c.rules) {
      EXPECT_EQ(job_.port_forward.back().host_port, c.last_host);
    } else {
      // A negative nports gets this same port message, so the check needs no case of its own.
      EXPECT_NE(log_.find("refused: ports are 1 to 65535"), std::string::npos) << log_;
    }
  }
}

// The limit is on the job's total, not on one element. The first element adds 65535 rules, the
// second has room for 1 before the total reaches 65536, and the third is refused outright.
TEST_F(VboxJobTest, NoMoreThan65536RulesInAll) {
  std::string all_ports = "<port_forward><host_port>1</host_port><guest_port>1</guest_port>"
                          "<nports>65535</nports></port_forward>";
  ASSERT_EQ(parse_job(all_ports + all_ports + all_ports), 0);
  ASSERT_EQ(job_.port_forward.size(), 65536u);
  // The last slot holds the first port of the second element, which shows that its run was cut and
  // not dropped.
  EXPECT_EQ(job_.port_forward[65535].host_port, 1);
  EXPECT_NE(log_.find("runs past port 65535 or 65536 rules; 1 added"), std::string::npos) << log_;
  EXPECT_NE(log_.find("refused: more than 65536 rules"), std::string::npos) << log_;
}

TEST_F(VboxJobTest, UnknownElementsAndTextAreLoggedAndSkipped) {
  ASSERT_EQ(parse_job("stray<mystery>inner</mystery><enable_network/>"), 0);
  EXPECT_TRUE(job_.enable_network);
  // An unknown element isn't skipped as a block: its start tag, inner text and end tag are each
  // logged. The message text before the item and the newline after it keep the /mystery line from
  // satisfying the search for mystery.
  for (const char* item : {"stray", "mystery", "inner", "/mystery"}) {
    EXPECT_NE(log_.find(std::string("): VBOX_JOB::parse(): unexpected text ") + item + "\n"),
              std::string::npos)
        << item << "\n" << log_;
  }
}

TEST_F(VboxJobTest, FileErrors) {
  job_.clear();
  testing::internal::CaptureStderr();
  // The directory is still empty at this point, so this must come before the first write_file().
  EXPECT_EQ(job_.parse(".", stderr_reader_sink()), -108);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "VBOX_JOB::parse(): can't open job file vbox_job.xml"),
            std::string::npos);

  // A file that opens but has no vbox_job element, or is empty, gives -112 rather than -108.
  write_file("vbox_job.xml", "<other></other>");
  EXPECT_EQ(parse_file(), -112);
  write_file("vbox_job.xml", "");
  EXPECT_EQ(parse_file(), -112);
  // An XML declaration and a comment ahead of the root element are passed over.
  write_file("vbox_job.xml", "<?xml version=\"1.0\"?>\n<!-- c --><vbox_job><os_name>X</os_name></vbox_job>");
  EXPECT_EQ(parse_file(), 0);
  EXPECT_EQ(job_.os_name, "X");
  // Without the closing root tag the result is -112, yet the fields already read stay set, so a
  // caller has to go by the return code and not by whether the job looks filled.
  write_file("vbox_job.xml", "<vbox_job><os_name>Y</os_name><enable_network/>");
  EXPECT_EQ(parse_file(), -112);
  EXPECT_EQ(job_.os_name, "Y");  // what came before the end is kept
  EXPECT_TRUE(job_.enable_network);
}

TEST_F(VboxJobTest, TheNameResolvesThroughASoftLink) {
  write_file("real_job.xml", "<vbox_job><os_name>Linked</os_name></vbox_job>");
  // A file holding a soft_link element stands for the file it names; the spaces around the name
  // are trimmed before it is opened.
  write_file("vbox_job.xml", "<soft_link> real_job.xml </soft_link>\n");
  EXPECT_EQ(parse_file(), 0);
  EXPECT_EQ(job_.os_name, "Linked");
}

// The directory given is read, not the working one; the soft link's name
// is the slot's; messages go to the sink only.
TEST_F(VboxJobTest, ReadsTheDirectoryItIsGiven) {
  // Each wrong way of resolving has its own os_name: Working means that the working directory's
  // job file was read, and WorkingLinked that the link was followed from the working directory
  // instead of from slot.
  ASSERT_EQ(mkdir("slot", 0755), 0);
  ASSERT_EQ(mkdir("slot/real", 0755), 0);
  ASSERT_EQ(mkdir("real", 0755), 0);
  write_file("vbox_job.xml", "<vbox_job><os_name>Working</os_name></vbox_job>");
  write_file("real/job.xml", "<vbox_job><os_name>WorkingLinked</os_name></vbox_job>");
  write_file("slot/real/job.xml", "<vbox_job><os_name>SlotLinked</os_name><bogus/></vbox_job>");
  write_file("slot/vbox_job.xml", "<soft_link>real/job.xml</soft_link>\n");
  READER_MESSAGES messages;
  testing::internal::CaptureStderr();
  EXPECT_EQ(job_.parse("slot", messages), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(job_.os_name, "SlotLinked");
  // This sink gets the bare message, without the prefix and newline that the stderr tests look
  // for.
  EXPECT_EQ(messages.texts, std::vector<std::string>{"VBOX_JOB::parse(): unexpected text bogus/"});

  // The list is compared whole below, so the message from the first parse has to go.
  messages.texts.clear();
  // A directory that doesn't exist gives the same -108 as a missing file, and the message carries
  // the path that was tried.
  EXPECT_EQ(job_.parse("elsewhere", messages), -108);
  EXPECT_EQ(messages.texts, std::vector<std::string>{"VBOX_JOB::parse(): can't open job file elsewhere/vbox_job.xml"});
}

// Keeps the walk's items in words: kind, where, and what each holds.
struct WALK_WORDS : JOB_WALK {
  std::string words;
  void item(const JOB_ITEM& i) override {
    // Indexed by the item's kind, so these words must stay in the order of the JOB_ITEM kinds; a
    // kind added in the middle would shift the rest.
    static const char* const kinds[] = {"text", "taken", "skipped", "rule", "end"};
    // Items inside a rule are indented. The rule's start counts as outside and its end as inside,
    // as the expected texts show.
    words += std::string(i.in_rule ? "  " : "") + kinds[i.kind];
    if (i.kind == JOB_ITEM::TEXT || i.kind == JOB_ITEM::SKIPPED) words += std::string(" ") + i.text;
    // The element is read just for taken items and the rule just for a rule's end.
    // std::to_string() writes a floating value with six decimals, hence 900.000000.
    if (i.kind == JOB_ITEM::TAKEN) words += std::string(" ") + i.element->name + "=" + std::to_string(i.value);
    if (i.kind == JOB_ITEM::RULE_END) {
      words += " " + std::to_string(i.rule->host_port) + ">" + std::to_string(i.rule->guest_port);
    }
    words += "\n";
  }
};

TEST_F(VboxJobTest, TheWalkTellsEachItemAsTheReaderMeetsIt) {
  // A refused number shows as two skipped items, its start and end tag, and its content isn't
  // reported. A rule's end is told even when a port is missing, which then shows as 0, as in 80>0.
  // A file without the root element yields no items.
  const struct {
    const char* file;
    int result;
    const char* items;
  } cases[] = {
      // Values as read, before the reader clamps them; texts hold no number.
      {"<vbox_job><vram_size_mb>900</vram_size_mb><os_name>L</os_name><enable_network/></vbox_job>", 0,
       "taken vram_size_mb=900.000000\ntaken os_name=0.000000\ntaken enable_network=1.000000\n"},
      // Stray text, an unknown element with its inside, a refused value.
      {"<vbox_job>words<mystery>in</mystery><memory_size_mb>abc</memory_size_mb></vbox_job>", 0,
       "text words\nskipped mystery\ntext in\nskipped /mystery\nskipped memory_size_mb\nskipped /memory_size_mb\n"},
      // A rule's items between its start and end; the end holds the rule as read.
      {"<vbox_job><port_forward><host_port>80</host_port>x<bogus/></port_forward></vbox_job>", 0,
       "rule\n  taken host_port=80.000000\n  text x\n  skipped bogus/\n  end 80>0\n"},
      // The input ending inside a rule ends the rule too.
      {"<vbox_job><port_forward><guest_port>9</guest_port>", -112, "rule\n  taken guest_port=9.000000\n  end 0>9\n"},
      {"<other/>", -112, ""},
  };
  for (const auto& c : cases) {
    write_file("vbox_job.xml", c.file);
    // parse_file() passes no walk, so its clear is repeated here.
    job_.clear();
    READER_MESSAGES messages;
    WALK_WORDS walk;
    EXPECT_EQ(job_.parse(".", messages, &walk), c.result) << c.file;
    EXPECT_EQ(walk.words, c.items) << c.file;
  }
}

TEST_F(VboxJobTest, HostileFilesNeverCrash) {
  const std::string full =
      "<vbox_job><os_name>Linux</os_name><memory_size_mb>2048</memory_size_mb>"
      "<enable_network/><port_forward><host_port>1</host_port><guest_port>2</guest_port>"
      "<nports>3</nports></port_forward><copy_to_shared>a</copy_to_shared>"
      "<intermediate_upload_file>u</intermediate_upload_file><!-- note --></vbox_job>";
  // Cuts the file at each length from 0 to one byte short of whole. Even the longest, lacking just
  // the final bracket of the root's end tag, must give -112.
  for (size_t n = 0; n < full.size(); n++) {
    write_file("vbox_job.xml", full.substr(0, n));
    ASSERT_EQ(parse_file(), -112) << n;
  }
  std::string deep;
  // None of these 5000 tags is closed, yet the job_duration after them is read and the root's end
  // tag is still recognised, so unknown tags must not be matched up or counted as depth.
  for (int i = 0; i < 5000; i++) deep += "<n>";
  // A value or tag beyond the reader's buffers ends the read with -112.
  struct Case {
    // A value of 1048576 characters ends the read, so job_duration after it stays 0, while one of
    // 200000 is kept whole. 1e999 is too big for a double and is merely refused: the read goes on
    // to memory_size_mb. An overlong tag ends the read but keeps the 9 read before it.
    std::string body;
    int result;
    std::function<bool(const VBOX_JOB&)> holds;
  } cases[] = {
      {"<os_name>" + std::string(1 << 20, 'x') + "</os_name><job_duration>5</job_duration>", -112,
       [](const VBOX_JOB& j) { return j.os_name.empty() && j.job_duration == 0; }},
      {"<os_name>" + std::string(200000, 'x') + "</os_name>", 0,
       [](const VBOX_JOB& j) { return j.os_name.size() == 200000; }},
      {deep + "<job_duration>6</job_duration>", 0,
       [](const VBOX_JOB& j) { return j.job_duration == 6; }},
      {"<job_duration>1e999</job_duration><memory_size_mb>7</memory_size_mb>", 0,
       [](const VBOX_JOB& j) { return j.job_duration == 0 && j.memory_size_mb == 7; }},
      {"<memory_size_mb>9</memory_size_mb><" + std::string(10000, 't') + ">", -112,
       [](const VBOX_JOB& j) { return j.memory_size_mb == 9; }},
  };
  for (const Case& c : cases) {
    // Prints the first 60 characters, since a body here can be a megabyte long.
    ASSERT_EQ(parse_job(c.body), c.result) << c.body.substr(0, 60);
    EXPECT_TRUE(c.holds(job_)) << c.body.substr(0, 60);
  }
  // The length is given because a plain literal would end at the zero byte, leaving 20 characters
  // and testing a cut file instead. 43 is the full count, zero byte included, and must follow any
  // edit of the text.
  write_file("vbox_job.xml", std::string("<vbox_job><os_name>A\0B</os_name></vbox_job>", 43));
  EXPECT_EQ(parse_file(), -112);
}

}  // namespace
