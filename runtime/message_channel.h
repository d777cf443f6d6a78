// The block the client and the application share: eight one-message
// mailboxes of 1024 bytes each. Byte 0 of a channel is its full flag, the rest
// a NUL-terminated text of at most 1022 characters. A sender writes the text
// and sets the flag last; a receiver copies the text and clears the flag last;
// each channel has one writer process and one reader process, so the flag is
// the only synchronisation (acquire/release on the flag byte).
#ifndef VMC_RUNTIME_MESSAGE_CHANNEL_H
#define VMC_RUNTIME_MESSAGE_CHANNEL_H

#include <atomic>
#include <cstddef>

enum {
  MSG_CHANNEL_SIZE = 1024,
  MSG_TEXT_MAX = 1022,  // longer texts are cut to this
  SHARED_SEGMENT_SIZE = 8192,
};

struct MESSAGE_CHANNEL {
  char buf[MSG_CHANNEL_SIZE];  // buf[0]: full flag; buf + 1: the text

  // Copies text (cut to 1022 characters) and sets the flag. False, nothing
  // changed, when the channel still holds an unread message.
  bool send(const char* text);
  // The same whatever the flag. The client side only.
  void force_send(const char* text);
  // Copies the message into dest (MSG_CHANNEL_SIZE bytes) and clears the
  // flag. False, dest untouched, when the channel is empty.
  bool receive(char* dest);
  // Inline: the timer thread looks at three flags ten times a second.
  bool full() const {
    return std::atomic_ref<char>(const_cast<char&>(buf[0])).load(std::memory_order_acquire) != 0;
  }
};

// The channels in their fixed order; channels 1 and 2 are never used here.
struct SHARED_SEGMENT {
  MESSAGE_CHANNEL control_request;  // client to application
  MESSAGE_CHANNEL unused_1;
  MESSAGE_CHANNEL unused_2;
  MESSAGE_CHANNEL viewer_address;  // application to client
  MESSAGE_CHANNEL heartbeat;       // client to application
  MESSAGE_CHANNEL app_status;      // application to client
  MESSAGE_CHANNEL trickle_up;      // application to client
  MESSAGE_CHANNEL trickle_down;    // client to application
};
static_assert(sizeof(SHARED_SEGMENT) == SHARED_SEGMENT_SIZE, "channel layout");

// All 8192 bytes to zero: every channel empty. The creator side only.
void clear_shared_segment(SHARED_SEGMENT* segment);

#endif
