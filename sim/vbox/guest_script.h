// The guest of a stand-in VM: a small line script read from the boot medium
// (format in sim/vbox/README.md). Steps are timed in guest running seconds;
// the VM process advances the guest clock only while the VM runs, and keeps
// the guest's Position in saved states and snapshots.
#ifndef VMC_SIM_VBOX_GUEST_SCRIPT_H
#define VMC_SIM_VBOX_GUEST_SCRIPT_H

#include <string>
#include <utility>
#include <vector>

namespace vboxsim {

// First line of every guest script; a boot medium without it holds an
// ordinary system that idles until it is stopped.
extern const char kScriptMagic[];

struct Step {
  std::string op;
  std::string arg;   // first word (path, count, code)
  std::string text;  // the rest of the line, escapes resolved
  double number = 0;
  double number2 = 0;
  size_t match = 0;  // repeat <-> end partner
  int line = 0;
};

struct Script {
  std::vector<Step> steps;
};

// Parses a script; false with "line N: ..." in error. Text without the magic
// line gives an empty script and true.
bool parse_script(const std::string& text, Script& script, std::string& error);

struct Position {
  size_t pc = 0;
  double guest_time = 0;
  double wait_until = 0;
  std::vector<std::pair<size_t, long long>> loops;  // repeat step, runs left (-1 forever)

  std::string serialize() const;
  static bool parse(const std::string& text, Position& p);
};

// What the guest does to the world; the VM process supplies it.
struct GuestWorld {
  virtual ~GuestWorld() = default;
  virtual void guest_log(const std::string& text) = 0;
  virtual void raw_log(const std::string& text) = 0;
  // op is write, append, touch, remove or rename; path is "<shared
  // folder>/<file>"; for rename text is the new path, in the same form.
  virtual bool file_op(const std::string& op, const std::string& path, const std::string& text) = 0;
  virtual bool floppy_read(std::string& text) = 0;
  virtual bool floppy_write(const std::string& text) = 0;
  virtual void use_cpu(double seconds) = 0;
  virtual void network(long long sent, long long received) = 0;
};

enum class GuestEnd { kWaiting, kPowerOff, kAbort, kGuru, kCrash, kHang, kIdle };

struct Advance {
  GuestEnd end = GuestEnd::kWaiting;
  int exit_code = 0;
};

// Runs every step that is due at p.guest_time. Stops at a wait that is not
// over (kWaiting), at the end of the script (kIdle), or at a step that ends
// or stops the guest.
Advance advance_guest(const Script& script, Position& p, GuestWorld& world);

}  // namespace vboxsim

#endif
