/*
 * Runs the job checker on slot directories built on disk for the purpose and holds its findings,
 * exit status, dry run and printed report against what is expected. A test fills a SLOT with job,
 * init data and disk files, passes it through check() together with invented host facts, and looks
 * into the CHECK_REPORT with has_finding and count_commands. A large table covers single findings
 * one job at a time; the later tests cover how findings, dry run and the program's own ending
 * agree. The report tests near the end mostly fill a CHECK_REPORT by hand, so that they exercise
 * printing alone.
 */
#include "supervisor/check/job_check.h"

#include "supervisor/start_failure.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A fresh slot directory for one test, away from the working directory.
struct SLOT {
  // Absolute, as check_slot asks, because it comes from a template under /tmp. The directory lives
  // as long as this object: a copy of a SLOT would remove it on leaving scope, so the helpers take
  // it by reference.
  std::string path;
  SLOT() {
    // mkdtemp writes the unique name over the six X's, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/vmc_check_XXXXXX";
    path = mkdtemp(tmpl);
  }
  // Takes nested directories such as "real" and "project" along, whatever a test put there.
  ~SLOT() { fs::remove_all(path); }
  // Creates or overwrites one file of the slot. The name may hold directories, as "real/job.xml"
  // does; for a plain name the parent is the slot itself, which is there already. Empty text still
  // creates the file, which is how the tests supply disk images whose presence alone matters.
  void put(const std::string& name, const std::string& text) const {
    fs::path p(path + "/" + name);
    fs::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before the checker opens it. Binary mode keeps the bytes as given.
    std::ofstream(p, std::ios::binary) << text;
  }
  // The paths of everything below the slot, directories included. A set makes two listings
  // comparable, since the iterator gives no fixed order. Contents and times are not part of it: a
  // file rewritten in place leaves the listing equal.
  std::set<std::string> listing() const {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(path)) names.insert(e.path().string());
    return names;
  }
};

// Facts of an invented host, so that results don't hang on the machine the tests run on. The
// default of 16384 MB is far above the 512 MB most jobs ask for; a job has to ask for more, as the
// one with 32768 MB does, to draw the memory finding.
HOST_FACTS host_with(const char* flags, double memory_mb = 16384) {
  HOST_FACTS h;
  h.cpu_flags = flags;
  // Megabytes to bytes: 16384 * 1048576 = 17179869184, past what 32 bits hold; the double
  // memory_mb makes the product a double.
  h.memory_bytes = memory_mb * 1048576;
  return h;
}

// Has vmx and lacks "hypervisor", so a 64-bit guest is accepted. Used both as this host's flags
// and, through init_data(), as the client's p_features.
const char* const capable = "fpu vme vmx sse2";

// Wraps elements in the root the reader looks for. The cases that need a wrong root or a file cut
// short write their text out instead of using this.
std::string job(const std::string& body) { return "<vbox_job>\n" + body + "\n</vbox_job>\n"; }

// A client's init data; its host report names a capable processor unless
// the body gives one (a host report without p_features names none).
std::string init_data(const std::string& body, bool host_report = true) {
  // A copy, because the host report is spliced into it below.
  std::string text = body;
  const std::string features = std::string("<p_features>") + capable + "</p_features>";
  // Three outcomes: no <host_info> in the body appends a whole one; a <host_info> without features
  // gets them inserted; one that names its features is left alone. With host_report false the body
  // goes in untouched, which is how a client report without p_features is made.
  if (host_report && text.find("<host_info>") == std::string::npos) {
    text += "<host_info>" + features + "</host_info>";
  } else if (host_report && text.find("<p_features>") == std::string::npos) {
    // "<host_info>" is 11 characters long, so the features land directly behind the opening tag
    // and in front of what the body reported, such as m_nbytes.
    text.insert(text.find("<host_info>") + 11, features);
  }
  // The body follows the fixed elements. A body with a <major_version> of its own, as in the
  // acceleration test, therefore gives that element a second time, after the 8.
  return "<app_init_data>\n<major_version>8</major_version>\n<slot>3</slot>\n" + text + "\n</app_init_data>\n";
}

// Runs the checker on the slot with a fresh report. Without a host argument the host is one that
// can accelerate a 64-bit guest and has 16384 MB, so findings then come from the slot's files and
// not from the host.
CHECK_REPORT check(const SLOT& slot, const HOST_FACTS& host = host_with(capable)) {
  CHECK_REPORT r;
  check_slot(slot.path, host, r);
  return r;
}

// The findings as text for a failed expectation's message; no test compares it. It puts brackets
// around files too, unlike check_finding_line, so the two forms are not interchangeable.
std::string describe(const CHECK_REPORT& r) {
  std::string s;
  for (const CHECK_FINDING& f : r.findings) {
    // The parentheses are needed: + binds tighter than ?:, and without them the element and text
    // would be joined to the "warning <" branch alone.
    s += (f.severity == CHECK_ERROR ? "error <" : "warning <") + f.element + ">: " + f.text + "\n";
  }
  // Says so in words, as an empty message would leave a failure unexplained.
  return s.empty() ? "no findings\n" : s;
}

