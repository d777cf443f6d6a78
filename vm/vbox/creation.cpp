// VM creation: the creation plan (vm/creation_plan.h) run on this VM, one
// VBoxManage command per step; the first failing step that matters ends
// creation with that step's result.
#include <cstdio>
#include <cstring>

#include "floppyio/floppyio.h"
#include "lib/proc.h"
#include "lib/text.h"
#include "vm/vbox/command_runner.h"
#include "vm/vbox/creation_plan.h"
#include "vm/free_port.h"
#include "vm/vbox/vbox_vm.h"

namespace vboxmanage {

namespace {

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// All four fragments must be present, so that another attach error is not taken for this one. The
// answer decides whether attach_multiattach_disk closes and registers the parent again or merely
// repeats the attach.
bool is_multiattach_refusal(const std::string& output) {
  return contains(output, "Cannot attach medium") && contains(output, "the media type") &&
         contains(output, "MultiAttach") &&
         contains(output, "can only be attached to machines that were created with VirtualBox 4.0 or later");
}

bool is_uuid_conflict(const std::string& output) {
  return output.rfind("VBoxManage: error:", 0) == 0 && contains(output, "Cannot register the hard disk") &&
         contains(output, "because a hard disk") && contains(output, "with UUID") &&
         contains(output, "already exists");
}

// The line of showhdinfo's output that follows "\ntype: ", lower-cased (the
// first line when there is none).
std::string medium_type_line(const std::string& output) {
  std::string lowered = output;
  // tolower is undefined for negative values other than EOF, which bytes above 127 would give
  // where char is signed.
  for (char& c : lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  size_t at = lowered.find("\ntype: ");
  if (at == std::string::npos) return lowered.substr(0, lowered.find('\n'));
  // Steps over the line break that was part of the search, so "\nType: multiattach\n" yields
  // "type: multiattach".
  at += 1;
  size_t end = lowered.find('\n', at);
  return lowered.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

// Registering, detaching and the final attach share this port and device, so the place has to be
// emptied before the multiattach disk can take it.
VBOX_COMMAND VBOX_VM::disk_base() const {
  VBOX_COMMAND c = on_vm("storageattach");
  c.lit("--storagectl \"Hard Disk Controller\" ").lit("--port 0 ").lit("--device 0 ").lit("--type hdd ");
  return c;
}

// Leaves the parent known to VirtualBox but attached to nothing. A parent already of multiattach
// type needs no more work; any other is attached once as a plain disk, which registers it, and
// then detached. A UUID conflict is the one query error that does not end the work: the register
// command then carries the extra UUID option.
int VBOX_VM::prepare_multiattach_parent(const std::string& parent, std::string& output) {
  std::string uuid_option;
  VBOX_COMMAND info("showhdinfo \"");
  info.val(parent).lit("\" ");
  int r = vbm_popen(info, output, "check if parent hdd is registered", false, true, true);
  if (r && !is_uuid_conflict(output)) {
    tool.say("Error in check if parent hdd is registered.\nCommand:\n%s\nOutput:\n%s", info.text().c_str(),
             output.c_str());
    return r;
  }
  if (r) {
    uuid_option = "--setuuid \"\" ";
    tool.say(
        "Disk UUID conflicts with an already existing disk.\nWill set a new UUID for '%s'.\nThe "
        "project admin should be informed to do this server side running:\nvboxmanage "
        "clonemedium <inputfile> <outputfile>\n",
        job.multiattach_vdi_file.c_str());
  }
  if (contains(medium_type_line(output), "multiattach")) return 0;
  VBOX_COMMAND reg = disk_base();
  reg.lit(uuid_option.c_str()).lit("--medium \"").val(parent).lit("\" ");
  r = vbm_popen(reg, output, "register parent vdi", true, true, true);
  if (r) return r;
  VBOX_COMMAND detach = disk_base();
  detach.lit("--medium none ");
  return vbm_popen(detach, output, "detach parent vdi", true, true, true);
}

// Makes two attempts at most. The first runs with print_errors false; the second logs its command
// and output if it fails, and returns the error. For example, when attempt 0 is refused because of
// the parent's older registration, the parent is closed and attempt 1 goes through the preparation
// again before it attaches.
int VBOX_VM::attach_multiattach_disk(const std::string& parent) {
  bool print_errors = false;
  bool prepare = true;
  std::string output;
  for (int attempts = 0;; ++attempts) {
    int r = prepare ? prepare_multiattach_parent(parent, output) : 0;
    if (r) return r;
    VBOX_COMMAND attach = disk_base();
    attach.lit("--mtype multiattach ").lit("--medium \"").val(parent).lit("\" ");
    r = vbm_popen(attach, output, "storage attach (fixed disk - multiattach mode)", print_errors, true, true);
    if (r == 0) return 0;
    if (attempts > 0) {
      tool.say("Error in storage attach (fixed disk - multiattach mode).\nCommand:\n%s\nOutput:\n%s",
               attach.text().c_str(), output.c_str());
      return r;
    }
    // A parent VirtualBox holds as made by an older version is let go and
    // registered afresh; any other refusal is tried once more.
    prepare = is_multiattach_refusal(output);
    if (prepare) {
      VBOX_COMMAND close("closemedium \"");
      close.val(parent).lit("\" ");
      r = vbm_popen(close, output, "deregister parent vdi", true, true, true);
      if (r) return r;
    }
    print_errors = true;
    tool.runner().pause(1);
  }
}

int VBOX_VM::make_floppy() {
  // The object is kept in the member after this call, and reset drops one left from before. The
  // -105 below becomes the step's result and so ends creation.
  floppy.reset(new FloppyIONS::FloppyIO(floppy_image_filename.c_str(), 0));
  if (floppy->ready()) return 0;
  tool.say("Creating virtual floppy image failed.");
  tool.say("Error Code '%d' Error Message '%s'", floppy->error_code, floppy->error_message.c_str());
  return -105;
}

CREATION_INPUT VBOX_VM::creation_input(const APP_INIT_DATA& aid, const std::string& slot) {
  CREATION_INPUT in;
  // This is a copy: steps such as REPLACE_CONTROLLER and ADD_WEB_RULE change the member job, while
  // the plan's input keeps the old values. A new plan therefore repeats the same leading steps,
  // which run_creation counts on.
  in.job = job;
  in.vm_name = vm_master_name;
  in.vm_description = vm_master_description;
  in.slot_number = aid.slot;
  in.slot = slot;
  in.image_filename = image_filename;
  in.iso_image_filename = iso_image_filename;
  in.cache_disk_filename = cache_disk_filename;
  in.floppy_image_filename = floppy_image_filename;
  in.guest_additions = virtualbox_guest_additions;
  in.scratch_directory = virtualbox_scratch_directory;
  in.project_dir = aid.project_dir;
  in.vbox_newer_4_2 = is_virtualbox_version_newer(4, 2, 0);
  in.vbox_newer_4_3 = is_virtualbox_version_newer(4, 3, 0);
  in.acceleration.cpu_features = aid.host_info.p_features;
  in.acceleration.client_major = aid.major_version;
  in.acceleration.client_minor = aid.minor_version;
  in.acceleration.client_release = aid.release;
  in.acceleration.vm_extensions_disabled = aid.vm_extensions_disabled;
  in.acceleration.vm_cpu_count = vm_cpu_count;
  return in;
}

// Does one step; replan is set when the step answered a question of the plan.
int VBOX_VM::do_creation_step(const CREATION_STEP& step, CREATION_ANSWERS& answers, bool& replan) {
  std::string output;
  int r = 0;
  switch (step.action) {
    case CREATION_STEP::NOTE:
      return 0;
    case CREATION_STEP::RUN: {
      VBOX_COMMAND command = step.command;
      r = vbm_popen(command, output, step.item, step.stops, step.stops, true);
      // The failure of an optional command is turned into success, so that run_creation goes on to
      // the next step.
      return step.stops ? r : 0;
    }
    case CREATION_STEP::FAIL:
      return step.result;
    case CREATION_STEP::REPLACE_CONTROLLER:
      job.vm_disk_controller_type = "sata";
      job.vm_disk_controller_model = "IntelAHCI";
      return 0;
    case CREATION_STEP::ASK_INTERFACE:
      get_default_network_interface(answers.interface);
      // Set whatever name came back, even an empty one; without it the next plan would end at this
      // same question.
      answers.interface_known = replan = true;
      return 0;
    case CREATION_STEP::ASK_EXTPACK:
      answers.extpack = is_extpack_installed();
      answers.extpack_known = replan = true;
      return 0;
    case CREATION_STEP::TAKE_WEB_PORT:
      r = get_free_port(answers.web_port);
      // The job takes the port only on success. On failure the returned code ends creation before
      // another plan is made.
      if (r == 0) job.pf_host_port = answers.web_port;
      replan = true;
      return r;
    case CREATION_STEP::ADD_WEB_RULE:
      job.port_forward.push_back(step.rule);
      return 0;
    case CREATION_STEP::TAKE_DESKTOP_PORT:
      r = get_free_port(answers.desktop_port);
      if (r == 0) rd_host_port = answers.desktop_port;
      replan = true;
      return r;
    case CREATION_STEP::ATTACH_MULTIATTACH:
      return attach_multiattach_disk(step.path);
    case CREATION_STEP::MAKE_FLOPPY:
      return make_floppy();
  }
  return 0;
}

// Runs the plan up to a question, then plans again with the answer filled in. done is not reset
// between plans: if the question is step 9, it sets replan, done moves on to 10 and the inner loop
// stops; the longer plan is then entered at step 10. This works only while an answer leaves the
// steps up to its question unchanged, otherwise commands would be skipped or run twice.
int VBOX_VM::run_creation(CREATION_INPUT input) {
  vm_name = input.vm_name;
  size_t done = 0;
  for (bool replan = true; replan;) {
    replan = false;
    std::vector<CREATION_STEP> plan = creation_plan(input);
    for (; done < plan.size() && !replan; ++done) {
      for (const std::string& line : plan[done].log) tool.say("%s", line.c_str());
      int r = do_creation_step(plan[done], input.answers, replan);
      if (r) return r;
    }
  }
  return 0;
}

int VBOX_VM::create_vm() {
  std::string slot;
  get_slot_directory(slot);
  APP_INIT_DATA aid;
  runtime.copy_init_data(aid);
  return run_creation(creation_input(aid, slot));
}

}  // namespace vboxmanage
