/*
 * Exchanges texts with a peer through an image file, using a data region and a control byte for
 * each direction. The constructor opens the file and lays out the offsets for its side; send fills
 * a region and then raises its control byte, and receive copies a region and then lowers it. Both
 * go through read_at and write_at, which clear stream_good on failure, while set_error records a
 * code. Either one makes ready() false, and later calls are refused until clear_error().
 */
#include "floppyio/floppyio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "lib/proc.h"

namespace FloppyIONS {

FloppyIOException::FloppyIOException(int code, const std::string& message)
    : code(code), message(message), what_text(message + ". Error code = " + std::to_string(code)) {}

// use_exceptions is set first because a failed open already reports through set_error. Without
// exceptions such an object stays alive with stream at -1, so ready() is false.
FloppyIO::FloppyIO(const char* filename, int flags) {
  use_exceptions = (flags & F_EXCEPTIONS) != 0;
  bool cleared = (flags & F_KEEP) == 0;
  const int create = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC;
  // F_NOCREATE only avoids truncation on opening. Unless F_KEEP is given too, reset() below still
  // zeroes the existing image.
  if (flags & F_NOCREATE) {
    stream = open(filename, O_RDWR | O_CLOEXEC);
    if (stream < 0) {
      stream = open(filename, create, 0666);
      if (stream < 0) {
        set_error(-3,
                  "Error while creating floppy I/O file, because it wasn't found even though "
                  "F_NOCREATE was specified!");
        return;
      }
      cleared = true;  // a new image is always cleared
    }
  } else {
    stream = open(filename, create, 0666);
    if (stream < 0) {
      set_error(-3, "Error while creating floppy I/O file!");
      return;
    }
  }
  stream_good = true;

  image_size = 28672;
  // Each region has 28672 / 2 - 1 = 14335 bytes; two of them leave the last two bytes for the
  // control bytes.
  input_size = output_size = image_size / 2 - 1;
  // The two branches mirror each other: one side's output offsets must equal the other's input
  // offsets, or the peers would miss each other's messages.
  if (flags & F_GUESTSIDE) {
    input_offset = 0;
    output_offset = input_size;
    input_control_offset = image_size - 2;
    output_control_offset = image_size - 1;
  } else {
    output_offset = 0;
    input_offset = output_size;
    output_control_offset = image_size - 2;
    input_control_offset = image_size - 1;
  }
  synchronized = (flags & F_SYNCHRONIZED) != 0;
  sync_timeout = 5;
  // Comes last, as reset() needs stream_good and image_size. It also brings a newly truncated file
  // to full length, so that a whole region can be read.
  if (cleared) reset();
}

FloppyIO::~FloppyIO() {
  if (stream >= 0) close(stream);
}

// Loops because pread may return fewer bytes than asked or be interrupted. On failure the buffer
// may be partly filled.
bool FloppyIO::read_at(int position, void* data, int size) {
  char* p = static_cast<char*>(data);
  off_t at = position;
  while (size > 0) {
    ssize_t n = pread(stream, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return stream_good = false;  // error, or an image cut short
    p += n;
    at += n;
    size -= static_cast<int>(n);
  }
  return true;
}

bool FloppyIO::write_at(int position, const void* data, int size) {
  const char* p = static_cast<const char*>(data);
  off_t at = position;
  while (size > 0) {
    ssize_t n = pwrite(stream, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return stream_good = false;
    p += n;
    at += n;
    size -= static_cast<int>(n);
  }
  return true;
}

bool FloppyIO::ready() const { return error_code == 0 && stream >= 0 && stream_good; }

// Does not reopen anything: after a failed open the channel stays not ready.
void FloppyIO::clear_error() {
  error_code = 0;
  error_message.clear();
  stream_good = stream >= 0;
}

void FloppyIO::reset() {
  if (!ready()) {
    set_error(-4, "Stream is not ready!");
    return;
  }
  std::vector<char> zeros(image_size, 0);
  write_at(0, zeros.data(), image_size);
}

int FloppyIO::send(const std::string& text) {
  std::vector<char> buf(output_size, 0);
  if (!ready()) return set_error(-4, "Stream is not ready!");
  // A text of 14335 bytes or more is cut to 14334, so the region always ends in a zero that marks
  // the end for the reader.
  int count = text.size() < static_cast<size_t>(output_size) ? static_cast<int>(text.size()) : output_size - 1;
  memcpy(buf.data(), text.data(), count);
  static const char* const kSendFailed = "I/O Stream reported no-good state while sending!";
  if (!stream_good) return set_error(-1, kSendFailed);
  // Writing the whole region, padding included, wipes what remains of a longer earlier message.
  if (!write_at(output_offset, buf.data(), output_size)) return set_error(-1, kSendFailed);
  const char one = 1;
  // The peer takes the region once it sees the control byte, so a lost
  // control byte is a failed send.
  if (!write_at(output_control_offset, &one, 1)) return set_error(-1, kSendFailed);
  // A timeout here returns -2, but the message stays in the image and the peer may still take it.
  if (synchronized) {
    int r = wait_for_sync(output_control_offset, 0, sync_timeout);
    if (r < 0) return r;
  }
  return count;
}

// text is changed only on success. Without F_SYNCHRONIZED the control byte is not consulted, so a
// call may return an empty or already taken text.
int FloppyIO::receive(std::string& text) {
  std::vector<char> buf(input_size, 0);
  if (!ready()) return set_error(-4, "Stream is not ready!");
  if (synchronized) {
    int r = wait_for_sync(input_control_offset, 1, sync_timeout);
    if (r < 0) return r;
  }
  static const char* const kReceiveFailed = "I/O Stream reported no-good state while receiving!";
  if (!stream_good) return set_error(-1, kReceiveFailed);
  // A short image gives no whole region: a failure, not a text.
  if (!read_at(input_offset, buf.data(), input_size)) return set_error(-1, kReceiveFailed);
  const char zero = 0;
  // Lowered only after the copy: a waiting sender is free to overwrite the region once it sees 0.
  if (!write_at(input_control_offset, &zero, 1)) return set_error(-1, kReceiveFailed);
  const char* end = static_cast<const char*>(memchr(buf.data(), 0, buf.size()));
  size_t length = end ? static_cast<size_t>(end - buf.data()) : buf.size();
  text.assign(buf.data(), length);
  return static_cast<int>(length);
}

// Without exceptions a failure looks like an empty message; error_code tells them apart.
std::string FloppyIO::receive() {
  std::string text;
  receive(text);
  return text;
}

int FloppyIO::wait_for_sync(int position, int value, int timeout) {
  // Rounding the start down shortens the wait by up to a second: begun at 100.9 with timeout 5, it
  // ends soon after 105.
  double deadline = std::floor(monotonic_seconds()) + timeout;
  for (;;) {
    if (timeout != 0 && monotonic_seconds() > deadline) return set_error(-2, "Timed-out while waiting for sync!");
    static const char* const kSyncFailed = "I/O Stream reported no-good state while waiting for sync!";
    if (!stream_good) return set_error(-1, kSyncFailed);
    unsigned char byte;
    if (!read_at(position, &byte, 1)) return set_error(-1, kSyncFailed);
    if (byte == value) return 0;
    sleep_seconds(0.25);
  }
}

// Messages nest, so "B" after "A" is kept as "B (A)", while the code is replaced. The state is
// recorded before the throw, and the exception carries the new message alone.
int FloppyIO::set_error(int code, const std::string& message) {
  error_code = code;
  if (error_message.empty())
    error_message = message;
  else
    error_message = message + " (" + error_message + ")";
  if (use_exceptions) throw FloppyIOException(code, message);
  return code;
}

}  // namespace FloppyIONS
