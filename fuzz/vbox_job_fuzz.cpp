// The job description as the program reads it: "vbox_job.xml" in the
// working directory, soft link resolution included.
#include "fuzz/fuzz_support.h"
#include "jobfiles/vbox_job.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_enter_work_dir();
  if (!fuzz_write_file("vbox_job.xml", data, size)) abort();
  VBOX_JOB job;
  job.parse(".", stderr_reader_sink());
  return 0;
}
