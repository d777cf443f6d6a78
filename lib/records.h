// The records the client nests in the init data: computing preferences
// (GLOBAL_PREFS, with its CPU and network TIME_WINDOWs), the host description
// (HOST_INFO with its COPROCS and OpenCL devices) and the proxy settings
// (PROXY_INFO). Each has a reset, a read that starts just after the record's
// start tag and returns at its end tag (0, or -112 when the input ends first),
// and a writer whose output the read gives back unchanged.
//
// Text fields are fixed buffers (sizes include the NUL); a longer text in a
// file leaves the field as it was. The program acts only on cpu_usage_limit,
// max_bytes_sec_up, max_bytes_sec_down and daily_xfer_limit_mb.
//
// Also here: FIELD_REF, a typed reference to one record field, with which the
// record readers and writers (these and the init data's) are table driven.
#ifndef VMC_LIB_RECORDS_H
#define VMC_LIB_RECORDS_H

#include <cstddef>
#include <cstdint>

#include "lib/reader_sink.h"
#include "lib/xml.h"

// One field of a record: its tag and where its value lives.
struct FIELD_REF {
  enum KIND { INT, DOUBLE, BOOL, UINT64, TEXT };
  const char* tag;
  KIND kind;
  void* value;
  int size;  // TEXT only: buffer size with the NUL

  FIELD_REF(const char* t, int& v) : tag(t), kind(INT), value(&v), size(0) {}
  FIELD_REF(const char* t, double& v) : tag(t), kind(DOUBLE), value(&v), size(0) {}
  FIELD_REF(const char* t, bool& v) : tag(t), kind(BOOL), value(&v), size(0) {}
  FIELD_REF(const char* t, uint64_t& v) : tag(t), kind(UINT64), value(&v), size(0) {}
  template <size_t N>
  FIELD_REF(const char* t, char (&v)[N]) : tag(t), kind(TEXT), value(v), size(int(N)) {}
};

// Offers the current tag to the typed read of each field in turn. Returns the
// index of the field that took it; -1 when no field took it; -2 when it named a
// flag whose content was rejected. A rejected empty flag has already consumed
// its end tag, so skipping it as an unknown element would swallow the rest of
// the file: callers pass over -2 instead.
int read_field(XML_READER& xp, const FIELD_REF* fields, size_t count);
// One line "<tag>value</tag>\n": %d for INT and BOOL, %f for DOUBLE, %llu for
// UINT64, XML-escaped text for TEXT.
void write_field(TEXT_STREAM& out, const FIELD_REF& field);
void write_fields(TEXT_STREAM& out, const FIELD_REF* fields, size_t count);
// Writes s with & < > " ' replaced by their entities.
void write_escaped(TEXT_STREAM& out, const char* s);
// The same into a buffer; false (out then holds what fitted) when cut.
bool escape_xml(const char* s, char* out, size_t size);

// One weekday's window of a TIME_WINDOW.
struct DAY_WINDOW {
  bool present;
  double start_hour;
  double end_hour;
};

// Hours of the day during which work (or network use) is allowed; equal start
// and end mean no limit. A weekday entry that is present overrides the pair.
struct TIME_WINDOW {
  double start_hour;
  double end_hour;
  DAY_WINDOW week[7];  // 0 = Sunday

  void reset();      // everything 0, no weekday present
  void clear_week();  // no weekday present
};

