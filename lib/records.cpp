/*
 * Reads and writes the program's records as XML: preferences, coprocessors, host and proxy data. A
 * record's plain fields stand in one table of FIELD_REFs, used both by read_field and by
 * write_field, so the two directions share one list of tags. The parse methods pull tags from an
 * XML_READER up to their end tag and give 0, or -112 on failure, such as input that ends first.
 * HOST_INFO::parse, COPROCS::parse and GLOBAL_PREFS::parse set their starting values themselves;
 * COPROC, OPENCL_DEVICE_PROP and PROXY_INFO leave that to the caller. Several resets use memset,
 * so those records must stay plain data.
 */
#include "lib/records.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "lib/proc.h"

// ---------------------------------------------------------------------------
// Field tables

int read_field(XML_READER& xp, const FIELD_REF* fields, size_t count) {
  // Tries the fields in table order on the reader's current tag. The answer is the index of the
  // field that took it, -2 for a flag whose tag matches but whose value read_bool did not take, or
  // -1 when no field took it.
  for (size_t i = 0; i < count; i++) {
    const FIELD_REF& f = fields[i];
    bool ok = false;
    switch (f.kind) {
      // value is an untyped pointer, so kind alone says what it points to; a kind that differs
      // from the member's real type would write through the wrong type.
      case FIELD_REF::INT: ok = xp.read_int(f.tag, *static_cast<int*>(f.value)); break;
      case FIELD_REF::DOUBLE: ok = xp.read_double(f.tag, *static_cast<double*>(f.value)); break;
      case FIELD_REF::BOOL: ok = xp.read_bool(f.tag, *static_cast<bool*>(f.value)); break;
      case FIELD_REF::UINT64: ok = xp.read_uint64(f.tag, *static_cast<uint64_t*>(f.value)); break;
      case FIELD_REF::TEXT: ok = xp.read_text(f.tag, static_cast<char*>(f.value), f.size); break;
    }
    if (ok) return int(i);
    // Only flags have this case. A number or text that fails to read ends as -1, just like an
    // unknown tag.
    if (f.kind == FIELD_REF::BOOL && strcmp(xp.tag_text, f.tag) == 0) return -2;
  }
  return -1;
}

// Escapes the five XML special characters into a buffer of fixed size. A false return means that
// the text was cut (or size was 0, when out is not touched); what fits is still ended with a zero.
bool escape_xml(const char* s, char* out, size_t size) {
  if (size == 0) return false;
  size_t n = 0;
  for (; *s; s++) {
    const char* rep = nullptr;
    switch (*s) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&quot;"; break;
      case '\'': rep = "&apos;"; break;
    }
    size_t len = rep ? strlen(rep) : 1;
    // The >= keeps one byte for the closing zero, and an entity goes in whole or not at all. With
    // size 6, "&" fits as five characters and a zero, but "a&" stops after "a", as 1 + 5 >= 6.
    if (n + len >= size) {
      out[n] = 0;
      return false;
    }
    if (rep) {
      memcpy(out + n, rep, len);
    } else {
      out[n] = *s;
    }
    n += len;
  }
  out[n] = 0;
  return true;
}

// Same replacements as escape_xml, but into a growing string, so that no length limit applies
// before the print.
void write_escaped(TEXT_STREAM& out, const char* s) {
  std::string text;
  for (; *s; s++) {
    switch (*s) {
      case '&': text += "&amp;"; break;
      case '<': text += "&lt;"; break;
      case '>': text += "&gt;"; break;
      case '"': text += "&quot;"; break;
      case '\'': text += "&apos;"; break;
      default: text += *s;
    }
  }
  // Printed through "%s" because the text may itself hold % signs.
  out.print("%s", text.c_str());
}

// Writes one field on a line of its own, in the form read_field looks for: the tag is the same
// FIELD_REF's tag in both directions.
void write_field(TEXT_STREAM& out, const FIELD_REF& f) {
  switch (f.kind) {
    case FIELD_REF::INT:
      out.print("<%s>%d</%s>\n", f.tag, *static_cast<const int*>(f.value), f.tag);
      break;
    case FIELD_REF::DOUBLE:
      // %f keeps six digits after the point, so 0.0000004 is written as 0.000000 and reads back as
      // 0.
      out.print("<%s>%f</%s>\n", f.tag, *static_cast<const double*>(f.value), f.tag);
      break;
    case FIELD_REF::BOOL:
      out.print("<%s>%d</%s>\n", f.tag, *static_cast<const bool*>(f.value) ? 1 : 0, f.tag);
      break;
    case FIELD_REF::UINT64:
      out.print("<%s>%llu</%s>\n", f.tag,
                static_cast<unsigned long long>(*static_cast<const uint64_t*>(f.value)), f.tag);
      break;
    case FIELD_REF::TEXT:
      out.print("<%s>", f.tag);
      // Only text needs escaping; the other kinds print digits, signs, points or the letters of
      // inf and nan.
      write_escaped(out, static_cast<const char*>(f.value));
      out.print("</%s>\n", f.tag);
      break;
  }
}

void write_fields(TEXT_STREAM& out, const FIELD_REF* fields, size_t count) {
  for (size_t i = 0; i < count; i++) write_field(out, fields[i]);
}

