// slotrun on a pseudo-terminal: one status line redrawn in place with a
// carriage return; a plain line per event when standard output is not a
// terminal (or the terminal is "dumb", or --quiet is given).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/fs.h"
#include "lib/proc.h"

namespace {

const std::string kBin = VMC_SIM_BIN_DIR;

struct TERMINAL_RUN {
  std::string screen;  // what reached the terminal, byte for byte
  int status = -1;
};

// Runs slotrun with args on a new pseudo-terminal of the given width. The
// terminal does no output processing, so every "\r" is slotrun's own. With
// stdout_file, standard output goes to that file instead (standard error
// stays on the terminal).
TERMINAL_RUN run_on_terminal(const std::vector<std::string>& args, int columns, const char* term,
                             const std::string& stdout_file = "",
                             const std::function<void(const std::string&)>& on_screen = nullptr) {
  TERMINAL_RUN r;
  struct termios tio;
  memset(&tio, 0, sizeof tio);
  tio.c_cflag = CS8 | CREAD | CLOCAL;
  cfsetispeed(&tio, B38400);
  cfsetospeed(&tio, B38400);
  struct winsize ws;
  memset(&ws, 0, sizeof ws);
  ws.ws_row = 24;
  ws.ws_col = static_cast<unsigned short>(columns);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, &tio, &ws);
  if (pid < 0) return r;
  if (pid == 0) {
    setenv("TERM", term, 1);
    if (!stdout_file.empty()) {
      int fd = open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
      close(fd);
    }
    std::vector<std::string> all = {kBin + "/slotrun"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Read until the terminal closes (EIO once slotrun and the program have
  // gone); the deadline only guards against a hang.
  double deadline = now_seconds() + 120;
  char buf[4096];
  for (;;) {
    struct pollfd p = {master, POLLIN, 0};
    int left = static_cast<int>((deadline - now_seconds()) * 1000);
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(&p, 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t got = read(master, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    r.screen.append(buf, static_cast<size_t>(got));
    if (on_screen) on_screen(r.screen);
  }
  close(master);
  int ws_status = 0;
  if (waitpid(pid, &ws_status, 0) == pid && WIFEXITED(ws_status)) r.status = WEXITSTATUS(ws_status);
  return r;
}

struct SlotrunTerminal : ::testing::Test {
  std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/vmc_slotrun_tty_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }
  std::string read(const std::string& p) {
    std::string text;
    read_file_string(p.c_str(), text, 0, false);
    return text;
  }
};

// The status lines as they were drawn: each begins with "\r" and ends at
// "\033[K" (erase to the end of the line).
std::vector<std::string> drawn_lines(const std::string& screen) {
  std::vector<std::string> out;
  for (size_t i = screen.find('\r'); i != std::string::npos; i = screen.find('\r', i + 1)) {
    size_t end = screen.find("\033[K", i);
    if (end == std::string::npos) end = screen.size();
    out.push_back(screen.substr(i + 1, end - i - 1));
  }
  return out;
}

TEST_F(SlotrunTerminal, LiveLineOnATerminalPlainLinesOtherwise) {
  struct Case {
    const char* name;
    const char* term;
    bool stdout_to_file;
    bool quiet;
    bool live;
  };
  const std::vector<Case> cases = {
      {"terminal", "xterm", false, false, true},
      {"stdout to a file", "xterm", true, false, false},
      {"dumb terminal", "dumb", false, false, false},
      {"quiet on a terminal", "xterm", false, true, false},
  };
  const int columns = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string slot = dir + "/" + std::to_string(&c - cases.data());
    std::string out_file = slot + ".out";
    std::vector<std::string> args = {"--slot", slot, "--timeout", "120", "--upload-delay", "0.2"};
    if (c.quiet) args.push_back("--quiet");
    args.insert(args.end(), {"--", kBin + "/slotrun_test_app", "report"});
    TERMINAL_RUN r = run_on_terminal(args, columns, c.term, c.stdout_to_file ? out_file : "");
    ASSERT_EQ(r.status, 0) << r.screen;
    std::string out = c.stdout_to_file ? read(out_file) : r.screen;
    EXPECT_NE(out.find("slotrun: run 1 ended after "), std::string::npos) << out;
    if (c.live) {
      EXPECT_NE(out.find("\r"), std::string::npos) << out;
      EXPECT_NE(out.find("\033[K"), std::string::npos) << out;
      EXPECT_EQ(out.find("] app_status: "), std::string::npos) << "no plain lines on a terminal:\n" << out;
      std::vector<std::string> lines = drawn_lines(out);
      bool final_line = false;
      for (const std::string& line : lines) {
        EXPECT_LT(line.size(), size_t(columns)) << "past the terminal's width: " << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_EQ(line.find('<'), std::string::npos) << "protocol XML on the line: " << line;
        // A finished job stands at 100 %, whatever it last reported.
        final_line |= line.rfind("ended ", 0) == 0 && line.find("100.0%  ") != std::string::npos &&
                      line.find("exit 0, finished") != std::string::npos;
      }
      EXPECT_TRUE(final_line) << "the last status line stays, with the fraction and the end:\n" << out;
      // The summary comes on its own line below the status line.
      EXPECT_NE(out.find("finished\033[K\nslotrun: run 1 ended"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find('\r'), std::string::npos) << out;
      EXPECT_EQ(out.find('\033'), std::string::npos) << out;
      bool plain = out.find("] start\n") != std::string::npos;
      EXPECT_EQ(plain, !c.quiet) << out;
      EXPECT_EQ(out.find('<'), std::string::npos) << "protocol XML in the output:\n" << out;
    }
  }
}

// Once the VM log says the guest is done, the line says "stopping" while the
// program still tears down. The program here plays that: it writes the log's
// last states, then waits until the test has seen the word.
TEST_F(SlotrunTerminal, StoppingWhileThePowerOffIsTornDown) {
  std::string slot = dir + "/slot", seen = dir + "/seen";
  const std::string script =
      "mkdir -p quirn_0/Logs; log=quirn_0/Logs/VBox.log; "
      "echo \"00:00:00.100000 Console: Machine state changed to 'Running'\" >>$log; "
      "echo \"00:00:00.200000 Console: Machine state changed to 'PoweredOff'\" >>$log; "
      "i=0; while [ ! -e '" + seen + "' ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done";
  TERMINAL_RUN r = run_on_terminal({"--slot", slot, "--timeout", "120", "--", "sh", "-c", script}, 80, "xterm", "",
                                   [&](const std::string& screen) {
                                     if (screen.find("\rstopping ") != std::string::npos) {
                                       FILE* f = fopen(seen.c_str(), "w");
                                       if (f) fclose(f);
                                     }
                                   });
  EXPECT_EQ(r.status, 0) << r.screen;
  EXPECT_TRUE(path_exists(seen.c_str())) << r.screen;
  for (const std::string& line : drawn_lines(r.screen)) {
    EXPECT_EQ(line.find("poweredoff"), std::string::npos) << line;
  }
}

}  // namespace
