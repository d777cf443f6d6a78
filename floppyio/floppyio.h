// The floppy channel: short texts passed to and from the guest through one
// 28672-byte image file that the VM sees as a floppy disk. Each side writes
// its output region and control byte and reads the other side's:
//
//   bytes 0..14334       host output / guest input
//   bytes 14335..28669   host input  / guest output
//   byte  28670          host output control / guest input control
//   byte  28671          host input control  / guest output control
//
// A control byte is 1 while its region holds a message not yet taken. Errors
// are returned as negative codes, recorded, and thrown as FloppyIOException
// when the channel is built with F_EXCEPTIONS. After any error the channel is
// not ready until clear_error().
#ifndef VMC_FLOPPYIO_FLOPPYIO_H
#define VMC_FLOPPYIO_FLOPPYIO_H

#include <exception>
#include <string>

namespace FloppyIONS {

// Construction flags.
enum {
  F_KEEP = 1,          // do not clear the image after opening
  F_NOCREATE = 2,      // open an existing image without truncating it
  F_SYNCHRONIZED = 4,  // send waits until taken, receive waits for a message
  F_EXCEPTIONS = 8,    // errors are also thrown
  F_GUESTSIDE = 16,    // the guest's view of the layout
};

class FloppyIOException : public std::exception {
 public:
  FloppyIOException(int code, const std::string& message);
  const char* what() const noexcept override { return what_text.c_str(); }

  int code;
  std::string message;
  std::string what_text;  // message + ". Error code = " + code
};

class FloppyIO {
 public:
  FloppyIO(const char* filename, int flags = 0);
  virtual ~FloppyIO();
  FloppyIO(const FloppyIO&) = delete;
  FloppyIO& operator=(const FloppyIO&) = delete;

  // Bytes of text written (at most 14334), or a negative code.
  int send(const std::string& text);
  // Length of the text taken from the input region, or a negative code.
  int receive(std::string& text);
  std::string receive();

  bool ready() const;
  void clear_error();
  void reset();  // zeroes the whole image
  // Polls the byte at position every 0.25 s until it equals value: 0, -1
  // (I/O failure) or -2 (timeout seconds passed; 0 waits without limit).
  int wait_for_sync(int position, int value, int timeout);
  // Records the error (newest message first) and returns code, or throws.
  int set_error(int code, const std::string& message);

  int input_offset = 0;
  int input_size = 0;
  int output_offset = 0;
  int output_size = 0;
  int input_control_offset = 0;
  int output_control_offset = 0;
  bool synchronized = false;
  int sync_timeout = 5;
  int error_code = 0;
  std::string error_message;
  bool use_exceptions = false;
  int stream = -1;            // descriptor of the image, read and write
  bool stream_good = false;   // no I/O on the image has failed
  int image_size = 28672;

 private:
  bool read_at(int position, void* data, int size);
  bool write_at(int position, const void* data, int size);
};

}  // namespace FloppyIONS

#endif