namespace {

// The tag is the member's name as spelled, so renaming a member listed below also renames its XML
// element, and data written earlier no longer matches it. The macro expects the record to be
// called r.
#define F(x) FIELD_REF(#x, r.x)

// Each record's plain fields (those read and written without a rule), in the
// order their tags are tested. fn(fields, count) is called once.
template <class Fn>
void proxy_fields(PROXY_INFO& r, Fn fn) {
  // The table lives on this function's stack and points into r. fn must use it during the call and
  // not keep it; this holds for the tables below too.
  FIELD_REF f[] = {
      F(use_http_proxy),     F(use_socks_proxy),    F(use_http_auth),     F(socks_server_name),
      F(http_server_name),   F(socks_server_port),  F(http_server_port),  F(socks5_user_name),
      F(socks5_user_passwd), F(socks5_remote_dns),  F(http_user_name),    F(http_user_passwd),
      F(no_proxy),           F(no_autodetect),
  };
  fn(f, std::size(f));
}

// The numbers opencl_device_version_int and opencl_driver_revision are not in the table, because
// OPENCL_DEVICE_PROP::parse works them out from the version text. They are therefore not written
// either.
template <class Fn>
void opencl_fields(OPENCL_DEVICE_PROP& r, Fn fn) {
  FIELD_REF f[] = {
      F(name),
      F(vendor),
      F(vendor_id),
      F(available),
      F(half_fp_config),
      F(single_fp_config),
      F(double_fp_config),
      F(endian_little),
      F(execution_capabilities),
      F(extensions),
      F(global_mem_size),
      F(local_mem_size),
      F(max_clock_frequency),
      F(max_compute_units),
      F(nv_compute_capability_major),
      F(nv_compute_capability_minor),
      F(amd_simd_per_compute_unit),
      F(amd_simd_width),
      F(amd_simd_instruction_width),
      F(opencl_platform_version),
      F(opencl_device_version),
      F(opencl_driver_version),
      F(device_num),
      F(peak_flops),
      F(opencl_available_ram),
      F(opencl_device_index),
      F(warn_bad_cuda),
  };
  fn(f, std::size(f));
}

// The table depends on r.kind, so the kind must be set, by COPROC::reset, before a record is read
// or written. Bus numbers and OpenCL data are nested elements and are handled by COPROC's own
// methods.
template <class Fn>
void coproc_fields(COPROC& r, Fn fn) {
  switch (r.kind) {
    case COPROC::CPU:
      // fn is called even with no fields, so a callback that sets a result still runs; a count of
      // 0 keeps the null pointer from being read.
      fn(static_cast<FIELD_REF*>(nullptr), 0);
      break;
    case COPROC::GENERIC: {
      // This is the one kind whose type comes from the XML; for the named kinds COPROC::reset
      // fills it in.
      FIELD_REF f[] = {F(type),     F(count),      F(req_secs), F(req_instances),
                       F(peak_flops), F(device_nums), F(non_gpu)};
      fn(f, std::size(f));
      break;
    }
    case COPROC::CUDA: {
      FIELD_REF f[] = {
          F(count),          F(peak_flops),         F(have_cuda),          F(have_opencl),
          F(available_ram),  F(req_secs),           F(req_instances),      F(estimated_delay),
          F(cudaVersion),    F(drvVersion),         F(name),               F(totalGlobalMem),
          F(sharedMemPerBlock), F(regsPerBlock),    F(warpSize),           F(memPitch),
          F(maxThreadsPerBlock), F(maxThreadsDim),  F(maxGridSize),        F(clockRate),
          F(totalConstMem),  F(major),              F(minor),              F(textureAlignment),
          F(deviceOverlap),  F(multiProcessorCount),
      };
      fn(f, std::size(f));
      break;
    }
    case COPROC::ATI: {
      FIELD_REF f[] = {
          F(count),           F(peak_flops),       F(have_cal),           F(have_opencl),
          F(available_ram),   F(req_secs),         F(req_instances),      F(estimated_delay),
          F(name),            F(CALVersion),       F(amdrt_detected),     F(atirt_detected),
          F(target),          F(localRAM),         F(uncachedRemoteRAM),  F(cachedRemoteRAM),
          F(engineClock),     F(memoryClock),      F(wavefrontSize),      F(numberOfSIMD),
          F(doublePrecision), F(pitch_alignment),  F(surface_alignment),  F(maxResource1DWidth),
          F(maxResource2DWidth), F(maxResource2DHeight),
      };
      fn(f, std::size(f));
      break;
    }
    case COPROC::INTEL_GPU: {
      FIELD_REF f[] = {F(count),    F(peak_flops),    F(have_opencl),     F(available_ram),
                       F(req_secs), F(req_instances), F(estimated_delay), F(name),
                       F(version)};
      fn(f, std::size(f));
      break;
    }
  }
}

// HOST_INFO's fields; the first three are stored as absolute values.
template <class Fn>
void host_fields(HOST_INFO& r, Fn fn) {
  // HOST_INFO::write picks out host_cpid, domain_name and ip_addr from this table by their
  // addresses, so these must stay entries that point at the members themselves.
  FIELD_REF f[] = {
      F(p_fpops),   F(p_iops),     F(p_membw),     F(p_calculated), F(p_vm_extensions_disabled),
      F(host_cpid), F(timezone),   F(domain_name), F(ip_addr),      F(p_ncpus),
      F(p_vendor),  F(p_model),    F(p_features),  F(m_nbytes),     F(m_cache),
      F(m_swap),    F(d_total),    F(d_free),      F(os_name),      F(os_version),
      F(product_name), F(virtualbox_version),
  };
  fn(f, std::size(f));
}

// GLOBAL_PREFS's fields without a rule of their own.
template <class Fn>
void prefs_plain_fields(GLOBAL_PREFS& r, Fn fn) {
  // A field that needs a limit, a unit change or a note that it was seen belongs in
  // GLOBAL_PREFS::parse_override and GLOBAL_PREFS::write instead; listed here, it would be taken
  // before its rule is reached.
  FIELD_REF f[] = {
      F(source_project),          F(source_scheduler),        F(battery_charge_min_pct),
      F(battery_max_temperature), F(run_on_batteries),        F(run_if_user_active),
      F(run_gpu_if_user_active),  F(idle_time_to_run),        F(suspend_if_no_recent_input),
      F(suspend_cpu_usage),       F(leave_apps_in_memory),    F(confirm_before_connecting),
      F(hangup_if_dialed),        F(dont_verify_images),      F(disk_max_used_gb),
      F(disk_max_used_pct),       F(disk_min_free_gb),        F(network_wifi_only),
      F(host_specific),
  };
  fn(f, std::size(f));
}

#undef F

// Compares the whole tag text: an end tag keeps its leading slash there, which is why the parse
// loops ask for names such as "/coprocs".
bool is_tag(const XML_READER& xp, const char* name) { return strcmp(xp.tag_text, name) == 0; }

}  // namespace

