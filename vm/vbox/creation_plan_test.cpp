/*
 * Checks the creation plan as plain data: a filled-in input goes into creation_plan, and the steps
 * that come back are compared by order, command text, log lines and action, without a command
 * being run. The plan cases start from sample_input and change the fields they are about. Commands
 * are looked up by item through items and find_item, which see RUN steps alone; questions, notes
 * and failures are therefore checked through a step's action, often that of the last step. The
 * acceleration verdict is tested apart from the plan, on a table of host facts.
 */
#include "vm/vbox/creation_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing::ElementsAre;

// The baseline job: a 32-bit guest on a host whose features name vmx, with a client newer than
// 7.2.16, so no reason against acceleration holds even though the VM has one CPU. Fields not set
// here keep their defaults.
CREATION_INPUT sample_input() {
  CREATION_INPUT in;
  in.job.os_name = "Linux26";
  in.job.memory_size_mb = 512;
  in.vm_name = "quirn_vm";
  in.vm_description = "result_1";
  in.slot = "/slots/3";
  in.slot_number = 3;
  in.image_filename = "vm_image.vdi";
  in.project_dir = "/projects/p";
  in.acceleration.cpu_features = "fpu vmx sse2";
  in.acceleration.client_major = 8;
  in.acceleration.vm_cpu_count = "1";
  return in;
}

// Keeps plan order and drops steps that are not RUN, so a matching list says nothing about notes
// or questions in between.
std::vector<std::string> items(const std::vector<CREATION_STEP>& plan) {
  std::vector<std::string> out;
  for (const CREATION_STEP& s : plan) {
    if (s.action == CREATION_STEP::RUN) out.push_back(s.item);
  }
  return out;
}

// Returns the first RUN step with this item, or null. The pointer goes into the caller's vector
// and dangles once that vector is assigned a new plan.
const CREATION_STEP* find_item(const std::vector<CREATION_STEP>& plan, const std::string& item) {
  for (const CREATION_STEP& s : plan) {
    if (s.action == CREATION_STEP::RUN && item == s.item) return &s;
  }
  return nullptr;
}

