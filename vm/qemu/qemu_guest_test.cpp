// Real QEMU under TCG with the test guest, driven through the QMP client and
// started from the command line of this folder. Skipped where QEMU or the
// guest's packages are not to be had.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "lib/proc.h"
#include "lib/testing/temp_dir.h"
#include "vm/qemu/qmp.h"
#include "vm/qemu/qemu_command_line.h"
#include "vm/free_port.h"
#include "vm/qemu/test_guest.h"

namespace {

// The number in a shared file the guest writes, or -1.
long shared_number(const SCOPED_TEMP_DIR& dir, const char* name) {
  std::optional<std::string> text = read_file(dir.file(std::string("shared/") + name));
  return text && !text->empty() ? strtol(text->c_str(), nullptr, 10) : -1;
}

struct RUNNING_VM {
  int pid = -1;
  QMP_SOCKET socket;
  QMP_CLIENT qmp{socket};
  std::string log;

  ~RUNNING_VM() { kill_child(pid); }

  // Waits for the next event of that kind, at most timeout seconds. Events
  // read before QEMU closed its socket count.
  bool wait_event(QMP_EVENT_KIND kind, double timeout, QMP_EVENT& event) {
    double deadline = real_monotonic_seconds() + timeout;
    for (bool open = true;;) {
      while (qmp.take_event(event)) {
        if (event.kind == kind) return true;
      }
      double left = deadline - real_monotonic_seconds();
      if (!open || left <= 0) return false;
      open = qmp.read_events(left < 0.5 ? left : 0.5) == 0;
    }
  }
};

class QemuGuest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = test_guest_missing();
    if (!skip_.empty()) return;
    std::string output;
    int r = build_test_guest(VMC_SOURCE_DIR, VMC_QEMU_GUEST_CACHE, guest_, output);
    if (r == 2) skip_ = "the guest's kernel package can't be downloaded: " + output;
    if (r == 1) build_error_ = output;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_EQ(build_error_, "") << "build-guest failed";
    ASSERT_TRUE(dir_.ok());
  }

  void make_job(const std::string& job, const std::string& env = "") {
    ASSERT_EQ(make_job_disk(dir_.path(), job, env), "");
    config_ = test_guest_vm(guest_, dir_.path());
  }

  void start(RUNNING_VM& vm, const QEMU_VM_CONFIG& config, int pass_fd = -1) {
    std::vector<std::string> argv;
    ASSERT_EQ(qemu_command_line(config, argv), 0);
    vm.log = dir_.file("qemu.log");
    vm.pid = start_child(argv, vm.log, pass_fd);
    ASSERT_GT(vm.pid, 0);
    ASSERT_EQ(qmp_socket_connect(vm.socket, config.qmp_socket, 30), 0) << read_file(vm.log).value_or("");
    ASSERT_EQ(vm.qmp.handshake(30), 0);
    EXPECT_GE(vm.qmp.major, 7);
  }

  QEMU_IMAGE_STATE overlay_state() {
    std::vector<std::string> argv;
    qemu_img_info_argv("qemu-img", config_.overlay, argv);
    PROCESS_RUNNER runner;
    std::string output;
    int status = 0;
    EXPECT_EQ(runner.run(argv, output, status), 0);
    return qemu_image_state(output, status);
  }

  // The console, for a failure's message.
  std::string console() { return read_file(config_.console_log).value_or("(no console)"); }

  static std::string skip_, build_error_;
  static TEST_GUEST guest_;
  SCOPED_TEMP_DIR dir_{"vmc_qemu_"};
  QEMU_VM_CONFIG config_;
};
std::string QemuGuest::skip_, QemuGuest::build_error_;
TEST_GUEST QemuGuest::guest_;

TEST_F(QemuGuest, SampleJobRunsToItsCompletionFile) {
  std::optional<std::string> job = read_file(VMC_SOURCE_DIR "/guest/qemu/sample-job");
  ASSERT_TRUE(job);
  make_job(*job, "STEP_SECONDS=0.1\n");
  RUNNING_VM vm;
  start(vm, config_);
  QMP_EVENT e;
  ASSERT_TRUE(vm.wait_event(QMP_EVENT_KIND::SHUTDOWN, 120, e)) << console();
  EXPECT_TRUE(e.guest);
  EXPECT_EQ(e.reason, "guest-shutdown");
  int status = -1;
  ASSERT_TRUE(wait_child(vm.pid, 30, status));
  vm.pid = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  EXPECT_EQ(read_file(dir_.file("shared/completion")).value_or(""), "0\n0\nSample job: done\n") << console();
  EXPECT_EQ(read_file(dir_.file("shared/progress")).value_or(""), "1.0\n");
  EXPECT_EQ(read_file(dir_.file("shared/status_trickle")).value_or(""), "<progress>first step done</progress>\n");
  EXPECT_TRUE(read_file(dir_.file("shared/heartbeat")));
  // Each write went to a temporary name first; none is left over.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.file("shared")))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"completion", "heartbeat", "progress", "status_trickle"}));
}