// ---------------------------------------------------------------------------
// TIME_WINDOW

void TIME_WINDOW::reset() {
  start_hour = 0;
  end_hour = 0;
  clear_week();
}

void TIME_WINDOW::clear_week() {
  // A day that is not present is left out by GLOBAL_PREFS::write; its hours then carry no meaning.
  for (DAY_WINDOW& d : week) d = DAY_WINDOW{false, 0, 0};
}

// ---------------------------------------------------------------------------
// GLOBAL_PREFS

void GLOBAL_PREFS::reset() {
  // Clears what defaults() does not set: source_project, source_scheduler, mod_time and
  // host_specific. The order matters, since memset after defaults() would wipe the values.
  memset(static_cast<void*>(this), 0, sizeof(*this));
  defaults();
}

// Sets the values used when nothing else is given. It leaves the source fields, mod_time and
// host_specific alone, and init_for_read(false) relies on that.
void GLOBAL_PREFS::defaults() {
  battery_charge_min_pct = 90;
  battery_max_temperature = 40;
  run_on_batteries = false;
  run_if_user_active = true;
  run_gpu_if_user_active = false;
  idle_time_to_run = 3;
  suspend_if_no_recent_input = 60;
  suspend_cpu_usage = 25;
  niu_suspend_cpu_usage = 50;
  // Clears the daily hours and the week's windows, so that windows from an earlier read don't
  // stay.
  cpu_times.reset();
  net_times.reset();
  leave_apps_in_memory = false;
  confirm_before_connecting = true;
  hangup_if_dialed = false;
  dont_verify_images = false;
  work_buf_min_days = 0.1;
  work_buf_additional_days = 0.5;
  max_ncpus_pct = 0;
  niu_max_ncpus_pct = 100;
  max_cpus = 0;
  disk_interval = 60;
  cpu_scheduling_period_minutes = 60;
  disk_max_used_gb = 0;
  disk_max_used_pct = 90;
  disk_min_free_gb = 0.1;
  // The vm and ram limits are held as fractions, though the XML gives percent: 0.75 here is 75 in
  // the element.
  vm_max_used_pct = 0.75;
  ram_max_used_busy_pct = 0.5;
  ram_max_used_idle_pct = 0.9;
  max_bytes_sec_up = 0;
  max_bytes_sec_down = 0;
  cpu_usage_limit = 100;
  niu_cpu_usage_limit = 100;
  daily_xfer_limit_mb = 0;
  daily_xfer_period_days = 0;
  network_wifi_only = false;
}

// Prepares for an element that replaces the preferences. clear_source is false when a venue takes
// over in mid-element: the source, mod_time and host_specific read before it then stay.
void GLOBAL_PREFS::init_for_read(bool clear_source) {
  defaults();
  if (clear_source) {
    source_project[0] = 0;
    source_scheduler[0] = 0;
    mod_time = 0;
    host_specific = false;
  }
  // A flag the element does not mention reads as false.
  confirm_before_connecting = false;
  run_if_user_active = false;
  run_on_batteries = false;
  leave_apps_in_memory = false;
  dont_verify_images = false;
  hangup_if_dialed = false;
  // This flag goes the other way from those above: an element that doesn't mention it leaves it
  // true, though defaults() sets it false.
  network_wifi_only = true;
}

// A full read: values that the element doesn't give come from init_for_read. parse_override alone
// starts from the values already held.
int GLOBAL_PREFS::parse(XML_READER& xp, const char* host_venue) {
  init_for_read(true);
  return parse_override(xp, host_venue);
}

