/*
 * Tests a channel within one thread: the length limit, the refusal to overwrite, single delivery
 * and the forced send, then the layout of the whole segment. Channels are zeroed first because the
 * struct does not initialise its flag byte.
 */
#include "runtime/message_channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(MessageChannel, TextLengthsAtTheLimit) {
  struct {
    size_t sent;
    // 1022 is the longest text that passes whole; from 1023 on the tail is lost, although send
    // still returns true.
    size_t received;
  } cases[] = {{0, 0}, {1, 1}, {1022, 1022}, {1023, 1022}, {5000, 1022}};
  for (const auto& c : cases) {
    MESSAGE_CHANNEL ch;
    memset(&ch, 0, sizeof ch);
    std::string text(c.sent, 'x');
    ASSERT_TRUE(ch.send(text.c_str()));
    char out[MSG_CHANNEL_SIZE];
    ASSERT_TRUE(ch.receive(out));
    EXPECT_EQ(strlen(out), c.received) << c.sent;
    EXPECT_EQ(std::string(out), text.substr(0, c.received));
  }
}

TEST(MessageChannel, FullChannelKeepsTheUnreadMessage) {
  MESSAGE_CHANNEL ch;
  memset(&ch, 0, sizeof ch);
  EXPECT_FALSE(ch.full());
  ASSERT_TRUE(ch.send("<first/>"));
  EXPECT_TRUE(ch.full());
  EXPECT_FALSE(ch.send("<second/>"));
  EXPECT_EQ(ch.buf[0], 1);
  char out[MSG_CHANNEL_SIZE];
  ASSERT_TRUE(ch.receive(out));
  EXPECT_STREQ(out, "<first/>");
  // Receiving clears the flag, and that alone makes the next send succeed.
  EXPECT_EQ(ch.buf[0], 0);
  EXPECT_TRUE(ch.send("<second/>"));
  ASSERT_TRUE(ch.receive(out));
  EXPECT_STREQ(out, "<second/>");
}

TEST(MessageChannel, EmptyChannelLeavesTheBufferAndYieldsEachMessageOnce) {
  MESSAGE_CHANNEL ch;
  memset(&ch, 0, sizeof ch);
  char out[MSG_CHANNEL_SIZE];
  strcpy(out, "untouched");
  EXPECT_FALSE(ch.receive(out));
  EXPECT_STREQ(out, "untouched");
  ch.send("<suspend/><quit/>");
  EXPECT_TRUE(ch.receive(out));
  // The text is still in the buffer, but the cleared flag keeps it from being delivered twice.
  EXPECT_FALSE(ch.receive(out));
  EXPECT_STREQ(out, "<suspend/><quit/>");
}

TEST(MessageChannel, ForceSendOverwritesAnUnreadMessage) {
  MESSAGE_CHANNEL ch;
  memset(&ch, 0, sizeof ch);
  ch.send("<old message/>");
  // The new text is shorter, so its NUL must hide the rest of the old one.
  ch.force_send("<new/>");
  char out[MSG_CHANNEL_SIZE];
  ASSERT_TRUE(ch.receive(out));
  EXPECT_STREQ(out, "<new/>");
}

TEST(SharedSegment, ChannelsSitAtTheirOffsetsAndClearEmptiesAll) {
  SHARED_SEGMENT seg;
  char* base = reinterpret_cast<char*>(&seg);
  struct {
    MESSAGE_CHANNEL* channel;
    size_t offset;
  } cases[] = {{&seg.control_request, 0}, {&seg.viewer_address, 3072}, {&seg.heartbeat, 4096},
               {&seg.app_status, 5120},   {&seg.trickle_up, 6144},     {&seg.trickle_down, 7168}};
  // Filled with a nonzero pattern so that the zeros below can only come from the clearing.
  memset(&seg, 0x55, sizeof seg);
  clear_shared_segment(&seg);
  for (size_t i = 0; i < sizeof seg; i++) ASSERT_EQ(base[i], 0) << i;
  for (const auto& c : cases) {
    EXPECT_EQ(reinterpret_cast<char*>(c.channel) - base, ptrdiff_t(c.offset));
    EXPECT_FALSE(c.channel->full());
  }
}

}  // namespace
