/*
 * Checks a QEMU job by building the start plan that a real start would use, through
 * qemu_start_plan, and by turning what it meets into findings and printable lines. An unknown
 * hypervisor or a refused plan ends the check early, with lines left empty. A missing input file
 * is an error too, but the plan is still listed after it. Findings and lines go into one
 * QEMU_JOB_CHECK, which is emptied first.
 */
#include "vm/qemu/qemu_job_check.h"

#include "lib/fs.h"
#include "vm/qemu/qemu_vm.h"

namespace {

void add(QEMU_JOB_CHECK& c, bool error, const std::string& element, const std::string& text) {
  c.findings.push_back({error, element, text});
}

std::string joined(const std::vector<std::string>& words, const char* between = " ") {
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : between) + w;
  return line;
}

}  // namespace

std::vector<std::string> qemu_only_elements(const VBOX_JOB& job) {
  std::vector<std::string> named;
  if (!job.qemu_disk_image.empty()) named.push_back("qemu_disk_image");
  // qcow2 counts as the value of a job that names no format, so a job that writes qcow2 out is not
  // listed.
  if (job.qemu_disk_format != "qcow2") named.push_back("qemu_disk_format");
  if (!job.qemu_kernel.empty()) named.push_back("qemu_kernel");
  if (!job.qemu_initrd.empty()) named.push_back("qemu_initrd");
  if (!job.qemu_kernel_append.empty()) named.push_back("qemu_kernel_append");
  return named;
}

void check_qemu_job(const VBOX_JOB& job, const std::string& slot, const std::string& vm_name, int memory_mb,
                    int cpus, const QEMU_ACCEL_CHOICE& accel, QEMU_JOB_CHECK& c) {
  c = QEMU_JOB_CHECK();
  if (job_hypervisor(job) == JOB_HYPERVISOR::unknown) {
    add(c, true, "hypervisor", "\"" + job.hypervisor + "\" is no hypervisor vmcarrier drives (virtualbox or qemu)");
    return;
  }
  struct IGNORED {
    bool asked;
    const char* element;
  } ignored[] = {
      {job.enable_remotedesktop, "enable_remotedesktop"},
      {job.enable_scratch_directory, "enable_scratch_directory"},
      {job.enable_isocontextualization, "enable_isocontextualization"},
      {job.enable_cache_disk, "enable_cache_disk"},
      {job.boot_iso, "boot_iso"},
      {job.network_bridged_mode, "network_bridged_mode"},
      {!job.multiattach_vdi_file.empty(), "multiattach_vdi_file"},
      {!job.os_name.empty(), "os_name"},
  };
  for (const IGNORED& i : ignored) {
    if (i.asked) add(c, false, i.element, "a QEMU VM has no such thing; it is ignored");
  }
  QEMU_VM_INPUT in;
  in.slot = slot;
  in.job = job;
  in.accel = accel;
  QEMU_START_PLAN plan;
  // The floppy name only has to be non-empty for the plan to hold a floppy. The empty loadvm and
  // the false make this the plan of a fresh start.
  if (qemu_start_plan(in, vm_name, memory_mb, cpus, job.enable_floppyio ? "vm_floppy_N.img" : "", "", false, plan) != 0) {
    // A refusal's first word is its element: one that begins "qemu_disk_format " is filed under
    // qemu_disk_format. One that begins "QEMU can't run" gives "QEMU", which lacks the qemu_
    // prefix and is filed under vbox_job.xml.
    std::string element = plan.why.substr(0, plan.why.find(' '));
    add(c, true, element.rfind("qemu_", 0) == 0 ? element : "vbox_job.xml", plan.why + "; the start would fail");
    return;
  }
  // The same default as in qemu_start_plan; the two must agree, or the finding would name another
  // file than the plan uses.
  std::string image = job.qemu_disk_image.empty() ? "vm_image.qcow2" : job.qemu_disk_image;
  struct NEEDED {
    const std::string& given;
    const char* element;
    const std::string& path;
  } needed[] = {{image, "qemu_disk_image", plan.base_image},
                {job.qemu_kernel, "qemu_kernel", plan.config.kernel},
                {job.qemu_initrd, "qemu_initrd", plan.config.initrd}};
  // The plan doesn't refuse a name whose file is absent, so absence is looked for here. An empty
  // kernel or initrd means that none was asked for.
  for (const NEEDED& n : needed) {
    if (!n.given.empty() && !path_exists(n.path.c_str()))
      add(c, true, n.element, "\"" + n.given + "\" is missing from the slot; the start would fail");
  }
  c.lines.push_back("accelerator: " + std::string(accel.accel == QEMU_ACCEL::TCG ? "TCG" : "KVM") +
                    " on this host, as " + accel.why);
  // Empty when the slot already has an overlay.
  if (!plan.create_overlay.empty()) c.lines.push_back(joined(plan.create_overlay));
  c.lines.push_back(joined(plan.command_line));
  c.lines.push_back("QMP at start: " + joined(plan.qmp_steps, ", "));
  c.lines.push_back("QMP at a checkpoint: " + joined(qemu_checkpoint_steps(), ", "));
  if (job.enable_vm_savestate_usage) c.lines.push_back("QMP at a quit: " + joined(qemu_save_steps(), ", "));
  c.lines.push_back("QMP at a power-off: " + joined(qemu_power_off_steps(), ", "));
  c.lines.push_back("a restore: the same command line with -loadvm quirn_N (the last checkpoint)" +
                    std::string(job.enable_vm_savestate_usage ? ", or -incoming fd:3 on the saved state" : ""));
}
