// The VM object that drives VirtualBox through VBoxManage command lines (see
// vm/vbox_base.h for the fields and the operations it shares). It holds the
// tool through which every command runs, and what the polls last logged;
// the program creates exactly one, a test or a dry run its own.
#ifndef VMC_VM_VBOX_VBOX_VM_H
#define VMC_VM_VBOX_VBOX_VM_H

#include "runtime/init_data.h"
#include "vm/vbox/command_line.h"
#include "vm/vbox/command_runner.h"
#include "vm/vbox/creation_plan.h"
#include "vm/vbox_base.h"

namespace vboxmanage {

class VBOX_VM : public VBOX_BASE {
 public:
  explicit VBOX_VM(RUNTIME_PORT& runtime) : VBOX_BASE(runtime) { tool.set_runtime(&runtime); }
  ~VBOX_VM() override = default;

  int initialize() override;
  int create_vm() override;
  int register_vm() override;
  int deregister_vm(bool delete_media) override;
  int deregister_stale_vm() override;
  int poll(bool log_state) override;
  int poll_showvminfo(bool log_state) override;
  int start() override;
  int stop() override;
  int poweroff() override;
  int pause() override;
  int resume() override;
  int capture_screenshot() override;
  int create_snapshot(double elapsed_time) override;
  int cleanup_snapshots(bool delete_active) override;
  int restore_snapshot() override;
  void periodic_report() override {}
  int is_registered() override;
  bool is_system_ready(std::string& message) override;
  bool is_disk_image_registered() override;
  bool is_extpack_installed() override;
  int get_guest_additions(std::string& path) override;
  int get_default_network_interface(std::string& name) override;
  int get_network_bytes_sent(double& bytes) override;
  int get_network_bytes_received(double& bytes) override;
  int get_vm_process_id() override;
  int get_vm_exit_code(unsigned long& exit_code) override;
  double get_vm_cpu_time() override;
  int set_network_access(bool enabled) override;
  int set_cpu_usage(int percent) override;
  int set_network_usage(int kilobytes) override;
  int lower_vm_process_priority() override;
  int reset_vm_process_priority() override;
  bool stopped_answering() const override { return tool.unanswered(); }
  bool cut_by_request() const override { return tool.cut_by_request(); }
  void raise_time_limits(double seconds) override { tool.raise_limits(seconds); }

  // What creation needs of this VM, the init data and the slot path.
  CREATION_INPUT creation_input(const APP_INIT_DATA& aid, const std::string& slot);
  // Creates the VM by its plan; create_vm is this on the VM's own input.
  int run_creation(CREATION_INPUT input);

  VBOX_TOOL tool;

 protected:
  // The floppy image and its channel in floppy; 0, or -105 (logged).
  virtual int make_floppy();

 private:
  int vbm_popen(VBOX_COMMAND& command, std::string& output, const char* item, bool print_error,
                bool retry_failures, bool log_trace) {
    return tool.run(command, output, item, print_error, retry_failures, log_trace);
  }
  // The command "subcommand \"vm_name\" " on which the options follow.
  VBOX_COMMAND on_vm(const char* subcommand) const;
  int stop_with(const char* first_line, const char* action, const char* item,
                const char* still_online);
  int do_creation_step(const CREATION_STEP& step, CREATION_ANSWERS& answers, bool& replan);
  // The hard disk controller's first port as storageattach's options.
  VBOX_COMMAND disk_base() const;
  // The multi-attach procedure: the parent registered as a disk of its
  // own, then attached in multi-attach mode, once more after a refusal.
  int prepare_multiattach_parent(const std::string& parent, std::string& output);
  int attach_multiattach_disk(const std::string& parent);
  int byte_counter(const char* pattern, const char* item, double& bytes);
  bool disk_registered(const std::string& file);
  void set_state_flags(const std::string& state, bool from_log);
  // The machine state "showvminfo" gives, its case unchanged; -148 when
  // it cannot be read.
  int vbox_vm_state(std::string& state);

  // The last states poll and poll_showvminfo logged.
  std::string polled_state_logged = "poweredoff";
  std::string shown_state_logged = "poweroff";
};

}  // namespace vboxmanage

#endif
