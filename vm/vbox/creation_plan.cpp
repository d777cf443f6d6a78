/*
 * Turns the facts about a job, its host and its client into an ordered list of steps that create
 * the VM, without running any of them. creation_plan passes one PLAN through a fixed row of part
 * functions, which append steps and log lines to it. Where the rest depends on something only the
 * host can tell, such as a free port, the plan ends with a question, and the caller plans again
 * once the answer is in the input. Since the caller resumes by step number, the steps up to a
 * question must come out the same each time. A FAIL step also ends the plan.
 */
#include "vm/vbox/creation_plan.h"


#include "lib/text.h"

namespace {

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Strictly newer: version 7.2.16 gives false when compared with 7, 2, 16. The first part that
// differs decides, and as a number, so 7.10.0 is newer than 7.2.16 because 10 is more than 2.
bool client_newer_than(const ACCELERATION_FACTS& f, int major, int minor, int release) {
  if (f.client_major != major) return f.client_major > major;
  if (f.client_minor != minor) return f.client_minor > minor;
  return f.client_release > release;
}

// A port VirtualBox can forward; the job and checkpoint files may hold any int.
bool is_port(int p) { return p >= 1 && p <= 65535; }

// Collects the steps; log lines wait for the step they precede.
struct PLAN {
  // Held by reference, so the input must outlive the PLAN.
  const CREATION_INPUT& in;
  std::vector<CREATION_STEP> steps;
  std::vector<std::string> pending;
  bool waiting = false;  // a question is not answered yet: the plan ends there
  // The job's disk controller, as creation leaves it.
  std::string controller_type, controller_model;

  explicit PLAN(const CREATION_INPUT& input) : in(input) {}