// The finding of this severity about element whose text holds part.
bool has_finding(const CHECK_REPORT& r, CHECK_SEVERITY severity, const std::string& element,
                 const std::string& part) {
  // Severity and element must match exactly, the text by a part of it, so wording around that part
  // can change freely. Further findings don't disturb the answer; tests that care about extra ones
  // check the size of findings as well.
  for (const CHECK_FINDING& f : r.findings) {
    if (f.severity == severity && f.element == element && f.text.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// One row of the table below: what goes into the slot, the host it is seen from, and one finding
// that must come out. The fields are filled by position, so a new field in the middle shifts every
// row.
struct CASE {
  // Shown through SCOPED_TRACE when the row fails, so it should tell the row from its neighbours.
  const char* what;
  // The whole text of vbox_job.xml, root included. Empty means that the file is not written at
  // all, which the "no job file" row uses.
  std::string job_file;
  std::vector<std::string> files;  // put empty into the slot
  std::string init_data_file;      // none when empty
  // This host's processor flags. Once the row has init data, the client's p_features decide about
  // acceleration instead, so a row can pass capable here and still expect a refusal.
  const char* flags;
  // The finding's severity and also the lowest exit status the row accepts.
  CHECK_SEVERITY severity;
  const char* element;
  // A piece of the finding's text. It holds the numbers or names the checker worked out, such as
  // "becomes 16 MB", where the row is about them.
  const char* part;
};

// The least a VirtualBox job needs to pass without a finding, given vm_image.vdi in the slot: a
// 32-bit guest type, so acceleration doesn't matter, and memory well under the host's. A row adds
// one faulty element to it, so the finding can be traced to that element.
const char* const basic = "<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>";
// The same with the shared directory. Rows about guest file names and copies start from this,
// because without <enable_shared_directory/> those elements draw a finding about the missing
// directory.
const char* const with_shared = "<os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb><enable_shared_directory/>";

// Rows stand as what, job, files, init data, flags, severity, element, part. Some expected
// numbers: "05000" read in base 8 is 5 * 512 = 2560, while "08080" fails on its 8s. Host port
// 65534 with nports 4 would reach 65537, two past the last port. An m_nbytes of 2147483648 is 2048
// MB, so 4096 MB is too much. 0x80BB0001 taken as a signed 32-bit number is -2135228415.
const std::vector<CASE>& cases() {
  // Static inside the function, so the strings are built once, on the first call, and the
  // reference handed out stays valid for the rest of the run.
  static const std::vector<CASE> table = {
      // Elements the reader does not know.
      {"misspelt element", job(std::string(basic) + "<enable_netwrok/>"), {"vm_image.vdi"}, "", capable,
       CHECK_WARNING, "enable_netwrok", "did you mean <enable_network>?"},
      {"misspelt element with content", job(std::string(basic) + "<memory_sise_mb>4</memory_sise_mb>"),
       {"vm_image.vdi"}, "", capable, CHECK_WARNING, "memory_sise_mb", "did you mean <memory_size_mb>?"},
      {"unknown element far from any", job(std::string(basic) + "<colour>red</colour>"), {"vm_image.vdi"},
       "", capable, CHECK_WARNING, "colour", "unknown element in <vbox_job>, ignored"},
      {"misspelt rule element",
       job(std::string(basic) + "<enable_network/><port_forward><host_port>5000</host_port><gest_port>80</gest_port></port_forward>"),
       {"vm_image.vdi"}, "", capable, CHECK_WARNING, "gest_port", "did you mean <guest_port>?"},
      {"stray text", job(std::string(basic) + "hello"), {"vm_image.vdi"}, "", capable, CHECK_WARNING,
       "vbox_job", "stray text \"hello\""},
      // Values the reader clamps, refuses or drops.
      {"video memory below the floor", job(std::string(basic) + "<vram_size_mb>8</vram_size_mb>"),
       {"vm_image.vdi"}, "", capable, CHECK_WARNING, "vram_size_mb", "8 MB is outside 16 to 128 and becomes 16 MB"},
      {"video memory above the ceiling", job(std::string(basic) + "<vram_size_mb>256</vram_size_mb>"),
       {"vm_image.vdi"}, "", capable, CHECK_WARNING, "vram_size_mb", "becomes 128 MB"},
      {"number that is not one", job("<os_name>Linux26</os_name><memory_size_mb>lots</memory_size_mb>"),
       {"vm_image.vdi"}, "", capable, CHECK_ERROR, "memory_size_mb", "not a number the reader takes"},
      {"empty form of a number", job("<os_name>Linux26</os_name><memory_size_mb/>"), {"vm_image.vdi"}, "",
       capable, CHECK_ERROR, "memory_size_mb", "empty form <memory_size_mb/> is not read"},
      {"empty flag with an end tag", job(std::string(basic) + "<enable_network></enable_network>"),
       {"vm_image.vdi"}, "", capable, CHECK_ERROR, "enable_network", "not a flag"},
      {"flag written as a word", job(std::string(basic) + "<enable_network>yes</enable_network>"),
       {"vm_image.vdi"}, "", capable, CHECK_ERROR, "enable_network", "not a flag"},
      // A leading 0 makes a whole number octal, which the reader then refuses
      // (8 and 9) or takes for another number.
      {"port with a leading zero",
       job(std::string(basic) + "<enable_network/><pf_guest_port>08080</pf_guest_port>"), {"vm_image.vdi"}, "",
       capable, CHECK_ERROR, "pf_guest_port",
       "with its leading 0, \"08080\" is read as an octal number (base 8), in which 8 and 9 are no digits; write "
       "8080"},
      {"rule's port with a leading zero",
       job(std::string(basic) + "<enable_network/><port_forward><host_port>05000</host_port><guest_port>80</guest_port>"
                                "</port_forward>"),
       {"vm_image.vdi"}, "", capable, CHECK_WARNING, "port_forward #1 host_port",
       "with its leading 0, \"05000\" is read as an octal number (base 8): 2560, not 5000"},
      // A rule's part outside its rule is not the job's unused host port.
      {"rule's port at the top", job(std::string(basic) + "<host_port>8080</host_port>"), {"vm_image.vdi"}, "",
       capable, CHECK_WARNING, "host_port", "belongs inside a <port_forward> rule; in <vbox_job> it is ignored"},
      {"a file for a file name", job(std::string(with_shared) + "<fraction_done_file>p</fraction_done_file>"),
       {"vm_image.vdi"}, "", capable, CHECK_WARNING, "fraction_done_file", "did you mean <fraction_done_filename>?"},
      {"repeated scalar", job(std::string(basic) + "<memory_size_mb>1024</memory_size_mb>"), {"vm_image.vdi"},
       "", capable, CHECK_WARNING, "memory_size_mb", "given 2 times"},
      {"rule without guest port",
       job(std::string(basic) + "<enable_network/><port_forward><host_port>5000</host_port></port_forward>"),
       {"vm_image.vdi"}, "", capable, CHECK_ERROR, "port_forward #1", "no guest_port and is dropped"},
      {"rule without host port",
       job(std::string(basic) + "<enable_network/><port_forward><guest_port>80</guest_port></port_forward>"),
       {"vm_image.vdi"}, "", capable, CHECK_ERROR, "port_forward #1", "no host_port and is dropped"},
      {"empty rule", job(std::string(basic) + "<enable_network/><port_forward/>"), {"vm_image.vdi"}, "",
       capable, CHECK_ERROR, "port_forward", "holds no rule"},
      {"negative port count",
       job(std::string(basic) + "<enable_network/><port_forward><host_port>5000</host_port><guest_port>80</guest_port><nports>-2</nports></port_forward>"),
       {"vm_image.vdi"}, "", capable, CHECK_ERROR, "port_forward #1", "nports -2 adds no rule"},
      {"port range past the last port",
       job(std::string(basic) + "<enable_network/><port_forward><host_port>65534</host_port><guest_port>80</guest_port><nports>4</nports></port_forward>"),
       {"vm_image.vdi"}, "", capable, CHECK_WARNING, "port_forward #1", "run past port 65535"},
      {"port beyond the range",
       job(std::string(basic) + "<enable_network/><port_forward><host_port>70000</host_port><guest_port>80</guest_port></port_forward>"),
       {"vm_image.vdi"}, "", capable, CHECK_ERROR, "port_forward #1", "ports run from 1 to 65535"},
      {"second rule is numbered",
       job(std::string(basic) + "<enable_network/><port_forward><host_port>1</host_port><guest_port>2</guest_port></port_forward><port_forward><host_port>3</host_port></port_forward>"),
       {"vm_image.vdi"}, "", capable, CHECK_ERROR, "port_forward #2", "dropped"},
      {"rule open to the network",
       job(std::string(basic) + "<enable_network/><port_forward><host_port>5000</host_port><guest_port>80</guest_port><is_remote/></port_forward>"),
       {"vm_image.vdi"}, "", capable, CHECK_WARNING, "port_forward #1", "listens on every address"},
      {"guest port beyond the range", job(std::string(basic) + "<enable_network/><pf_guest_port>70000</pf_guest_port>"),
       {"vm_image.vdi"}, "", capable, CHECK_ERROR, "pf_guest_port", "70000 is not a port"},
      // The host.
      {"64-bit guest without vmx or svm", job("<os_name>Ubuntu_64</os_name><memory_size_mb>512</memory_size_mb>"),
       {"vm_image.vdi"}, "", "fpu sse2", CHECK_ERROR, "os_name", "no vmx or svm in /proc/cpuinfo"},
      {"64-bit guest under a hypervisor", job("<os_name>Ubuntu_64</os_name><memory_size_mb>512</memory_size_mb>"),
       {"vm_image.vdi"}, "", "fpu svm hypervisor", CHECK_ERROR, "os_name", "runs under a hypervisor"},
      {"64-bit guest after failed acceleration", job("<os_name>Ubuntu_64</os_name><memory_size_mb>512</memory_size_mb>"),
       {"vm_image.vdi"}, init_data("<vm_extensions_disabled/>"), capable, CHECK_ERROR, "os_name",
       "acceleration failed before"},
      // vmcarrier reads the client's report alone, whatever this host has.
      {"64-bit guest on a host the client reports without features",
       job("<os_name>Ubuntu_64</os_name><memory_size_mb>512</memory_size_mb>"), {"vm_image.vdi"},
       init_data("<host_info><m_nbytes>2147483648</m_nbytes></host_info>", false), capable, CHECK_ERROR, "os_name",
       "no vmx or svm in init_data.xml"},
      {"64-bit guest in the init data's host",
       job("<os_name>Ubuntu_64</os_name><memory_size_mb>512</memory_size_mb>"), {"vm_image.vdi"},
       init_data("<host_info><p_features>fpu sse2</p_features></host_info>"), capable, CHECK_ERROR, "os_name",
       "no vmx or svm in init_data.xml"},
      {"memory larger than the host's", job("<os_name>Linux26</os_name><memory_size_mb>32768</memory_size_mb>"),
       {"vm_image.vdi"}, "", capable, CHECK_WARNING, "memory_size_mb", "more than the host's 16384 MB"},
      {"memory larger than the init data's host",
       job("<os_name>Linux26</os_name><memory_size_mb>4096</memory_size_mb>"), {"vm_image.vdi"},
       init_data("<host_info><m_nbytes>2147483648</m_nbytes></host_info>"), capable, CHECK_WARNING,
       "memory_size_mb", "more than the host's 2048 MB"},
      {"no memory", job("<os_name>Linux26</os_name>"), {"vm_image.vdi"}, "", capable, CHECK_WARNING,
       "memory_size_mb", "VirtualBox refuses"},
      {"no guest type", job("<memory_size_mb>512</memory_size_mb>"), {"vm_image.vdi"}, "", capable,
       CHECK_WARNING, "os_name", "not given"},
      {"misspelt guest type", job("<os_name>Linux2.6</os_name><memory_size_mb>512</memory_size_mb>"),
       {"vm_image.vdi"}, "", capable, CHECK_ERROR, "os_name",
       "VirtualBox knows: it refuses to create the VM, and vmcarrier ends the job with status "
       "-2135228415 (0x80BB0001); did you mean \"Linux26\" (Linux 2.6"},
      {"guest type far from any", job("<os_name>Plan9</os_name><memory_size_mb>512</memory_size_mb>"),
       {"vm_image.vdi"}, "", capable, CHECK_ERROR, "os_name", "\"Plan9\" is not a guest OS type"},
      {"guest type in other letters", job("<os_name>ubuntu_64</os_name><memory_size_mb>512</memory_size_mb>"),
       {"vm_image.vdi"}, "", capable, CHECK_WARNING, "os_name", "lists this guest OS type as \"Ubuntu_64\""},
      {"memory of zero", job("<os_name>Linux26</os_name><memory_size_mb>0</memory_size_mb>"), {"vm_image.vdi"},
       "", capable, CHECK_WARNING, "memory_size_mb", "0 MB, which VirtualBox refuses"},
      // Files the job needs.
      {"disk image missing", job(basic), {}, "", capable, CHECK_ERROR, "vm_image.vdi", "the disk image \"vm_image.vdi\" is missing"},
      {"multi-attach parent missing from the slot", job(std::string(basic) + "<multiattach_vdi_file>parent.vdi</multiattach_vdi_file>"),
       {}, "", capable, CHECK_ERROR, "multiattach_vdi_file", "/parent.vdi\" is missing"},
      {"multi-attach parent missing from the project",
       job(std::string(basic) + "<multiattach_vdi_file>parent.vdi</multiattach_vdi_file>"), {"parent.vdi"},
       init_data("<project_dir>/nonexistent/project</project_dir>"), capable, CHECK_ERROR,
       "multiattach_vdi_file", "\"/nonexistent/project/parent.vdi\" is missing"},
      {"ISO missing", job(std::string(basic) + "<enable_isocontextualization/>"), {"vm_image.vdi"}, "",
       capable, CHECK_ERROR, "enable_isocontextualization", "the ISO image \"vm_isocontext.iso\" is missing"},
      {"cache disk missing", job(std::string(basic) + "<enable_isocontextualization/><enable_cache_disk/>"),
       {"vm_isocontext.iso"}, "", capable, CHECK_ERROR, "enable_cache_disk", "\"vm_cache.vdi\" is missing"},
      {"copied file missing", job(std::string(with_shared) + "<copy_to_shared>input.dat</copy_to_shared>"),
       {"vm_image.vdi"}, "", capable, CHECK_WARNING, "copy_to_shared", "\"input.dat\" is not in the slot"},
      // Guest file names that leave "shared".
      {"completion trigger climbs out", job(std::string(with_shared) + "<completion_trigger_file>../done</completion_trigger_file>"),
       {"vm_image.vdi"}, "", capable, CHECK_ERROR, "completion_trigger_file", "\"../done\" would leave \"shared\""},
      {"trickle trigger absolute", job(std::string(with_shared) + "<trickle_trigger_file>/etc/passwd</trickle_trigger_file>"),
       {"vm_image.vdi"}, "", capable, CHECK_ERROR, "trickle_trigger_file", "would leave"},
      {"upload climbs out deep down", job(std::string(with_shared) + "<intermediate_upload_file>a/../../x</intermediate_upload_file>"),
       {"vm_image.vdi"}, "", capable, CHECK_ERROR, "intermediate_upload_file", "would leave"},
      {"upload with a harmless climb", job(std::string(with_shared) + "<intermediate_upload_file>a/../b</intermediate_upload_file>"),
       {"vm_image.vdi"}, "", capable, CHECK_WARNING, "intermediate_upload_file", "holds \"..\""},
      {"temporary exit trigger climbs out", job(std::string(with_shared) + "<temporary_exit_trigger_file>../../t</temporary_exit_trigger_file>"),
       {"vm_image.vdi"}, "", capable, CHECK_ERROR, "temporary_exit_trigger_file", "would leave"},
      {"copied file from outside the slot", job(std::string(with_shared) + "<copy_to_shared>../../etc/shadow</copy_to_shared>"),
       {"vm_image.vdi"}, "", capable, CHECK_ERROR, "copy_to_shared", "would leave"},
      // Options that do nothing together.
      {"scratch without shared", job(std::string(basic) + "<enable_scratch_directory/>"), {"vm_image.vdi"}, "",
       capable, CHECK_WARNING, "enable_scratch_directory", "created only with <enable_shared_directory/>"},
      {"ISO boot without the ISO", job(std::string(basic) + "<boot_iso/>"), {"vm_image.vdi"}, "", capable,
       CHECK_WARNING, "boot_iso", "no ISO is attached"},
      {"cache disk without the ISO", job(std::string(basic) + "<enable_cache_disk/>"), {"vm_image.vdi"}, "",
       capable, CHECK_WARNING, "enable_cache_disk", "attached only with <enable_isocontextualization/>"},
      {"multi-attach beside the ISO",
       job(std::string(basic) + "<enable_isocontextualization/><multiattach_vdi_file>p.vdi</multiattach_vdi_file>"),
       {"vm_isocontext.iso"}, "", capable, CHECK_WARNING, "multiattach_vdi_file", "no disk image is attached"},
      {"PIIX4 beside the ISO",
       job(std::string(basic) + "<enable_isocontextualization/><vm_disk_controller_model>PIIX4</vm_disk_controller_model>"),
       {"vm_isocontext.iso"}, "", capable, CHECK_WARNING, "vm_disk_controller_model", "replaced"},
      {"bridged without network", job(std::string(basic) + "<network_bridged_mode/>"), {"vm_image.vdi"}, "",
       capable, CHECK_WARNING, "network_bridged_mode", "cable stays unplugged"},
      {"forward without network", job(std::string(basic) + "<pf_guest_port>80</pf_guest_port>"), {"vm_image.vdi"},
       "", capable, CHECK_WARNING, "pf_guest_port", "no port is forwarded"},
      {"rules without network",
       job(std::string(basic) + "<port_forward><host_port>5000</host_port><guest_port>80</guest_port></port_forward>"),
       {"vm_image.vdi"}, "", capable, CHECK_WARNING, "port_forward", "no port is forwarded"},
      {"host port of the job", job(std::string(basic) + "<enable_network/><pf_guest_port>80</pf_guest_port><pf_host_port>8080</pf_host_port>"),
       {"vm_image.vdi"}, "", capable, CHECK_WARNING, "pf_host_port", "8080 is never used"},
      {"heartbeat interval without the file", job(std::string(basic) + "<minimum_heartbeat_interval>60</minimum_heartbeat_interval>"),
       {"vm_image.vdi"}, "", capable, CHECK_WARNING, "minimum_heartbeat_interval", "without <heartbeat_filename>"},
      {"progress file without shared", job(std::string(basic) + "<fraction_done_filename>progress</fraction_done_filename>"),
       {"vm_image.vdi"}, "", capable, CHECK_WARNING, "fraction_done_filename", "can't write into \"shared\""},
      {"copies without shared", job(std::string(basic) + "<copy_to_shared>input.dat</copy_to_shared>"),
       {"vm_image.vdi", "input.dat"}, "", capable, CHECK_WARNING, "copy_to_shared", "nothing is copied"},
      {"command line without shared", job(std::string(basic) + "<copy_cmdline_to_shared/>"), {"vm_image.vdi"}, "",
       capable, CHECK_WARNING, "copy_cmdline_to_shared", "neither created nor shared"},
      {"environment lines without their channel", job(std::string(basic) + "<enable_vela_dataformat/>"),
       {"vm_image.vdi"}, "", capable, CHECK_WARNING, "enable_vela_dataformat", "does nothing here"},
      {"flag used by nothing", job(std::string(basic) + "<enable_zuvo/>"), {"vm_image.vdi"}, "", capable,
       CHECK_WARNING, "enable_zuvo", "used by nothing"},
      {"progress file beside a duration",
       job(std::string(with_shared) + "<job_duration>3600</job_duration><fraction_done_filename>p</fraction_done_filename>"),
       {"vm_image.vdi"}, "", capable, CHECK_WARNING, "fraction_done_filename", "not read while <job_duration> is set"},
      // Files that can't be read.
      {"no job file", "", {"vm_image.vdi"}, "", capable, CHECK_ERROR, "vbox_job.xml", "can't be opened"},
      {"job file cut short", "<vbox_job><os_name>Linux26</os_name>", {"vm_image.vdi"}, "", capable,
       CHECK_ERROR, "vbox_job.xml", "ends before </vbox_job>"},
      {"wrong root", "<job><os_name>Linux26</os_name></job>", {"vm_image.vdi"}, "", capable, CHECK_ERROR,
       "vbox_job.xml", "root element is not <vbox_job>"},
      {"init data cut short", job(basic), {"vm_image.vdi"}, "<app_init_data><slot>1</slot>", capable,
       CHECK_ERROR, "init_data.xml", "can't be read"},
      // QEMU jobs.
      {"a hypervisor vmcarrier doesn't drive", job("<hypervisor>xen</hypervisor>"), {}, "", capable, CHECK_ERROR,
       "hypervisor", "no hypervisor vmcarrier drives"},
      {"QEMU's base disk missing", job("<hypervisor>qemu</hypervisor>"), {}, "", capable, CHECK_ERROR,
       "qemu_disk_image", "\"vm_image.qcow2\" is missing from the slot"},
      {"QEMU's kernel missing", job("<hypervisor>qemu</hypervisor><qemu_kernel>vmlinux</qemu_kernel>"),
       {"vm_image.qcow2"}, "", capable, CHECK_ERROR, "qemu_kernel", "\"vmlinux\" is missing"},
      {"QEMU's disk elsewhere", job("<hypervisor>qemu</hypervisor><qemu_disk_image>/x/d.img</qemu_disk_image>"),
       {}, "", capable, CHECK_ERROR, "qemu_disk_image", "not the name of a file in the slot"},
      {"QEMU's disk in a format of its own", job("<hypervisor>qemu</hypervisor><qemu_disk_format>vdi</qemu_disk_format>"),
       {"vm_image.qcow2"}, "", capable, CHECK_ERROR, "qemu_disk_format", "neither qcow2 nor raw"},
      {"what a QEMU VM lacks", job("<hypervisor>qemu</hypervisor><enable_remotedesktop/>"), {"vm_image.qcow2"}, "",
       capable, CHECK_WARNING, "enable_remotedesktop", "a QEMU VM has no such thing"},
      {"QEMU's elements in a VirtualBox job", job(std::string(basic) + "<qemu_kernel>vmlinux</qemu_kernel>"),
       {"vm_image.vdi"}, "", capable, CHECK_WARNING, "qemu_kernel", "only a QEMU job reads it"},
  };
  return table;
}

// Drives the table: a row builds its slot, is checked once, and must yield its finding. The EXPECT
// macros let the loop go on after a failure, so one run shows every row that broke.
TEST(JobCheck, EachJobGivesItsFinding) {
  for (const CASE& c : cases()) {
    SCOPED_TRACE(c.what);
    // Made inside the loop so that a row starts with an empty directory; a disk image left over
    // from the row before would hide a missing-file finding.
    SLOT slot;
    if (!c.job_file.empty()) slot.put("vbox_job.xml", c.job_file);
    // Empty files are enough here, since these rows turn on whether a file is there.
    for (const std::string& f : c.files) slot.put(f, "");
    if (!c.init_data_file.empty()) slot.put("init_data.xml", c.init_data_file);
    CHECK_REPORT r = check(slot, host_with(c.flags));
    EXPECT_TRUE(has_finding(r, c.severity, c.element, c.part)) << describe(r);
    // Works because the severities have the same numbers as the exit status: a warning is 1, an
    // error 2. It is "at least" because a row expecting a warning may draw an error elsewhere in
    // the same job.
    EXPECT_GE(r.exit_status(), c.severity);
  }
}

// The counterpart of the table: elements that draw findings when alone are given with what they
// depend on, and nothing may be reported. It catches a check that fires too eagerly.
TEST(JobCheck, CleanJobHasNoFindingAndExitsZero) {
  SLOT slot;
  // The forward has its network, the progress file, triggers and copy have the shared directory,
  // and 64 MB of video memory lies inside 16 to 128. An element added here needs its partner as
  // well, or the test stops being about a clean job.
  slot.put("vbox_job.xml",
           job(std::string(with_shared) +
               "<enable_network/><pf_guest_port>80</pf_guest_port><fraction_done_filename>p</fraction_done_filename>"
               "<completion_trigger_file>done</completion_trigger_file><trickle_trigger_file>t</trickle_trigger_file>"
               "<copy_to_shared>input.dat</copy_to_shared><vram_size_mb>64</vram_size_mb>"));
  slot.put("vm_image.vdi", "");
  // Needed by <copy_to_shared>; without it the job would draw the warning that the file is not in
  // the slot.
  slot.put("input.dat", "");
  CHECK_REPORT r = check(slot);
  EXPECT_TRUE(r.findings.empty()) << describe(r);
  EXPECT_EQ(r.exit_status(), 0);
  // ASSERT and not EXPECT: the result below speaks of creation only once a dry run has taken
  // place.
  ASSERT_TRUE(r.dry_run_done) << r.dry_run.log;
  EXPECT_EQ(r.dry_run.result, 0) << r.dry_run.log;
}

// The slot is read where it is: its soft-linked job is the slot's file, and
// what the readers would log stays off standard error.
TEST(JobCheck, ReadsTheSlotWhereItIsAndPrintsNothing) {
  SLOT slot;
  // The slot's job file is just a link element; the job itself lies in real/job.xml. The findings
  // expected below can come only from that second file, so they show that the link was followed.
  slot.put("vbox_job.xml", "<soft_link>real/job.xml</soft_link>\n");
  // Three faults in one job: a misspelt element, stray text and a rule without a guest port, each
  // of which must still become a finding while nothing is printed.
  slot.put("real/job.xml",
           job(std::string(basic) + "<enable_netwrok/>stray<port_forward><host_port>1</host_port></port_forward>"));
  slot.put("vm_image.vdi", "");
  // Stray text, an empty coprocessor entry and no closing </app_init_data>: input meant to set off
  // the init data reader's complaints.
  slot.put("init_data.xml", "<app_init_data>oops<host_info><coprocs><coproc></coproc></coprocs></host_info>");
  // An element foreign to the checkpoint, so that its reader too has something it could complain
  // about.
  slot.put("vbox_checkpoint.xml", "<vbox_checkpoint><junk/></vbox_checkpoint>");
  // Capturing starts after the slot is filled and wraps the check alone, so output from anywhere
  // else can't make the test fail.
  testing::internal::CaptureStderr();
  CHECK_REPORT r = check(slot);
  // Fetching the text also ends the capture, so this has to come right after the check; left out,
  // standard error would stay diverted.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(has_finding(r, CHECK_WARNING, "enable_netwrok", "did you mean <enable_network>?")) << describe(r);
  EXPECT_TRUE(has_finding(r, CHECK_WARNING, "vbox_job", "stray text \"stray\"")) << describe(r);
  EXPECT_TRUE(has_finding(r, CHECK_ERROR, "port_forward #1", "no guest_port")) << describe(r);
  // The part ends after the number, without the closing bracket, so words following the code in
  // the brackets are left open.
  EXPECT_TRUE(has_finding(r, CHECK_ERROR, "init_data.xml", "can't be read (-112")) << describe(r);
}

// Pins the middle exit status. The table can't do that, as it accepts anything from the row's
// severity upwards.
TEST(JobCheck, WarningsAloneExitOne) {
  SLOT slot;
  slot.put("vbox_job.xml", job(std::string(basic) + "<enable_netwrok/>"));
  slot.put("vm_image.vdi", "");
  CHECK_REPORT r = check(slot);
  // With exactly one finding, the status below is known to come from the warning and not from some
  // other finding.
  ASSERT_EQ(r.findings.size(), 1u) << describe(r);
  EXPECT_EQ(r.exit_status(), 1);
}

// Lines of the dry run that hold part.
int count_commands(const CHECK_REPORT& r, const std::string& part) {
  // Counts commands and not occurrences: the comparison adds 0 or 1, so a command holding part
  // twice still counts once. Tests use 1 to show that a step is there and not repeated, and 0 to
  // show that it is absent.
  int n = 0;
  for (const std::string& c : r.dry_run.commands) n += c.find(part) != std::string::npos;
  return n;
}

// A fault is told once: not again as a missing value, nor again by the dry run.
TEST(JobCheck, EachFaultIsToldOnce) {
  // Each row has one root fault that could surface in several places, for instance a missing disk
  // that the file check sees and that also stops the dry run. Its finding must stand alone in the
  // report.
  const struct {
    const char* what;
    std::string job_file;
    const char* flags;
    const char* element;
    // Rows that leave this out get the disk, through the default. The rows about missing media set
    // it to false; with the ISO and multi-attach rows that also shows that the absent vm_image.vdi
    // is not reported beside the real fault.
    bool disk = true;  // vm_image.vdi in the slot
  } cases[] = {
      {"number that is not one", job("<os_name>Linux26</os_name><memory_size_mb>lots</memory_size_mb>"), capable,
       "memory_size_mb"},
      {"empty form of a number", job("<os_name>Linux26</os_name><memory_size_mb/>"), capable, "memory_size_mb"},
      {"unknown guest type", job("<os_name>Linux2.6</os_name><memory_size_mb>512</memory_size_mb>"), capable,
       "os_name"},
      {"unknown 64-bit guest type on a host without acceleration",
       job("<os_name>Ubunt_64</os_name><memory_size_mb>512</memory_size_mb>"), "fpu sse2", "os_name"},
      {"64-bit guest on a host without acceleration",
       job("<os_name>Ubuntu_64</os_name><memory_size_mb>512</memory_size_mb>"), "fpu sse2", "os_name"},
      {"disk image missing", job(basic), capable, "vm_image.vdi", false},
      {"ISO missing", job(std::string(basic) + "<enable_isocontextualization/>"), capable,
       "enable_isocontextualization", false},
      {"multi-attach parent missing", job(std::string(basic) + "<multiattach_vdi_file>p.vdi</multiattach_vdi_file>"),
       capable, "multiattach_vdi_file", false},
  };
  // An ASSERT that fails in here leaves the whole test, so the rows after it are not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SLOT slot;
    slot.put("vbox_job.xml", c.job_file);
    if (c.disk) slot.put("vm_image.vdi", "");
    CHECK_REPORT r = check(slot, host_with(c.flags));
    // Guards findings[0] below as well. For "Ubunt_64" without acceleration it is the count that
    // matters: an unknown type and a lacking host would both be told about os_name, so the element
    // alone could not tell one finding from two.
    ASSERT_EQ(r.findings.size(), 1u) << describe(r);
    EXPECT_EQ(r.findings[0].element, c.element);
  }
}

// A missing medium stops creation where VirtualBox refuses it, and the
// finding names the ending start-up gives that refusal.
TEST(JobCheckDryRun, StopsAtTheAttachOfAMissingDisk) {
  // The slot gets the job and no vm_image.vdi, which is the fault under test.
  SLOT slot;
  slot.put("vbox_job.xml", job(basic));
  CHECK_REPORT r = check(slot);
  ASSERT_TRUE(r.dry_run_done);
  // Ties the dry run to creation's own constant, so the test follows if that code's value changes.
  EXPECT_EQ(r.dry_run.result, creation_medium_missing) << r.dry_run.log;
  ASSERT_FALSE(r.dry_run.commands.empty());
  // The refused command is itself recorded and is the last one, which shows that creation went as
  // far as the attach and did nothing after it.
  EXPECT_NE(r.dry_run.commands.back().find("storageattach"), std::string::npos) << r.dry_run.commands.back();
  // The expected status is worked out with the same two calls start-up uses, first creation_result
  // and then start_failure_verdict. If the mapping changes, the finding has to change with it.
  const START_VERDICT v = start_failure_verdict(creation_result(r.dry_run.result));
  EXPECT_TRUE(has_finding(r, CHECK_ERROR, "vm_image.vdi", "vmcarrier ends the job with status " + std::to_string(v.status)))
      << describe(r);
}

TEST(JobCheckDryRun, StopsAtCreateForAGuestTypeVirtualBoxRefuses) {
  SLOT slot;
  // The disk is present and the memory valid, so the guest type is the one thing that can stop
  // creation.
  slot.put("vbox_job.xml", job("<os_name>Linux2.6</os_name><memory_size_mb>512</memory_size_mb>"));
  slot.put("vm_image.vdi", "");
  CHECK_REPORT r = check(slot);
  ASSERT_TRUE(r.dry_run_done);
  EXPECT_EQ(r.dry_run.result, creation_os_type_refused) << r.dry_run.log;
  // createvm and its retries, nothing after.
  ASSERT_FALSE(r.dry_run.commands.empty());
  // If the number of createvm lines equals the number of lines, there was no modifyvm or storage
  // step. The cast keeps the comparison between signed numbers.
  EXPECT_EQ(count_commands(r, "createvm --name"), static_cast<int>(r.dry_run.commands.size()));
  // The finding names the ending start-up gives the dry run's result.
  const START_VERDICT v = start_failure_verdict(creation_result(r.dry_run.result));
  // The refusal must end the job and not lead to a later retry; the status in the finding then is
  // the job's last word.
  EXPECT_TRUE(v.fatal);
  EXPECT_TRUE(has_finding(r, CHECK_ERROR, "os_name", "status " + std::to_string(v.status))) << describe(r);
}


// Uses a job whose creation would write files and checks that neither the slot nor the process's
// working directory shows a trace of the dry run, while the commands still name the slot's real
// paths.
TEST(JobCheckDryRun, LeavesTheSlotAndWorkingDirectoryAsTheyWere) {
  SLOT slot;
  // The floppy image, the trace and the replay file are what creation writes.
  slot.put("vbox_job.xml", job(std::string(with_shared) + "<enable_floppyio/>"));
  slot.put("vm_image.vdi", "");
  // Taken after the last put and before the check, so any difference is the checker's doing.
  std::set<std::string> before = slot.listing();
  // The working directory belongs to the whole process; one left changed would mislead tests that
  // run later.
  const fs::path cwd = fs::current_path();
  CHECK_REPORT r = check(slot);
  EXPECT_EQ(slot.listing(), before);
  EXPECT_EQ(fs::current_path(), cwd);
  ASSERT_TRUE(r.dry_run_done) << r.dry_run.log;
  EXPECT_EQ(r.dry_run.result, 0) << r.dry_run.log;
  // Without init data there is no result name to build on, and the VM is called quirn_standalone.
  EXPECT_EQ(count_commands(r, "storagectl \"quirn_standalone\" --name \"Floppy Controller\" --add floppy"), 1);
  // The commands must name the slot itself, even though no shared directory or floppy image
  // appears in it, because the report shows what a real start would run.
  EXPECT_EQ(count_commands(r, "--hostpath \"" + slot.path + "/shared\""), 1);
  EXPECT_EQ(count_commands(r, "--medium \"" + slot.path + "/vm_floppy.img\""), 1);
}

// With init data the VM's name is derived from the result name and the multi-attach parent is
// looked for in the project directory.
TEST(JobCheckDryRun, TakesNamesAndProjectFromTheInitData) {
  SLOT slot;
  // The parent is put in the project directory and not at the top of the slot, so it is found only
  // if project_dir is used. Keeping that directory inside the slot lets SLOT remove it too.
  slot.put("project/parent.vdi", "");
  slot.put("vbox_job.xml", job(std::string(basic) + "<multiattach_vdi_file>parent.vdi</multiattach_vdi_file>"));
  // md5("job_0") begins with these 16 digits.
  slot.put("init_data.xml", init_data("<result_name>job_0</result_name><project_dir>" + slot.path + "/project</project_dir>"));
  CHECK_REPORT r = check(slot);
  // There is no vm_image.vdi here: a job with a multi-attach parent does not need one, and its
  // absence must not be reported.
  EXPECT_EQ(r.exit_status(), 0) << describe(r);
  ASSERT_TRUE(r.dry_run_done);
  ASSERT_FALSE(r.dry_run.commands.empty());
  // The name is the prefix and the first 16 hexadecimal digits of the hash, and createvm must be
  // the first command.
  EXPECT_NE(r.dry_run.commands[0].find("createvm --name \"quirn_0d27d90f99736efe\""), std::string::npos)
      << r.dry_run.commands[0];
  // The fallback name must not slip into a later command, or that command would address another
  // VM.
  EXPECT_EQ(count_commands(r, "quirn_standalone"), 0);
  // A fresh VirtualBox reports a normal parent: register, detach, attach.
  EXPECT_EQ(count_commands(r, "showhdinfo \"" + slot.path + "/project/parent.vdi\""), 1);
  EXPECT_EQ(count_commands(r, "--mtype multiattach --medium \"" + slot.path + "/project/parent.vdi\""), 1);
  // The detach in the middle of the sequence; exactly one shows that the parent is released a
  // single time.
  EXPECT_EQ(count_commands(r, "--medium none"), 1);
}

// An unaccelerated host must stop creation before any disk controller exists, and the user must
// hear of it once, with the status the job would really end with.
TEST(JobCheckDryRun, StopsBeforeStorageForA64BitGuestWithoutAcceleration) {
  SLOT slot;
  slot.put("vbox_job.xml", job("<os_name>Ubuntu_64</os_name><memory_size_mb>512</memory_size_mb>"));
  slot.put("vm_image.vdi", "");
  CHECK_REPORT r = check(slot, host_with("fpu sse2"));
  ASSERT_TRUE(r.dry_run_done);
  // Creation's own code for this refusal. It differs from the status the job ends with, which is
  // checked at the end of the test.
  EXPECT_EQ(r.dry_run.result, -178);
  EXPECT_EQ(count_commands(r, "storagectl"), 0);
  // The host is told once, as an error on os_name with the ending start-up
  // gives a VM that can't be created this way.
  ASSERT_EQ(r.findings.size(), 1u) << describe(r);
  EXPECT_EQ(r.exit_status(), 2) << describe(r);
  const START_VERDICT v = start_failure_verdict(creation_result(r.dry_run.result));
  ASSERT_TRUE(v.fatal);
  EXPECT_TRUE(has_finding(r, CHECK_ERROR, "os_name",
                          "vmcarrier ends the job with status " + std::to_string(v.status)))
      << describe(r);
  // Written as a number because the comparison above takes its status from the same mapping and
  // would follow a changed one unnoticed. Together with the -178 above it pins both ends:
  // creation's code in, the job's status out.
  EXPECT_EQ(v.status, -148);
}

// The checker's word on hardware acceleration is creation's own: it tells
// of a 64-bit guest that can't start exactly when the dry run stops for it.
TEST(JobCheckDryRun, AccelerationFindingFollowsCreation) {
  // The rows differ in flags and init data alone; the job is the same 64-bit guest throughout.
  // Without init data this host's flags decide, with it the client's report does.
  const struct {
    const char* flags;
    const char* init_data;  // empty: none
    // The answer expected from both sides, the dry run and the finding.
    bool refused;
  } cases[] = {
      {capable, "", false},
      {"fpu sse2", "", true},
      // A feature that holds "svm" in its name, as creation reads the list.
      {"fpu svm_lock sse2", "", false},
      {"fpu vmx hypervisor", "", true},
      {capable, "<release>16</release><minor_version>2</minor_version><major_version>7</major_version>"
                "<ncpus>1</ncpus>", true},
      {capable, "<release>16</release><minor_version>2</minor_version><major_version>7</major_version>"
                "<ncpus>2</ncpus>", false},
      {capable, "<vm_extensions_disabled/>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.flags) + " " + c.init_data);
    SLOT slot;
    slot.put("vbox_job.xml", job("<os_name>Ubuntu_64</os_name><memory_size_mb>512</memory_size_mb>"));
    slot.put("vm_image.vdi", "");
    // Tests the first character, so an empty string writes no file. Otherwise init_data() adds the
    // capable features, which means that a refusal in the last rows comes from the release, the
    // processor count or the disabled extensions, not from missing flags.
    if (*c.init_data) slot.put("init_data.xml", init_data(c.init_data));
    CHECK_REPORT r = check(slot, host_with(c.flags));
    ASSERT_TRUE(r.dry_run_done);
    // Compares two truth values, so the row fails both when creation stops unexpectedly and when
    // it goes on where it should stop.
    EXPECT_EQ(r.dry_run.result == -178, c.refused) << describe(r);
    // The same in both directions for the finding: with refused false, a finding about
    // acceleration is a failure too.
    EXPECT_EQ(has_finding(r, CHECK_ERROR, "os_name", "needs hardware virtualisation"), c.refused) << describe(r);
  }
}

// A rule without <is_remote/> must bind to the loopback address, and a port count must spread into
// one forward for each port.
TEST(JobCheckDryRun, ForwardsPortsOnlyToLoopbackUnlessRemote) {
  SLOT slot;
  // With nports 2 both ends count up together: 5000 goes to 6000 and 5001 to 6001.
  slot.put("vbox_job.xml",
           job(std::string(basic) +
               "<enable_network/><port_forward><host_port>5000</host_port><guest_port>6000</guest_port><nports>2</nports></port_forward>"));
  slot.put("vm_image.vdi", "");
  CHECK_REPORT r = check(slot);
  ASSERT_TRUE(r.dry_run_done);
  // The fields are name, protocol, host address, host port, guest address and guest port. Name and
  // guest address are left empty, hence the leading comma and the two in a row.
  EXPECT_EQ(count_commands(r, "--natpf1 \",tcp,127.0.0.1,5000,,6000\""), 1);
  EXPECT_EQ(count_commands(r, "--natpf1 \",tcp,127.0.0.1,5001,,6001\""), 1);
  // The forwards work only with the cable in, which <enable_network/> brings about; a job without
  // it keeps the cable unplugged.
  EXPECT_EQ(count_commands(r, "--cableconnected1 on"), 1);
}

// Prints a report filled by hand, without a slot, so order, brackets, control characters and
// counts are tested apart from the checks that would produce them.
TEST(JobCheckReport, NamesElementsAndCounts) {
  CHECK_REPORT r;
  // Pushed before the error on purpose: the printed order must come from the severity and not from
  // the order of finding.
  r.findings.push_back({CHECK_WARNING, "enable_netwrok", "unknown element"});
  r.findings.push_back({CHECK_ERROR, "vm_image.vdi", "missing"});
  // Control characters in both element and text, since both can carry bytes from the job file. An
  // escape sequence that reached a terminal would act on it; here only the ESC and BEL bytes turn
  // into "?", and the rest of the sequence stays readable.
  r.findings.push_back({CHECK_WARNING, "bad\x1b[2J", "stray text \"\x07\""});
  r.dry_run_done = true;
  // Ends in a blank, which the printed line expected below no longer has.
  r.dry_run.commands = {"VBoxManage -q createvm --name \"x\" "};
  // open_memstream allocates the buffer and fills in both variables as the stream is flushed or
  // closed.
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  print_report(r, out);
  // Has to come before buf and len are read, as they are up to date only after a flush or close.
  fclose(out);
  std::string text(buf, len);
  // The buffer is the caller's to free; text holds its own copy by now.
  free(buf);
  // Errors come first; elements in angle brackets, files bare.
  EXPECT_EQ(text.find("error: vm_image.vdi: missing\nwarning: <enable_netwrok>: unknown element\n"), 0u) << text;
  EXPECT_NE(text.find("warning: <bad?[2J>: stray text \"?\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  VBoxManage -q createvm --name \"x\"\n"), std::string::npos) << text;
  // One is written in the singular and two in the plural, so the wording of the count is checked
  // as well.
  EXPECT_NE(text.find("1 error, 2 warnings\n"), std::string::npos) << text;
}

// A QEMU job's plan in place of VirtualBox's commands: the overlay over the
// slot's base disk, QEMU's command line, the QMP steps.
TEST(JobCheckReport, AQemuJobShowsWhatItsStartWouldRun) {
  SLOT slot;
  // No os_name is given, and the clean exit status below shows that a QEMU job is not warned about
  // that.
  slot.put("vbox_job.xml", job("<hypervisor>qemu</hypervisor><memory_size_mb>512</memory_size_mb>"));
  slot.put("vm_image.qcow2", "");
  CHECK_REPORT r = check(slot);
  EXPECT_EQ(r.exit_status(), 0) << describe(r);
  // The VirtualBox dry run is skipped for such a job; qemu_plan takes its place in the report.
  EXPECT_FALSE(r.dry_run_done);
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  print_report(r, out);
  fclose(out);
  std::string text(buf, len);
  free(buf);
  // No trace of the other hypervisor, neither a command nor a heading that names it.
  EXPECT_EQ(text.find("VBoxManage"), std::string::npos) << text;
  EXPECT_NE(text.find("What starting this VM would run (QEMU):\n  accelerator: "), std::string::npos) << text;
  // The base disk is expected with soft links resolved and the overlay under the slot's path as
  // given. The two differ where /tmp is itself a link, so one can't stand for both.
  std::string real = fs::canonical(slot.path).string();
  EXPECT_NE(text.find("  qemu-img create -q -f qcow2 -b " + real + "/vm_image.qcow2 -F qcow2 " + slot.path +
                      "/qemu_overlay.qcow2\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  qemu-system-x86_64 -name quirn_standalone "), std::string::npos) << text;
  // The job's memory_size_mb handed on unchanged; the blanks around it keep 512 from matching
  // inside a longer number.
  EXPECT_NE(text.find(" -m 512 "), std::string::npos) << text;
  EXPECT_NE(text.find("  QMP at start: qmp_capabilities, query-kvm, query-status\n"), std::string::npos) << text;
  // Stops after the snapshot name's placeholder, so what follows in that step is left open.
  EXPECT_NE(text.find("  QMP at a checkpoint: stop, human-monitor-command savevm quirn_ELAPSED"), std::string::npos)
      << text;
}

// The dry run's last line names the ending vmcarrier gives, not creation's
// own code, and VirtualBox's codes also in hexadecimal.
TEST(JobCheckReport, DryRunEndingIsTheProgramsEnding) {
  // The rows cover four ways a result is told: -178 in words with another status at the end, a
  // code that is also the final status, a code that leads to a later retry, and a plain error code
  // with its meaning.
  const struct {
    // Creation's code, as the dry run would leave it. A code such as 0x80BB0007 is above the
    // largest int and is cast to the negative number with the same bits, -2135228409, which is how
    // the report shows it beside the hexadecimal form.
    int result;
    // Ends with a line break, so nothing may follow the status or the delay on that line.
    const char* line;
  } cases[] = {
      {-178, "creation stops there: the 64-bit guest gets no hardware acceleration; vmcarrier ends the job "
             "with status -148\n"},
      {creation_medium_missing, "creation stops there with -2135228412 (0x80BB0004); vmcarrier ends the "
                                      "job with status -2135228412 (0x80BB0004)\n"},
      {static_cast<int>(0x80BB0007u), "creation stops there with -2135228409 (0x80BB0007); vmcarrier exits "
                                      "temporarily and the client tries again in 86400 s\n"},
      {-105, "creation stops there with -105 (fwrite() failed); vmcarrier ends the job with status -105\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    CHECK_REPORT r;
    // Set by hand together with the result, as print_report tells of a dry run's ending only when
    // one was done. No commands are added, so the ending has to be printed even for an empty list.
    r.dry_run_done = true;
    r.dry_run.result = c.result;
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    print_report(r, out);
    fclose(out);
    std::string text(buf, len);
    free(buf);
    // Looks for the line anywhere in the report; its place among the other lines is not tested
    // here.
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
  }
}

}  // namespace