// Lays an element's values over the present ones. Values outside a venue apply until a venue named
// host_venue starts; that one begins afresh from init_for_read(false), and its end tag ends the
// read. Other venues are passed over.
int GLOBAL_PREFS::parse_override(XML_READER& xp, const char* host_venue) {
  // strcmp below needs a string, so a null venue is compared as an empty name.
  if (!host_venue) host_venue = "";
  char attr[256];
  bool in_venue = false;
  bool in_host_venue = false;
  bool saw_niu_max_ncpus_pct = false;
  bool saw_niu_cpu_usage_limit = false;
  bool saw_niu_suspend_cpu_usage = false;
  bool complete = false;

  while (!xp.next_tag(attr, sizeof(attr))) {
    if (!xp.got_tag) continue;
    // The start tag is passed over, so the call works whether or not the caller has already read
    // it.
    if (is_tag(xp, "global_preferences")) continue;
    if (is_tag(xp, "/global_preferences")) {
      complete = true;
      break;
    }
    if (in_venue) {
      if (is_tag(xp, "/venue")) {
        // Returning here leaves the rest of the element unread, so general values that follow the
        // host's venue cannot replace the venue's own.
        if (in_host_venue) return 0;
        in_venue = false;
        continue;
      }
      // Inside another venue tags are dropped until its end tag, before the fields below can take
      // them.
      if (!in_host_venue) continue;
    } else if (strstr(xp.tag_text, "venue") && xp.tag_text[0] != '/' &&
               xp.tag_text[strlen(xp.tag_text) - 1] != '/') {
      // An empty venue element holds nothing; only a start tag opens one.
      char name[256];
      find_attribute(attr, "name", name, sizeof(name));
      in_venue = true;
      in_host_venue = strcmp(name, host_venue) == 0;
      if (in_host_venue) {
        // Throws away the general values read so far: a venue is a whole set, not a change to the
        // general one.
        init_for_read(false);
        saw_niu_max_ncpus_pct = saw_niu_cpu_usage_limit = saw_niu_suspend_cpu_usage = false;
      }
      continue;
    }
    if (is_tag(xp, "day_prefs")) {
      // The result is not used: a day_prefs with a day outside 0 to 6 sets no window and the read
      // goes on after it.
      parse_day(xp);
      continue;
    }

    bool taken = false;
    prefs_plain_fields(*this, [&](const FIELD_REF* f, size_t n) {
      // Tests for -1 rather than for a negative number, so a flag with a refused value (-2) also
      // counts as dealt with and doesn't reach skip_element as an unknown tag.
      taken = read_field(xp, f, n) != -1;
    });
    if (taken) continue;

    // The chain below reads into d or i first where a value needs checking, and straight into the
    // member where it doesn't. The empty branches are complete: the read in the condition has done
    // the work.
    double d;
    int i;
    if (xp.read_double("mod_time", d)) {
      double now = now_seconds();
      // A time in the future is cut to now.
      mod_time = d > now ? now : d;
    } else if (xp.read_double("niu_suspend_cpu_usage", niu_suspend_cpu_usage)) {
      // The three saw_ flags record that a niu_ value was given, so the fallback after the loop
      // doesn't replace it.
      saw_niu_suspend_cpu_usage = true;
    } else if (xp.read_double("start_hour", cpu_times.start_hour)) {
    } else if (xp.read_double("end_hour", cpu_times.end_hour)) {
    } else if (xp.read_double("net_start_hour", net_times.start_hour)) {
    } else if (xp.read_double("net_end_hour", net_times.end_hour)) {
    } else if (xp.read_double("work_buf_min_days", d)) {
      work_buf_min_days = d < 0 ? 0 : d;
    } else if (xp.read_double("work_buf_additional_days", d)) {
      work_buf_additional_days = d < 0 ? 0 : d;
    } else if (xp.read_double("max_ncpus_pct", d)) {
      // Held within 0 to 100: -5 becomes 0 and 150 becomes 100.
      max_ncpus_pct = d < 0 ? 0 : d > 100 ? 100 : d;
    } else if (xp.read_double("niu_max_ncpus_pct", d)) {
      // Unlike max_ncpus_pct, a 0 here means no limit: 0, -5 and 150 all become 100.
      niu_max_ncpus_pct = (d <= 0 || d > 100) ? 100 : d;
      saw_niu_max_ncpus_pct = true;
    } else if (xp.read_int("max_cpus", i)) {
      max_cpus = i < 0 ? 0 : i;
    } else if (xp.read_double("disk_interval", d)) {
      disk_interval = d < 0 ? 0 : d;
    } else if (xp.read_double("cpu_scheduling_period_minutes", d)) {
      // A period of zero, below zero or next to zero is replaced with the default of 60 minutes.
      cpu_scheduling_period_minutes = d < 0.0001 ? 60 : d;
    } else if (xp.read_double("vm_max_used_pct", d)) {
      // Percent to fraction: 75 is kept as 0.75. write multiplies by 100 again.
      vm_max_used_pct = d / 100;
    } else if (xp.read_double("ram_max_used_busy_pct", d)) {
      // A 0 is read as 100 percent, so it gives 1.0, while 50 gives 0.5.
      ram_max_used_busy_pct = (d == 0 ? 100 : d) / 100;
    } else if (xp.read_double("ram_max_used_idle_pct", d)) {
      ram_max_used_idle_pct = (d == 0 ? 100 : d) / 100;
    } else if (xp.read_double("max_bytes_sec_up", d)) {
      max_bytes_sec_up = d < 0 ? 0 : d;
    } else if (xp.read_double("max_bytes_sec_down", d)) {
      max_bytes_sec_down = d < 0 ? 0 : d;
    } else if (xp.read_double("cpu_usage_limit", d)) {
      // A value out of range is ignored and the present limit stays, whereas niu_cpu_usage_limit
      // turns such a value into 100.
      if (d > 0 && d <= 100) cpu_usage_limit = d;
    } else if (xp.read_double("niu_cpu_usage_limit", d)) {
      niu_cpu_usage_limit = (d <= 0 || d > 100) ? 100 : d;
      saw_niu_cpu_usage_limit = true;
    } else if (xp.read_double("daily_xfer_limit_mb", d)) {
      // A negative limit is ignored rather than raised to 0, so the earlier value stays; the
      // period below does the same.
      if (d >= 0) daily_xfer_limit_mb = d;
    } else if (xp.read_int("daily_xfer_period_days", i)) {
      if (i >= 0) daily_xfer_period_days = i;
    } else {
      xp.skip_element(xp.tag_text, false, "GLOBAL_PREFS::parse_override");
    }
  }
  // Input ended before the end tag. The members already hold what was read up to there; nothing is
  // rolled back.
  if (!complete) return -112;
  // A niu_ value that this element didn't give takes its ordinary counterpart: max_ncpus_pct 50
  // alone makes niu_max_ncpus_pct 50 too. This has to wait until the loop is done, as the
  // counterpart may come late in the element.
  if (!saw_niu_max_ncpus_pct) niu_max_ncpus_pct = max_ncpus_pct;
  if (!saw_niu_cpu_usage_limit) niu_cpu_usage_limit = cpu_usage_limit;
  if (!saw_niu_suspend_cpu_usage) niu_suspend_cpu_usage = suspend_cpu_usage;
  return 0;
}

