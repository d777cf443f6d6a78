// The signals that ask vmcarrier to stop (SIGTERM, SIGINT, SIGHUP: a host
// shutting down, a terminal's Ctrl-C or hangup). Their handler only notes
// which came, so it is safe on any thread, and the interrupted waits of
// every thread resume; the supervisor reads the note beside the client's
// quit request and stops the job as a quit does. A signal ignored when the
// program started (nohup, a background job) stays ignored.
#ifndef VMC_LIB_STOP_SIGNALS_H
#define VMC_LIB_STOP_SIGNALS_H

// Installs the handler for the three signals; 0, or -1 when one could not be
// installed.
int install_stop_signal_handlers();
// The first of them that came since the start, 0 while none has. The first
// call that finds one logs it, with the process that sent it, where the
// system names one (its id, and its name while it runs).
int stop_signal_received();
// The id of the process that sent that first signal; 0 when none did (the
// kernel's, or none came).
int stop_signal_sender();
// "SIGTERM", "SIGINT", "SIGHUP", or "signal" for any other number.
const char* stop_signal_name(int signal);

#endif
