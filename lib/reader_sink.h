// Where a file reader's messages go. A reader tells what it met (an element
// it skips, a value it refuses, a file it can't open) and goes on; its
// caller decides whether and where each message is printed. A message keeps
// the stamp it has in the program's log, so that printing it there gives the
// line the reader's own print used to give.
#ifndef VMC_LIB_READER_SINK_H
#define VMC_LIB_READER_SINK_H

#include <string>
#include <vector>

enum READER_STAMP {
  STAMP_LOG_LINE,    // a log line (lib/log_line.h)
  STAMP_LOCAL_TIME,  // local_time_text of now, then ": "
  STAMP_NONE,        // the text alone
};

class READER_SINK {
 public:
  virtual ~READER_SINK() = default;
  // text without a line end.
  virtual void message(READER_STAMP stamp, const std::string& text) = 0;
};

// Prints each message on standard error, stamped, with a line end.
READER_SINK& stderr_reader_sink();

// Keeps the texts, in order, for a caller that tells them in its own words
// or not at all.
class READER_MESSAGES : public READER_SINK {
 public:
  std::vector<std::string> texts;
  void message(READER_STAMP, const std::string& text) override { texts.push_back(text); }
};

#endif