// Reads one day_prefs element, whose start tag the caller has read. The values are gathered in
// locals and stored only at the end tag, because day_of_week may come after the hours.
int GLOBAL_PREFS::parse_day(XML_READER& xp) {
  // -1 marks a day that was not given, which the range check at the end tag refuses.
  int day_of_week = -1;
  double start_hour = 0, end_hour = 0, net_start_hour = 0, net_end_hour = 0;
  bool saw_cpu = false, saw_net = false;
  while (!xp.next_tag()) {
    if (!xp.got_tag) continue;
    if (is_tag(xp, "/day_prefs")) {
      if (day_of_week < 0 || day_of_week > 6) return -112;
      // Equal hours set no window: 8 to 8 leaves the day as it was. One hour alone counts with the
      // other at 0, so a start_hour of 22 gives 22 to 0.
      if (saw_cpu && start_hour != end_hour) {
        cpu_times.week[day_of_week] = DAY_WINDOW{true, start_hour, end_hour};
      }
      if (saw_net && net_start_hour != net_end_hour) {
        net_times.week[day_of_week] = DAY_WINDOW{true, net_start_hour, net_end_hour};
      }
      return 0;
    }
    if (xp.read_int("day_of_week", day_of_week)) continue;
    if (xp.read_double("start_hour", start_hour) || xp.read_double("end_hour", end_hour)) {
      saw_cpu = true;
      continue;
    }
    if (xp.read_double("net_start_hour", net_start_hour) ||
        xp.read_double("net_end_hour", net_end_hour)) {
      saw_net = true;
      continue;
    }
    xp.skip_element(xp.tag_text, true, "GLOBAL_PREFS::parse_day");
  }
  return -112;
}

// Writes the preferences as one element that parse can read back, without venues: the values held
// are already those chosen for the host.
void GLOBAL_PREFS::write(TEXT_STREAM& out) const {
  // FIELD_REF takes a pointer that can be written through, so the table needs a non-const record;
  // the writing callback only reads from it.
  GLOBAL_PREFS& r = const_cast<GLOBAL_PREFS&>(*this);
  out.print("<global_preferences>\n");
  out.print("<mod_time>%f</mod_time>\n", mod_time);
  // Flags are written even when false. That matters for network_wifi_only, which parse would take
  // as true if its element were absent.
  prefs_plain_fields(r, [&](const FIELD_REF* f, size_t n) { write_fields(out, f, n); });
  out.print("<niu_suspend_cpu_usage>%f</niu_suspend_cpu_usage>\n", niu_suspend_cpu_usage);
  out.print("<start_hour>%f</start_hour>\n<end_hour>%f</end_hour>\n", cpu_times.start_hour,
            cpu_times.end_hour);
  out.print("<net_start_hour>%f</net_start_hour>\n<net_end_hour>%f</net_end_hour>\n",
            net_times.start_hour, net_times.end_hour);
  for (int day = 0; day < 7; day++) {
    const DAY_WINDOW& c = cpu_times.week[day];
    const DAY_WINDOW& n = net_times.week[day];
    // A day without a window gets no element. With only one of the two present, just that pair of
    // hours is written, so reading back doesn't create the other.
    if (!c.present && !n.present) continue;
    out.print("<day_prefs>\n<day_of_week>%d</day_of_week>\n", day);
    if (c.present) {
      out.print("<start_hour>%f</start_hour>\n<end_hour>%f</end_hour>\n", c.start_hour,
                c.end_hour);
    }
    if (n.present) {
      out.print("<net_start_hour>%f</net_start_hour>\n<net_end_hour>%f</net_end_hour>\n",
                n.start_hour, n.end_hour);
    }
    out.print("</day_prefs>\n");
  }
  out.print("<work_buf_min_days>%f</work_buf_min_days>\n", work_buf_min_days);
  out.print("<work_buf_additional_days>%f</work_buf_additional_days>\n", work_buf_additional_days);
  out.print("<max_ncpus_pct>%f</max_ncpus_pct>\n", max_ncpus_pct);
  out.print("<niu_max_ncpus_pct>%f</niu_max_ncpus_pct>\n", niu_max_ncpus_pct);
  out.print("<max_cpus>%d</max_cpus>\n", max_cpus);
  out.print("<disk_interval>%f</disk_interval>\n", disk_interval);
  out.print("<cpu_scheduling_period_minutes>%f</cpu_scheduling_period_minutes>\n",
            cpu_scheduling_period_minutes);
  // Back to percent, the reverse of parse_override: 0.75 is written as 75.000000.
  out.print("<vm_max_used_pct>%f</vm_max_used_pct>\n", vm_max_used_pct * 100);
  out.print("<ram_max_used_busy_pct>%f</ram_max_used_busy_pct>\n", ram_max_used_busy_pct * 100);
  out.print("<ram_max_used_idle_pct>%f</ram_max_used_idle_pct>\n", ram_max_used_idle_pct * 100);
  out.print("<max_bytes_sec_up>%f</max_bytes_sec_up>\n", max_bytes_sec_up);
  out.print("<max_bytes_sec_down>%f</max_bytes_sec_down>\n", max_bytes_sec_down);
  out.print("<cpu_usage_limit>%f</cpu_usage_limit>\n", cpu_usage_limit);
  out.print("<niu_cpu_usage_limit>%f</niu_cpu_usage_limit>\n", niu_cpu_usage_limit);
  out.print("<daily_xfer_limit_mb>%f</daily_xfer_limit_mb>\n", daily_xfer_limit_mb);
  out.print("<daily_xfer_period_days>%d</daily_xfer_period_days>\n", daily_xfer_period_days);
  out.print("</global_preferences>\n");
}

