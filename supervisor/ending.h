// How the process ends. Start-up and the loop decide an ENDING and return it;
// carry_out, the one place that ends the process, performs it through the
// runtime and never returns. Keeping the decision a value lets tests check
// every end without leaving the process. Only a finish ENDING finishes: a
// temporary exit whose file cannot be written still ends without one.
#ifndef VMC_SUPERVISOR_ENDING_H
#define VMC_SUPERVISOR_ENDING_H

#include <string>

struct ENDING {
  enum KIND {
    none,            // go on
    finish,          // quirn_finish(status), or with message when has_message
    temporary_exit,  // quirn_request_temporary_exit(delay, message, notice)
    plain_exit,      // exit(status) with no finish file
  };
  KIND kind = none;
  int status = 0;
  unsigned int delay = 0;
  bool has_message = false;
  std::string message;
  bool notice = false;

  static ENDING finished(int status) {
    ENDING e;
    e.kind = finish;
    e.status = status;
    return e;
  }
  static ENDING finished_with_message(int status, const std::string& message, bool notice) {
    ENDING e = finished(status);
    e.has_message = true;
    e.message = message;
    e.notice = notice;
    return e;
  }
  static ENDING temporary(unsigned int delay, const std::string& message, bool notice) {
    ENDING e;
    e.kind = temporary_exit;
    e.delay = delay;
    e.has_message = true;
    e.message = message;
    e.notice = notice;
    return e;
  }
  static ENDING temporary_without_message(unsigned int delay) {
    ENDING e;
    e.kind = temporary_exit;
    e.delay = delay;
    return e;
  }
  static ENDING exit_status(int status) {
    ENDING e;
    e.kind = plain_exit;
    e.status = status;
    return e;
  }
};

[[noreturn]] void carry_out(const ENDING& ending);

#endif