  void say(std::string line) { pending.push_back(std::move(line)); }
  // The new step's log is empty, so the swap both hands it the waiting lines and clears them. The
  // returned reference points into the vector and holds only until the next add, which may move
  // the steps.
  CREATION_STEP& add(CREATION_STEP::ACTION action) {
    steps.emplace_back();
    CREATION_STEP& s = steps.back();
    s.action = action;
    s.log.swap(pending);
    return s;
  }
  void run(const VBOX_COMMAND& command, const char* item, bool stops = true) {
    CREATION_STEP& s = add(CREATION_STEP::RUN);
    s.command = command;
    s.item = item;
    s.stops = stops;
  }
  // A question; false while it has no answer, and the plan ends.
  bool ask(CREATION_STEP::ACTION action, bool answered) {
    // The question is added even when it is already answered, so that the steps after it keep
    // their numbers in the next plan.
    add(action);
    if (!answered) waiting = true;
    return answered;
  }
  // Ends in a space, so that options can be appended directly; the options written by the callers
  // mostly end in one for the same reason.
  VBOX_COMMAND on_vm(const char* subcommand) const {
    VBOX_COMMAND c(subcommand);
    c.lit(" \"").val(in.vm_name).lit("\" ");
    return c;
  }
  void medium(VBOX_COMMAND& c, const std::string& path) const { c.lit("--medium \"").val(path).lit("\" "); }
};

// createvm with --register has to come before the other commands, because they find the VM by its
// name. The description is the one command here that may fail without ending creation.
void plan_machine(PLAN& p) {
  const VBOX_JOB& job = p.in.job;
  p.say(formatted_text("Create VM. (%s, slot#%d)", p.in.vm_name.c_str(), p.in.slot_number));
  // Later parts read the controller from the PLAN and not from the job, since the input's job does
  // not receive the replacement made below.
  p.controller_type = job.vm_disk_controller_type;
  p.controller_model = job.vm_disk_controller_model;
  if (job.enable_isocontextualization && job.vm_disk_controller_model == "PIIX4") {
    p.say("Updating drive controller type and model for desired configuration.");
    p.add(CREATION_STEP::REPLACE_CONTROLLER);
    p.controller_type = "sata";
    p.controller_model = "IntelAHCI";
  }
  VBOX_COMMAND create("createvm ");
  create.lit("--name \"").val(p.in.vm_name).lit("\" ");
  create.lit("--basefolder \"").val(p.in.slot).lit("\" ");
  create.lit("--ostype \"").val(job.os_name).lit("\" ");
  create.lit("--register");
  p.run(create, "create");

  VBOX_COMMAND description = p.on_vm("modifyvm");
  description.lit("--description \"").val(p.in.vm_description).lit("\" ");
  p.run(description, "modifydescription", false);

  // Brings the job's figure into the range of int, which both the %d in the log line and the
  // option value rely on.
  int memory = clamp_to_int(job.memory_size_mb);
  p.say(formatted_text("Setting Memory Size for VM. (%dMB)", memory));
  VBOX_COMMAND mem = p.on_vm("modifyvm");
  mem.lit("--memory ").val(memory).lit(" ");
  p.run(mem, "modifymem");

  p.say(formatted_text("Setting CPU Count for VM. (%s)", p.in.acceleration.vm_cpu_count.c_str()));
  VBOX_COMMAND cpus = p.on_vm("modifyvm");
  cpus.lit("--cpus ").val(p.in.acceleration.vm_cpu_count).lit(" ");
  p.run(cpus, "modifycpu");

  p.say("Setting Chipset Options for VM.");
  VBOX_COMMAND chipset = p.on_vm("modifyvm");
  chipset.lit("--acpi on ").lit("--ioapic on ").lit("--rtcuseutc on ");
  p.run(chipset, "modifychipset");

  p.say("Setting Graphics Controller Options for VM.");
  VBOX_COMMAND graphics = p.on_vm("modifyvm");
  graphics.lit("--vram ").val(static_cast<int>(job.vram_size_mb)).lit(" ");
  graphics.lit("--graphicscontroller ").val(job.vm_graphics_controller_type).lit(" ");
  p.run(graphics, "modifygraphicscontroller");

  p.say("Setting Boot Options for VM.");
  VBOX_COMMAND boot = p.on_vm("modifyvm");
  boot.lit(job.boot_iso ? "--boot1 dvd --boot2 disk " : "--boot1 disk --boot2 dvd ");
  boot.lit("--boot3 none ").lit("--boot4 none ");
  p.run(boot, "modifyboot");
}

// The cable is off while the card's mode is being set; the last command then switches it as
// enable_network says. In bridged mode the first plan ends at the interface question, so the
// adapter and cable commands appear only in the plan made with the answer.
void plan_network(PLAN& p) {
  const VBOX_JOB& job = p.in.job;
  if (job.network_bridged_mode) {
    p.say("Setting Network Configuration for Bridged Mode.");
    VBOX_COMMAND bridged = p.on_vm("modifyvm");
    bridged.lit("--nic1 bridged ").lit("--cableconnected1 off ");
    p.run(bridged, "set bridged mode");
    if (!p.ask(CREATION_STEP::ASK_INTERFACE, p.in.answers.interface_known)) return;
    p.say(formatted_text("Setting Bridged Interface. (%s)", p.in.answers.interface.c_str()));
    VBOX_COMMAND adapter = p.on_vm("modifyvm");
    adapter.lit("--bridgeadapter1 \"").val(p.in.answers.interface).lit("\" ");
    p.run(adapter, "set bridged interface");
  } else {
    p.say("Setting Network Configuration for NAT.");
    VBOX_COMMAND nat = p.on_vm("modifyvm");
    nat.lit("--nic1 nat ").lit("--natdnsproxy1 on ").lit("--cableconnected1 off ");
    p.run(nat, "set nat mode");
  }
  p.say(job.enable_network ? "Enabling VM Network Access." : "Disabling VM Network Access.");
  VBOX_COMMAND cable = p.on_vm("modifyvm");
  cable.lit(job.enable_network ? "--cableconnected1 on " : "--cableconnected1 off ");
  p.run(cable, job.enable_network ? "enable network" : "disable network");
}

// Devices a job does not use; their commands never fail creation.
void plan_unused_devices(PLAN& p) {
  // Each device gets a modifyvm of its own, so an option that VirtualBox refuses does not keep the
  // others from being applied.
  const struct {
    const char* log;
    const char* options;
    const char* item;
  } unused[] = {
      {"Disabling USB Support for VM.", "--usb off ", "modifyusb"},
      {"Disabling COM Port Support for VM.", "--uart1 off --uart2 off ", "modifycom"},
      {"Disabling LPT Port Support for VM.", "--lpt1 off --lpt2 off ", "modifylpt"},
      {"Disabling Audio Support for VM.", "--audio none ", "modifyaudio"},
      {"Disabling Clipboard Support for VM.", "--clipboard disabled ", "modifyclipboard"},
      {"Disabling Drag and Drop Support for VM.", "--draganddrop disabled ", "modifydragdrop"},
  };
  for (const auto& d : unused) {
    p.say(d.log);
    VBOX_COMMAND c = p.on_vm("modifyvm");
    c.lit(d.options);
    p.run(c, d.item, false);
  }
}

void plan_acceleration(PLAN& p) {
  // Indexed by the value of ACCELERATION_REASON, so the rows must stay in the order of its
  // enumerators and a new reason needs a row here. A null second entry means there is no note to
  // log.
  static const char* const lines[][2] = {
      // The verdict is the client's host report's, not VirtualBox's view.
      {"Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware acceleration support.",
       "NOTE: The processor features of the client's host report (init_data.xml) name neither vmx nor svm."},
      {"Running under Hypervisor. Disabling VirtualBox hardware acceleration support.",
       "NOTE: The processor features of the client's host report (init_data.xml) name hypervisor."},
      {"Hardware acceleration failed with previous execution. Disabling VirtualBox hardware acceleration "
       "support.",
       nullptr},
      {"Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration support.",
       "NOTE: Upgrading to QUIRN 7.2.16 or better may re-enable hardware acceleration."},
  };
  std::vector<ACCELERATION_REASON> reasons = acceleration_verdict(p.in.acceleration);
  for (ACCELERATION_REASON r : reasons) {
    for (const char* line : lines[r])
      if (line) p.say(line);
  }
  if (reasons.empty()) return;
  // VirtualBox marks 64-bit guest types with _64, and those need hardware virtualization.
  // Ubuntu_64 therefore leads to the FAIL step below, while a 32-bit type such as Ubuntu goes on
  // with acceleration switched off.
  if (!contains(p.in.job.os_name, "_64")) {
    p.say("Disabling hardware acceleration support for virtualization.");
    VBOX_COMMAND hw = p.on_vm("modifyvm");
    hw.lit("--hwvirtex off ");
    p.run(hw, "VT-x/AMD-V support");
    return;
  }
  p.say("ERROR: Invalid configuration.  VM type requires acceleration but the current configuration cannot "
        "support it.");
  p.add(CREATION_STEP::FAIL).result = creation_needs_acceleration;
}

// The two controller names set here are repeated word for word in the storageattach commands, so a
// change must be made in both places.
void plan_controllers(PLAN& p) {
  p.say("Adding storage controller(s) to VM.");
  const std::string& type = p.controller_type;
  VBOX_COMMAND controller = p.on_vm("storagectl");
  controller.lit("--name \"Hard Disk Controller\" ");
  controller.lit("--add \"").val(type).lit("\" ");
  controller.lit("--controller \"").val(p.controller_model).lit("\" ");
  if (type == "sata" || type == "SATA" || type == "scsi" || type == "SCSI" || type == "sas" || type == "SAS") {
    controller.lit("--hostiocache off ");
  }
  // Three ports cover the most that plan_media uses: 0 for the ISO, 1 for the cache disk and 2 for
  // the guest additions. Only the option's name depends on the version. No space follows it, so it
  // has to remain the last option.
  if (type == "sata" || type == "SATA") controller.lit(p.in.vbox_newer_4_3 ? "--portcount 3" : "--sataportcount 3");
  p.run(controller, "add storage controller (fixed disk)");
  if (p.in.job.enable_floppyio) {
    VBOX_COMMAND fdc = p.on_vm("storagectl");
    fdc.lit("--name \"Floppy Controller\" ").lit("--add floppy ");
    p.run(fdc, "add storage controller (floppy)");
  }
}

// An attachment to the hard disk controller: port, device, type, then more.
VBOX_COMMAND disk_attach(const PLAN& p, const char* options) {
  VBOX_COMMAND c = p.on_vm("storageattach");
  c.lit("--storagectl \"Hard Disk Controller\" ").lit(options);
  return c;
}

void plan_guest_additions(PLAN& p, const char* port) {
  // Without an image path there is no drive, and creation goes on. The caller picks the port, as
  // the free one depends on what else is attached.
  if (p.in.guest_additions.empty()) return;
  p.say("Adding VirtualBox Guest Additions to VM.");
  VBOX_COMMAND ga = disk_attach(p, port);
  ga.lit("--device 0 ").lit("--type dvddrive ");
  p.medium(ga, p.in.guest_additions);
  p.run(ga, "storage attach (guest additions image)");
}

// There are two layouts, and a job gets one of them. With ISO contextualization the ISO is on port
// 0, an optional cache disk on port 1 and the guest additions on port 2; the job's disk image and
// multiattach file are then not attached. Otherwise the disk is on port 0 and the guest additions
// are on port 1.
void plan_media(PLAN& p) {
  const VBOX_JOB& job = p.in.job;
  const std::string& slot = p.in.slot;
  if (job.enable_isocontextualization) {
    p.say(formatted_text("Adding virtual ISO 9660 disk drive to VM. (%s)", p.in.iso_image_filename.c_str()));
    VBOX_COMMAND iso = disk_attach(p, "--port 0 --device 0 --type dvddrive ");
    p.medium(iso, slot + "/" + p.in.iso_image_filename);
    p.run(iso, "storage attach (ISO 9660 image)");
    plan_guest_additions(p, "--port 2 ");
    if (job.enable_cache_disk) {
      p.say(formatted_text("Adding virtual cache disk drive to VM. (%s)", p.in.cache_disk_filename.c_str()));
      VBOX_COMMAND cache = disk_attach(p, "--port 1 --device 0 --type hdd --setuuid \"\" ");
      p.medium(cache, slot + "/" + p.in.cache_disk_filename);
      p.run(cache, "storage attach (cached disk)");
    }
    return;
  }
  if (job.multiattach_vdi_file.empty()) {
    p.say(formatted_text("Adding virtual disk drive to VM. (%s)", p.in.image_filename.c_str()));
    VBOX_COMMAND disk = disk_attach(p, "--port 0 --device 0 --type hdd --setuuid \"\" ");
    p.medium(disk, slot + "/" + p.in.image_filename);
    p.run(disk, "storage attach (fixed disk)");
  } else {
    p.say(formatted_text("Adding virtual disk drive to VM. (%s)", job.multiattach_vdi_file.c_str()));
    // The parent lies in the project directory, whereas a plain image is taken from the slot.
    // Attaching it can take several commands and a second try, so the step carries only the path
    // and leaves the commands to the runner.
    p.add(CREATION_STEP::ATTACH_MULTIATTACH).path = p.in.project_dir + "/" + job.multiattach_vdi_file;
  }
  plan_guest_additions(p, "--port 1 ");
}

void plan_floppy_and_bandwidth(PLAN& p) {
  if (p.in.job.enable_floppyio) {
    // The image has to exist before storageattach names it. The line said next comes after this
    // add, so it is logged with the attach step and not with this one.
    p.add(CREATION_STEP::MAKE_FLOPPY);
    p.say("Adding virtual floppy disk drive to VM.");
    VBOX_COMMAND fd = p.on_vm("storageattach");
    fd.lit("--storagectl \"Floppy Controller\" ").lit("--port 0 ").lit("--device 0 ");
    p.medium(fd, p.in.slot + "/" + p.in.floppy_image_filename);
    p.run(fd, "storage attach (floppy disk)");
  }
  if (p.in.vbox_newer_4_2) {
    p.say("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)");
    VBOX_COMMAND bw = p.on_vm("bandwidthctl");
    // Later throttling addresses the group by this name, so the _net suffix must stay the same in
    // both places.
    bw.lit("add \"").val(p.in.vm_name + "_net").lit("\" ").lit("--type network ").lit("--limit 1024G").lit(" ");
    p.run(bw, "network throttle group (add)");
  }
}

// The web application's rule (pf_guest_port), taking a free host port when
// the job has none; false while that port is not taken yet.
bool plan_web_rule(PLAN& p, std::vector<VBOX_PORT_FORWARD>& rules) {
  const VBOX_JOB& job = p.in.job;
  // A guest port of 0 means that the job has no web application. A value out of range, such as
  // 70000, drops this rule alone: returning true lets the job's other rules go on.
  if (job.pf_guest_port && !is_port(job.pf_guest_port)) {
    p.say(formatted_text("Web application port forward refused: guest port %d is not a port (1 to 65535).",
               job.pf_guest_port));
    return true;
  }
  if (!job.pf_guest_port) return true;
  VBOX_PORT_FORWARD rule;
  rule.guest_port = job.pf_guest_port;
  rule.host_port = job.pf_host_port;
  rule.is_remote = false;
  // A host port out of range is treated like a missing one: it is set to 0, which leads to the
  // question below.
  if (rule.host_port && !is_port(rule.host_port)) {
    p.say(formatted_text("Web application host port %d is not a port (1 to 65535); taking a free one.", rule.host_port));
    rule.host_port = 0;
  }
  if (rule.host_port == 0) {
    // 0 can mark the missing answer because is_port does not accept it as a port.
    if (!p.ask(CREATION_STEP::TAKE_WEB_PORT, p.in.answers.web_port != 0)) return false;
    rule.host_port = p.in.answers.web_port;
  }
  // The rule goes two ways: the step adds it to the VM's own job when the plan is run, and the
  // vector makes this plan write the forwarding command for it.
  p.add(CREATION_STEP::ADD_WEB_RULE).rule = rule;
  rules.push_back(rule);
  return true;
}

void plan_port_forwarding(PLAN& p) {
  if (!p.in.job.enable_network) return;
  // Works on a copy, as the input is const. The web rule is appended to it and so comes after the
  // job's own rules.
  std::vector<VBOX_PORT_FORWARD> rules = p.in.job.port_forward;
  if (!plan_web_rule(p, rules)) return;
  for (const VBOX_PORT_FORWARD& pf : rules) {
    // A bad rule is logged and skipped, and the remaining ones are still set up; a natpf command
    // that fails, however, ends creation.
    if (!is_port(pf.host_port) || !is_port(pf.guest_port)) {
      p.say(formatted_text("Port forward from host port %d to guest port %d refused: ports are 1 to 65535.", pf.host_port,
                 pf.guest_port));
      continue;
    }
    p.say(formatted_text("forwarding host port %d to guest port %d", pf.host_port, pf.guest_port));
    std::string rule = formatted_text(",tcp,%s,%d,,%d", pf.is_remote ? "" : "127.0.0.1", pf.host_port, pf.guest_port);
    VBOX_COMMAND natpf = p.on_vm("modifyvm");
    natpf.lit("--natpf1 \"").val(rule).lit("\" ");
    p.run(natpf, "add updated port forwarding rule");
  }
}

// Holds two questions, so planning can stop here twice: first for the extension pack, then for a
// port. Without the pack no port is asked for and creation goes on without remote desktop; the
// line saying so waits for the next step.
void plan_remote_desktop(PLAN& p) {
  if (!p.in.job.enable_remotedesktop) return;
  const CREATION_ANSWERS& a = p.in.answers;
  p.say("Enabling remote desktop for VM.");
  if (!p.ask(CREATION_STEP::ASK_EXTPACK, a.extpack_known)) return;
  if (!a.extpack) {
    p.say("Required extension pack not installed, remote desktop not enabled.");
    return;
  }
  if (!p.ask(CREATION_STEP::TAKE_DESKTOP_PORT, a.desktop_port != 0)) return;
  VBOX_COMMAND vrde = p.on_vm("modifyvm");
  vrde.lit("--vrde on ").lit("--vrdeextpack default ").lit("--vrdeauthlibrary default ");
  vrde.lit("--vrdeauthtype null ").lit("--vrdeport ").val(a.desktop_port).lit(" ");
  p.run(vrde, "remote desktop");
}

VBOX_COMMAND shared_folder(const PLAN& p, const char* name, const std::string& path) {
  VBOX_COMMAND c("sharedfolder add \"");
  c.val(p.in.vm_name).lit("\" ").lit("--name \"").lit(name).lit("\" ");
  c.lit("--hostpath \"").val(path).lit("\"");
  return c;
}

// The shared folder is a directory inside the slot, while scratch uses the path given in the
// input. Either command ends creation if it fails.
void plan_shared_folders(PLAN& p) {
  if (p.in.job.enable_shared_directory) {
    p.say("Enabling shared directory for VM.");
    p.run(shared_folder(p, "shared", p.in.slot + "/shared"), "enable shared dir");
  }
  if (p.in.job.enable_scratch_directory) {
    p.say("Enabling scratch shared directory for VM.");
    p.run(shared_folder(p, "scratch", p.in.scratch_directory), "enable scratch shared dir");
  }
}

}  // namespace

