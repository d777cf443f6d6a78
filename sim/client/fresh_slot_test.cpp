/*
 * Runs the filling on real directories. Each test gets its own temporary root with a small job in
 * it, fills a slot beside that job and compares the names and contents found afterwards. The job
 * directory is checked as well, since emptying a slot must not reach it.
 */
#include "sim/client/fresh_slot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Paths given to the helpers are relative to root, which SetUp creates anew for each test and
// TearDown removes with all it holds.
struct FreshSlot : ::testing::Test {
  fs::path root;
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vmc_fresh_XXXXXX";
    root = mkdtemp(tmpl);
    put("job/vbox_job.xml", "<vbox_job/>");
    put("job/vm_image.vdi", "disk");
    put("job/shared/input.txt", "given");
  }
  void TearDown() override { fs::remove_all(root); }
  void put(const std::string& name, const std::string& text) {
    fs::create_directories((root / name).parent_path());
    std::ofstream(root / name) << text;
  }
  // Names files and folders at every depth. The iterator does not descend through symbolic links
  // to directories, so a link shows up as one name; the set makes the order of the directory
  // entries irrelevant.
  std::set<std::string> listing(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      names.insert(fs::relative(e.path(), root / dir).string());
    }
    return names;
  }
  std::string read(const std::string& name) {
    std::ifstream in(root / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool fill(const std::string& slot, std::string& error) {
    return fill_fresh_slot((root / "job").string(), (root / slot).string(), error);
  }
};

// Folders are entries of their own in a listing, so "shared" appears beside the file in it.
const std::set<std::string> kCopied = {".slotrun_fresh", "vbox_job.xml", "vm_image.vdi", "shared",
                                       "shared/input.txt"};

// A second trial in the same slot starts from the same copy: what the first
// left (a finish file, a guest's trigger file, a deleted disk) is gone.
TEST_F(FreshSlot, ASlotFilledBeforeIsEmptiedAndFilledAgain) {
  std::string error;
  EXPECT_EQ(fresh_slot_trial((root / "slot").string()), 0);
  ASSERT_TRUE(fill("slot", error)) << error;
  EXPECT_EQ(listing("slot"), kCopied);
  EXPECT_EQ(fresh_slot_trial((root / "slot").string()), 1);
  // Two added files, one of them inside a copied folder, and a removed disk: the second filling
  // has to undo both kinds of change.
  put("slot/quirn_finish_called", "0\n");
  put("slot/shared/job_done", "0\n");
  fs::remove(root / "slot/vm_image.vdi");
  // A link from the slot back to the inputs: if the emptying followed it, the job's own files
  // would be deleted. The last check of this test would show that, or a mark written among the
  // inputs.
  fs::create_symlink(root / "job", root / "slot/link");
  ASSERT_TRUE(fill("slot", error)) << error;
  EXPECT_EQ(listing("slot"), kCopied);
  EXPECT_EQ(read("slot/vm_image.vdi"), "disk");
  EXPECT_EQ(fresh_slot_trial((root / "slot").string()), 2);
  EXPECT_EQ(listing("job"), (std::set<std::string>{"vbox_job.xml", "vm_image.vdi", "shared", "shared/input.txt"}));
}

// "mine" is refused because it has files and no mark. The other three overlap the inputs: the same
// directory, one inside it, and "." which contains it.
TEST_F(FreshSlot, OtherDirectoriesAreRefusedAndLeftAlone) {
  put("mine/results.txt", "a volunteer's file");
  struct CASE {
    const char* slot;
    const char* error_piece;
  } cases[] = {
      {"mine", "holds files that slotrun did not copy"},
      {"job", "must be apart"},
      {"job/shared", "must be apart"},
      {".", "must be apart"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.slot);
    std::string error;
    EXPECT_FALSE(fill(c.slot, error));
    EXPECT_NE(error.find(c.error_piece), std::string::npos) << error;
  }
  // The refusals must come before any deletion, so both the foreign file and the job's disk are
  // still whole.
  EXPECT_EQ(read("mine/results.txt"), "a volunteer's file");
  EXPECT_EQ(read("job/vm_image.vdi"), "disk");
  std::string error;
  EXPECT_FALSE(fill_fresh_slot((root / "none").string(), (root / "slot").string(), error));
  EXPECT_NE(error.find("can't read the job's inputs"), std::string::npos) << error;
}

}  // namespace
