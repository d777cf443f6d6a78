// A realistic, large init data file for the reader's benchmark (and a fuzz
// seed): a host with eight coprocessors, each with its OpenCL device record,
// four OpenCL CPU platforms, and computing preferences with day windows and
// venues, grown with further venues until it reaches the size asked for.
#ifndef VMC_BENCH_INIT_DATA_SAMPLE_H
#define VMC_BENCH_INIT_DATA_SAMPLE_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/init_data.h"

// Writes one OpenCL record whose strings and ids vary with i, so no two records made with
// different i are alike. The vendor string holds an ampersand and angle brackets, which XML
// reserves, so the sample also exercises escaping. The extension text is built from a 68-character
// piece until it reaches 1500 characters, which takes 23 copies or 1564 characters; snprintf then
// cuts it to whatever the field holds.
inline void fill_opencl(OPENCL_DEVICE_PROP& p, int i) {
  snprintf(p.name, sizeof p.name, "Compute Device %d", i);
  snprintf(p.vendor, sizeof p.vendor, "Vendor & Sons <%d>", i);
  p.vendor_id = 4098 + i;
  p.available = 1;
  p.half_fp_config = 0;
  p.single_fp_config = 191;
  p.double_fp_config = 63;
  p.endian_little = 1;
  p.execution_capabilities = 1;
  std::string ext;
  while (ext.size() < 1500) ext += "cl_khr_fp64 cl_khr_global_int32_base_atomics cl_khr_3d_image_writes ";
  snprintf(p.extensions, sizeof p.extensions, "%s", ext.c_str());
  p.global_mem_size = 8589934592ull;
  p.local_mem_size = 65536;
  snprintf(p.opencl_platform_version, sizeof p.opencl_platform_version, "OpenCL 3.0 PLATFORM %d", i);
  snprintf(p.opencl_device_version, sizeof p.opencl_device_version, "OpenCL 2.1 (build %d)", 3000 + i);
  snprintf(p.opencl_driver_version, sizeof p.opencl_driver_version, "31.0.%d", 101 + i);
  p.device_num = i;
  p.peak_flops = 1.2e13;
  p.opencl_available_ram = 8e9;
  p.opencl_device_index = i;
}

// Runs the real writer into memory, so the sample has the writer's own layout instead of a
// hand-kept copy of it.
inline std::string written_init_data(const APP_INIT_DATA& aid) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (!f) abort();
  write_init_data_file(f, aid);
  // open_memstream makes buf and len valid only on a flush or close, so the stream must be closed
  // before they are read. The buffer outlives the stream and has to be freed here.
  fclose(f);
  std::string text(buf, len);
  free(buf);
  return text;
}