// A busy guest counting its steps into the shared folder, paused, resumed,
// checkpointed, killed and restored in a new QEMU; then its state saved
// into a file on a quit, and a third QEMU that takes it in. One boot.
TEST_F(QemuGuest, PauseCheckpointKillRestoreQuitSaveAndGoOn) {
  make_job(
      "( while :; do :; done ) &\n"
      "i=0\n"
      "while :; do i=$((i+1)); vmc-shared write step $i; sleep 0.3; done\n");
  RUNNING_VM vm;
  start(vm, config_);
  ASSERT_TRUE(poll_until(120, [&] { return shared_number(dir_, "step") >= 2; })) << console();
  // The disk of a running VM is held.
  EXPECT_EQ(overlay_state(), QEMU_IMAGE_STATE::HELD);

  // Paused, its CPU time stands still and so does the guest.
  std::string error;
  ASSERT_EQ(qmp_simple_command(vm.qmp, "stop", 10, error), 0) << error;
  QMP_EVENT e;
  ASSERT_TRUE(vm.wait_event(QMP_EVENT_KIND::STOP, 10, e));
  bool running = true;
  std::string status;
  ASSERT_EQ(qmp_query_status(vm.qmp, running, status, 10), 0);
  EXPECT_FALSE(running);
  EXPECT_EQ(status, "paused");
  double paused_cpu = child_cpu_seconds(vm.pid);
  long paused_step = shared_number(dir_, "step");
  // Half a second in which nothing may happen: a paused VM sends no events.
  ASSERT_EQ(vm.qmp.read_events(0.5), 0);
  EXPECT_EQ(vm.qmp.queued_events(), 0u);
  EXPECT_LT(child_cpu_seconds(vm.pid) - paused_cpu, 0.1);
  EXPECT_EQ(shared_number(dir_, "step"), paused_step);

  ASSERT_EQ(qmp_simple_command(vm.qmp, "cont", 10, error), 0) << error;
  ASSERT_TRUE(vm.wait_event(QMP_EVENT_KIND::RESUME, 10, e));
  EXPECT_TRUE(poll_until(60, [&] {
    return shared_number(dir_, "step") > paused_step && child_cpu_seconds(vm.pid) > paused_cpu + 0.2;
  }));

  // The checkpoint of a paused VM; QEMU refuses it while the guest has the
  // folder mounted, so the guest runs on a little and it is tried again.
  long saved_step = -1;
  int refusals = 0;
  ASSERT_TRUE(poll_until(60, [&] {
    if (qmp_simple_command(vm.qmp, "stop", 10, error) != 0) return false;
    saved_step = shared_number(dir_, "step");
    std::string output;
    int r = qmp_monitor_command(vm.qmp, "savevm ckpt", 60, output, error);
    if (r == 0) return true;
    EXPECT_NE(error.find("Migration is disabled"), std::string::npos) << error;
    refusals++;
    qmp_simple_command(vm.qmp, "cont", 10, error);
    return false;
  }));
  EXPECT_LT(refusals, 20);
  ASSERT_EQ(qmp_simple_command(vm.qmp, "cont", 10, error), 0) << error;
  ASSERT_TRUE(poll_until(60, [&] { return shared_number(dir_, "step") >= saved_step + 3; }));
  kill_child(vm.pid);
  vm.pid = -1;
  long last_step = shared_number(dir_, "step");

  // A new QEMU from the checkpoint: the guest goes on from the step it had.
  RUNNING_VM restored;
  QEMU_VM_CONFIG again = config_;
  again.loadvm = "ckpt";
  start(restored, again);
  long next = -1;
  ASSERT_TRUE(poll_until(60, [&] {
    next = shared_number(dir_, "step");
    return next != last_step;
  })) << console();
  EXPECT_GE(next, saved_step + 1);
  EXPECT_LE(next, saved_step + 2);
  ASSERT_EQ(qmp_query_status(restored.qmp, running, status, 10), 0);
  EXPECT_TRUE(running);
  EXPECT_EQ(status, "running");

  // The state saved into a file on a quit. Paused first, so that the step
  // read is the step saved; tried again while the guest has the folder
  // mounted.
  std::string state = dir_.file("state");
  saved_step = -1;
  ASSERT_TRUE(poll_until(60, [&] {
    if (qmp_simple_command(restored.qmp, "stop", 10, error) != 0) return false;
    saved_step = shared_number(dir_, "step");
    int fd = open(state.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    int r = qmp_save_state_to_fd(restored.qmp, fd, 60, error);
    close(fd);
    if (r != 0) {
      EXPECT_NE(error.find("Migration is disabled"), std::string::npos) << error;
      qmp_simple_command(restored.qmp, "cont", 10, error);
    }
    return r == 0;
  }));
  ASSERT_EQ(qmp_query_status(restored.qmp, running, status, 10), 0);
  EXPECT_EQ(status, "postmigrate");

  // quit: the reply, QEMU's SHUTDOWN, then its end; the disk is free again.
  ASSERT_EQ(qmp_simple_command(restored.qmp, "quit", 10, error), 0) << error;
  ASSERT_TRUE(restored.wait_event(QMP_EVENT_KIND::SHUTDOWN, 10, e));
  EXPECT_FALSE(e.guest);
  EXPECT_EQ(e.reason, "host-qmp-quit");
  int wait_status = -1;
  ASSERT_TRUE(wait_child(restored.pid, 30, wait_status));
  restored.pid = -1;
  EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0);
  EXPECT_EQ(overlay_state(), QEMU_IMAGE_STATE::FREE);

  // The new QEMU takes the state in as it was: paused, until told to go on.
  int fd = open(state.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  RUNNING_VM incoming;
  QEMU_VM_CONFIG from_file = config_;
  from_file.incoming_fd = 3;
  start(incoming, from_file, fd);
  close(fd);
  ASSERT_TRUE(poll_until(60, [&] {
    return qmp_query_status(incoming.qmp, running, status, 10) == 0 && status != "inmigrate";
  }));
  EXPECT_EQ(status, "paused");
  ASSERT_EQ(qmp_simple_command(incoming.qmp, "cont", 10, error), 0) << error;
  ASSERT_TRUE(poll_until(60, [&] {
    next = shared_number(dir_, "step");
    return next != saved_step;
  })) << console();
  EXPECT_GE(next, saved_step + 1);
  EXPECT_LE(next, saved_step + 2);
  ASSERT_EQ(qmp_query_status(incoming.qmp, running, status, 10), 0);
  EXPECT_EQ(status, "running");
}

// What the guest's listener at that host port says, or "" (slirp takes the
// connection even while nobody listens in the guest, and then closes it).
std::string ask_port(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string text;
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  }
  close(fd);
  return text;
}

