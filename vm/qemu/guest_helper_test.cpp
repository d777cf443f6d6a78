// The guest's writer into the shared folder (guest/vmc-shared), run on the
// host with stand-ins for mount and umount that log their arguments.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/testing/temp_dir.h"
#include "vm/process_runner.h"

namespace {

// VMC_SOURCE_DIR has to be a string literal, because the path is appended to it by literal
// concatenation at compile time.
const std::string kHelper = VMC_SOURCE_DIR "/guest/vmc-shared";

// status starts at -1, which no test here expects, so a run that never set it cannot pass for a
// result.
struct HELPER_RUN {
  int status = -1;
  std::string output;
};

// Gives each test a directory of its own that holds the stubs (bin), the folder written to
// (shared), the stubs' log (calls) and the helper's lock. The mount stub mounts nothing, so shared
// stays a plain directory whose files can still be read after the helper has "unmounted" it.
class GuestHelper : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    mkdir(dir_.file("bin").c_str(), 0755);
    mkdir(dir_.file("shared").c_str(), 0755);
    // mount_status_ is read only here; a test that wants another status later calls stub again,
    // which replaces the script.
    stub("mount", mount_status_);
    stub("umount", 0);
  }
  // A stand-in that logs "name args" and exits with status.
  void stub(const std::string& name, int status) {
    std::string path = dir_.file("bin/" + name);
    // The name, the log's path and the status are fixed when the script is written, while $* is
    // expanded when it runs: stub("mount", 32) logs "mount" with its arguments and ends with "exit
    // 32".
    write_file(path, "#!/bin/sh\necho \"" + name + " $*\" >> \"" + dir_.file("calls") + "\"\nexit " +
                         std::to_string(status) + "\n");
    // Without the execute bit the PATH search would pass over the stub and reach the host's own
    // mount or umount.
    chmod(path.c_str(), 0755);
  }
  // Feeds input to the helper through a small pipeline, as PROCESS_RUNNER takes no input text.
  // After sh -c the first word becomes $0 and the rest "$@", so run({"write", "completion"},
  // "0\n") pipes "0\n" into sh vmc-shared write completion. The status is that of the pipeline's
  // last command, the helper.
  HELPER_RUN run(std::vector<std::string> args, const std::string& input = "") {
    // The stubs' directory comes first in PATH so that they win over the real tools, and TMPDIR
    // keeps the helper's lock inside the test's directory.
    std::vector<std::string> argv = {"env", "PATH=" + dir_.file("bin") + ":/usr/bin:/bin",
                                     "TMPDIR=" + dir_.path(), "VMC_SHARED_DIR=" + shared_dir_,
                                     "sh", "-c", "printf '%s' \"$0\" | sh \"$@\"", input, kHelper};
    argv.insert(argv.end(), args.begin(), args.end());
    PROCESS_RUNNER runner;
    HELPER_RUN r;
    // 0 says only that the program was run; a helper that failed still gives 0 here and shows its
    // failure in r.status.
    EXPECT_EQ(runner.run(argv, r.output, r.status), 0);
    return r;
  }
  // No log file reads as an empty text, so calls() == "" means that neither stub ran.
  std::string calls() { return read_file(dir_.file("calls")).value_or(""); }
  std::vector<std::string> names() {
    std::vector<std::string> list;
    for (const auto& e : std::filesystem::directory_iterator(shared_dir_)) list.push_back(e.path().filename());
    // A directory is listed in no particular order; sorting makes the comparison with a fixed list
    // possible.
    std::sort(list.begin(), list.end());
    return list;
  }

  // Must stay declared before shared_dir_, whose initializer calls dir_.file().
  SCOPED_TEMP_DIR dir_{"vmc_helper_"};
  std::string shared_dir_ = dir_.file("shared");
  int mount_status_ = 0;
};

