/*
 * Reads, writes, copies and resets the record of a job's init data, and resolves soft-link files
 * to physical names. One field table, scalar_fields, serves both resetting and parsing, while the
 * writer and the copier have lists of their own, so a new scalar field has to go into all three.
 * Parsing resets the record once the root tag is found, then hands nested elements to their own
 * parsers. The process-wide record is a function-local static, refilled by
 * quirn_read_init_data_file and handed out by const reference or by copy.
 */
#include "runtime/init_data.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "lib/diagnostics.h"
#include "lib/fs.h"
#include "lib/proc.h"
#include "lib/text.h"
#include "lib/xml.h"

namespace {

// Every field but project_preferences and app_files, for copying.
#define INIT_DATA_PLAIN_FIELDS(X)                                                                  \
  X(major_version) X(minor_version) X(release) X(app_version) X(app_name) X(symstore)            \
  X(acct_mgr_url) X(userid) X(teamid) X(hostid) X(user_name) X(team_name) X(project_dir)         \
  X(quirn_dir) X(wu_name) X(result_name) X(authenticator) X(slot) X(client_pid)                  \
  X(user_total_credit) X(user_expavg_credit) X(host_total_credit) X(host_expavg_credit)          \
  X(resource_share_fraction) X(host_info) X(proxy_info) X(global_preferences)                    \
  X(starting_elapsed_time) X(using_sandbox) X(vm_extensions_disabled) X(rsc_fpops_est)           \
  X(rsc_fpops_bound) X(rsc_memory_bound) X(rsc_disk_bound) X(computation_deadline)               \
  X(fraction_done_start) X(fraction_done_end) X(gpu_type) X(gpu_device_num)                      \
  X(gpu_opencl_dev_index) X(gpu_usage) X(ncpus) X(vbox_window) X(no_priority_change)             \
  X(process_priority) X(process_priority_special) X(checkpoint_period) X(shm_key) X(wu_cpu_time)

template <class T>
void copy_value(T& dst, const T& src) {
  dst = src;
}
// Arrays can't be assigned, so text buffers come here. N is deduced from both sides, which keeps
// buffers of different sizes from compiling; all N bytes are copied, not just those up to the NUL.
template <size_t N>
void copy_value(char (&dst)[N], const char (&src)[N]) {
  memcpy(dst, src, N);
}

// The scalar elements of the file, in the order of the record.
template <class Fn>
void scalar_fields(APP_INIT_DATA& r, Fn fn) {
// #x makes the member's name the tag to read, so renaming a member changes the format on the
// reading side; the writer spells its tags out separately.
#define F(x) FIELD_REF(#x, r.x)
  FIELD_REF f[] = {
      F(major_version),         F(minor_version),        F(release),
      F(app_version),           F(app_name),             F(symstore),
      F(acct_mgr_url),          F(userid),               F(teamid),
      F(hostid),                F(user_name),            F(team_name),
      F(project_dir),           F(quirn_dir),            F(wu_name),
      F(result_name),           F(authenticator),        F(slot),
      F(client_pid),            F(user_total_credit),    F(user_expavg_credit),
      F(host_total_credit),     F(host_expavg_credit),   F(resource_share_fraction),
      F(starting_elapsed_time), F(using_sandbox),        F(vm_extensions_disabled),
      F(rsc_fpops_est),         F(rsc_fpops_bound),      F(rsc_memory_bound),
      F(rsc_disk_bound),        F(computation_deadline), F(fraction_done_start),
      F(fraction_done_end),     F(gpu_type),             F(gpu_device_num),
      F(gpu_opencl_dev_index),  F(gpu_usage),            F(ncpus),
      F(vbox_window),           F(no_priority_change),   F(process_priority),
      F(process_priority_special), F(checkpoint_period), F(shm_key),
      F(wu_cpu_time),
  };
#undef F
  // f is a local array of pointers into r, so fn must keep nothing from it after returning.
  fn(f, std::size(f));
}

// Zero, false or the empty text.
void clear_field(const FIELD_REF& f) {
  // Each cast relies on kind matching the type behind value. A text is emptied by its first byte
  // alone; the bytes behind it stay.
  switch (f.kind) {
    case FIELD_REF::INT: *static_cast<int*>(f.value) = 0; break;
    case FIELD_REF::DOUBLE: *static_cast<double*>(f.value) = 0; break;
    case FIELD_REF::BOOL: *static_cast<bool*>(f.value) = false; break;
    case FIELD_REF::UINT64: *static_cast<uint64_t*>(f.value) = 0; break;
    case FIELD_REF::TEXT: static_cast<char*>(f.value)[0] = 0; break;
  }
}

const char project_prefs_start[] = "<project_preferences>\n";
const char project_prefs_end[] = "</project_preferences>";

// The reader keeps the element whole; what goes between the tags on writing
// is its contents, so that a record written and read back is unchanged.
void write_project_preferences(TEXT_STREAM& out, const char* stored) {
  size_t n = strlen(stored);
  size_t head = sizeof(project_prefs_start) - 1;
  size_t tail = sizeof(project_prefs_end) - 1;
  // Both constants are 22 characters long, so a text shorter than 44 can't hold both tags; without
  // that test stored + n - tail could point before the text. An element of 45 characters has one
  // character of contents printed.
  if (n >= head + tail && strncmp(stored, project_prefs_start, head) == 0 &&
      strcmp(stored + n - tail, project_prefs_end) == 0) {
    out.print("<project_preferences>%.*s</project_preferences>\n", int(n - head - tail),
              stored + head);
  } else {
    // A text without the wrapping tags is taken as bare contents and gets its tags here.
    out.print("<project_preferences>\n%s</project_preferences>\n", stored);
  }
}

void write_text_element(TEXT_STREAM& out, const char* tag, const char* value) {
  out.print("<%s>", tag);
  write_escaped(out, value);
  out.print("</%s>\n", tag);
}

APP_INIT_DATA& process_init_data() {
  static APP_INIT_DATA aid;
  return aid;
}

}  // namespace

APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) { reset_init_data(*this); }

// The pointer has to be null before copy_init_data runs, because that frees whatever the
// destination holds.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) : project_preferences(nullptr) {
  reset_init_data(*this);
  copy_init_data(*this, other);
}

APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& other) {
  copy_init_data(*this, other);
  return *this;
}

APP_INIT_DATA::~APP_INIT_DATA() { destroy_init_data(*this); }

// Drops project_preferences without freeing it, since the constructors call this on a record that
// owns nothing yet. A caller whose record may own a text frees it first, as parse_init_data_file
// and quirn_read_init_data_file do.
void reset_init_data(APP_INIT_DATA& a) {
  scalar_fields(a, [](const FIELD_REF* fields, size_t n) {
    for (size_t i = 0; i < n; i++) clear_field(fields[i]);
  });
  a.project_preferences = nullptr;
  a.host_info.reset();
  a.proxy_info.reset();
  a.global_preferences.reset();
  // -1: no device and no priority given.
  a.gpu_device_num = -1;
  // These must follow the clearing loop, which sets the same fields to 0.
  a.gpu_opencl_dev_index = -1;
  a.process_priority = -1;
  a.process_priority_special = -1;
}

int parse_init_data_file(FILE* f, APP_INIT_DATA& aid, READER_SINK& sink) {
  TEXT_STREAM stream;
  stream.attach_file(f);
  XML_READER xp(&stream);
  // Until the start tag is found aid is left alone, so earlier values survive an empty or foreign
  // file.
  if (!xp.open_document("app_init_data")) {
    sink.message(STAMP_LOCAL_TIME, "no start tag in app init data");
    return -112;
  }
  free(aid.project_preferences);
  aid.project_preferences = nullptr;
  reset_init_data(aid);
  aid.fraction_done_start = 0;
  // A file that doesn't give fraction_done_end means the whole range from 0 to 1, unlike the 0
  // that a plain reset leaves.
  aid.fraction_done_end = 1;

  while (!xp.next_tag()) {
    if (!xp.got_tag) {
      sink.message(STAMP_LOCAL_TIME, std::string("unexpected text in init_data.xml: ") + xp.tag_text);
      continue;
    }
    // The only way out with 0; a file that ends earlier leaves the loop and gets -112 below.
    if (xp.tag_is("/app_init_data")) return 0;
    if (xp.tag_is("project_preferences")) {
      char* text = nullptr;
      // Reads straight from f, not through xp, so it depends on f standing just behind the start
      // tag that xp has taken. On failure the fields read so far stay.
      int retval = read_raw_element(f, "project_preferences", &text);
      if (retval) return retval;
      free(aid.project_preferences);
      aid.project_preferences = text;
      continue;
    }
    if (xp.tag_is("global_preferences")) {
      int retval = aid.global_preferences.parse(xp, "");
      if (retval) return retval;
      continue;
    }
    if (xp.tag_is("host_info")) {
      // No result is checked here: a host_info cut off by the end of the file shows up as the
      // missing end tag of the root.
      aid.host_info.parse(xp, sink);
      continue;
    }
    if (xp.tag_is("proxy_info")) {
      aid.proxy_info.parse(xp);
      continue;
    }
    // Zero or more is the index of the field in the table, -1 sends the element on to
    // skip_element, and other negative values count as dealt with.
    int taken = -1;
    scalar_fields(aid, [&](const FIELD_REF* fields, size_t n) {
      taken = read_field(xp, fields, n);
      if (taken >= 0 && (fields[taken].value == aid.user_name ||
                         fields[taken].value == aid.team_name)) {
        // These two names are decoded once more after read_field: &amp;amp; in the file arrives
        // here as &amp; and ends as a bare ampersand.
        decode_xml_entities(static_cast<char*>(fields[taken].value));
      }
    });
    if (taken != -1) continue;
    // Passes over the element with all it contains, so a slot nested in an unknown element doesn't
    // reach the slot field.
    xp.skip_element(xp.tag_text, false, "parse_init_data_file");
  }
  sink.message(STAMP_LOCAL_TIME, "parse_init_data_file: no end tag");
  return -112;
}

