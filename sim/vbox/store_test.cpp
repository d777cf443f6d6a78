/*
 * Checks the registry at three levels: the text format in memory, lookups on a Store built by
 * hand, and locked loading and saving in a temporary directory. Most of it starts from
 * sample_machine, whose values are chosen to differ from the defaults or to need escaping. The
 * format tests compare serialized texts, since the structs have no equality operator.
 */
#include "sim/vbox/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "sim/vbox/record_text.h"

namespace vboxsim {
namespace {

// The description holds a newline, a tab and a backslash, which would break a line-based format if
// they were not escaped. The port count of 3 and the host cache set to false differ from a new
// Controller, so a lost field would show.
Machine sample_machine() {
  Machine m;
  m.uuid = "0b5f2e4c-1111-4222-8333-444455556666";
  m.name = "quirn_0123456789abcdef";
  m.settings_file = "/slots/1/quirn_0123456789abcdef/quirn_0123456789abcdef.vbox";
  m.ostype = "Linux26_64";
  m.props = {{"memory", "2048"}, {"description", "line one\nline\ttwo \\ end"}};
  m.natpf1 = {"tcp_8080_80,tcp,127.0.0.1,8080,,80"};
  m.controllers = {{"Hard Disk Controller", "sata", "IntelAHCI", 3, false}};
  m.attachments = {{"Hard Disk Controller", 0, 0, "hdd", "aaaa"}};
  m.shared_folders = {{"shared", "/slots/1/shared", false}};
  m.bandwidth_groups = {{"quirn_net", "network", "1024G"}};
  m.snapshots = {{"s1", "quirn_12", "", "", true, "3 12.000000 15.000000 0"}};
  m.current_snapshot = "s1";
  m.state = "saved";
  m.saved_position = "3 12.000000 15.000000 0";
  m.net_tx = 100;
  m.net_rx = 23;
  return m;
}

TEST(StoreText, RoundTripKeepsEveryPart) {
  Store s;
  s.machines.push_back(sample_machine());
  s.media.push_back({"aaaa", "/slots/1/vm image.vdi", "disk", "multiattach"});
  s.file_uuids["/slots/1/vm image.vdi"] = "aaaa";
  s.generation = 7;
  std::string text = serialize_store(s);
  Store back;
  ASSERT_TRUE(parse_store(text, back));
  // Equal texts cover all the fields that are written. The checks after this look at single
  // values, which would also reveal a field that never reached the text.
  EXPECT_EQ(serialize_store(back), text);
  ASSERT_EQ(back.machines.size(), 1u);
  EXPECT_EQ(back.machines[0].prop("description"), "line one\nline\ttwo \\ end");
  EXPECT_EQ(back.machines[0].controllers[0].port_count, 3);
  EXPECT_FALSE(back.machines[0].controllers[0].host_io_cache);
  EXPECT_EQ(back.machines[0].snapshots[0].position, "3 12.000000 15.000000 0");
  EXPECT_EQ(back.media[0].type, "multiattach");
}

TEST(StoreText, DamagedTextIsRejected) {
  Store s;
  s.machines.push_back(sample_machine());
  std::string good = serialize_store(s);
  // The cut falls at the start of the endmachine line, so the text still ends with a newline and
  // is refused for the unfinished machine, not for a broken line.
  size_t cut = good.find("endmachine");
  const std::vector<std::string> damaged = {
      "",                                   // no header
      good.substr(0, good.size() - 1),      // last line without its end
      good.substr(0, cut),                  // machine never ends, no trailer
      good + "medium\tx\n",                 // records after the trailer
      "vboxsim-registry 1\nbogus\tline\nend-of-registry\n",
  };
  for (const auto& text : damaged) {
    Store back;
    EXPECT_FALSE(parse_store(text, back)) << text;
  }
}

TEST(StoreText, FieldEscapesSurvive) {
  // The empty field and the backslash at the very end are the edge cases: neither may vanish or
  // merge with a neighbour.
  const std::vector<std::string> fields = {"key", "a\tb", "c\nd", "e\\f", "", "trailing\\"};
  EXPECT_EQ(parse_record(format_record(fields)), fields);
}

TEST(StoreLookup, ByNameUuidOrBracedUuid) {
  Store s;
  s.machines.push_back(sample_machine());
  EXPECT_NE(s.find_machine("quirn_0123456789abcdef"), nullptr);
  EXPECT_NE(s.find_machine("0b5f2e4c-1111-4222-8333-444455556666"), nullptr);
  EXPECT_NE(s.find_machine("{0b5f2e4c-1111-4222-8333-444455556666}"), nullptr);
  // A prefix of the name must not match.
  EXPECT_EQ(s.find_machine("quirn_"), nullptr);
  s.media.push_back({"aaaa", "/x.vdi", "disk", "normal"});
  // users_of looks at attachments only, and the sample attaches "aaaa".
  ASSERT_EQ(s.users_of("aaaa").size(), 1u);
  EXPECT_TRUE(s.users_of("bbbb").empty());
}

TEST(StoreFile, ChangesPersistOnlyWhenAsked) {
  char dir[] = "/tmp/vboxsim-store-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string home = std::string(dir) + "/home";
  // The home directory does not exist yet, so this also covers its creation by a writer.
  ASSERT_TRUE(with_store(home, true, [](Store& s) {
    s.machines.push_back(sample_machine());
    return true;
  }));
  // A writer that reports no change leaves the file alone.
  ASSERT_TRUE(with_store(home, true, [](Store& s) {
    s.machines.clear();
    return false;
  }));
  size_t count = 0;
  ASSERT_TRUE(with_store(home, false, [&](Store& s) {
    count = s.machines.size();
    return false;
  }));
  // Still 1, so the cleared list from the second call was never saved.
  EXPECT_EQ(count, 1u);
  // A damaged registry is reported, not silently emptied.
  ASSERT_TRUE(write_file_atomic(registry_path(home), "vboxsim-registry 1\n"));
  std::string error;
  // The file has a header but no trailer, so the load fails before the callback runs.
  EXPECT_FALSE(with_store(home, false, [](Store&) { return false; }, &error));
  EXPECT_NE(error.find("damaged"), std::string::npos);
  std::string cmd = std::string("rm -rf ") + dir;
  ASSERT_EQ(system(cmd.c_str()), 0);
}

TEST(StoreUuid, FreshUuidsAreWellFormedAndDistinct) {
  std::string a = new_uuid(), b = new_uuid();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  // Groups of 8, 4, 4, 4 and 12 put the dashes at 8, 13, 18 and 23, and the version digit right
  // after the second one, at 14.
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-');
  EXPECT_EQ(a[14], '4');
}

}  // namespace
}  // namespace vboxsim