TEST_F(GuestHelper, EachCallMountsWritesAtomicallyAndUnmounts) {
  std::string mounted = "mount -t 9p -o trans=virtio,version=9p2000.L shared " + shared_dir_ + "\n";
  std::string unmounted = "umount " + shared_dir_ + "\n";

  HELPER_RUN r = run({"write", "progress", "0.3"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_file(shared_dir_ + "/progress").value_or(""), "0.3\n");
  EXPECT_EQ(calls(), mounted + unmounted);

  // With no third word the content comes from standard input and is stored as it is, whereas "0.3"
  // given as an argument gained a newline.
  r = run({"write", "completion"}, "0\n1\nAll results written\n");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_file(shared_dir_ + "/completion").value_or(""), "0\n1\nAll results written\n");

  r = run({"touch", "heartbeat"});
  EXPECT_EQ(r.status, 0) << r.output;
  // Ends without a newline, so that the read below would show one added on the way.
  write_file(shared_dir_ + "/cmdline", "--nthreads 1 ");
  r = run({"read", "cmdline"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "--nthreads 1 ");
  EXPECT_EQ(names(), (std::vector<std::string>{"cmdline", "completion", "heartbeat", "progress"}));
  r = run({"remove", "cmdline"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"completion", "heartbeat", "progress"}));
  // Five calls, each its own mount and unmount; no temporary file is left.
  std::string each = mounted + unmounted;
  EXPECT_EQ(calls(), each + each + each + each + each);
}

TEST_F(GuestHelper, RefusesNamesOutsideTheFolderAndUnknownWords) {
  for (const char* name : {"", "a/b", "..", ".", "../x"}) {
    SCOPED_TRACE(name);
    HELPER_RUN r = run({"write", name, "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("not a plain file name"), std::string::npos) << r.output;
  }
  EXPECT_EQ(calls(), "");  // refused before any mount
  HELPER_RUN r = run({"write"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("usage"), std::string::npos);
  r = run({"append", "progress", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("unknown operation"), std::string::npos);
  EXPECT_EQ(calls(), "");
}

TEST_F(GuestHelper, FailuresOfMountAndUnmountAreFailures) {
  stub("mount", 32);
  HELPER_RUN r = run({"write", "progress", "0.1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("cannot mount the shared folder 'shared'"), std::string::npos) << r.output;
  // After a failed mount a write would land in the bare directory beneath the mount point, so no
  // file may appear.
  EXPECT_FALSE(read_file(shared_dir_ + "/progress"));

  stub("mount", 0);
  stub("umount", 1);
  r = run({"write", "progress", "0.2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("cannot unmount"), std::string::npos) << r.output;
  // The lock is free again: the next call goes through.
  stub("umount", 0);
  r = run({"write", "progress", "0.3"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_file(shared_dir_ + "/progress").value_or(""), "0.3\n");
}

TEST_F(GuestHelper, ALockLeftByAGoneProcessIsTakenOver) {
  // A pid that has ended: a child that is collected at once.
  int pid = fork();
  // _exit skips the exit handlers and the output buffers that the child copied from the test.
  if (pid == 0) _exit(0);
  int status;
  // Until it is collected the ended child still holds its pid and would look like a living owner
  // of the lock.
  waitpid(pid, &status, 0);
  // The lock is a directory in TMPDIR with its owner's pid in a file named pid.
  mkdir(dir_.file("vmc-shared.lock").c_str(), 0755);
  write_file(dir_.file("vmc-shared.lock/pid"), std::to_string(pid) + "\n");
  HELPER_RUN r = run({"write", "progress", "0.5"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_file(shared_dir_ + "/progress").value_or(""), "0.5\n");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("vmc-shared.lock")));
}

TEST_F(GuestHelper, AFolderMountedForGoodIsLeftMounted) {
  // A mount point of this host stands for VirtualBox's folder, mounted for good.
  std::string mounts = read_file("/proc/mounts").value_or("");
  // The spaces on both sides match the whole mount point field, so a mount below /dev/shm does not
  // count.
  if (mounts.find(" /dev/shm ") == std::string::npos || access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no writable /dev/shm mount here";
  // run() reads shared_dir_ at each call, so the change reaches the helper.
  shared_dir_ = "/dev/shm";
  // This folder is shared by the whole host: the pid keeps parallel runs apart, and the file must
  // be unlinked by hand because it lies outside dir_.
  std::string name = "vmc_helper_test_" + std::to_string(getpid());
  HELPER_RUN r = run({"write", name, "kept"});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_file("/dev/shm/" + name).value_or(""), "kept\n");
  unlink(("/dev/shm/" + name).c_str());
  EXPECT_EQ(calls(), "");
}

}  // namespace
