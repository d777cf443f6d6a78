/*
 * Plays short scripts into a world that notes what their steps ask for as lines of text, then
 * compares those lines, the ending and the position. parse puts the magic line in front of a body,
 * and run_until moves the guest clock second by second, calling advance_guest at each. The
 * position carries the progress between calls, so a run can go on with the same Position or with a
 * restored copy. The last test feeds the README's own examples to the parser.
 */
#include "sim/vbox/guest_script.h"

#include <gtest/gtest.h>

#include <fstream>

namespace vboxsim {
namespace {

struct RecordingWorld : GuestWorld {
  std::vector<std::string> events;
  std::string floppy_in = "from host";
  void guest_log(const std::string& t) override { events.push_back("guestlog " + t); }
  void raw_log(const std::string& t) override { events.push_back("log " + t); }
  bool file_op(const std::string& op, const std::string& p, const std::string& t) override {
    // An empty text adds no trailing space, so a touch reads "touch shared/heartbeat"; for a
    // rename the text is the second path.
    events.push_back(op + " " + p + (t.empty() ? "" : " " + t));
    return true;
  }
  // Leaves no event of its own; the text handed out shows up in the write that the floppy_read
  // step makes next.
  bool floppy_read(std::string& t) override {
    t = floppy_in;
    return true;
  }
  bool floppy_write(const std::string& t) override {
    events.push_back("floppy_write " + t);
    return true;
  }
  // The cast to int keeps "cpu 2" from reading "cpu 2.000000".
  void use_cpu(double s) override { events.push_back("cpu " + std::to_string(int(s))); }
  void network(long long a, long long b) override {
    events.push_back("net " + std::to_string(a) + " " + std::to_string(b));
  }
};

Script parse(const std::string& body) {
  Script s;
  std::string error;
  EXPECT_TRUE(parse_script(std::string(kScriptMagic) + "\n" + body, s, error)) << error;
  return s;
}

// Runs the guest at whole guest seconds up to `until`.
Advance run_until(const Script& s, Position& p, GuestWorld& w, double until) {
  Advance a;
  for (; p.guest_time <= until; p.guest_time += 1) {
    a = advance_guest(s, p, w);
    if (a.end != GuestEnd::kWaiting) return a;
  }
  // The loop leaves the clock one second past the last one played, 16 for an until of 15; setting
  // it back lets the next call or a saved position start from until itself.
  p.guest_time = until;
  return a;
}

TEST(GuestScript, StepsRunAtTheirGuestTimes) {
  Script s = parse("guestlog boot\nrepeat 3\n  touch shared/heartbeat\n  sleep 10\nend\n"
                   "write shared/fraction_done 0.5\\n\nnet 100 23\npoweroff 7\n");
  RecordingWorld w;
  Position p;
  Advance a = run_until(s, p, w, 15);
  EXPECT_EQ(a.end, GuestEnd::kWaiting);
  EXPECT_EQ(w.events, (std::vector<std::string>{"guestlog boot", "touch shared/heartbeat", "touch shared/heartbeat"}));
  // The first call stopped at 15, inside the second sleep. This one touches at 20, sleeps to 30
  // and runs the write, net and poweroff steps in that same second.
  a = run_until(s, p, w, 100);
  EXPECT_EQ(a.end, GuestEnd::kPowerOff);
  EXPECT_EQ(a.exit_code, 7);
  EXPECT_EQ(w.events.back(), "net 100 23");
  EXPECT_EQ(w.events[w.events.size() - 2], "write shared/fraction_done 0.5\n");
  EXPECT_EQ(p.guest_time, 30);  // three sleeps of 10 s
}

TEST(GuestScript, PositionResumesWhereItWasSaved) {
  Script s = parse("repeat forever\n  append shared/log tick\n  sleep 5\nend\n");
  RecordingWorld first;
  Position p;
  run_until(s, p, first, 12);
  ASSERT_EQ(first.events.size(), 3u);  // at 0, 5 and 10
  Position restored;
  ASSERT_TRUE(Position::parse(p.serialize(), restored));
  RecordingWorld second;
  run_until(s, restored, second, 20);
  EXPECT_EQ(second.events.size(), 2u);  // at 15 and 20, not again at 10
  EXPECT_FALSE(Position::parse("1 2", restored));
}

TEST(GuestScript, EndingSteps) {
  struct Case {
    const char* body;
    GuestEnd end;
  } cases[] = {
      {"abort\n", GuestEnd::kAbort}, {"guru\n", GuestEnd::kGuru},   {"crash\n", GuestEnd::kCrash},
      {"hang\n", GuestEnd::kHang},   {"guestlog x\n", GuestEnd::kIdle}, {"repeat 0\nhang\nend\n", GuestEnd::kIdle},
  };
  // A script that runs out of steps ends idle, and so does a repeat of 0, whose hang is skipped.
  for (const auto& c : cases) {
    RecordingWorld w;
    Position p;
    EXPECT_EQ(advance_guest(parse(c.body), p, w).end, c.end) << c.body;
  }
}

TEST(GuestScript, RenameHandsBothPathsToTheWorld) {
  Script s = parse("write shared/done.tmp 0\\n\nrename shared/done.tmp shared/done\n");
  RecordingWorld w;
  Position p;
  EXPECT_EQ(advance_guest(s, p, w).end, GuestEnd::kIdle);
  EXPECT_EQ(w.events, (std::vector<std::string>{"write shared/done.tmp 0\n", "rename shared/done.tmp shared/done"}));
}

TEST(GuestScript, FloppyAndRawLogSteps) {
  Script s = parse("floppy_read shared/init_data.xml\nfloppy_write reply text\nlog VERR_NO_MEMORY\ncpu 2\n");
  RecordingWorld w;
  Position p;
  advance_guest(s, p, w);
  EXPECT_EQ(w.events, (std::vector<std::string>{"write shared/init_data.xml from host", "floppy_write reply text",
                                                "log VERR_NO_MEMORY", "cpu 2"}));
}

TEST(GuestScript, BadScriptsNameTheLine) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"sleep soon\n", "line 2: expected seconds"},
      {"repeat 2\ntouch a/b\n", "line 2: repeat without end"},
      {"end\n", "line 2: end without repeat"},
      {"# fine\nexplode\n", "line 3: unknown step"},
      {"net 5\n", "line 2: expected bytes sent and received"},
      {"touch\n", "line 2: expected one path"},
      {"rename shared/a\n", "line 2: expected two paths"},
      {"rename shared/a shared/b shared/c\n", "line 2: expected two paths"},
  };
  for (const auto& c : cases) {
    Script s;
    std::string error;
    EXPECT_FALSE(parse_script(std::string(kScriptMagic) + "\n" + c.body, s, error)) << c.body;
    EXPECT_EQ(error, c.error);
  }
  // A medium that is no script is an idle system.
  Script s;
  std::string error;
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  EXPECT_TRUE(parse_script("\x7f" "ELF binary data", s, error));
  EXPECT_TRUE(s.steps.empty());
}

}  // namespace
}  // namespace vboxsim

namespace vboxsim {
namespace {

// The examples in the README are scripts the stand-in runs.
TEST(GuestScript, ReadmeExamplesParse) {
  std::ifstream in(std::string(VMC_SOURCE_DIR) + "/sim/vbox/README.md");
  ASSERT_TRUE(in) << "README.md not found";
  std::string line, block;
  bool in_block = false;
  int scripts = 0;
  while (std::getline(in, line)) {
    if (line.rfind("```", 0) == 0) {
      // This fence closes a block; one that doesn't start with the magic line is passed over.
      if (in_block && block.rfind(kScriptMagic, 0) == 0) {
        Script s;
        std::string error;
        EXPECT_TRUE(parse_script(block, s, error)) << error << "\n" << block;
        EXPECT_FALSE(s.steps.empty());
        ++scripts;
      }
      in_block = !in_block;
      block.clear();
      continue;
    }
    if (in_block) block += line + "\n";
  }
  // Without a minimum the test would pass on a README that had lost its examples.
  EXPECT_GE(scripts, 2);
}

}  // namespace
}  // namespace vboxsim