int write_init_data_file(FILE* f, const APP_INIT_DATA& a) {
  TEXT_STREAM out;
  out.attach_file(f);
  out.print(
      "<app_init_data>\n<major_version>%d</major_version>\n<minor_version>%d</minor_version>\n"
      "<release>%d</release>\n<app_version>%d</app_version>\n<userid>%d</userid>\n"
      "<teamid>%d</teamid>\n<hostid>%d</hostid>\n",
      a.major_version, a.minor_version, a.release, a.app_version, a.userid, a.teamid, a.hostid);
  // Texts are escaped so that any value reads back as it was written.
  if (a.app_name[0]) write_text_element(out, "app_name", a.app_name);
  if (a.symstore[0]) write_text_element(out, "symstore", a.symstore);
  if (a.acct_mgr_url[0]) write_text_element(out, "acct_mgr_url", a.acct_mgr_url);
  if (a.project_preferences && a.project_preferences[0]) {
    write_project_preferences(out, a.project_preferences);
  }
  if (a.team_name[0]) write_text_element(out, "team_name", a.team_name);
  if (a.user_name[0]) write_text_element(out, "user_name", a.user_name);
  if (a.project_dir[0]) write_text_element(out, "project_dir", a.project_dir);
  if (a.quirn_dir[0]) write_text_element(out, "quirn_dir", a.quirn_dir);
  if (a.authenticator[0]) write_text_element(out, "authenticator", a.authenticator);
  if (a.wu_name[0]) write_text_element(out, "wu_name", a.wu_name);
  if (a.result_name[0]) write_text_element(out, "result_name", a.result_name);
  out.print("<shm_key>%d</shm_key>\n", a.shm_key);
  out.print("<slot>%d</slot>\n", a.slot);
  out.print("<client_pid>%d</client_pid>\n", a.client_pid);
  // %f keeps six decimals: 12.5 is written as 12.500000, and anything finer than a millionth is
  // rounded.
  out.print("<wu_cpu_time>%f</wu_cpu_time>\n", a.wu_cpu_time);
  out.print("<starting_elapsed_time>%f</starting_elapsed_time>\n", a.starting_elapsed_time);
  out.print("<using_sandbox>%d</using_sandbox>\n", a.using_sandbox ? 1 : 0);
  out.print("<vm_extensions_disabled>%d</vm_extensions_disabled>\n",
            a.vm_extensions_disabled ? 1 : 0);
  out.print("<user_total_credit>%f</user_total_credit>\n", a.user_total_credit);
  out.print("<user_expavg_credit>%f</user_expavg_credit>\n", a.user_expavg_credit);
  out.print("<host_total_credit>%f</host_total_credit>\n", a.host_total_credit);
  out.print("<host_expavg_credit>%f</host_expavg_credit>\n", a.host_expavg_credit);
  out.print("<resource_share_fraction>%f</resource_share_fraction>\n", a.resource_share_fraction);
  out.print("<checkpoint_period>%f</checkpoint_period>\n", a.checkpoint_period);
  out.print("<fraction_done_start>%f</fraction_done_start>\n", a.fraction_done_start);
  out.print("<fraction_done_end>%f</fraction_done_end>\n", a.fraction_done_end);
  write_text_element(out, "gpu_type", a.gpu_type);
  out.print("<gpu_device_num>%d</gpu_device_num>\n", a.gpu_device_num);
  out.print("<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n", a.gpu_opencl_dev_index);
  out.print("<gpu_usage>%f</gpu_usage>\n", a.gpu_usage);
  out.print("<ncpus>%f</ncpus>\n", a.ncpus);
  out.print("<rsc_fpops_est>%f</rsc_fpops_est>\n", a.rsc_fpops_est);
  out.print("<rsc_fpops_bound>%f</rsc_fpops_bound>\n", a.rsc_fpops_bound);
  out.print("<rsc_memory_bound>%f</rsc_memory_bound>\n", a.rsc_memory_bound);
  out.print("<rsc_disk_bound>%f</rsc_disk_bound>\n", a.rsc_disk_bound);
  out.print("<computation_deadline>%f</computation_deadline>\n", a.computation_deadline);
  out.print("<vbox_window>%d</vbox_window>\n", a.vbox_window ? 1 : 0);
  out.print("<no_priority_change>%d</no_priority_change>\n", a.no_priority_change ? 1 : 0);
  out.print("<process_priority>%d</process_priority>\n", a.process_priority);
  out.print("<process_priority_special>%d</process_priority_special>\n",
            a.process_priority_special);
  a.host_info.write(out, true, true);
  a.proxy_info.write(out);
  a.global_preferences.write(out);
  for (const std::string& name : a.app_files) write_text_element(out, "app_file", name.c_str());
  out.print("</app_init_data>\n");
  return 0;
}

