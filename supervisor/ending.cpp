#include "supervisor/ending.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/app_runtime.h"

void carry_out(const ENDING& e) {
  switch (e.kind) {
    case ENDING::finish:
      if (e.has_message) quirn_finish_with_message(e.status, e.message.c_str(), e.notice);
      quirn_finish(e.status);
    case ENDING::temporary_exit:
      quirn_request_temporary_exit(static_cast<int>(e.delay), e.has_message ? e.message.c_str() : nullptr,
                                   e.notice);
      // Only when "quirn_temporary_exit" could not be written: end anyway,
      // lock released, rather than run on with a stopped VM.
      quirn_exit(0);
    case ENDING::plain_exit:
      // No static destructors: the runtime's timer thread is still running.
      fflush(nullptr);
      _exit(e.status);
    case ENDING::none:
    case ENDING::reported:
      break;
  }
  // report_and_exit ends the process; reaching here means it did not.
  quirn_finish(e.status);
}
