// The result code of VBoxManage output, alone and inside a VBoxManage run with its
// retries, notes and trace files. The first byte picks the retry flags and
// the exit status the command ends with.
#include "fuzz/fuzz_support.h"
#include "vm/vbox/command_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_enter_work_dir();
  fuzz_install_clock();
  if (size == 0) return 0;
  std::string output(reinterpret_cast<const char*>(data + 1), size - 1);
  int code = vbox_result_code(output);
  static ANSWERING_RUNNER runner;
  runner.answer = output;
  runner.exit_status = data[0] >> 3;
  VBOX_TOOL tool;
  tool.set_runner(&runner);
  VBOX_COMMAND command("showvminfo \"");
  command.val(output.substr(0, 40)).lit("\" ");
  std::string got;
  int r = tool.run(command, got, "fuzz", data[0] & 1, data[0] & 2, data[0] & 4);
  // One answer throughout: the result is the answer's own, with its exit
  // status.
  if (r != vbox_run_result(output, runner.exit_status)) abort();
  (void)code;
  fuzz_drop_traces();
  return 0;
}