void copy_init_data(APP_INIT_DATA& dst, const APP_INIT_DATA& src) {
  // Without this, freeing the destination's project_preferences would free the source's text
  // before it is duplicated.
  if (&dst == &src) return;
#define COPY(x) copy_value(dst.x, src.x);
  INIT_DATA_PLAIN_FIELDS(COPY)
#undef COPY
  free(dst.project_preferences);
  // dst gets a text of its own, so that each record's destructor frees a different block.
  dst.project_preferences = src.project_preferences ? strdup(src.project_preferences) : nullptr;
  dst.app_files = src.app_files;
}

void destroy_init_data(APP_INIT_DATA& aid) {
  free(aid.project_preferences);
  // Nulled so that a second call, such as the destructor's after an explicit one, doesn't free the
  // text twice.
  aid.project_preferences = nullptr;
  aid.app_files.clear();
}

int quirn_read_init_data_file() {
  APP_INIT_DATA& aid = process_init_data();
  free(aid.project_preferences);
  aid.project_preferences = nullptr;
  reset_init_data(aid);
  // Set before reading, so it survives when the file can't be opened or has no start tag. Once a
  // start tag is found the parser resets the record, and a file without a checkpoint_period
  // element then leaves 0, not 300.
  aid.checkpoint_period = 300;

  int retval = read_init_data_file(".", aid, stderr_reader_sink());
  if (retval) {
    char stamp[64];
    fprintf(stderr, "%s Can't %s init data file - running in standalone mode\n",
            message_stamp(stamp, sizeof(stamp)), retval == -108 ? "open" : "parse");
  }
  return retval;
}

int read_init_data_file(const std::string& dir, APP_INIT_DATA& aid, READER_SINK& sink) {
  std::string path = path_in(dir, INIT_DATA_FILE);
  FILE* f = path_exists(path.c_str()) ? open_file_retrying(path.c_str(), "r") : nullptr;
  if (!f) return -108;
  int retval = parse_init_data_file(f, aid, sink);
  fclose(f);
  return retval;
}

int quirn_copy_init_data(APP_INIT_DATA& dst) {
  copy_init_data(dst, process_init_data());
  return 0;
}

const APP_INIT_DATA& quirn_init_data() { return process_init_data(); }

namespace {

// The first line of a plain file named name (at most 511 characters), or
// false when name is a symbolic link, won't open or starts empty.
bool read_first_line(const char* name, char* line, int size) {
  // The name of a real symbolic link counts as already physical, even if its target holds a
  // soft_link element.
  if (is_symbolic_link(name)) return false;
  FILE* f = open_file_retrying(name, "r");
  if (!f) return false;
  char* got = fgets(line, size, f);
  fclose(f);
  return got && line[0];
}

}  // namespace

int quirn_resolve_soft_link(const char* name, char* out, int len) {
  if (!name) return -116;
  // The name goes in first, so that the early return below leaves it as the result. With len of 0
  // or less nothing is written to out, and the result is still 0.
  if (len > 0) bounded_copy(out, name, size_t(len));
  char line[512];
  if (!read_first_line(name, line, sizeof(line))) return 0;
  // A short buffer cuts the text before its blanks are trimmed: with len 8, two blanks and
  // ../../projects leave ../.. in out.
  if (strstr(line, "<soft_link>") && len > 0) find_element_text(line, "<soft_link>", out, len);
  return 0;
}

int quirn_resolve_soft_link(const char* name, std::string& out) {
  if (!name) return -116;
  out = name;
  char line[512];
  if (!read_first_line(name, line, sizeof(line))) return 0;
  if (strstr(line, "<soft_link>")) find_element_text(line, "<soft_link>", out);
  return 0;
}

std::string resolve_soft_link_in(const std::string& dir, const std::string& name) {
  std::string logical = path_in(dir, name);
  char line[512];
  // The file is looked up in dir, not in the working directory, and the fallback is the path in
  // dir.
  if (!read_first_line(logical.c_str(), line, sizeof(line)) || !strstr(line, "<soft_link>")) return logical;
  std::string physical = name;
  find_element_text(line, "<soft_link>", physical);
  // For dir slot and the text ../projects/real.xml this gives slot/../projects/real.xml; an
  // absolute text stays as it is.
  return path_in(dir, physical);
}
