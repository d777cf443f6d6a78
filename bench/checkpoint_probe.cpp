// Reads "vbox_checkpoint.xml" in the working directory as a restarted job
// would and prints its elapsed and CPU time; exit status 1 when it does not
// parse, 2 when it is missing. Used by bench/crash_trials.
#include <unistd.h>

#include <cstdio>

#include "jobfiles/vbox_checkpoint.h"

int main() {
  if (access(VBOX_CHECKPOINT_FILENAME, F_OK) != 0) return 2;
  VBOX_CHECKPOINT checkpoint;
  if (checkpoint.parse(".", stderr_reader_sink()) != 0) return 1;
  printf("%.6f %.6f\n", checkpoint.elapsed_time, checkpoint.cpu_time);
  return 0;
}
