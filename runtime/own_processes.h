// The threads and the descendant processes of this process, found and
// signalled with plain system calls into fixed buffers: no allocation, no
// stream, no directory stream. So they may be called while another thread
// stands stopped holding the allocator's or a stream's lock, and from a
// signal handler.
#ifndef VMC_RUNTIME_OWN_PROCESSES_H
#define VMC_RUNTIME_OWN_PROCESSES_H

// At most max thread ids of this process into tids; the number found.
int list_own_threads(int* tids, int max);
// At most max process ids of this process's descendants; the number found.
int list_own_descendants(int* pids, int max);
// Sends sig to every descendant, then also then_sig when it is not 0.
void signal_own_descendants(int sig, int then_sig = 0);
// Stops every descendant: SIGTSTP, for the programs that handle it, and
// SIGSTOP for every other, whatever its process group.
void stop_own_descendants();

#endif
