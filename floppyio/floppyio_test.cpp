/*
 * Exercises FloppyIO, a two-way message channel kept in one image file, against real files in a
 * temporary directory. A send fills the sender's output region and sets its control byte to 1; the
 * peer's receive reads that region and puts the byte back to 0. The tests look at the raw image
 * between calls, and play the other side either by editing bytes or by opening a second FloppyIO
 * on the same path. Synchronized waits run on substitute clocks, so timeouts cost no real time.
 * Failures show as negative codes: -1 for I/O, -2 for a timeout, -3 for a failed open and -4 for a
 * stream that is not ready.
 */
#include "floppyio/floppyio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "lib/fake_clock.h"
#include "lib/testing/temp_dir.h"

namespace {

using FloppyIONS::F_EXCEPTIONS;
using FloppyIONS::F_GUESTSIDE;
using FloppyIONS::F_KEEP;
using FloppyIONS::F_NOCREATE;
using FloppyIONS::F_SYNCHRONIZED;
using FloppyIONS::FloppyIO;
using FloppyIONS::FloppyIOException;

// Two regions of 14335 bytes and two control bytes make up the image: 2 * 14335 + 2 = 28672. The
// host's output takes 0 to 14334, its input 14335 to 28669, and the control bytes sit at 28670 and
// 28671.
const int kImage = 28672;
const int kRegion = 14335;
const int kHostOut = 0, kHostIn = 14335, kHostOutCtl = 28670, kHostInCtl = 28671;

class Floppy : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  std::string image() { return read_file(path_).value_or(""); }
  void write_image(const std::string& content) { write_file(path_, content); }
  // Puts bytes into the image as the other side would.
  void poke(int at, const std::string& bytes) {
    // The image must already reach offset at, since replace throws beyond the end of the string,
    // and an unreadable image counts as empty. Bytes that run past the end would lengthen the
    // image.
    std::string s = image();
    s.replace(at, bytes.size(), bytes);
    write_image(s);
  }

  // Must be declared before path_, whose initializer calls dir_.file().
  SCOPED_TEMP_DIR dir_{"vmc_floppy_"};
  std::string path_ = dir_.file("floppy.img");
};

TEST_F(Floppy, FreshHostChannelIsAClearedImageOfFullSize) {
  // Longer than the 28672 bytes of an image, so that a leftover tail would show as well as
  // uncleared contents.
  write_image(std::string(40000, 'x'));
  FloppyIO host(path_.c_str());
  ASSERT_TRUE(host.ready());
  EXPECT_EQ(image(), std::string(kImage, '\0'));
}

TEST_F(Floppy, LayoutOfBothSides) {
  struct {
    int flags;
    int in, out, in_ctl, out_ctl;
  } cases[] = {
      {0, kHostIn, kHostOut, kHostInCtl, kHostOutCtl},
      {F_GUESTSIDE, kHostOut, kHostIn, kHostOutCtl, kHostInCtl},
  };
  for (const auto& c : cases) {
    FloppyIO f(path_.c_str(), c.flags);
    EXPECT_EQ(f.input_offset, c.in);
    EXPECT_EQ(f.output_offset, c.out);
    EXPECT_EQ(f.input_control_offset, c.in_ctl);
    EXPECT_EQ(f.output_control_offset, c.out_ctl);
    EXPECT_EQ(f.input_size, kRegion);
    EXPECT_EQ(f.output_size, kRegion);
    EXPECT_EQ(f.image_size, kImage);
    EXPECT_FALSE(f.synchronized);
    EXPECT_EQ(f.sync_timeout, 5);
  }
}