struct GLOBAL_PREFS {
  double mod_time;
  char source_project[256];
  char source_scheduler[256];
  double battery_charge_min_pct;
  double battery_max_temperature;
  bool run_on_batteries;
  bool run_if_user_active;
  bool run_gpu_if_user_active;
  double idle_time_to_run;
  double suspend_if_no_recent_input;
  double suspend_cpu_usage;
  double niu_suspend_cpu_usage;
  TIME_WINDOW cpu_times;  // start_hour, end_hour and day_prefs
  TIME_WINDOW net_times;  // net_start_hour, net_end_hour and day_prefs
  bool leave_apps_in_memory;
  bool confirm_before_connecting;
  bool hangup_if_dialed;
  bool dont_verify_images;
  double work_buf_min_days;
  double work_buf_additional_days;
  double max_ncpus_pct;
  double niu_max_ncpus_pct;
  int max_cpus;
  double disk_interval;
  double cpu_scheduling_period_minutes;
  double disk_max_used_gb;
  double disk_max_used_pct;
  double disk_min_free_gb;
  // The three read as percentages and are stored as fractions.
  double vm_max_used_pct;
  double ram_max_used_busy_pct;
  double ram_max_used_idle_pct;
  double max_bytes_sec_up;
  double max_bytes_sec_down;
  double cpu_usage_limit;
  double niu_cpu_usage_limit;
  double daily_xfer_limit_mb;
  int daily_xfer_period_days;
  bool network_wifi_only;
  bool host_specific;

  GLOBAL_PREFS() { reset(); }
  // Every field to its default, windows cleared.
  void reset();
  // The same but for source_project, source_scheduler, mod_time and
  // host_specific, which keep their values.
  void defaults();
  // The defaults, then the reading start values of the booleans (all false
  // but network_wifi_only); clear_source also empties source_project,
  // source_scheduler, mod_time and host_specific.
  void init_for_read(bool clear_source);

  // Reads the element whose start tag was just consumed. Within a "venue"
  // whose name attribute equals host_venue the venue's values replace the
  // general ones. 0, or -112 when the input ends first.
  int parse(XML_READER& xp, const char* host_venue);
  // The reading loop of parse, without the reset.
  int parse_override(XML_READER& xp, const char* host_venue);
  // One day_prefs element: 0, or -112 (input ended, or weekday out of 0..6,
  // in which case nothing is recorded).
  int parse_day(XML_READER& xp);
  // The whole "<global_preferences>" element.
  void write(TEXT_STREAM& out) const;
};

struct OPENCL_DEVICE_PROP {
  char name[256];
  char vendor[256];
  uint64_t vendor_id;
  int available;
  uint64_t half_fp_config;
  uint64_t single_fp_config;
  uint64_t double_fp_config;
  int endian_little;
  uint64_t execution_capabilities;
  char extensions[2048];
  uint64_t global_mem_size;
  uint64_t local_mem_size;
  int max_clock_frequency;
  int max_compute_units;
  int nv_compute_capability_major;
  int nv_compute_capability_minor;
  int amd_simd_per_compute_unit;
  int amd_simd_width;
  int amd_simd_instruction_width;
  char opencl_platform_version[64];
  char opencl_device_version[128];
  char opencl_driver_version[32];
  int device_num;
  double peak_flops;
  double opencl_available_ram;
  int opencl_device_index;
  bool warn_bad_cuda;
  // Derived at the end tag from opencl_device_version.
  int opencl_device_version_int;  // major * 100 + minor of "OpenCL M.N"
  int opencl_driver_revision;     // last parenthesised number * 100, rounded

  void reset();
  // Reads up to the end tag "/" + end_name. 0, or -112.
  int parse(XML_READER& xp, const char* end_name);
  // The element named tag ("coproc_opencl" or "opencl_cpu_info").
  void write(TEXT_STREAM& out, const char* tag) const;
};

enum { MAX_COPROCS = 8, MAX_COPROC_INSTANCES = 64 };

