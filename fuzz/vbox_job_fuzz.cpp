// The job description as the program reads it: "vbox_job.xml" in the
// working directory, soft link resolution included, and the walk a checker
// follows: a rule's items always come between its start and its one end.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "jobfiles/vbox_job.h"

namespace {

struct BALANCED_WALK : JOB_WALK {
  bool in_rule = false;
  void item(const JOB_ITEM& i) override {
    if (i.kind == JOB_ITEM::RULE_START && in_rule) abort();
    if (i.kind == JOB_ITEM::RULE_END && (!in_rule || !i.rule)) abort();
    if (i.kind != JOB_ITEM::RULE_START && i.kind != JOB_ITEM::RULE_END && i.in_rule != in_rule) abort();
    if ((i.kind == JOB_ITEM::TEXT || i.kind == JOB_ITEM::SKIPPED) && !i.text) abort();
    if (i.kind == JOB_ITEM::TAKEN && !i.element) abort();
    if (i.kind == JOB_ITEM::RULE_START) in_rule = true;
    if (i.kind == JOB_ITEM::RULE_END) in_rule = false;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_enter_work_dir();
  if (!fuzz_write_file("vbox_job.xml", data, size)) abort();
  VBOX_JOB job;
  READER_MESSAGES messages;
  BALANCED_WALK walk;
  job.parse(".", messages, &walk);
  if (walk.in_rule) abort();
  return 0;
}
