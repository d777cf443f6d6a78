#include "supervisor/check/job_check.h"

#include <cstdarg>
#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "jobfiles/vbox_job.h"
#include "lib/fs.h"
#include "lib/text.h"
#include "runtime/init_data.h"
#include "supervisor/check/job_elements.h"
#include "supervisor/check/os_types.h"
#include "supervisor/start_failure.h"
#include "supervisor/startup.h"
#include "supervisor/state.h"
#include "vm/qemu/qemu_job_check.h"

// The severities serve as exit statuses themselves, so their numeric order matters: one error
// among many warnings gives the error's number, and a report without findings gives 0.
int CHECK_REPORT::exit_status() const {
  int status = 0;
  for (const CHECK_FINDING& f : findings) status = f.severity > status ? f.severity : status;
  return status;
}

namespace {

const double megabyte = 1048576;
const int max_port = 65535;
const int medium_missing = creation_medium_missing;
const int os_type_refused = creation_os_type_refused;
// Creation's result for a 64-bit guest on a host that can't accelerate it.
const int no_acceleration = creation_no_acceleration;

// The attribute lets the compiler check the arguments against the format. Text from the job file
// belongs in the arguments, never in the format, where a percent sign would be taken as a
// conversion.
void add(CHECK_REPORT& r, CHECK_SEVERITY severity, const std::string& element, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void add(CHECK_REPORT& r, CHECK_SEVERITY severity, const std::string& element, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  r.findings.push_back({severity, element, vformatted_text(format, ap)});
  va_end(ap);
}

// The element name of a tag text: "name", "name/" and "name /" all give name.
std::string element_name(const char* tag_text, bool& self_closing) {
  std::string name = tag_text;
  self_closing = !name.empty() && name.back() == '/';
  if (self_closing) name.pop_back();
  while (!name.empty() && isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  return name;
}

// Trims blanks at both ends and keeps the result within 40 bytes: a text of 50 bytes becomes its
// first 37 and three dots. Text of blanks alone gives an empty string, which the callers take as
// nothing to report, so the indentation between elements raises no warning.
std::string shorten(const char* text) {
  std::string s = text;
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  s = s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
  if (s.size() > 40) s = s.substr(0, 37) + "...";
  return s;
}

void report_unknown(CHECK_REPORT& r, const std::vector<JOB_ELEMENT>& list, const std::string& name,
                    const char* inside) {
  // A rule's part given outside its rule.
  if (&list == &job_elements() && find_job_element(port_forward_elements(), name)) {
    add(r, CHECK_WARNING, name, "belongs inside a <port_forward> rule; in <%s> it is ignored", inside);
    return;
  }
  std::string near = closest_name(list, name);
  if (near.empty()) {
    add(r, CHECK_WARNING, name, "unknown element in <%s>, ignored", inside);
  } else {
    add(r, CHECK_WARNING, name, "unknown element in <%s>, ignored; did you mean <%s>?", inside,
        near.c_str());
  }
}

const char* kind_words(JOB_VALUE_KIND kind) {
  switch (kind) {
    case JOB_NUMBER: return "a number";
    case JOB_INT: return "a whole number";
    case JOB_FLAG: return "a flag (empty element, or 0 or 1)";
    default: return "plain text";
  }
}

// The value of the element's next occurrence in the file's text, from at on
// (which moves past it); "" when there is none.
std::string raw_value(const std::string& text, const std::string& name, size_t& at) {
  std::string open = "<" + name + ">";
  size_t start = text.find(open, at);
  if (start == std::string::npos) return at = text.size(), "";
  start += open.size();
  size_t end = text.find('<', start);
  at = end == std::string::npos ? text.size() : end;
  std::string v = text.substr(start, at - start);
  size_t a = v.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return v.substr(a, v.find_last_not_of(" \t\r\n") - a + 1);
}

// A whole number written with a leading 0, which the reader takes as octal.
bool octal_looking(const std::string& v) {
  std::string digits = v[0] == '+' || v[0] == '-' ? v.substr(1) : v;
  return digits.size() > 1 && digits[0] == '0' && isdigit(static_cast<unsigned char>(digits[1])) &&
         digits.find_first_not_of("0123456789") == std::string::npos;
}

std::string without_leading_zeros(std::string v) {
  size_t sign = v[0] == '+' || v[0] == '-' ? 1 : 0;
  size_t first = v.find_first_not_of('0', sign);
  return v.substr(0, sign) + (first == std::string::npos ? "0" : v.substr(first));
}

void report_refused(CHECK_REPORT& r, const JOB_ELEMENT& e, bool self_closing, const std::string& where,
                    const std::string& value) {
  std::string element = where.empty() ? e.name : where + " " + e.name;
  if (self_closing) {
    add(r, CHECK_ERROR, element, "the empty form <%s/> is not read for %s; the element is ignored",
        e.name, kind_words(e.kind));
  } else if (e.kind == JOB_INT && octal_looking(value)) {
    add(r, CHECK_ERROR, element,
        "the value is not %s the reader takes; the element is ignored: with its leading 0, \"%s\" is read as an "
        "octal number (base 8), in which 8 and 9 are no digits; write %s",
        kind_words(e.kind), value.c_str(), without_leading_zeros(value).c_str());
  } else {
    add(r, CHECK_ERROR, element, "the value is not %s the reader takes; the element is ignored",
        kind_words(e.kind));
  }
}

// A whole number the reader took as octal for its leading 0.
void report_octal(CHECK_REPORT& r, const JOB_ELEMENT& e, const std::string& where, const std::string& value,
                  double number) {
  if (e.kind != JOB_INT || !octal_looking(value)) return;
  std::string element = where.empty() ? e.name : where + " " + e.name;
  add(r, CHECK_WARNING, element,
      "with its leading 0, \"%s\" is read as an octal number (base 8): %.0f, not %s", value.c_str(), number,
      without_leading_zeros(value).c_str());
}

bool in_port_range(int port) { return port >= 1 && port <= max_port; }

// The job reader's walk, item by item, for what the parsed record can't
// tell: names it does not know, values it refuses, repeated elements, stray
// text and dropped rules.
struct WALK : JOB_WALK {
  CHECK_REPORT& r;
  std::string text;                      // the file's, for the values as written
  std::map<std::string, size_t> cursor;  // where each element's next value is looked for
  std::map<std::string, int> counts;
  std::set<std::string> refused;  // given, but not read
  double last_vram = 0;
  bool vram_seen = false;
  int rules = 0;
  std::string rule;        // the rule being read, as findings name it
  bool skip_text = false;  // the next text is an unknown element's inside

  explicit WALK(CHECK_REPORT& report) : r(report) {}

  void item(const JOB_ITEM& i) override {
    if (i.kind == JOB_ITEM::TEXT) {
      std::string t = shorten(i.text);
      if (!skip_text && !t.empty()) {
        add(r, CHECK_WARNING, i.in_rule ? rule : "vbox_job", "stray text \"%s\" is ignored", t.c_str());
      }
      skip_text = false;
      return;
    }
    skip_text = false;
    switch (i.kind) {
      case JOB_ITEM::RULE_START:
        rule = "port_forward #" + std::to_string(++rules);
        break;
      case JOB_ITEM::RULE_END:
        check_rule(*i.rule);
        break;
      case JOB_ITEM::TAKEN:
        report_octal(r, *i.element, i.in_rule ? rule : "", written(i.element->name), i.value);
        if (i.in_rule) break;
        counts[i.element->name]++;
        if (strcmp(i.element->name, "vram_size_mb") == 0) {
          last_vram = i.value;
          vram_seen = true;
        }
        break;
      case JOB_ITEM::SKIPPED:
        skipped(i);
        break;
      case JOB_ITEM::TEXT:
        break;
    }
  }

  // A tag the reader did not take; end tags say nothing.
  void skipped(const JOB_ITEM& i) {
    if (i.text[0] == '/') return;
    bool self_closing;
    std::string name = element_name(i.text, self_closing);
    const std::vector<JOB_ELEMENT>& known = i.in_rule ? port_forward_elements() : job_elements();
    const JOB_ELEMENT* e = find_job_element(known, name);
    if (!e) {
      report_unknown(r, known, name, i.in_rule ? "port_forward" : "vbox_job");
      skip_text = !self_closing;
      return;
    }
    if (e->kind == JOB_RULE) {
      add(r, CHECK_ERROR, "port_forward", "an empty <port_forward/> holds no rule");
      return;
    }
    report_refused(r, *e, self_closing, i.in_rule ? rule : "", self_closing ? "" : written(name));
    if (!i.in_rule) refused.insert(name);
  }

  // The element's next value as the file writes it.
  std::string written(const std::string& name) { return raw_value(text, name, cursor[name]); }

  // The rule as the reader read it, at its end.
  void check_rule(const VBOX_PORT_FORWARD& p) {
    const int host = p.host_port, guest = p.guest_port, nports = p.nports;
    if (host == 0 || guest == 0) {
      add(r, CHECK_ERROR, rule, "the rule has no %s and is dropped", host == 0 ? "host_port" : "guest_port");
      return;
    }
    if (!in_port_range(host) || !in_port_range(guest)) {
      add(r, CHECK_ERROR, rule, "%d to %d: ports run from 1 to %d; VirtualBox refuses the rule", host, guest,
          max_port);
    }
    if (nports < 0) {
      add(r, CHECK_ERROR, rule, "nports %d adds no rule at all", nports);
    } else if (nports > 1 && (static_cast<long long>(host) + nports - 1 > max_port ||
                              static_cast<long long>(guest) + nports - 1 > max_port)) {
      add(r, CHECK_WARNING, rule, "%d ports from %d to %d run past port %d; the rules stop there", nports, host,
          guest, max_port);
    }
    if (p.is_remote) {
      add(r, CHECK_WARNING, rule,
          "is_remote: host port %d listens on every address of the volunteer's machine, not only "
          "127.0.0.1",
          host);
    }
  }

  // Elements given more than once, once the walk is over.
  void check_repeats() {
    for (const auto& [name, n] : counts) {
      const JOB_ELEMENT* e = find_job_element(job_elements(), name);
      if (n > 1 && e && e->kind != JOB_TEXT_LIST) {
        add(r, CHECK_WARNING, name, "given %d times; only the last one counts", n);
      }
    }
  }
};

// 0: stays in "shared"; 1: leaves it; 2: holds ".." but stays.
int shared_name_escape(const std::string& name) {
  if (!name.empty() && name[0] == '/') return 1;
  // depth is the number of folders below "shared" that the path has reached so far. "a/../b" goes
  // 1, 0, 1 and returns 2, while "a/../../b" goes 1, 0, -1 and returns 1 at once. Empty parts and
  // "." leave the depth alone.
  int depth = 0;
  bool climbs = false;
  size_t at = 0;
  // The last part has no slash after it, so slash is set to the end and at then passes the size,
  // which ends the loop. An empty name makes one turn and returns 0.
  while (at <= name.size()) {
    size_t slash = name.find('/', at);
    if (slash == std::string::npos) slash = name.size();
    std::string part = name.substr(at, slash - at);
    at = slash + 1;
    if (part == "..") {
      climbs = true;
      if (--depth < 0) return 1;
    } else if (!part.empty() && part != ".") {
      depth++;
    }
  }
  return climbs ? 2 : 0;
}

// An option that was not given has an empty name, which counts as staying inside, so callers pass
// every name without testing it first.
void check_shared_name(CHECK_REPORT& r, const char* element, const std::string& name) {
  int escape = shared_name_escape(name);
  if (escape == 1) {
    add(r, CHECK_ERROR, element,
        "\"%s\" would leave \"shared\"; vmcarrier refuses it, so the file is never seen",
        name.c_str());
  } else if (escape == 2) {
    add(r, CHECK_WARNING, element, "\"%s\" holds \"..\", which vmcarrier may refuse; name the file directly",
        name.c_str());
  }
}

void check_shared_names(const VBOX_JOB& job, CHECK_REPORT& r) {
  check_shared_name(r, "fraction_done_filename", job.fraction_done_filename);
  check_shared_name(r, "heartbeat_filename", job.heartbeat_filename);
  check_shared_name(r, "completion_trigger_file", job.completion_trigger_file);
  check_shared_name(r, "temporary_exit_trigger_file", job.temporary_exit_trigger_file);
  for (const std::string& n : job.trickle_trigger_file) check_shared_name(r, "trickle_trigger_file", n);
  for (const VBOX_INTERMEDIATE_UPLOAD& u : job.intermediate_upload_file) {
    check_shared_name(r, "intermediate_upload_file", u.file);
  }
  for (const std::string& n : job.copy_to_shared) check_shared_name(r, "copy_to_shared", n);
}

// Disks and drives whose use depends on ISO contextualization.
void check_disk_combinations(const VBOX_JOB& job, CHECK_REPORT& r) {
  if (job.boot_iso && !job.enable_isocontextualization) {
    add(r, CHECK_WARNING, "boot_iso",
        "the VM boots from the DVD drive first, but no ISO is attached without "
        "<enable_isocontextualization/>");
  }
  if (job.enable_cache_disk && !job.enable_isocontextualization) {
    add(r, CHECK_WARNING, "enable_cache_disk",
        "the cache disk is attached only with <enable_isocontextualization/>; here it is not");
  }
  if (!job.multiattach_vdi_file.empty() && job.enable_isocontextualization) {
    add(r, CHECK_WARNING, "multiattach_vdi_file",
        "with <enable_isocontextualization/> no disk image is attached, so this one is not");
  }
  if (job.enable_isocontextualization && job.vm_disk_controller_model == "PIIX4") {
    add(r, CHECK_WARNING, "vm_disk_controller_model",
        "PIIX4 is replaced by a sata controller of model IntelAHCI with "
        "<enable_isocontextualization/>");
  }
}

// Forwarding and the network cable, which need the network.
void check_network_combinations(const VBOX_JOB& job, CHECK_REPORT& r) {
  if (!job.enable_network) {
    if (job.network_bridged_mode) {
      add(r, CHECK_WARNING, "network_bridged_mode",
          "the network cable stays unplugged without <enable_network/>");
    }
    // The single port and the list of rules share one finding, which names pf_guest_port when both
    // are given.
    if (job.pf_guest_port != 0 || !job.port_forward.empty()) {
      add(r, CHECK_WARNING, job.pf_guest_port != 0 ? "pf_guest_port" : "port_forward",
          "no port is forwarded without <enable_network/>");
    }
  }
  // This holds with or without the network, so it stands outside the block above. The dry run sets
  // the same field to 0 before it creates the VM.
  if (job.pf_host_port != 0) {
    add(r, CHECK_WARNING, "pf_host_port",
        "replaced at start-up by the port remembered in the checkpoint (a free port on the "
        "first start); %d is never used",
        job.pf_host_port);
  }
}

// The guest's files and data formats that another option makes idle.
void check_exchange_combinations(const VBOX_JOB& job, const WALK& w, CHECK_REPORT& r) {
  if (job.enable_vela_dataformat && !job.enable_floppyio && job.job_duration == 0) {
    add(r, CHECK_WARNING, "enable_vela_dataformat",
        "does nothing here: the environment lines go to the guest through <enable_floppyio/>, and "
        "the file \"output\" is written only when a <job_duration> is reached");
  }
  if (job.enable_zuvo) add(r, CHECK_WARNING, "enable_zuvo", "is read and used by nothing");
  if (job.job_duration != 0 && !job.fraction_done_filename.empty()) {
    add(r, CHECK_WARNING, "fraction_done_filename",
        "not read while <job_duration> is set: progress is the elapsed time over the duration");
  }
  // The question is whether the element was written at all, so the walk's count is asked and not
  // the parsed value.
  if (w.counts.count("minimum_heartbeat_interval") && job.heartbeat_filename.empty()) {
    add(r, CHECK_WARNING, "minimum_heartbeat_interval", "does nothing without <heartbeat_filename>");
  }
}

// What needs "shared", in a job without it.
void check_unshared(const VBOX_JOB& job, CHECK_REPORT& r) {
  if (!job.copy_to_shared.empty()) {
    add(r, CHECK_WARNING, "copy_to_shared", "nothing is copied without <enable_shared_directory/>");
  }
  if (job.copy_cmdline_to_shared) {
    add(r, CHECK_WARNING, "copy_cmdline_to_shared",
        "\"shared\" is neither created nor shared with the guest without "
        "<enable_shared_directory/>");
  }
  // One row for each option that names a file the guest writes. A list option gives a single
  // finding, however many entries it has.
  const struct {
    const char* element;
    bool set;
  } guest_files[] = {
      {"fraction_done_filename", !job.fraction_done_filename.empty()},
      {"heartbeat_filename", !job.heartbeat_filename.empty()},
      {"completion_trigger_file", !job.completion_trigger_file.empty()},
      {"temporary_exit_trigger_file", !job.temporary_exit_trigger_file.empty()},
      {"trickle_trigger_file", !job.trickle_trigger_file.empty()},
      {"intermediate_upload_file", !job.intermediate_upload_file.empty()},
  };
  for (const auto& g : guest_files) {
    if (g.set) {
      add(r, CHECK_WARNING, g.element,
          "the guest can't write into \"shared\": it is shared with the guest only with "
          "<enable_shared_directory/>");
    }
  }
}

// Options whose effect depends on another one that is missing.
void check_combinations(const VBOX_JOB& job, const WALK& w, CHECK_REPORT& r) {
  if (job.enable_scratch_directory && !job.enable_shared_directory) {
    add(r, CHECK_WARNING, "enable_scratch_directory",
        "the scratch folder is shared with the guest, but it is created only with "
        "<enable_shared_directory/>");
  }
  check_disk_combinations(job, r);
  check_network_combinations(job, r);
  check_exchange_combinations(job, w, r);
  if (!job.enable_shared_directory) check_unshared(job, r);
  // A difference between the number in the file and the parsed one shows that the reader limited
  // it: 8 is reported as becoming 16. Without vram_seen, a job that leaves the element out would
  // compare the initial 0 with the reader's value and be warned for nothing.
  if (w.vram_seen && w.last_vram != job.vram_size_mb) {
    add(r, CHECK_WARNING, "vram_size_mb", "%g MB is outside 16 to 128 and becomes %g MB",
        w.last_vram, job.vram_size_mb);
  }
  if (job.pf_guest_port != 0 && !in_port_range(job.pf_guest_port)) {
    add(r, CHECK_ERROR, "pf_guest_port", "%d is not a port (1 to %d)", job.pf_guest_port, max_port);
  }
}

// A status as vmcarrier gives it to the client; VirtualBox's codes also in
// hexadecimal, as VirtualBox prints them.
std::string status_words(int status) {
  char buf[64];
  // VirtualBox's codes have the top bit set and so are large negative numbers as int: 0x80BB0004
  // prints as "-2135228412 (0x80BB0004)". Small codes such as -108 stay plain decimals.
  if (status < -100000) {
    snprintf(buf, sizeof buf, "%d (0x%08X)", status, static_cast<unsigned>(status));
  } else {
    snprintf(buf, sizeof buf, "%d", status);
  }
  return buf;
}

// What vmcarrier does when starting the VM fails this way.
std::string ending_words(const START_VERDICT& v) {
  if (!v.fatal) {
    return "vmcarrier exits temporarily and the client tries again in " +
           std::to_string(SUPERVISOR_STATE().temporary_exit_delay) + " s";
  }
  return "vmcarrier ends the job with status " + status_words(v.status);
}

// The finding's weight follows the ending: a job that can only end is an error.
CHECK_SEVERITY ending_severity(const START_VERDICT& v) { return v.fatal ? CHECK_ERROR : CHECK_WARNING; }

// Ends the job the way VirtualBox's refusal of a missing medium does.
// A relative path is the slot's.
void need_file(CHECK_REPORT& r, const std::string& slot, const char* element, const std::string& path,
               const char* what, std::set<int>& foreseen) {
  if (path_exists(path_in(slot, path).c_str())) return;
  START_VERDICT v = start_failure_verdict(creation_result(medium_missing));
  add(r, ending_severity(v), element, "%s \"%s\" is missing: VirtualBox refuses it, and %s", what, path.c_str(),
      ending_words(v).c_str());
  foreseen.insert(medium_missing);
}

void check_files(const std::string& slot, const VBOX_JOB& job, const APP_INIT_DATA& aid, CHECK_REPORT& r,
                 std::set<int>& foreseen) {
  if (job.enable_isocontextualization) {
    need_file(r, slot, "enable_isocontextualization", "vm_isocontext.iso", "the ISO image", foreseen);
    if (job.enable_cache_disk) need_file(r, slot, "enable_cache_disk", "vm_cache.vdi", "the cache disk", foreseen);
  } else if (job.multiattach_vdi_file.empty()) {
    need_file(r, slot, "vm_image.vdi", "vm_image.vdi", "the disk image", foreseen);
  } else {
    // The parent lives in the project directory (the slot without init data).
    need_file(r, slot, "multiattach_vdi_file", std::string(aid.project_dir) + "/" + job.multiattach_vdi_file,
              "the multi-attach parent disk", foreseen);
  }
  if (job.enable_shared_directory) {
    for (const std::string& n : job.copy_to_shared) {
      if (shared_name_escape(n) == 0 && !path_exists(path_in(slot, n).c_str())) {
        add(r, CHECK_WARNING, "copy_to_shared", "\"%s\" is not in the slot directory; nothing is copied",
            n.c_str());
      }
    }
  }
}

// False when VirtualBox refuses the guest OS type, which is then told.
bool check_os_name(const std::string& os_name, CHECK_REPORT& r) {
  std::string listed, description;
  if (known_os_type(os_name, listed, description)) {
    if (os_name != listed) {
      add(r, CHECK_WARNING, "os_name", "VirtualBox lists this guest OS type as \"%s\" (%s)", listed.c_str(),
          description.c_str());
    }
    return true;
  }
  START_VERDICT v = start_failure_verdict(creation_result(os_type_refused));
  std::string near = closest_os_type(os_name);
  std::string hint;
  if (!near.empty() && known_os_type(near, listed, description))
    hint = "; did you mean \"" + near + "\" (" + description + ")?";
  add(r, ending_severity(v), "os_name",
      "\"%s\" is not a guest OS type VirtualBox knows: it refuses to create the VM, and %s%s",
      os_name.c_str(), ending_words(v).c_str(), hint.c_str());
  return false;
}

// A result of run: a code of the error table with its text, VirtualBox's in
// hexadecimal.
std::string result_words(int result) {
  // The limit is the one in status_words, so a code is shown either in hexadecimal or with its
  // text from the error table, not both.
  if (result < -100000) return status_words(result);
  return status_words(result) + " (" + error_text(result) + ")";
}

// Why creation switches hardware acceleration off on this host, in words;
// empty when it does not. The verdict is creation's own, on the CPU count
// start-up gives a client without --nthreads.
std::string no_acceleration_words(const APP_INIT_DATA& aid, const char* flags_source) {
  switch (acceleration_refusal(aid)) {
    case NO_ACCELERATION::none:
      return "";
    case NO_ACCELERATION::no_cpu_extensions:
      return std::string("the processor offers no hardware virtualisation (no vmx or svm in ") + flags_source + ")";
    case NO_ACCELERATION::under_hypervisor:
      return std::string("the host itself runs under a hypervisor (") + flags_source +
             "), where vmcarrier switches hardware acceleration off";
    case NO_ACCELERATION::failed_before:
      return "the client reports that hardware acceleration failed before (vm_extensions_disabled)";
    case NO_ACCELERATION::legacy_one_cpu:
      return "a client of 7.2.16 or older with one CPU gets no hardware acceleration";
  }
  return "";
}

// Adds to foreseen the result of run that its findings foresee, so that the
// dry run does not tell it twice.
void check_host(const VBOX_JOB& job, const APP_INIT_DATA& aid, const HOST_FACTS& host,
               const char* flags_source, const WALK& w, CHECK_REPORT& r, std::set<int>& foreseen) {
  if (job.os_name.empty()) {
    if (!w.refused.count("os_name")) {
      add(r, CHECK_WARNING, "os_name", "not given; VirtualBox is asked for an empty guest OS type");
    }
  }
  if (job.memory_size_mb <= 0 && !w.refused.count("memory_size_mb")) {
    if (w.counts.count("memory_size_mb")) {
      add(r, CHECK_WARNING, "memory_size_mb",
          "%g MB, which VirtualBox refuses, unless the client passes --memory_size_mb",
          job.memory_size_mb);
    } else {
      add(r, CHECK_WARNING, "memory_size_mb",
          "not given; the VM gets 0 MB, which VirtualBox refuses, unless the client passes "
          "--memory_size_mb");
    }
  }
  double host_memory = aid.host_info.m_nbytes > 0 ? aid.host_info.m_nbytes : host.memory_bytes;
  if (host_memory > 0 && job.memory_size_mb * megabyte > host_memory) {
    add(r, CHECK_WARNING, "memory_size_mb", "%.0f MB is more than the host's %.0f MB",
        job.memory_size_mb, host_memory / megabyte);
  }
  // VirtualBox refuses the type before anything is asked of the host.
  if (!job.os_name.empty() && !check_os_name(job.os_name, r)) {
    foreseen.insert(os_type_refused);
    return;
  }
  if (job.os_name.find("_64") == std::string::npos) return;
  std::string why = no_acceleration_words(aid, flags_source);
  if (why.empty()) return;
  START_VERDICT v = start_failure_verdict(creation_result(no_acceleration));
  add(r, ending_severity(v), "os_name",
      "%s is a 64-bit guest, which needs hardware virtualisation; it would not start here: %s; %s",
      job.os_name.c_str(), why.c_str(), ending_words(v).c_str());
  foreseen.insert(no_acceleration);
}

// The client's init_data.xml, or what the dry run takes without one; true
// for a run without a client.
bool read_init_data(const std::string& slot, APP_INIT_DATA& aid, CHECK_REPORT& r) {
  bool standalone = true;
  std::string path = path_in(slot, INIT_DATA_FILE);
  if (path_exists(path.c_str())) {
    FILE* f = fopen(path.c_str(), "re");
    int rc = -108;
    if (f) {
      // The findings tell what matters in their own words.
      READER_MESSAGES untold;
      rc = parse_init_data_file(f, aid, untold);
      fclose(f);
    }
    if (rc != 0) {
      add(r, CHECK_ERROR, INIT_DATA_FILE, "can't be read (%d, %s); vmcarrier would run without a client",
          rc, error_text(rc));
      reset_init_data(aid);
    } else {
      standalone = false;
    }
  }
  if (standalone) {
    aid.major_version = 8;
    aid.minor_version = 0;
    aid.release = 0;
    aid.ncpus = 1;
    snprintf(aid.project_dir, sizeof aid.project_dir, "%s", slot.c_str());
    r.notes.push_back(
        "no init_data.xml: the VM is named as in a run without a client; the dry run takes a client "
        "8.0.0 with 1 CPU, and the slot directory as project directory");
  }
  return standalone;
}

// The processor flags the client gave (none when its host report names none,
// as vmcarrier reads them), else, without a client, this host's; where they
// came from.
const char* take_cpu_flags(const HOST_FACTS& host, bool standalone, APP_INIT_DATA& aid, CHECK_REPORT& r) {
  if (aid.host_info.p_features[0] || !standalone) return "init_data.xml";
  snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features, "%s", host.cpu_flags.c_str());
  if (host.cpu_flags.empty()) r.notes.push_back("this host's processor flags could not be read");
  return "/proc/cpuinfo";
}

// Reads vbox_job.xml, following the reader's walk; false when start-up would
// end the job over it.
bool read_job(const std::string& slot, VBOX_JOB& job, WALK& walk, CHECK_REPORT& r) {
  // The walk's findings tell what the reader's messages say.
  READER_MESSAGES untold;
  read_file_string(path_in(slot, "vbox_job.xml").c_str(), walk.text, 0, false);
  int rc = job.parse(slot, untold, &walk);
  if (rc == -108) {
    // Start-up ends the job with the reader's result.
    add(r, CHECK_ERROR, "vbox_job.xml", "can't be opened; vmcarrier ends the job with status %d", rc);
    return false;
  }
  walk.check_repeats();
  if (rc != 0) {
    add(r, CHECK_ERROR, "vbox_job.xml",
        "the root element is not <vbox_job> or the file ends before </vbox_job>; vmcarrier ends the "
        "job with status %d",
        rc);
    return false;
  }
  return true;
}

// Creates the VM on paper; a failure no finding foresaw is one of its own.
void check_dry_run(const VBOX_JOB& job, const APP_INIT_DATA& aid, bool standalone, const std::string& slot,
                   const std::set<int>& foreseen, CHECK_REPORT& r) {
  r.dry_run_done = dry_run_create_vm(job, aid, standalone, slot, r.dry_run);
  if (!r.dry_run_done) {
    r.notes.push_back("no dry run: " + r.dry_run.log);
  } else if (r.dry_run.result != 0 && !foreseen.count(r.dry_run.result)) {
    START_VERDICT v = start_failure_verdict(creation_result(r.dry_run.result));
    add(r, ending_severity(v), "vbox_job.xml", "creating the VM would fail with %s; %s",
        result_words(r.dry_run.result).c_str(), ending_words(v).c_str());
  }
}

// A QEMU job: its own findings and plan in place of VirtualBox's dry run.
void check_qemu(const std::string& slot, const VBOX_JOB& job, const APP_INIT_DATA& aid, bool standalone,
                CHECK_REPORT& r) {
  QEMU_JOB_CHECK c;
  int memory = job.memory_size_mb >= 1 ? int(job.memory_size_mb) : 256;
  int cpus = aid.ncpus >= 1 ? int(aid.ncpus) : 1;
  check_qemu_job(job, slot, job_vm_name(aid, standalone), memory, cpus, host_qemu_accel(), c);
  for (const QEMU_JOB_FINDING& f : c.findings)
    r.findings.push_back({f.error ? CHECK_ERROR : CHECK_WARNING, f.element, f.text});
  r.qemu_plan = c.lines;
}

}  // namespace

void check_slot(const std::string& slot, const HOST_FACTS& host, CHECK_REPORT& r) {
  APP_INIT_DATA aid;
  bool standalone = read_init_data(slot, aid, r);
  const char* flags_source = take_cpu_flags(host, standalone, aid, r);
  VBOX_JOB job;
  WALK walk(r);
  if (!read_job(slot, job, walk, r)) return;
  check_combinations(job, walk, r);
  check_shared_names(job, r);
  if (job_hypervisor(job) != JOB_HYPERVISOR::virtualbox) return check_qemu(slot, job, aid, standalone, r);
  for (const std::string& e : qemu_only_elements(job))
    add(r, CHECK_WARNING, e, "only a QEMU job reads it (<hypervisor>qemu</hypervisor>); ignored");
  std::set<int> foreseen;
  check_files(slot, job, aid, r, foreseen);
  check_host(job, aid, host, flags_source, walk, r, foreseen);
  check_dry_run(job, aid, standalone, slot, foreseen, r);
}

namespace {

// Job files come from elsewhere: control characters in their names are shown
// as "?" so that they can't drive the terminal.
std::string printable(std::string s) {
  for (char& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    // A line break also becomes "?", so each finding stays on one line. Bytes from 0x80 up are
    // left alone, which keeps UTF-8 names readable.
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return s;
}

}  // namespace

std::string check_finding_line(const CHECK_FINDING& f) {
  // Files (a dot, a folder, the client's "quirn_" prefix) and numbered rules
  // ("#") go without the brackets of an element.
  bool is_file = f.element.find_first_of("./#") != std::string::npos || f.element.rfind("quirn_", 0) == 0;
  std::string element = is_file ? printable(f.element) : "<" + printable(f.element) + ">";
  return std::string(f.severity == CHECK_ERROR ? "error" : "warning") + ": " + element + ": " + printable(f.text);
}

void print_report(const CHECK_REPORT& r, FILE* out) {
  int errors = 0, warnings = 0;
  std::vector<CHECK_FINDING> sorted = r.findings;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const CHECK_FINDING& a, const CHECK_FINDING& b) { return a.severity > b.severity; });
  for (const CHECK_FINDING& f : sorted) {
    (f.severity == CHECK_ERROR ? errors : warnings)++;
    fprintf(out, "%s\n", check_finding_line(f).c_str());
  }
  for (const std::string& n : r.notes) fprintf(out, "note: %s\n", printable(n).c_str());
  if (r.dry_run_done) {
    fprintf(out, "\nVBoxManage command lines that creating this VM would run (VirtualBox %s, fresh):\n",
            dry_run_version);
    // A command run again at once is vmcarrier's retry of a refusal.
    const std::vector<std::string>& commands = r.dry_run.commands;
    for (size_t i = 0; i < commands.size();) {
      size_t n = 1;
      while (i + n < commands.size() && commands[i + n] == commands[i]) n++;
      std::string c = commands[i];
      while (!c.empty() && c.back() == ' ') c.pop_back();
      fprintf(out, "  %s\n", printable(c).c_str());
      if (n > 1) fprintf(out, "    (refused, and tried %zu times in all: vmcarrier retries it)\n", n);
      i += n;
    }
    if (r.dry_run.result != 0) {
      // Creation's own code for the refused 64-bit guest is no status anyone sees.
      std::string why = r.dry_run.result == no_acceleration
                            ? std::string(": the 64-bit guest gets no hardware acceleration")
                            : " with " + result_words(r.dry_run.result);
      fprintf(out, "creation stops there%s; %s\n", why.c_str(),
              ending_words(start_failure_verdict(creation_result(r.dry_run.result))).c_str());
    }
  }
  if (!r.qemu_plan.empty()) {
    fprintf(out, "\nWhat starting this VM would run (QEMU):\n");
    for (const std::string& line : r.qemu_plan) fprintf(out, "  %s\n", printable(line).c_str());
  }
  fprintf(out, "\n%d error%s, %d warning%s\n", errors, errors == 1 ? "" : "s", warnings,
          warnings == 1 ? "" : "s");
}