// One coprocessor entry. The vendor kinds share one record; each reads and
// writes only its own element's fields.
struct COPROC {
  enum KIND { CPU, GENERIC, CUDA, ATI, INTEL_GPU };
  KIND kind;
  char type[256];  // "CPU", the generic element's type, or the vendor's
  int count;
  double peak_flops;
  bool have_cuda;
  bool have_cal;
  bool have_opencl;
  double available_ram;
  double req_secs;
  double req_instances;
  double estimated_delay;
  bool non_gpu;
  char device_nums[256];  // up to 64 numbers separated by spaces
  double instance_usage[MAX_COPROC_INSTANCES];
  // coproc_cuda
  int cudaVersion;
  int drvVersion;
  char name[256];
  double totalGlobalMem;
  double sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  double memPitch;
  int maxThreadsPerBlock;
  char maxThreadsDim[256];
  char maxGridSize[256];
  int clockRate;
  double totalConstMem;
  int major;
  int minor;
  double textureAlignment;
  int deviceOverlap;
  int multiProcessorCount;
  int pci_bus_id;     // pci_info bus_id
  int pci_device_id;  // pci_info device_id
  int pci_domain_id;  // pci_info domain_id
  // coproc_ati
  char CALVersion[50];
  bool amdrt_detected;
  bool atirt_detected;
  int target;
  int localRAM;
  int uncachedRemoteRAM;
  int cachedRemoteRAM;
  int engineClock;
  int memoryClock;
  int wavefrontSize;
  int numberOfSIMD;
  int doublePrecision;
  int pitch_alignment;
  int surface_alignment;
  int maxResource1DWidth;
  int maxResource2DWidth;
  int maxResource2DHeight;
  // coproc_intel_gpu
  char version[50];
  OPENCL_DEVICE_PROP opencl_prop;  // coproc_opencl

  void reset(KIND k);
  // Reads the element of its kind up to its end tag. 0, or -112 (input
  // ended; for GENERIC also an empty type).
  int parse(XML_READER& xp);
  void write(TEXT_STREAM& out) const;
};

struct COPROCS {
  int n_rsc;  // entries in use, the CPU included
  COPROC coprocs[MAX_COPROCS];

  COPROCS() { reset(); }
  void reset();  // only the CPU entry
  // Up to "/coprocs". Entries that fail to read, and those beyond the eighth,
  // are dropped; a generic one is told to sink. 0, or -112.
  int parse(XML_READER& xp, READER_SINK& sink);
  // "<coprocs>" with every entry but the CPU.
  void write(TEXT_STREAM& out) const;
};

enum { MAX_OPENCL_CPU_PLATFORMS = 4 };

struct OPENCL_CPU_PROP {
  char platform_vendor[256];
  OPENCL_DEVICE_PROP opencl_prop;  // element opencl_cpu_info
};

struct HOST_INFO {
  double p_fpops;
  double p_iops;
  double p_membw;
  double p_calculated;
  bool p_vm_extensions_disabled;
  char host_cpid[64];
  int timezone;
  char domain_name[256];
  char ip_addr[256];
  int p_ncpus;
  char p_vendor[256];
  char p_model[256];
  char p_features[1024];
  double m_nbytes;
  double m_cache;
  double m_swap;
  double d_total;
  double d_free;
  char os_name[256];
  char os_version[256];
  char product_name[256];
  char virtualbox_version[256];
  COPROCS coprocs;
  int num_opencl_cpu_platforms;
  OPENCL_CPU_PROP opencl_cpu_prop[MAX_OPENCL_CPU_PLATFORMS];

  HOST_INFO() { reset(); }
  void reset();
  // Resets, then reads up to "/host_info"; what it drops is told to sink.
  // 0, or -112.
  int parse(XML_READER& xp, READER_SINK& sink);
  // The whole "<host_info>" element; include_net_info adds host_cpid,
  // domain_name and ip_addr, include_coprocs the coprocessors and the OpenCL
  // CPU platforms.
  void write(TEXT_STREAM& out, bool include_net_info, bool include_coprocs) const;
};

struct PROXY_INFO {
  bool use_http_proxy;
  bool use_socks_proxy;
  bool use_http_auth;
  char socks_server_name[256];
  char http_server_name[256];
  int socks_server_port;  // 80 after reset
  int http_server_port;   // 80 after reset
  char socks5_user_name[256];
  char socks5_user_passwd[256];
  bool socks5_remote_dns;
  char http_user_name[256];
  char http_user_passwd[256];
  char no_proxy[256];
  bool no_autodetect;

  PROXY_INFO() { reset(); }
  void reset();
  // Up to "/proxy_info". 0, or -112.
  int parse(XML_READER& xp);
  // The whole "<proxy_info>" element; true flags as empty elements.
  void write(TEXT_STREAM& out) const;
};

#endif