// A forwarded port and a read-only floppy: the VM checkpoints with both,
// and the port answers again from the restored guest.
TEST_F(QemuGuest, AForwardedPortAnswersBeforeAndAfterARestore) {
  // The count goes to a temporary name first: the listener reading /tmp/n
  // between its truncation and its write would answer an empty step.
  make_job(
      "ifconfig eth0 10.0.2.15 netmask 255.255.255.0 up\n"
      "echo 0 > /tmp/n\n"
      "( while :; do echo \"step $(cat /tmp/n)\" | nc -l -p 8080; done ) &\n"
      "i=0\nwhile :; do i=$((i+1)); echo $i > /tmp/n.new; mv /tmp/n.new /tmp/n; sleep 0.2; done\n");
  int port = 0;
  ASSERT_EQ(get_free_port(port), 0);
  config_.network = true;
  config_.port_forwards = {{port, 8080}};
  config_.floppy = dir_.file("floppy.img");
  write_file(config_.floppy, std::string(1474560, '\0'));
  RUNNING_VM vm;
  start(vm, config_);
  // The guest's step in its answer.
  auto step_at = [](const std::string& answer) {
    return answer.rfind("step ", 0) == 0 ? strtol(answer.c_str() + 5, nullptr, 10) : -1;
  };
  std::string answer;
  ASSERT_TRUE(poll_until(120, [&] { return step_at(answer = ask_port(port)) >= 5; })) << answer << console();
  long asked_step = step_at(answer);

  std::string output, error;
  ASSERT_EQ(qmp_monitor_command(vm.qmp, "savevm ckpt", 60, output, error), 0) << error;
  kill_child(vm.pid);
  vm.pid = -1;

  RUNNING_VM restored;
  QEMU_VM_CONFIG again = config_;
  again.loadvm = "ckpt";
  start(restored, again);
  ASSERT_TRUE(poll_until(60, [&] { return !(answer = ask_port(port)).empty(); })) << console();
  // From where the guest was, not from a new boot.
  EXPECT_GE(step_at(answer), asked_step) << answer;
}

TEST_F(QemuGuest, AKernelPanicPausesTheVmAndSaysSo) {
  make_job("echo c > /proc/sysrq-trigger\n");
  RUNNING_VM vm;
  start(vm, config_);
  QMP_EVENT e;
  ASSERT_TRUE(vm.wait_event(QMP_EVENT_KIND::GUEST_PANICKED, 120, e)) << console();
  EXPECT_EQ(e.action, "pause");
  bool running = true;
  std::string status, error;
  ASSERT_EQ(qmp_query_status(vm.qmp, running, status, 10), 0);
  EXPECT_FALSE(running);
  EXPECT_EQ(status, "guest-panicked");
  ASSERT_EQ(qmp_simple_command(vm.qmp, "quit", 10, error), 0) << error;
  int wait_status = -1;
  ASSERT_TRUE(wait_child(vm.pid, 30, wait_status));
  vm.pid = -1;
}

}  // namespace
