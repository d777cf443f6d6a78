// The client's "init_data.xml": who and where the job is (versions, user and
// host identity, directories, names, resource bounds, preferences, the shared
// memory key, slot and client process id). APP_INIT_DATA holds it; the reader
// and writer speak the file's format; the runtime keeps one process-wide
// record that the rest of the program copies and never writes.
//
// Logical file names of the slot directory resolve to physical ones through
// "<soft_link>" files (quirn_resolve_soft_link).
#ifndef VMC_RUNTIME_INIT_DATA_H
#define VMC_RUNTIME_INIT_DATA_H

#include <cstdio>
#include <string>
#include <vector>

#include "lib/reader_sink.h"
#include "lib/records.h"

#define INIT_DATA_FILE "init_data.xml"

// Text fields are NUL-terminated buffers; a longer value in the file is not
// stored. The record owns project_preferences (malloc'ed, or null) and
// app_files; copies duplicate them, destruction frees them.
struct APP_INIT_DATA {
  int major_version;
  int minor_version;
  int release;
  int app_version;
  char app_name[256];
  char symstore[256];
  char acct_mgr_url[256];
  char* project_preferences;  // the whole element, or null
  int userid;
  int teamid;
  int hostid;
  char user_name[256];
  char team_name[256];
  char project_dir[256];
  char quirn_dir[4096];
  char wu_name[256];
  char result_name[256];
  char authenticator[256];
  int slot;
  int client_pid;
  double user_total_credit;
  double user_expavg_credit;
  double host_total_credit;
  double host_expavg_credit;
  double resource_share_fraction;
  HOST_INFO host_info;
  PROXY_INFO proxy_info;
  GLOBAL_PREFS global_preferences;
  double starting_elapsed_time;
  bool using_sandbox;
  bool vm_extensions_disabled;
  double rsc_fpops_est;
  double rsc_fpops_bound;
  double rsc_memory_bound;  // bytes
  double rsc_disk_bound;    // bytes
  double computation_deadline;
  double fraction_done_start;
  double fraction_done_end;
  char gpu_type[64];
  int gpu_device_num;
  int gpu_opencl_dev_index;
  double gpu_usage;
  double ncpus;
  bool vbox_window;
  bool no_priority_change;
  int process_priority;
  int process_priority_special;
  std::vector<std::string> app_files;  // written, never read back
  double checkpoint_period;
  int shm_key;  // -1: use the file "quirn_mmap_file"
  double wu_cpu_time;

  APP_INIT_DATA();
  APP_INIT_DATA(const APP_INIT_DATA& other);
  APP_INIT_DATA& operator=(const APP_INIT_DATA& other);
  ~APP_INIT_DATA();
};

// Every field to its reset value; frees nothing, keeps app_files.
void reset_init_data(APP_INIT_DATA& aid);
// Reads an open init data file into aid; what it skips or misses is told to
// sink. 0, or -112 (no start tag, no end tag: what was read stays), or the
// error of a project_preferences or global_preferences element.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid, READER_SINK& sink);
// Reads "init_data.xml" of directory dir into aid as parse_init_data_file
// does. 0, -108 (missing or unopenable) or the reader's error.
int read_init_data_file(const std::string& dir, APP_INIT_DATA& aid, READER_SINK& sink);
// Writes aid in the file's format. Always 0.
int write_init_data_file(FILE* f, const APP_INIT_DATA& aid);
// Copies every field, duplicating project_preferences and app_files. Copying
// a record onto itself does nothing.
void copy_init_data(APP_INIT_DATA& dst, const APP_INIT_DATA& src);
// Frees project_preferences and empties app_files.
void destroy_init_data(APP_INIT_DATA& aid);

// Refills the process-wide record from "init_data.xml" in the working
// directory, the reader's messages and the standalone mode that follows a
// failure told on standard error. 0, -108 (missing or unopenable: standalone
// mode) or the reader's error. Without a usable file checkpoint_period is
// 300.
int quirn_read_init_data_file();
// Copies the process-wide record into dst. Always 0.
int quirn_copy_init_data(APP_INIT_DATA& dst);
// The process-wide record, read only.
const APP_INIT_DATA& quirn_init_data();

// The physical name of a logical file name: the text of a "<soft_link>"
// element on the file's first line, else the name itself (cut to len - 1).
// 0, or -116 when name is null.
int quirn_resolve_soft_link(const char* name, char* out, int len);
int quirn_resolve_soft_link(const char* name, std::string& out);
// The physical name of the logical file name in directory dir, as a path in
// dir (path_in): the soft link's text names a file relative to dir.
std::string resolve_soft_link_in(const std::string& dir, const std::string& name);

#endif
