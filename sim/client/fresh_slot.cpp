/*
 * Refills a slot in a fixed order: resolve both paths, refuse what must not be touched, read the
 * old count, empty the slot, copy the inputs, write the mark. The refusals all come before the
 * first deletion, so a refused directory keeps its files. The mark file ties one call to the next:
 * it permits the emptying and carries the count.
 */
#include "sim/client/fresh_slot.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

// A const at namespace scope is local to its file by default; the extern declaration in the header
// is what lets other files link to it.
const char kFreshSlotMark[] = ".slotrun_fresh";

namespace {

// Compares whole path components, so /a/bc does not count as inside /a/b, as a comparison of
// strings would have it. Equal paths count as inside. Both paths must be canonical, or a link or
// ".." could hide that they overlap.
bool inside(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

bool fill_fresh_slot(const std::string& inputs, const std::string& slot, std::string& error) {
  std::error_code ec;
  fs::path from = fs::canonical(inputs, ec);
  if (ec || !fs::is_directory(from)) {
    error = "can't read the job's inputs in " + inputs;
    return false;
  }
  // canonical() needs an existing path, so the slot is created first. The result in ec is not
  // looked at here: canonical() sets it anew and fails itself when the directory is missing.
  fs::create_directories(slot, ec);
  fs::path to = fs::canonical(slot, ec);
  if (ec || !fs::is_directory(to)) {
    error = "can't create slot directory " + slot;
    return false;
  }
  // Both directions matter: a slot within the inputs would be copied into itself, and inputs
  // within the slot would be deleted by the emptying below.
  if (inside(to, from) || inside(from, to)) {
    error = "the slot " + to.string() + " and the job's inputs " + from.string() + " must be apart";
    return false;
  }
  bool marked = fs::exists(to / kFreshSlotMark);
  // Must be read before the loop below, which deletes the mark along with everything else.
  int trial = fresh_slot_trial(to.string());
  if (!marked && !fs::is_empty(to)) {
    error = "slot " + to.string() + " holds files that slotrun did not copy there; give a new directory";
    return false;
  }
  for (const auto& entry : fs::directory_iterator(to)) {
    fs::remove_all(entry.path(), ec);  // links themselves, never what they name
    if (ec) {
      error = "can't empty " + entry.path().string() + ": " + ec.message();
      return false;
    }
  }
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) {
    error = "can't copy " + from.string() + " into " + to.string() + ": " + ec.message();
    return false;
  }
  // Were the copied mark a symbolic link, fopen would follow it and overwrite the file it names.
  fs::remove(to / kFreshSlotMark, ec);  // one copied from the inputs is not ours
  std::FILE* f = std::fopen((to / kFreshSlotMark).c_str(), "w");
  if (f) {
    std::fprintf(f, "%d\n", trial + 1);
    std::fclose(f);
  }
  return true;
}

// A mark that is missing, holds no number or holds a negative one counts as 0, so the next filling
// writes 1.
int fresh_slot_trial(const std::string& slot) {
  std::FILE* f = std::fopen((fs::path(slot) / kFreshSlotMark).c_str(), "r");
  int n = 0;
  if (f) {
    if (std::fscanf(f, "%d", &n) != 1 || n < 0) n = 0;
    std::fclose(f);
  }
  return n;
}