TEST_F(Floppy, SendWritesTheRegionAndRaisesTheControlByte) {
  struct {
    size_t length;
    // A message holds at most 14334 bytes, one less than the region, which leaves room for a
    // closing zero. Lengths 14335 and 20000 are therefore cut to 14334, and send returns the cut
    // length.
    int count;
  } cases[] = {{0, 0}, {5, 5}, {14334, 14334}, {14335, 14334}, {20000, 14334}};
  FloppyIO host(path_.c_str());
  for (const auto& c : cases) {
    poke(kHostOut, std::string(kRegion, '#'));  // old contents must not survive
    // Lowered before each send, so that the 1 checked below can only come from this one.
    poke(kHostOutCtl, std::string(1, '\0'));
    std::string text(c.length, 'm');
    for (size_t i = 0; i < c.length; ++i) text[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(host.send(text), c.count) << c.length;
    std::string img = image();
    ASSERT_EQ(img.size(), static_cast<size_t>(kImage));
    std::string want = text.substr(0, c.count) + std::string(kRegion - c.count, '\0');
    EXPECT_EQ(img.substr(kHostOut, kRegion), want) << c.length;
    EXPECT_EQ(img[kHostOutCtl], 1) << c.length;
    EXPECT_EQ(img[kHostInCtl], 0) << c.length;
  }
}

TEST_F(Floppy, BothDirectionsBetweenHostAndGuest) {
  FloppyIO host(path_.c_str());
  // F_NOCREATE and F_KEEP let the guest join the image the host has set up; without F_NOCREATE,
  // opening would truncate it.
  FloppyIO guest(path_.c_str(), F_NOCREATE | F_KEEP | F_GUESTSIDE);
  ASSERT_TRUE(guest.ready());

  EXPECT_EQ(host.send("to guest"), 8);
  std::string got;
  EXPECT_EQ(guest.receive(got), 8);
  EXPECT_EQ(got, "to guest");
  EXPECT_EQ(image()[kHostOutCtl], 0);  // taken

  EXPECT_EQ(guest.send("hello"), 5);
  // The explicit length 6 keeps the zero in the expected string, which proves that the text is
  // terminated in the region.
  EXPECT_EQ(image().substr(kHostIn, 6), std::string("hello\0", 6));
  EXPECT_EQ(image()[kHostInCtl], 1);
  EXPECT_EQ(host.receive(), "hello");
  EXPECT_EQ(image()[kHostInCtl], 0);
  // Unsynchronized receive takes whatever the region holds, again.
  EXPECT_EQ(host.receive(got), 5);
  EXPECT_EQ(got, "hello");
}

// Such a region can't come from send, which stops at 14334 bytes; receive must then stop at the
// region's end and not run on into the control bytes.
TEST_F(Floppy, ReceiveOfARegionWithoutZeroTakesTheWholeRegion) {
  FloppyIO host(path_.c_str());
  poke(kHostIn, std::string(kRegion, 'z'));
  std::string got;
  EXPECT_EQ(host.receive(got), kRegion);
  EXPECT_EQ(got, std::string(kRegion, 'z'));
}

TEST_F(Floppy, OpeningFlags) {
  // A full-size image of 14335 + 14335 + 2 bytes with both control bytes raised. Appending "tail"
  // makes it 28676 bytes, which tells truncating from clearing in place.
  const std::string kept = std::string(kRegion, 'k') + std::string(kRegion, 'i') + "\1\1";
  struct {
    const char* what;
    bool exists;
    std::string before;
    int flags;
    std::string after;
  } cases[] = {
      {"default truncates and clears", true, kept + "tail", 0, std::string(kImage, '\0')},
      {"keep truncates but leaves it empty", true, kept, F_KEEP, ""},
      {"nocreate clears without truncating", true, kept + "tail",
       F_NOCREATE, std::string(kImage, '\0') + "tail"},
      {"nocreate and keep leave the image alone", true, kept, F_NOCREATE | F_KEEP, kept},
      {"nocreate creates a missing image, cleared", false, "", F_NOCREATE | F_KEEP, std::string(kImage, '\0')},
      {"default creates a missing image", false, "", 0, std::string(kImage, '\0')},
  };
  for (const auto& c : cases) {
    unlink(path_.c_str());
    if (c.exists) write_image(c.before);
    FloppyIO f(path_.c_str(), c.flags);
    EXPECT_TRUE(f.ready()) << c.what;
    EXPECT_EQ(f.error_code, 0) << c.what;
    EXPECT_EQ(image(), c.after) << c.what;
  }
}

TEST_F(Floppy, KeptImageDeliversTheWaitingMessage) {
  // The temporary is destroyed at the end of this statement, so the message has to outlive its
  // sender in the file.
  FloppyIO(path_.c_str(), F_GUESTSIDE).send("left for the host");
  FloppyIO host(path_.c_str(), F_NOCREATE | F_KEEP | F_SYNCHRONIZED);
  SCOPED_FAKE_CLOCK clock;
  EXPECT_EQ(host.receive(), "left for the host");
  // The control byte is already 1 when the host first looks, so a synchronized receive has nothing
  // to wait for.
  EXPECT_TRUE(clock.clock.sleeps().empty());
}

TEST_F(Floppy, SynchronizedWaitsRunOutAfterTheTimeout) {
  SCOPED_FAKE_CLOCK clock(1700000000.0);
  FloppyIO host(path_.c_str(), F_SYNCHRONIZED);
  std::string got = "unchanged";
  EXPECT_EQ(host.receive(got), -2);
  EXPECT_EQ(got, "unchanged");
  EXPECT_EQ(host.error_message, "Timed-out while waiting for sync!");
  // The wait polls every quarter second: 5 / 0.25 gives about 20 sleeps, and the tolerance of 0.5
  // below allows two more or fewer.
  for (double s : clock.clock.sleeps()) EXPECT_EQ(s, 0.25);
  EXPECT_NEAR(clock.clock.total_slept(), 5, 0.5);

  // Without this the send would be refused with -4 because of the earlier timeout, and would never
  // reach its own wait.
  host.clear_error();
  double before = clock.clock.total_slept();
  EXPECT_EQ(host.send("never taken"), -2);
  EXPECT_NEAR(clock.clock.total_slept() - before, 5, 0.5);
  std::string img = image();
  EXPECT_EQ(img.substr(kHostOut, 11), "never taken");  // written all the same
  EXPECT_EQ(img[kHostOutCtl], 1);
}

// A clock whose sleeps let the guest act, as the peer process would.
struct PEER_CLOCK : CLOCK {
  double t = 1700000000.0;
  int sleeps = 0;
  std::function<void()> on_sleep;
  double now() override { return t; }
  void sleep(double s) override {
    t += s;
    // Testing for exactly 3 makes the peer act once, after the sender has already found the
    // message untaken.
    if (++sleeps == 3 && on_sleep) on_sleep();
  }
};

TEST_F(Floppy, SynchronizedSendReturnsOnceThePeerTakesIt) {
  FloppyIO host(path_.c_str(), F_SYNCHRONIZED);
  FloppyIO guest(path_.c_str(), F_NOCREATE | F_KEEP | F_GUESTSIDE);
  PEER_CLOCK clock;
  std::string seen;
  // The guest is not synchronized, so its receive doesn't wait and can't call back into this
  // clock's sleep.
  clock.on_sleep = [&] { guest.receive(seen); };
  set_clock(&clock);
  int r = host.send("sync me");
  // The clock is a local object, so it is uninstalled before it goes out of scope.
  set_clock(nullptr);
  EXPECT_EQ(r, 7);
  EXPECT_EQ(seen, "sync me");
  EXPECT_EQ(clock.sleeps, 3);
}

TEST_F(Floppy, ErrorsChainNewestFirstUntilCleared) {
  SCOPED_FAKE_CLOCK clock;
  FloppyIO host(path_.c_str(), F_SYNCHRONIZED);
  // This form of receive returns only the text, so a timeout looks like an empty message; the
  // failure shows in ready() and the error fields.
  EXPECT_EQ(host.receive(), "");
  EXPECT_FALSE(host.ready());
  EXPECT_EQ(host.send("x"), -4);
  EXPECT_EQ(host.error_code, -4);
  EXPECT_EQ(host.error_message, "Stream is not ready! (Timed-out while waiting for sync!)");
  // Resetting a stream in error doesn't recover it: it adds one more "not ready" around the
  // existing message.
  host.reset();
  EXPECT_EQ(host.error_message, "Stream is not ready! (Stream is not ready! (Timed-out while waiting for sync!))");

  host.clear_error();
  EXPECT_TRUE(host.ready());
  EXPECT_EQ(host.error_message, "");
  // The flag can be changed on an open channel; with it off, send returns its count without
  // waiting for a peer.
  host.synchronized = false;
  EXPECT_EQ(host.send("x"), 1);
}

TEST_F(Floppy, OpenFailures) {
  std::string nowhere = dir_.file("missing/floppy.img");
  struct {
    int flags;
    const char* message;
  } cases[] = {
      {0, "Error while creating floppy I/O file!"},
      {F_NOCREATE,
       "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE was specified!"},
  };
  for (const auto& c : cases) {
    FloppyIO f(nowhere.c_str(), c.flags);
    EXPECT_FALSE(f.ready());
    EXPECT_EQ(f.error_code, -3);
    EXPECT_EQ(f.error_message, c.message);
    EXPECT_EQ(f.send("x"), -4);
    EXPECT_EQ(f.receive(), "");
    // Clearing the error is not enough for ready(), which needs an open stream too.
    f.clear_error();
    EXPECT_FALSE(f.ready());  // nothing is open
  }
}

TEST_F(Floppy, ExceptionMode) {
  std::string nowhere = dir_.file("missing/floppy.img");
  try {
    // A constructor that throws leaves no object to ask, so the code and message have to travel in
    // the exception.
    FloppyIO f(nowhere.c_str(), F_EXCEPTIONS | F_NOCREATE);
    FAIL() << "no exception";
  } catch (const FloppyIOException& e) {
    EXPECT_EQ(e.code, -3);
    EXPECT_EQ(std::string(e.what()),
              "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE was "
              "specified!. Error code = -3");
  }
  // F_NOCREATE still creates a missing image in exception mode.
  {
    FloppyIO f(path_.c_str(), F_EXCEPTIONS | F_NOCREATE);
    EXPECT_TRUE(f.ready());
  }
  SCOPED_FAKE_CLOCK clock;
  FloppyIO f(path_.c_str(), F_EXCEPTIONS | F_SYNCHRONIZED);
  try {
    f.receive();
    FAIL() << "no exception";
  } catch (const FloppyIOException& e) {
    EXPECT_EQ(e.code, -2);
    EXPECT_EQ(e.message, "Timed-out while waiting for sync!");
    EXPECT_STREQ(e.what(), "Timed-out while waiting for sync!. Error code = -2");
  }
  // The error is also recorded in the object, which outlives the throw, so the next send fails
  // with -4 and not with another timeout.
  EXPECT_EQ(f.error_code, -2);
  EXPECT_THROW(f.send("x"), FloppyIOException);
  EXPECT_EQ(f.error_code, -4);
}

TEST_F(Floppy, ShortImageIsAnIOFailure) {
  struct {
    int flags;
    bool synchronized;
    const char* message;
  } cases[] = {
      {F_NOCREATE | F_KEEP, false, "I/O Stream reported no-good state while receiving!"},
      {F_NOCREATE | F_KEEP | F_GUESTSIDE, false, "I/O Stream reported no-good state while receiving!"},
      {F_NOCREATE | F_KEEP | F_SYNCHRONIZED, true, "I/O Stream reported no-good state while waiting for sync!"},
  };
  SCOPED_FAKE_CLOCK clock;
  for (const auto& c : cases) {
    // At 100 bytes the image ends before the control bytes and inside the first region. The guest,
    // which reads from offset 0, thus finds some data but must still fail and leave got alone. The
    // synchronized case fails earlier, while polling the control byte.
    write_image(std::string(100, 'a'));
    FloppyIO f(path_.c_str(), c.flags);
    ASSERT_TRUE(f.ready());
    std::string got = "unchanged";
    EXPECT_EQ(f.receive(got), -1) << c.message;
    EXPECT_EQ(got, "unchanged");
    EXPECT_EQ(f.error_message, c.message);
    EXPECT_FALSE(f.ready());
  }
}

TEST_F(Floppy, FailedWritesAreReported) {
  // Writes to /dev/full fail with ENOSPC while reads succeed.
  if (access("/dev/full", R_OK | W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  // These flags keep the constructor from clearing the file, a write that would fail here before
  // send is tried.
  FloppyIO f("/dev/full", F_NOCREATE | F_KEEP);
  ASSERT_TRUE(f.ready());
  EXPECT_EQ(f.send("x"), -1);
  EXPECT_EQ(f.error_message, "I/O Stream reported no-good state while sending!");
  f.clear_error();
  // The text reads fine but cannot be marked as taken.
  EXPECT_EQ(f.receive(), "");
  EXPECT_EQ(f.error_code, -1);
  EXPECT_EQ(f.error_message, "I/O Stream reported no-good state while receiving!");
}

}  // namespace