// Fills a structure, has it written as text, then edits that text for what the structure is not
// used to express: one more coprocessor and the venues. min_bytes is a lower bound: a base text
// already that long gets no venue, and otherwise the result passes the bound by less than one
// venue.
inline std::string init_data_sample(size_t min_bytes) {
  APP_INIT_DATA aid;
  aid.major_version = 8;
  aid.minor_version = 0;
  aid.release = 4;
  aid.app_version = 612;
  snprintf(aid.app_name, sizeof aid.app_name, "vm_job");
  snprintf(aid.user_name, sizeof aid.user_name, "volunteer");
  // Both kinds of quote, an ampersand and angle brackets in one value.
  snprintf(aid.team_name, sizeof aid.team_name, "Team <&> Quotes \"'\"");
  snprintf(aid.project_dir, sizeof aid.project_dir, "/var/lib/quirn/projects/example.org");
  snprintf(aid.quirn_dir, sizeof aid.quirn_dir, "/var/lib/quirn");
  snprintf(aid.wu_name, sizeof aid.wu_name, "wu_12345_67890");
  snprintf(aid.result_name, sizeof aid.result_name, "wu_12345_67890_0");
  snprintf(aid.authenticator, sizeof aid.authenticator, "0123456789abcdef0123456789abcdef");
  aid.userid = 42;
  aid.teamid = 7;
  aid.hostid = 99;
  aid.slot = 3;
  aid.client_pid = 1234;
  aid.rsc_fpops_est = 1e15;
  aid.rsc_fpops_bound = 1e17;
  aid.rsc_memory_bound = 2e9;
  aid.rsc_disk_bound = 1e10;
  aid.checkpoint_period = 600;
  aid.ncpus = 4;
  aid.shm_key = 12345;

  HOST_INFO& h = aid.host_info;
  h.p_ncpus = 16;
  snprintf(h.p_vendor, sizeof h.p_vendor, "GenuineIntel");
  snprintf(h.p_model, sizeof h.p_model, "Example CPU @ 3.00GHz [Family 6 Model 85]");
  std::string features;
  while (features.size() < 900) features += "fpu vme de pse tsc msr pae mce cx8 apic sep mtrr ";
  snprintf(h.p_features, sizeof h.p_features, "%s", features.c_str());
  snprintf(h.os_name, sizeof h.os_name, "Linux Debian");
  snprintf(h.os_version, sizeof h.os_version, "Debian GNU/Linux 12 (bookworm) [6.1.0-18-amd64]");
  snprintf(h.virtualbox_version, sizeof h.virtualbox_version, "7.0.14");
  h.m_nbytes = 6.7e10;
  h.d_total = 1e12;
  h.d_free = 5e11;
  const COPROC::KIND kinds[] = {COPROC::CUDA, COPROC::CUDA, COPROC::CUDA, COPROC::ATI,
                                COPROC::ATI,  COPROC::INTEL_GPU, COPROC::INTEL_GPU};
  // Entry 0 is left as constructed, for the CPU; the seven kinds go to entries 1 to 7, and n_rsc
  // ends at 8.
  h.coprocs.n_rsc = 1;
  for (COPROC::KIND k : kinds) {
    COPROC& c = h.coprocs.coprocs[h.coprocs.n_rsc];
    c.reset(k);
    // i is the entry just claimed, since n_rsc moves on after it is read. Entry 1 gets count 2 and
    // 1e13 flops, entry 2 gets count 1 and 2e13.
    int i = h.coprocs.n_rsc++;
    c.count = 1 + i % 2;
    c.peak_flops = 1e13 * i;
    c.have_opencl = true;
    c.have_cuda = k == COPROC::CUDA;
    c.have_cal = k == COPROC::ATI;
    c.available_ram = 4e9;
    snprintf(c.device_nums, sizeof c.device_nums, "0 1");
    snprintf(c.name, sizeof c.name, "GPU model %d", i);
    fill_opencl(c.opencl_prop, i);
  }
  h.num_opencl_cpu_platforms = MAX_OPENCL_CPU_PLATFORMS;
  for (int i = 0; i < MAX_OPENCL_CPU_PLATFORMS; i++) {
    snprintf(h.opencl_cpu_prop[i].platform_vendor, sizeof h.opencl_cpu_prop[i].platform_vendor,
             "CPU Platform %d", i);
    // Numbers from 100 up keep these records distinct from the coprocessors' 1 to 7.
    fill_opencl(h.opencl_cpu_prop[i].opencl_prop, 100 + i);
  }

  GLOBAL_PREFS& g = aid.global_preferences;
  g.cpu_times.start_hour = 8;
  g.cpu_times.end_hour = 23;
  g.net_times.start_hour = 1;
  g.net_times.end_hour = 6;
  // The CPU window narrows through the week, from 1 to 20 on day 0 to 7 to 14 on day 6. Network
  // windows are set on days 1, 3 and 5 alone, so the sample has days with and without one.
  for (int d = 0; d < 7; d++) {
    g.cpu_times.week[d] = {true, 1.0 + d, 20.0 - d};
    if (d % 2) g.net_times.week[d] = {true, 0.5 * d, 12.0 + d};
  }
  g.cpu_usage_limit = 75;
  g.max_bytes_sec_up = 1e6;
  g.max_bytes_sec_down = 4e6;
  g.daily_xfer_limit_mb = 2000;

  std::string text = written_init_data(aid);

  // The writer gives seven coprocessor elements beside the CPU; an eighth
  // element (dropped by the reader, as the client's own eighth would be).
  size_t c0 = text.find("<coproc_cuda>");
  // Searching from c0 finds the end tag of that same first element. If c0 was not found, this
  // search fails as well, and the check below stops the run.
  size_t c1 = text.find("</coproc_cuda>\n", c0);
  if (c0 == std::string::npos || c1 == std::string::npos) abort();
  c1 += strlen("</coproc_cuda>\n");
  text.insert(c1, text.substr(c0, c1 - c0));

  // Venues: the preferences again under other names, up to the size asked.
  size_t p0 = text.find("<global_preferences>\n");
  // These offsets are taken after the coprocessor was inserted, because an insertion shifts all
  // text behind it.
  size_t p1 = text.find("</global_preferences>");
  if (p0 == std::string::npos || p1 == std::string::npos) abort();
  p0 += strlen("<global_preferences>\n");
  // Only the inside of the element is copied, and before any venue is added, so the venues do not
  // nest in one another.
  std::string body = text.substr(p0, p1 - p0);
  size_t at = p1;
  // With a body of 2000 bytes, a venue with a one-digit number adds 2031: 22 for the opening line,
  // the body, and 9 for the closing line. A text 5000 bytes short thus gets three.
  for (int v = 0; text.size() < min_bytes; v++) {
    char open[64];
    snprintf(open, sizeof open, "<venue name=\"venue%d\">\n", v);
    std::string venue = open + body + "</venue>\n";
    text.insert(at, venue);
    // Moving past the new venue keeps them in number order, all still before the closing
    // preferences tag.
    at += venue.size();
  }
  return text;
}

#endif