// ---------------------------------------------------------------------------
// OPENCL_DEVICE_PROP

void OPENCL_DEVICE_PROP::reset() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

namespace {

// major * 100 + minor of a leading "OpenCL M.N"; false when it isn't there.
bool opencl_version_number(const char* s, int& out) {
  // "OpenCL 1.2 CUDA" gives 1 * 100 + 2 = 102, and "OpenCL 3.0" gives 300. On false, out is left
  // as it was.
  if (strncmp(s, "OpenCL", 6) != 0) return false;
  s += 6;
  if (!isspace(static_cast<unsigned char>(*s))) return false;
  while (isspace(static_cast<unsigned char>(*s))) s++;
  // strtol would accept a sign or more blanks, so a digit is required here and again after the
  // point; "1.-2" is refused.
  if (!isdigit(static_cast<unsigned char>(*s))) return false;
  char* end;
  errno = 0;
  long major = strtol(s, &end, 10);
  if (errno || *end != '.' || !isdigit(static_cast<unsigned char>(end[1]))) return false;
  long minor = strtol(end + 1, &end, 10);
  // With both parts at the limit the sum is 20000000 * 100 + 20000000 = 2020000000, which still
  // fits an int.
  if (errno || major > 20000000 || minor > 20000000) return false;
  long long v = static_cast<long long>(major) * 100 + minor;
  if (v > 2147483647LL) return false;
  out = int(v);
  return true;
}

// The number in the parentheses nearest the end, times 100, rounded; 0 when
// there is none.
int opencl_driver_revision(const char* s) {
  // Searches backwards for an opening parenthesis. "OpenCL 1.2 AMD-APP (1084.4)" gives 1084.4 *
  // 100 = 108440.
  for (const char* p = s + strlen(s); p > s;) {
    --p;
    if (*p != '(') continue;
    char* end;
    errno = 0;
    double v = strtod(p + 1, &end);
    // Parentheses that hold no number, or more than the number, are passed over and the search
    // goes on to the left.
    if (end == p + 1 || errno || *end != ')') continue;
    // Rounded, because a product such as 1084.4 * 100 may fall just under the whole number and a
    // plain cast would drop one.
    double r = std::round(v * 100);
    // Written as a negated range test so that NaN, which strtod accepts as "nan", fails it too;
    // converting such a value to int is undefined.
    if (!(r >= -2147483648.0 && r <= 2147483647.0)) return 0;
    return int(r);
  }
  return 0;
}

}  // namespace

// end_name is the element's name without the slash. The record is not cleared first, so the caller
// must hand over a zeroed one or old values stay.
int OPENCL_DEVICE_PROP::parse(XML_READER& xp, const char* end_name) {
  std::string end_tag = std::string("/") + end_name;
  while (!xp.next_tag()) {
    if (!xp.got_tag) continue;
    if (is_tag(xp, end_tag.c_str())) {
      // Worked out at the end tag, when the version text has been read wherever it stood. If the
      // text doesn't match, the version number stays as it was.
      opencl_version_number(opencl_device_version, opencl_device_version_int);
      // The leading :: is needed: inside the method the plain name means the member, which hides
      // the function.
      opencl_driver_revision = ::opencl_driver_revision(opencl_device_version);
      return 0;
    }
    opencl_fields(*this, [&](const FIELD_REF* f, size_t n) { read_field(xp, f, n); });
  }
  return -112;
}

// The tag is passed in because the same record goes by two names, coproc_opencl within a
// coprocessor and opencl_cpu_info within a CPU platform.
void OPENCL_DEVICE_PROP::write(TEXT_STREAM& out, const char* tag) const {
  out.print("<%s>\n", tag);
  opencl_fields(const_cast<OPENCL_DEVICE_PROP&>(*this),
                [&](const FIELD_REF* f, size_t n) { write_fields(out, f, n); });
  out.print("</%s>\n", tag);
}

// ---------------------------------------------------------------------------
// COPROC and COPROCS