namespace vboxsim {
namespace {

// Damaged registries of every kind are refused or read whole, never half
// read: each byte of a sample is cut, dropped or flipped in turn.
TEST(StoreText, EveryMutationIsRefusedOrReadWhole) {
  Store s;
  s.machines.push_back(sample_machine());
  s.media.push_back({"aaaa", "/slots/1/vm image.vdi", "disk", "normal"});
  const std::string good = serialize_store(s);
  size_t accepted = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    for (int kind = 0; kind < 3; ++kind) {
      // Kind 0 keeps the first i bytes, kind 1 removes byte i, and kind 2 changes it: XOR with a
      // nonzero value never gives the same byte back.
      std::string text = good;
      if (kind == 0) text.resize(i);
      else if (kind == 1) text.erase(i, 1);
      else text[i] = static_cast<char>(text[i] ^ 0x5a);
      Store back;
      // Some mutations leave a valid registry, such as a letter dropped from the machine's name,
      // so acceptance alone is no failure.
      if (!parse_store(text, back)) continue;
      ++accepted;
      // Whatever is accepted writes back to a text that reads the same.
      Store again;
      ASSERT_TRUE(parse_store(serialize_store(back), again)) << i << "/" << kind;
      // Compared with what back writes, not with the mutated text, because parsing may have
      // replaced a missing or unreadable value with a default.
      EXPECT_EQ(serialize_store(again), serialize_store(back));
    }
  }
  // Guards against a parser that accepts everything. The cuts alone keep the count lower, since no
  // shortened text ends in a complete trailer line.
  EXPECT_LT(accepted, good.size() * 3);
}

}  // namespace
}  // namespace vboxsim
