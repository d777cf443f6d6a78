// VM creation: turns the job description into a registered VirtualBox VM,
// one VBoxManage command per step; the first failing step that matters ends
// create_vm with that step's result.
#include <cstdio>
#include <cstring>

#include "floppyio/floppyio.h"
#include "lib/proc.h"
#include "lib/text.h"
#include "vm/command_runner.h"
#include "vm/free_port.h"
#include "vm/vbox_vm.h"
#include "vm/vm_runtime.h"

namespace vboxmanage {

namespace {

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// vbm_popen stops retrying a locked session on the same four fragments, so both tests must stay
// alike. Matching fragments instead of the whole message lets the medium's path and other details
// vary between them.
bool is_multiattach_refusal(const std::string& output) {
  return contains(output, "Cannot attach medium") && contains(output, "the media type") &&
         contains(output, "MultiAttach") &&
         contains(output, "can only be attached to machines that were created with VirtualBox 4.0 or later");
}

// Strictly newer, compared field by field: against 7.2.16, both 7.2.17 and 7.3.0 give true, while
// 7.2.16 itself gives false. A lower field counts only when the higher ones are equal.
bool client_newer_than(const APP_INIT_DATA& aid, int major, int minor, int release) {
  if (aid.major_version != major) return aid.major_version > major;
  if (aid.minor_version != minor) return aid.minor_version > minor;
  return aid.release > release;
}

// A port VirtualBox can forward; the job and checkpoint files may hold any int.
bool is_port(int p) { return p >= 1 && p <= 65535; }

}  // namespace

// Asks VirtualBox about the parent image, registers it if it is not yet of the multiattach type,
// then attaches it in that mode. The attempts counter is shared by both loops, so there is one
// second chance in total, whether it repeats the attach alone or the whole sequence.
int VBOX_VM::attach_multiattach_disk(const std::string& parent) {
  int attempts = 0;
  bool print_errors = false;
  std::string output;
  // Builds a new command for each run, because vbm_popen leaves its prefix in the command it is
  // given and a reused one would carry it already.
  auto disk_base = [this]() {
    VBOX_COMMAND c = on_vm("storageattach");
    c.lit("--storagectl \"Hard Disk Controller\" ").lit("--port 0 ").lit("--device 0 ").lit("--type hdd ");
    return c;
  };
  for (;;) {
    // Declared inside the loop, so a pass that starts over decides afresh whether the option is
    // needed.
    std::string uuid_option;
    VBOX_COMMAND info("showhdinfo \"");
    info.val(parent).lit("\" ");
    // Errors are not printed by vbm_popen here, since a UUID conflict is an expected answer that
    // the code below can handle. Any other failure is logged below and ends the attach.
    int r = vbm_popen(info, output, "check if parent hdd is registered", false, true, true);
    if (r) {
      if (output.rfind("VBoxManage: error:", 0) == 0 && contains(output, "Cannot register the hard disk") &&
          contains(output, "because a hard disk") && contains(output, "with UUID") &&
          contains(output, "already exists")) {
        uuid_option = "--setuuid \"\" ";
        log_line(
            "Disk UUID conflicts with an already existing disk.\nWill set a new UUID for '%s'.\nThe "
            "project admin should be informed to do this server side running:\nvboxmanage "
            "clonemedium <inputfile> <outputfile>\n",
            job.multiattach_vdi_file.c_str());
      } else {
        log_line("Error in check if parent hdd is registered.\nCommand:\n%s\nOutput:\n%s",
                 info.text().c_str(), output.c_str());
        return r;
      }
    }
    // Lower case makes the search independent of how VirtualBox capitalises the type. The cast to
    // unsigned char is needed because tolower is undefined for negative values, which bytes of a
    // non-ASCII path can be.
    std::string lowered = output;
    for (char& c : lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // The leading newline ties the match to the start of a line, so "\nformat type: x" is not
    // taken for the type line. Output without such a line, as after the UUID conflict, falls back
    // to its first line.
    size_t at = lowered.find("\ntype: ");
    std::string type_line;
    if (at == std::string::npos) {
      type_line = lowered.substr(0, lowered.find('\n'));
    } else {
      // Moves past the newline that was matched; otherwise the search for the line's end would
      // find that same newline and give an empty type line.
      at += 1;
      size_t end = lowered.find('\n', at);
      type_line = lowered.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    // Attaching the image normally and detaching it again makes it known to VirtualBox and frees
    // port 0 for the multiattach below. A parent already of that type skips both steps.
    if (!contains(type_line, "multiattach")) {
      VBOX_COMMAND reg = disk_base();
      reg.lit(uuid_option.c_str()).lit("--medium \"").val(parent).lit("\" ");
      r = vbm_popen(reg, output, "register parent vdi", true, true, true);
      if (r) return r;
      VBOX_COMMAND detach = disk_base();
      detach.lit("--medium none ");
      r = vbm_popen(detach, output, "detach parent vdi", true, true, true);
      if (r) return r;
    }
    bool again_from_start = false;
    for (;;) {
      VBOX_COMMAND attach = disk_base();
      attach.lit("--mtype multiattach ").lit("--medium \"").val(parent).lit("\" ");
      r = vbm_popen(attach, output, "storage attach (fixed disk - multiattach mode)", print_errors,
                    true, true);
      if (r == 0) return 0;
      // On the first refusal the parent is closed, so the next pass of the outer loop can look it
      // up and register it anew. Raising attempts first makes sure that a second refusal ends in
      // the error return instead of another round.
      if (attempts == 0 && is_multiattach_refusal(output)) {
        VBOX_COMMAND close("closemedium \"");
        close.val(parent).lit("\" ");
        int c = vbm_popen(close, output, "deregister parent vdi", true, true, true);
        if (c) return c;
        ++attempts;
        print_errors = true;
        sleep_seconds(1);
        again_from_start = true;
        break;
      }
      // Any other first failure repeats only the attach, after a second. The next failure of
      // either kind is logged and returned, and print_errors lets vbm_popen report it with its
      // notes.
      if (attempts == 0) {
        ++attempts;
        print_errors = true;
        sleep_seconds(1);
        continue;
      }
      log_line("Error in storage attach (fixed disk - multiattach mode).\nCommand:\n%s\nOutput:\n%s",
               attach.text().c_str(), output.c_str());
      return r;
    }
    if (!again_from_start) return 0;
  }
}

// Registers the VM first, because the later commands change a machine VirtualBox must already
// know. Failure returns at once and undoes nothing here, so the VM stays registered with the
// settings made so far. The job description changes on the way: the disk controller, the web
// application's host port and the port forward list may be rewritten.
int VBOX_VM::create_vm() {
  std::string slot;
  get_slot_directory(slot);
  APP_INIT_DATA aid;
  vm_runtime().init_data(aid);
  std::string output;
  int r = 0;

  log_line("Create VM. (%s, slot#%d)", vm_master_name.c_str(), aid.slot);
  vm_name = vm_master_name;

  // The PIIX4 IDE controller has only ports 0 and 1, while this layout puts guest additions on
  // port 2. The change must come before the controller is added, as that step reads these job
  // fields.
  if (job.enable_isocontextualization && job.vm_disk_controller_model == "PIIX4") {
    log_line("Updating drive controller type and model for desired configuration.");
    job.vm_disk_controller_type = "sata";
    job.vm_disk_controller_model = "IntelAHCI";
  }

  // Runs a step; stop-on-failure steps return its result from create_vm.
#define VMC_STEP(command, item)                                        \
  do {                                                                 \
    r = vbm_popen(command, output, item, true, true, true);            \
    if (r) return r;                                                   \
  } while (0)

  VBOX_COMMAND create("createvm ");
  create.lit("--name \"").val(vm_name).lit("\" ");
  // The machine's folder is created below the slot directory instead of VirtualBox's default
  // machine folder.
  create.lit("--basefolder \"").val(slot).lit("\" ");
  create.lit("--ostype \"").val(job.os_name).lit("\" ");
  create.lit("--register");
  VMC_STEP(create, "create");

  VBOX_COMMAND description = on_vm("modifyvm");
  description.lit("--description \"").val(vm_master_description).lit("\" ");
  // The result is ignored: a VM without its description still runs the job.
  vbm_popen(description, output, "modifydescription", false, false, true);

  int memory = clamp_to_int(job.memory_size_mb);
  log_line("Setting Memory Size for VM. (%dMB)", memory);
  VBOX_COMMAND mem = on_vm("modifyvm");
  mem.lit("--memory ").val(memory).lit(" ");
  VMC_STEP(mem, "modifymem");

  log_line("Setting CPU Count for VM. (%s)", vm_cpu_count.c_str());
  VBOX_COMMAND cpus = on_vm("modifyvm");
  cpus.lit("--cpus ").val(vm_cpu_count).lit(" ");
  VMC_STEP(cpus, "modifycpu");

  log_line("Setting Chipset Options for VM.");
  VBOX_COMMAND chipset = on_vm("modifyvm");
  // VirtualBox needs the I/O APIC for guests with more than one CPU and for 64-bit guests. The
  // last option makes the guest's hardware clock run in UTC.
  chipset.lit("--acpi on ").lit("--ioapic on ").lit("--rtcuseutc on ");
  VMC_STEP(chipset, "modifychipset");

  log_line("Setting Graphics Controller Options for VM.");
  VBOX_COMMAND graphics = on_vm("modifyvm");
  graphics.lit("--vram ").val(static_cast<int>(job.vram_size_mb)).lit(" ");
  graphics.lit("--graphicscontroller ").val(job.vm_graphics_controller_type).lit(" ");
  VMC_STEP(graphics, "modifygraphicscontroller");

  log_line("Setting Boot Options for VM.");
  VBOX_COMMAND boot = on_vm("modifyvm");
  // Both orders keep the other device second, so the VM can still fall back to it when the first
  // is not bootable.
  if (job.boot_iso) {
    boot.lit("--boot1 dvd ").lit("--boot2 disk ");
  } else {
    boot.lit("--boot1 disk ").lit("--boot2 dvd ");
  }
  boot.lit("--boot3 none ").lit("--boot4 none ");
  VMC_STEP(boot, "modifyboot");

  if (job.network_bridged_mode) {
    log_line("Setting Network Configuration for Bridged Mode.");
    VBOX_COMMAND bridged = on_vm("modifyvm");
    // The cable stays unplugged while the adapter is set up, here and in NAT mode. The cable step
    // after this branch decides whether the guest gets a network.
    bridged.lit("--nic1 bridged ").lit("--cableconnected1 off ");
    VMC_STEP(bridged, "set bridged mode");
    std::string interface_name;
    get_default_network_interface(interface_name);
    log_line("Setting Bridged Interface. (%s)", interface_name.c_str());
    VBOX_COMMAND adapter = on_vm("modifyvm");
    adapter.lit("--bridgeadapter1 \"").val(interface_name).lit("\" ");
    VMC_STEP(adapter, "set bridged interface");
  } else {
    log_line("Setting Network Configuration for NAT.");
    VBOX_COMMAND nat = on_vm("modifyvm");
    nat.lit("--nic1 nat ").lit("--natdnsproxy1 on ").lit("--cableconnected1 off ");
    VMC_STEP(nat, "set nat mode");
  }

  VBOX_COMMAND cable = on_vm("modifyvm");
  if (job.enable_network) {
    log_line("Enabling VM Network Access.");
    cable.lit("--cableconnected1 on ");
    VMC_STEP(cable, "enable network");
  } else {
    log_line("Disabling VM Network Access.");
    cable.lit("--cableconnected1 off ");
    VMC_STEP(cable, "disable network");
  }

  struct UNUSED_DEVICE {
    const char* log;
    const char* options;
    const char* item;
  };
  const UNUSED_DEVICE unused[] = {
      {"Disabling USB Support for VM.", "--usb off ", "modifyusb"},
      {"Disabling COM Port Support for VM.", "--uart1 off --uart2 off ", "modifycom"},
      {"Disabling LPT Port Support for VM.", "--lpt1 off --lpt2 off ", "modifylpt"},
      {"Disabling Audio Support for VM.", "--audio none ", "modifyaudio"},
      {"Disabling Clipboard Support for VM.", "--clipboard disabled ", "modifyclipboard"},
      {"Disabling Drag and Drop Support for VM.", "--draganddrop disabled ", "modifydragdrop"},
  };
  // Results are ignored and ordinary failures are not retried, so a VirtualBox that refuses one of
  // these options does not stop the creation.
  for (const UNUSED_DEVICE& d : unused) {
    log_line("%s", d.log);
    VBOX_COMMAND c = on_vm("modifyvm");
    c.lit(d.options);
    vbm_popen(c, output, d.item, false, false, true);
  }

  // Collects reasons to go without hardware acceleration. One is enough, and what follows from it
  // depends on the guest's word size, checked further down.
  bool disable = false;
  std::string features = aid.host_info.p_features;
  if (!contains(features, "vmx") && !contains(features, "svm")) {
    log_line(
        "Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
        "acceleration support.");
    disable = true;
  }
  // CPUs show this flag inside a virtual machine, so this reason applies even when vmx or svm is
  // present.
  if (contains(features, "hypervisor")) {
    log_line("Running under Hypervisor. Disabling VirtualBox hardware acceleration support.");
    disable = true;
  }
  // Newer clients say directly that acceleration failed before. For others a single CPU is taken
  // as that sign: with one CPU, client 7.2.16 loses acceleration, while 7.2.17 keeps it unless its
  // flag is set.
  if (client_newer_than(aid, 7, 2, 16)) {
    if (aid.vm_extensions_disabled) {
      log_line(
          "Hardware acceleration failed with previous execution. Disabling VirtualBox hardware "
          "acceleration support.");
      disable = true;
    }
  } else if (vm_cpu_count == "1") {
    log_line("Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration support.");
    log_line("NOTE: Upgrading to QUIRN 7.2.16 or better may re-enable hardware acceleration.");
    disable = true;
  }
  bool is_64 = contains(job.os_name, "_64");
  // A 32-bit guest can run without VT-x or AMD-V, so acceleration is merely switched off. A 64-bit
  // guest cannot, and creation ends below with -178.
  if (!is_64 && disable) {
    log_line("Disabling hardware acceleration support for virtualization.");
    VBOX_COMMAND hw = on_vm("modifyvm");
    hw.lit("--hwvirtex off ");
    VMC_STEP(hw, "VT-x/AMD-V support");
  }
  if (is_64 && disable) {
    log_line(
        "ERROR: Invalid configuration.  VM type requires acceleration but the current "
        "configuration cannot support it.");
    return -178;
  }

  log_line("Adding storage controller(s) to VM.");
  const std::string& type = job.vm_disk_controller_type;
  VBOX_COMMAND controller = on_vm("storagectl");
  controller.lit("--name \"Hard Disk Controller\" ");
  controller.lit("--add \"").val(type).lit("\" ");
  controller.lit("--controller \"").val(job.vm_disk_controller_model).lit("\" ");
  // Only the all-lower and all-upper spellings match. Other types, such as ide, keep VirtualBox's
  // default for the host I/O cache.
  if (type == "sata" || type == "SATA" || type == "scsi" || type == "SCSI" || type == "sas" ||
      type == "SAS") {
    controller.lit("--hostiocache off ");
  }
  if (type == "sata" || type == "SATA") {
    // The option's name depends on the VirtualBox version. Three ports are enough for both layouts
    // below, whose highest port is 2.
    controller.lit(is_virtualbox_version_newer(4, 3, 0) ? "--portcount 3" : "--sataportcount 3");
  }
  VMC_STEP(controller, "add storage controller (fixed disk)");

  // The controller has to exist before the floppy image can be attached to it further down.
  if (job.enable_floppyio) {
    VBOX_COMMAND fdc = on_vm("storagectl");
    fdc.lit("--name \"Floppy Controller\" ").lit("--add floppy ");
    VMC_STEP(fdc, "add storage controller (floppy)");
  }

  auto hdc_attach = [this]() {
    VBOX_COMMAND c = on_vm("storageattach");
    c.lit("--storagectl \"Hard Disk Controller\" ");
    return c;
  };
  auto medium = [](VBOX_COMMAND& c, const std::string& path) {
    c.lit("--medium \"").val(path).lit("\" ");
  };

  // Ports are fixed here: the ISO on 0, the cache disk on 1, guest additions on 2. Leaving out an
  // optional drive does not move the others.
  if (job.enable_isocontextualization) {
    log_line("Adding virtual ISO 9660 disk drive to VM. (%s)", iso_image_filename.c_str());
    VBOX_COMMAND iso = hdc_attach();
    iso.lit("--port 0 ").lit("--device 0 ").lit("--type dvddrive ");
    medium(iso, slot + "/" + iso_image_filename);
    VMC_STEP(iso, "storage attach (ISO 9660 image)");
    if (!virtualbox_guest_additions.empty()) {
      log_line("Adding VirtualBox Guest Additions to VM.");
      VBOX_COMMAND ga = hdc_attach();
      ga.lit("--port 2 ").lit("--device 0 ").lit("--type dvddrive ");
      medium(ga, virtualbox_guest_additions);
      VMC_STEP(ga, "storage attach (guest additions image)");
    }
    if (job.enable_cache_disk) {
      log_line("Adding virtual cache disk drive to VM. (%s)", cache_disk_filename.c_str());
      VBOX_COMMAND cache = hdc_attach();
      cache.lit("--port 1 ").lit("--device 0 ").lit("--type hdd ").lit("--setuuid \"\" ");
      medium(cache, slot + "/" + cache_disk_filename);
      VMC_STEP(cache, "storage attach (cached disk)");
    }
  } else {
    // This layout uses ports 0 and 1 only, so it also fits a PIIX4 controller, which is not
    // replaced in this case.
    if (job.multiattach_vdi_file.empty()) {
      log_line("Adding virtual disk drive to VM. (%s)", image_filename.c_str());
      VBOX_COMMAND disk = hdc_attach();
      disk.lit("--port 0 ").lit("--device 0 ").lit("--type hdd ").lit("--setuuid \"\" ");
      medium(disk, slot + "/" + image_filename);
      VMC_STEP(disk, "storage attach (fixed disk)");
    } else {
      log_line("Adding virtual disk drive to VM. (%s)", job.multiattach_vdi_file.c_str());
      // The parent lies in the project directory, not in the slot. In multiattach mode VirtualBox
      // leaves it unchanged and writes each VM's changes to a differencing image, so several VMs
      // can use it together.
      r = attach_multiattach_disk(std::string(aid.project_dir) + "/" + job.multiattach_vdi_file);
      if (r) return r;
    }
    if (!virtualbox_guest_additions.empty()) {
      log_line("Adding VirtualBox Guest Additions to VM.");
      VBOX_COMMAND ga = hdc_attach();
      ga.lit("--port 1 ").lit("--device 0 ").lit("--type dvddrive ");
      medium(ga, virtualbox_guest_additions);
      VMC_STEP(ga, "storage attach (guest additions image)");
    }
  }

  if (job.enable_floppyio) {
    // The image is opened by its bare name but attached below through the slot path. Both mean the
    // same file only while the slot directory is the working directory. The object stays in the
    // member after create_vm returns.
    floppy.reset(new FloppyIONS::FloppyIO(floppy_image_filename.c_str(), 0));
    if (!floppy->ready()) {
      log_line("Creating virtual floppy image failed.");
      log_line("Error Code '%d' Error Message '%s'", floppy->error_code, floppy->error_message.c_str());
      return -105;
    }
    log_line("Adding virtual floppy disk drive to VM.");
    VBOX_COMMAND fd = on_vm("storageattach");
    fd.lit("--storagectl \"Floppy Controller\" ").lit("--port 0 ").lit("--device 0 ");
    medium(fd, slot + "/" + floppy_image_filename);
    VMC_STEP(fd, "storage attach (floppy disk)");
  }

  if (is_virtualbox_version_newer(4, 2, 0)) {
    log_line("Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)");
    VBOX_COMMAND bw = on_vm("bandwidthctl");
    // The group is named after the VM: for a VM called "abc" it is "abc_net". Code that changes
    // the limit later must build the same name.
    bw.lit("add \"").val(vm_name + "_net").lit("\" ").lit("--type network ").lit("--limit 1024G").lit(" ");
    VMC_STEP(bw, "network throttle group (add)");
  }

  if (job.enable_network) {
    // A guest port of 0 means no web application. One out of range, such as 70000, is logged and
    // its rule dropped, but the VM is still created.
    if (job.pf_guest_port && !is_port(job.pf_guest_port)) {
      log_line("Web application port forward refused: guest port %d is not a port (1 to 65535).", job.pf_guest_port);
    } else if (job.pf_guest_port) {
      VBOX_PORT_FORWARD rule;
      rule.guest_port = job.pf_guest_port;
      rule.host_port = job.pf_host_port;
      rule.is_remote = false;
      // A bad host port is treated like an unset one: 70000 becomes 0, and the next block then
      // takes a free port.
      if (rule.host_port && !is_port(rule.host_port)) {
        log_line("Web application host port %d is not a port (1 to 65535); taking a free one.", rule.host_port);
        rule.host_port = 0;
      }
      if (rule.host_port == 0) {
        int port = 0;
        r = get_free_port(port);
        if (r) return r;
        rule.host_port = port;
        // Written back so that the job description names the port really used, not the 0 or
        // unusable value it held.
        job.pf_host_port = port;
      }
      // Added to the job's own rules before the loop, so it is checked and forwarded the same way
      // as they are.
      job.port_forward.push_back(rule);
    }
    for (const VBOX_PORT_FORWARD& pf : job.port_forward) {
      if (!is_port(pf.host_port) || !is_port(pf.guest_port)) {
        log_line("Port forward from host port %d to guest port %d refused: ports are 1 to 65535.", pf.host_port,
                 pf.guest_port);
        continue;
      }
      log_line("forwarding host port %d to guest port %d", pf.host_port, pf.guest_port);
      char text[128];
      snprintf(text, sizeof text, ",tcp,%s,%d,,%d", pf.is_remote ? "" : "127.0.0.1", pf.host_port,
               pf.guest_port);
      VBOX_COMMAND natpf = on_vm("modifyvm");
      natpf.lit("--natpf1 \"").val(text).lit("\" ");
      VMC_STEP(natpf, "add updated port forwarding rule");
    }
  }

  if (job.enable_remotedesktop) {
    log_line("Enabling remote desktop for VM.");
    // Remote desktop is an extra: without the extension pack the job goes on without it. Once the
    // pack is found, failing to get a port or to set the options does end the creation.
    if (is_extpack_installed()) {
      int port = 0;
      r = get_free_port(port);
      if (r) return r;
      rd_host_port = port;
      VBOX_COMMAND vrde = on_vm("modifyvm");
      vrde.lit("--vrde on ").lit("--vrdeextpack default ").lit("--vrdeauthlibrary default ");
      vrde.lit("--vrdeauthtype null ").lit("--vrdeport ").val(rd_host_port).lit(" ");
      VMC_STEP(vrde, "remote desktop");
    } else {
      log_line("Required extension pack not installed, remote desktop not enabled.");
    }
  }

  if (job.enable_shared_directory) {
    log_line("Enabling shared directory for VM.");
    // This command takes the VM's name after "add", so it is built by hand instead of with on_vm.
    // The guest mounts the folder by the share name "shared".
    VBOX_COMMAND shared("sharedfolder add \"");
    shared.val(vm_name).lit("\" ").lit("--name \"shared\" ");
    shared.lit("--hostpath \"").val(slot + "/shared").lit("\"");
    VMC_STEP(shared, "enable shared dir");
  }

  if (job.enable_scratch_directory) {
    log_line("Enabling scratch shared directory for VM.");
    VBOX_COMMAND scratch("sharedfolder add \"");
    scratch.val(vm_name).lit("\" ").lit("--name \"scratch\" ");
    // Unlike the shared folder, the scratch folder's host path comes from a member and need not
    // lie in the slot directory.
    scratch.lit("--hostpath \"").val(virtualbox_scratch_directory).lit("\"");
    VMC_STEP(scratch, "enable scratch shared dir");
  }
#undef VMC_STEP
  return 0;
}

}  // namespace vboxmanage
