#include "supervisor/ending.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "lib/fs.h"
#include "lib/log_line.h"
#include "runtime/app_runtime.h"

void carry_out(const ENDING& e) {
  switch (e.kind) {
    case ENDING::finish:
      remove_file("vbox_unfinished_vm");  // lifecycle's mark for a next start, which a finish never has
      if (e.has_message) quirn_finish_with_message(e.status, e.message.c_str(), e.notice);
      quirn_finish(e.status);
    case ENDING::plain_exit:
      // No static destructors: the runtime's timer thread is still running.
      fflush(nullptr);
      _exit(e.status);
    case ENDING::temporary_exit:
    case ENDING::none:
      break;
  }
  // "none" is no end; should it come here, it must not become a finish, so it
  // ends as a temporary exit of a day.
  ENDING t = e.kind == ENDING::temporary_exit ? e : ENDING::temporary_without_message(86400);
  int r = quirn_request_temporary_exit(static_cast<int>(t.delay), t.has_message ? t.message.c_str() : nullptr,
                                       t.notice);
  // Only when "quirn_temporary_exit" could not be written: end anyway, lock
  // released and without a finish file, rather than run on with a stopped VM.
  log_line("ERROR: Can't write quirn_temporary_exit (%d); exiting without it.", r);
  quirn_exit(0);
}