// Reasons are compared as whole vectors, so their order counts as well as their presence. The
// version rows sit on both sides of 7.2.16: at 7.2.16 the flag for an earlier failure is ignored
// and one CPU is enough to switch acceleration off, while at 7.2.17 the flag decides and the CPU
// count does not.
TEST(AccelerationVerdict, EveryReasonThatHolds) {
  const struct {
    const char* features;
    int major, minor, release;
    bool disabled;
    const char* cpus;
    std::vector<ACCELERATION_REASON> reasons;
  } cases[] = {
      {"fpu vmx sse2", 8, 0, 0, false, "1", {}},
      {"fpu svm", 7, 2, 17, false, "1", {}},
      {"fpu sse2", 8, 0, 0, false, "4", {NO_CPU_EXTENSIONS}},
      {"vmx hypervisor", 8, 0, 0, false, "4", {UNDER_HYPERVISOR}},
      {"hypervisor", 8, 0, 0, true, "4", {NO_CPU_EXTENSIONS, UNDER_HYPERVISOR, FAILED_BEFORE}},
      // 7.2.16 is not newer than itself: the CPU count decides.
      {"vmx", 7, 2, 16, true, "1", {LEGACY_ONE_CPU}},
      {"vmx", 7, 2, 16, false, "2", {}},
      {"vmx", 7, 2, 17, true, "1", {FAILED_BEFORE}},
      {"vmx", 7, 2, 17, false, "1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.features) + " " + c.cpus);
    ACCELERATION_FACTS f;
    f.cpu_features = c.features;
    f.client_major = c.major;
    f.client_minor = c.minor;
    f.client_release = c.release;
    f.vm_extensions_disabled = c.disabled;
    f.vm_cpu_count = c.cpus;
    EXPECT_EQ(acceleration_verdict(f), c.reasons);
  }
}

TEST(CreationPlan, SampleJobInOrderWithIgnoredDeviceSteps) {
  std::vector<CREATION_STEP> plan = creation_plan(sample_input());
  // A missing, extra or moved command fails this, so a new step in the plan has to be added here
  // at its place.
  EXPECT_THAT(items(plan),
              ElementsAre("create", "modifydescription", "modifymem", "modifycpu", "modifychipset",
                          "modifygraphicscontroller", "modifyboot", "set nat mode", "disable network", "modifyusb",
                          "modifycom", "modifylpt", "modifyaudio", "modifyclipboard", "modifydragdrop",
                          "add storage controller (fixed disk)", "storage attach (fixed disk)",
                          "network throttle group (add)"));
  for (const char* ignored : {"modifydescription", "modifyusb", "modifydragdrop"}) {
    EXPECT_FALSE(find_item(plan, ignored)->stops) << ignored;
  }
  EXPECT_TRUE(find_item(plan, "create")->stops);
  EXPECT_EQ(plan.front().log, std::vector<std::string>{"Create VM. (quirn_vm, slot#3)"});
  EXPECT_EQ(find_item(plan, "storage attach (fixed disk)")->command.text(),
            "storageattach \"quirn_vm\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 --type hdd "
            "--setuuid \"\" --medium \"/slots/3/vm_image.vdi\" ");
}

// With neither vmx nor svm, acceleration is off and a 64-bit guest cannot be created: the plan
// closes with FAIL after the last device setting and before the disk controller is added.
TEST(CreationPlan, SixtyFourBitGuestWithoutAccelerationEndsBeforeStorage) {
  CREATION_INPUT in = sample_input();
  in.job.os_name = "Ubuntu_64";
  in.acceleration.cpu_features = "fpu sse2";
  std::vector<CREATION_STEP> plan = creation_plan(in);
  ASSERT_FALSE(plan.empty());
  EXPECT_EQ(plan.back().action, CREATION_STEP::FAIL);
  EXPECT_EQ(plan.back().result, creation_needs_acceleration);
  EXPECT_EQ(find_item(plan, "add storage controller (fixed disk)"), nullptr);
  EXPECT_EQ(items(plan).back(), "modifydragdrop");
  // A 32-bit guest on the same host goes on without acceleration.
  in.job.os_name = "Linux26";
  plan = creation_plan(in);
  ASSERT_NE(find_item(plan, "VT-x/AMD-V support"), nullptr);
  EXPECT_NE(find_item(plan, "add storage controller (fixed disk)"), nullptr);
}

// Each answer the host gives makes a longer plan that begins with the one
// before: steps already done keep their places.
TEST(CreationPlan, EndsAtEachQuestionAndGoesOnOnceAnswered) {
  CREATION_INPUT in = sample_input();
  // These switches bring in all four questions: bridging asks for the interface, the guest port
  // together with the network for a web port, and remote desktop for the pack and then a port.
  in.job.network_bridged_mode = in.job.enable_network = in.job.enable_remotedesktop = true;
  in.job.pf_guest_port = 80;
  const CREATION_STEP::ACTION questions[] = {CREATION_STEP::ASK_INTERFACE, CREATION_STEP::TAKE_WEB_PORT,
                                             CREATION_STEP::ASK_EXTPACK, CREATION_STEP::TAKE_DESKTOP_PORT};
  std::vector<CREATION_STEP> before;
  for (CREATION_STEP::ACTION q : questions) {
    std::vector<CREATION_STEP> plan = creation_plan(in);
    ASSERT_FALSE(plan.empty());
    EXPECT_EQ(plan.back().action, q);
    ASSERT_GT(plan.size(), before.size());
    // The range takes in the last step of the earlier plan, which is the question itself. An
    // answered question thus stays at the same index, and a runner can go on from where it
    // stopped.
    for (size_t i = 0; i < before.size(); i++) {
      EXPECT_EQ(plan[i].action, before[i].action) << i;
      EXPECT_EQ(plan[i].command.text(), before[i].command.text()) << i;
      EXPECT_EQ(plan[i].log, before[i].log) << i;
    }
    before = plan;
    // One answer per round, so that the next plan runs as far as the following question.
    if (q == CREATION_STEP::ASK_INTERFACE) in.answers.interface_known = true, in.answers.interface = "eth1";
    if (q == CREATION_STEP::TAKE_WEB_PORT) in.answers.web_port = 40000;
    if (q == CREATION_STEP::ASK_EXTPACK) in.answers.extpack_known = in.answers.extpack = true;
    if (q == CREATION_STEP::TAKE_DESKTOP_PORT) in.answers.desktop_port = 40001;
  }
  std::vector<CREATION_STEP> plan = creation_plan(in);
  EXPECT_EQ(find_item(plan, "set bridged interface")->command.text(),
            "modifyvm \"quirn_vm\" --bridgeadapter1 \"eth1\" ");
  EXPECT_EQ(find_item(plan, "add updated port forwarding rule")->command.text(),
            "modifyvm \"quirn_vm\" --natpf1 \",tcp,127.0.0.1,40000,,80\" ");
  EXPECT_THAT(find_item(plan, "remote desktop")->command.text(), testing::HasSubstr("--vrdeport 40001 "));
  // Without the pack, remote desktop is only a note, and no port is taken.
  in.answers.extpack = false;
  // extpack_known stays true, so the answer is a known no and the plan does not stop to ask again.
  in.answers.desktop_port = 0;
  plan = creation_plan(in);
  EXPECT_EQ(find_item(plan, "remote desktop"), nullptr);
  EXPECT_EQ(plan.back().action, CREATION_STEP::NOTE);
  EXPECT_EQ(plan.back().log.back(), "Required extension pack not installed, remote desktop not enabled.");
}

TEST(CreationPlan, ContextualizationReplacesPiix4AndAttachesNoDiskImage) {
  CREATION_INPUT in = sample_input();
  in.job.enable_isocontextualization = in.job.enable_cache_disk = true;
  in.job.vm_disk_controller_type = "ide";
  in.job.vm_disk_controller_model = "PIIX4";
  in.iso_image_filename = "vm_isocontext.iso";
  in.cache_disk_filename = "vm_cache.vdi";
  std::vector<CREATION_STEP> plan = creation_plan(in);
  // The replacement comes before the storage steps, whose commands use the new controller: the
  // input says ide and PIIX4, yet the storagectl line below has sata and IntelAHCI.
  EXPECT_EQ(plan[0].action, CREATION_STEP::REPLACE_CONTROLLER);
  EXPECT_THAT(find_item(plan, "add storage controller (fixed disk)")->command.text(),
              testing::HasSubstr("--add \"sata\" --controller \"IntelAHCI\" --hostiocache off --portcount 3"));
  // sample_input names a disk image, but a contextualized VM gets the ISO and the cache disk in
  // its place.
  EXPECT_EQ(find_item(plan, "storage attach (fixed disk)"), nullptr);
  EXPECT_NE(find_item(plan, "storage attach (ISO 9660 image)"), nullptr);
  EXPECT_NE(find_item(plan, "storage attach (cached disk)"), nullptr);
  // The job itself is the caller's; the plan only says what to change.
  EXPECT_EQ(in.job.vm_disk_controller_model, "PIIX4");
}

// Both sources of rules are filled, the web application's guest port and the job's own list, while
// the network stays off.
TEST(CreationPlan, NetworkOffForwardsNoPortEvenWithRules) {
  CREATION_INPUT in = sample_input();
  in.job.pf_guest_port = 80;
  in.job.port_forward.push_back(VBOX_PORT_FORWARD{8080, 80, false, 0});
  std::vector<CREATION_STEP> plan = creation_plan(in);
  EXPECT_EQ(find_item(plan, "add updated port forwarding rule"), nullptr);
  // Taking a port is not a RUN step, so find_item would miss it; the actions are searched
  // directly.
  for (const CREATION_STEP& s : plan) EXPECT_NE(s.action, CREATION_STEP::TAKE_WEB_PORT);
}

}  // namespace
