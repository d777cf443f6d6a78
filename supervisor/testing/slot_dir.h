// A temporary slot directory for one test: created with "shared" inside,
// made the working directory, and removed with everything in it afterwards.
#ifndef VMC_SUPERVISOR_TESTING_SLOT_DIR_H
#define VMC_SUPERVISOR_TESTING_SLOT_DIR_H

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

struct SLOT_DIR {
  std::string path;
  char old_cwd[4096];
  SLOT_DIR() {
    char tmpl[] = "/tmp/vmc_slot_XXXXXX";
    path = mkdtemp(tmpl);
    if (!getcwd(old_cwd, sizeof old_cwd)) old_cwd[0] = 0;
    mkdir((path + "/shared").c_str(), 0755);
    if (chdir(path.c_str()) != 0) abort();
  }
  ~SLOT_DIR() {
    if (chdir(old_cwd) != 0) abort();
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) abort();
  }
  static void put(const std::string& name, const std::string& text) { std::ofstream(name) << text; }
  static std::string get(const std::string& name) {
    std::ifstream in(name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool exists(const std::string& name) { return access(name.c_str(), F_OK) == 0; }
};

#endif