// An empty result leaves acceleration as it is. Reasons can add up: features that name hypervisor
// but neither vmx nor svm give both of the first two, in that order, and each is logged.
std::vector<ACCELERATION_REASON> acceleration_verdict(const ACCELERATION_FACTS& f) {
  std::vector<ACCELERATION_REASON> reasons;
  if (!contains(f.cpu_features, "vmx") && !contains(f.cpu_features, "svm")) reasons.push_back(NO_CPU_EXTENSIONS);
  if (contains(f.cpu_features, "hypervisor")) reasons.push_back(UNDER_HYPERVISOR);
  // Only newer clients have their disabled flag looked at. For 7.2.16 and older, a CPU count of
  // exactly "1" is taken as the sign of a fallback instead.
  if (client_newer_than(f, 7, 2, 16)) {
    if (f.vm_extensions_disabled) reasons.push_back(FAILED_BEFORE);
  } else if (f.vm_cpu_count == "1") {
    reasons.push_back(LEGACY_ONE_CPU);
  }
  return reasons;
}

std::vector<CREATION_STEP> creation_plan(const CREATION_INPUT& input) {
  PLAN p(input);
  // The order matters: the machine must exist before it is changed, and the controllers before
  // plan_media and plan_floppy_and_bandwidth attach to them. Moving a part also moves the step
  // numbers that the caller resumes by.
  void (*const parts[])(PLAN&) = {plan_machine,    plan_network,         plan_unused_devices,
                                  plan_acceleration, plan_controllers,   plan_media,
                                  plan_floppy_and_bandwidth, plan_port_forwarding, plan_remote_desktop,
                                  plan_shared_folders};
  for (auto part : parts) {
    part(p);
    // Looking at the last step is enough, since plan_acceleration returns right after adding FAIL.
    // No log line is lost by returning here, because the question or FAIL step has taken the
    // pending ones.
    bool failed = !p.steps.empty() && p.steps.back().action == CREATION_STEP::FAIL;
    if (p.waiting || failed) return p.steps;
  }
  // Lines said after the last step, such as a refused port forward with nothing planned behind it,
  // would otherwise never be logged; NOTE carries them and does nothing else.
  if (!p.pending.empty()) p.add(CREATION_STEP::NOTE);
  return p.steps;
}
