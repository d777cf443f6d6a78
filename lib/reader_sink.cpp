/*
 * Supplies the standard-error sink for reader messages: one shared object that picks the line's
 * header by stamp.
 */
#include "lib/reader_sink.h"

#include <cstdio>

#include "lib/log_line.h"
#include "lib/proc.h"
#include "lib/text.h"

namespace {

class STDERR_READER_SINK : public READER_SINK {
 public:
  void message(READER_STAMP stamp, const std::string& text) override {
    switch (stamp) {
      case STAMP_LOG_LINE:
        // The text goes in as an argument, so a % in it prints as it stands.
        log_line("%s", text.c_str());
        return;
      case STAMP_LOCAL_TIME:
        fprintf(stderr, "%s: %s\n", local_time_text(now_seconds()), text.c_str());
        return;
      case STAMP_NONE:
        fprintf(stderr, "%s\n", text.c_str());
        return;
    }
  }
};

}  // namespace

READER_SINK& stderr_reader_sink() {
  static STDERR_READER_SINK sink;
  return sink;
}