namespace {

// Gives both COPROC::parse and COPROC::write their element name, so the two stay matched.
// COPROCS::parse spells out the same names itself, so a new kind must be added there too.
const char* coproc_element(COPROC::KIND k) {
  switch (k) {
    case COPROC::CUDA: return "coproc_cuda";
    case COPROC::ATI: return "coproc_ati";
    case COPROC::INTEL_GPU: return "coproc_intel_gpu";
    default: return "coproc";
  }
}

// pci_info: bus_id, device_id and domain_id up to "/pci_info".
int parse_pci_info(XML_READER& xp, COPROC& c) {
  while (!xp.next_tag()) {
    if (!xp.got_tag) continue;
    if (is_tag(xp, "/pci_info")) return 0;
    if (xp.read_int("bus_id", c.pci_bus_id)) continue;
    if (xp.read_int("device_id", c.pci_device_id)) continue;
    if (xp.read_int("domain_id", c.pci_domain_id)) continue;
  }
  return -112;
}

}  // namespace

// Clears the record, including its OpenCL data, and fixes the kind that the other methods go by. A
// GENERIC record keeps an empty type until parse reads one.
void COPROC::reset(KIND k) {
  memset(static_cast<void*>(this), 0, sizeof(*this));
  kind = k;
  const char* t = "";
  switch (k) {
    case CPU: t = "CPU"; break;
    case CUDA: t = "NVIDIA"; break;
    case ATI: t = "ATI"; break;
    case INTEL_GPU: t = "intel_gpu"; break;
    case GENERIC: break;
  }
  snprintf(type, sizeof(type), "%s", t);
}

// Call reset(kind) first: the kind decides both the end tag waited for and the fields accepted.
int COPROC::parse(XML_READER& xp) {
  std::string end_tag = std::string("/") + coproc_element(kind);
  while (!xp.next_tag()) {
    if (!xp.got_tag) continue;
    if (is_tag(xp, end_tag.c_str())) {
      if (kind == GENERIC) {
        // A generic coprocessor is known only by its type, so one without it is refused.
        if (!type[0]) return -112;
        // Limits the loop to 0 to MAX_COPROC_INSTANCES entries whatever count the XML gave; count
        // itself is not changed.
        int n = count < 0 ? 0 : count > MAX_COPROC_INSTANCES ? MAX_COPROC_INSTANCES : count;
        for (int i = 0; i < n; i++) instance_usage[i] = 0;
      }
      return 0;
    }
    bool taken = false;
    coproc_fields(*this, [&](const FIELD_REF* f, size_t n) { taken = read_field(xp, f, n) >= 0; });
    if (taken) continue;
    if (kind == CUDA && is_tag(xp, "pci_info")) {
      // A failure in a nested element means the input ran out, so the whole record fails with it.
      if (parse_pci_info(xp, *this)) return -112;
      continue;
    }
    if (is_tag(xp, "coproc_opencl")) {
      if (opencl_prop.parse(xp, "coproc_opencl")) return -112;
      continue;
    }
  }
  return -112;
}

void COPROC::write(TEXT_STREAM& out) const {
  // The CPU entry is not stored; COPROCS::reset makes it anew.
  if (kind == CPU) return;
  const char* element = coproc_element(kind);
  out.print("<%s>\n", element);
  coproc_fields(const_cast<COPROC&>(*this),
                [&](const FIELD_REF* f, size_t n) { write_fields(out, f, n); });
  if (kind == CUDA) {
    out.print("<pci_info>\n<bus_id>%d</bus_id>\n<device_id>%d</device_id>\n"
              "<domain_id>%d</domain_id>\n</pci_info>\n",
              pci_bus_id, pci_device_id, pci_domain_id);
  }
  opencl_prop.write(out, "coproc_opencl");
  out.print("</%s>\n", element);
}

// Entry 0 is the CPU, and n_rsc counts it, so an empty set has n_rsc 1 and coprocessors start at
// index 1.
void COPROCS::reset() {
  for (COPROC& c : coprocs) c.reset(COPROC::GENERIC);
  coprocs[0].reset(COPROC::CPU);
  n_rsc = 1;
}

// Fills the entries from index 1 in the order of the XML. An entry that fails is left out and the
// read goes on; only a failed generic one is told to the sink.
int COPROCS::parse(XML_READER& xp, READER_SINK& sink) {
  reset();
  COPROC entry;
  while (!xp.next_tag()) {
    if (!xp.got_tag) continue;
    if (is_tag(xp, "/coprocs")) return 0;
    COPROC::KIND kind;
    if (is_tag(xp, "coproc_cuda")) {
      kind = COPROC::CUDA;
    } else if (is_tag(xp, "coproc_ati")) {
      kind = COPROC::ATI;
    } else if (is_tag(xp, "coproc_intel_gpu")) {
      kind = COPROC::INTEL_GPU;
    } else if (is_tag(xp, "coproc")) {
      kind = COPROC::GENERIC;
    } else {
      continue;
    }
    // entry is used again for each element, so it is cleared here; otherwise values from the one
    // before would show through.
    entry.reset(kind);
    int retval = entry.parse(xp);
    if (retval) {
      if (kind == COPROC::GENERIC) sink.message(STAMP_NONE, "failed to parse <coproc>: " + std::to_string(retval));
      continue;
    }
    // Once the table is full, further entries are read but not kept. The CPU takes one of the
    // MAX_COPROCS places.
    if (n_rsc < MAX_COPROCS) coprocs[n_rsc++] = entry;
  }
  return -112;
}

void COPROCS::write(TEXT_STREAM& out) const {
  out.print("<coprocs>\n");
  for (int i = 1; i < n_rsc && i < MAX_COPROCS; i++) coprocs[i].write(out);
  out.print("</coprocs>\n");
}

// ---------------------------------------------------------------------------
// HOST_INFO

void HOST_INFO::reset() {
  // The memset also zeroes coprocs, leaving n_rsc 0 and no CPU entry, so coprocs.reset() has to
  // come after it.
  memset(static_cast<void*>(this), 0, sizeof(*this));
  coprocs.reset();
}

