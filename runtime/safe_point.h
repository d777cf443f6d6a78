// Where a thread that a signal interrupted may flush the streams and end
// the process. A thread interrupted inside the C library may hold one of
// its locks (a stream's, the allocator's, the loader's) in the middle of
// its work, and a flush from there could wait on that lock or meet a stream
// half changed. So a point is safe only while the interrupted code lies
// outside the C library, the dynamic loader (found by its load address, or
// by the name the program gives it when it runs the program by name) and
// whatever provides malloc and the streams (a sanitizer's runtime, say).
// A lock the application takes itself (its own mutex, flockfile) is not
// seen. In a program linked statically these objects can't be told apart
// from the program, and every point counts as safe.
#ifndef VMC_RUNTIME_SAFE_POINT_H
#define VMC_RUNTIME_SAFE_POINT_H

#include <cstdint>

// Finds the code of those objects; once, before the first signal whose
// handler asks. Not async-signal-safe.
void find_lock_holding_code();

// From a signal handler: true when the code its context was interrupted in
// is none of the code found. Async-signal-safe.
bool interrupted_at_safe_point(const void* ucontext);
// The same for one code address.
bool safe_point_address(uintptr_t pc);

#endif