namespace {

// platform_vendor and opencl_cpu_info up to "/opencl_cpu_prop".
int parse_opencl_cpu_prop(XML_READER& xp, OPENCL_CPU_PROP& p) {
  while (!xp.next_tag()) {
    if (!xp.got_tag) continue;
    if (is_tag(xp, "/opencl_cpu_prop")) return 0;
    if (xp.read_text("platform_vendor", p.platform_vendor, sizeof(p.platform_vendor))) continue;
    if (is_tag(xp, "opencl_cpu_info")) {
      if (p.opencl_prop.parse(xp, "opencl_cpu_info")) return -112;
    }
  }
  return -112;
}

}  // namespace

// Clears the record and reads up to "/host_info"; the caller has read the start tag. Unknown tags
// are passed over without a message.
int HOST_INFO::parse(XML_READER& xp, READER_SINK& sink) {
  reset();
  while (!xp.next_tag()) {
    if (!xp.got_tag) continue;
    if (is_tag(xp, "/host_info")) return 0;
    int taken = -1;
    host_fields(*this, [&](const FIELD_REF* f, size_t n) { taken = read_field(xp, f, n); });
    if (taken >= 0) {
      // Done after any field is taken, not just these; repeating it changes nothing, as -5 becomes
      // 5 and then stays 5.
      p_fpops = std::fabs(p_fpops);
      p_iops = std::fabs(p_iops);
      p_membw = std::fabs(p_membw);
      // The cast matters: tolower is undefined for negative values, which a plain char can hold.
      for (char* c = p_features; *c; c++) *c = char(tolower(static_cast<unsigned char>(*c)));
      continue;
    }
    if (is_tag(xp, "coprocs")) {
      // The result can be dropped: COPROCS::parse fails only when the reader has no further tag.
      coprocs.parse(xp, sink);
      continue;
    }
    if (is_tag(xp, "opencl_cpu_prop")) {
      OPENCL_CPU_PROP p;
      // OPENCL_DEVICE_PROP::parse doesn't clear its record, so it is done here.
      memset(static_cast<void*>(&p), 0, sizeof(p));
      // The read comes first in the condition so that the element is consumed even when there is
      // no place left for it.
      if (parse_opencl_cpu_prop(xp, p) == 0 && num_opencl_cpu_platforms < MAX_OPENCL_CPU_PLATFORMS) {
        opencl_cpu_prop[num_opencl_cpu_platforms++] = p;
      }
      continue;
    }
  }
  return -112;
}

// include_net_info false leaves out the host's identifier, domain name and address;
// include_coprocs false leaves out both the coprocessors and the OpenCL CPU platforms.
void HOST_INFO::write(TEXT_STREAM& out, bool include_net_info, bool include_coprocs) const {
  out.print("<host_info>\n");
  host_fields(const_cast<HOST_INFO&>(*this), [&](const FIELD_REF* f, size_t n) {
    for (size_t i = 0; i < n; i++) {
      // Compares addresses, not text: value points into this same object, so it equals the
      // member's array exactly when the field is that member.
      bool net = f[i].value == host_cpid || f[i].value == domain_name || f[i].value == ip_addr;
      if (net && !include_net_info) continue;
      write_field(out, f[i]);
    }
  });
  if (include_coprocs) {
    coprocs.write(out);
    for (int i = 0; i < num_opencl_cpu_platforms && i < MAX_OPENCL_CPU_PLATFORMS; i++) {
      out.print("<opencl_cpu_prop>\n");
      // The cast names the array's size, so platform_vendor must stay 256 characters long for this
      // to compile.
      write_field(out, FIELD_REF("platform_vendor",
                                 const_cast<char(&)[256]>(opencl_cpu_prop[i].platform_vendor)));
      opencl_cpu_prop[i].opencl_prop.write(out, "opencl_cpu_info");
      out.print("</opencl_cpu_prop>\n");
    }
  }
  out.print("</host_info>\n");
}

// ---------------------------------------------------------------------------
// PROXY_INFO

void PROXY_INFO::reset() {
  memset(static_cast<void*>(this), 0, sizeof(*this));
  // Both ports start at 80, the usual HTTP port, and keep it when the XML gives none.
  socks_server_port = 80;
  http_server_port = 80;
}

// Doesn't reset first. Since write leaves out false flags and empty texts, a record that is used
// again needs reset() before this, or its old values stay.
int PROXY_INFO::parse(XML_READER& xp) {
  while (!xp.next_tag()) {
    if (!xp.got_tag) continue;
    if (is_tag(xp, "/proxy_info")) return 0;
    proxy_fields(*this, [&](const FIELD_REF* f, size_t n) { read_field(xp, f, n); });
  }
  return -112;
}

void PROXY_INFO::write(TEXT_STREAM& out) const {
  out.print("<proxy_info>\n");
  proxy_fields(const_cast<PROXY_INFO&>(*this), [&](const FIELD_REF* f, size_t n) {
    for (size_t i = 0; i < n; i++) {
      // A flag is told by its tag being there: true gives an empty element such as
      // <use_http_auth/>, false gives nothing.
      if (f[i].kind == FIELD_REF::BOOL) {
        if (*static_cast<const bool*>(f[i].value)) out.print("<%s/>\n", f[i].tag);
      } else if (f[i].kind != FIELD_REF::TEXT || *static_cast<const char*>(f[i].value)) {
        write_field(out, f[i]);
      }
    }
  });
  out.print("</proxy_info>\n");
}
