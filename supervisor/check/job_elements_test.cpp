#include "supervisor/check/job_elements.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "jobfiles/vbox_job.h"

namespace {

TEST(ClosestName, SuggestsOnlyNearNames) {
  struct {
    const char* typed;
    const char* expected;
  } table[] = {
      {"enable_netwrok", "enable_network"},     // two letters swapped
      {"Enable_Network", "enable_network"},     // case
      {"os_nmae", "os_name"},
      {"memory_size", "memory_size_mb"},        // three letters short
      {"enable_shared_directories", "enable_shared_directory"},
      {"heartbeat_file", ""},                   // too far from heartbeat_filename
      {"colour", ""},
      {"x", ""},
      {"", ""},
  };
  for (const auto& t : table) {
    EXPECT_EQ(closest_name(job_elements(), t.typed), t.expected) << t.typed;
  }
  EXPECT_EQ(closest_name(port_forward_elements(), "gest_port"), "guest_port");
  EXPECT_EQ(closest_name(port_forward_elements(), "nport"), "nports");
}

// A value of the element's kind that the reader takes.
std::string sample(const JOB_ELEMENT& e) {
  std::string n = e.name;
  switch (e.kind) {
    case JOB_FLAG: return "<" + n + "/>";
    case JOB_NUMBER: return "<" + n + ">20</" + n + ">";
    case JOB_INT: return "<" + n + ">2</" + n + ">";
    case JOB_RULE: return "<" + n + "><host_port>1</host_port><guest_port>2</guest_port><nports>2</nports><is_remote/></" + n + ">";
    default: return "<" + n + ">x</" + n + ">";
  }
}

// What the job reader logs for a file holding body.
std::string reader_log(const std::string& body) {
  char tmpl[] = "/tmp/vmc_elements_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  std::ofstream("vbox_job.xml") << "<vbox_job>" << body << "</vbox_job>";
  testing::internal::CaptureStderr();
  VBOX_JOB job;
  int rc = job.parse();
  std::string log = testing::internal::GetCapturedStderr();
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0);
  return log;
}

TEST(JobElements, TheReaderKnowsEveryListedElement) {
  for (const JOB_ELEMENT& e : job_elements()) {
    EXPECT_EQ(reader_log(sample(e)), "") << e.name;
  }
  // Control: a name off the list is logged.
  EXPECT_NE(reader_log("<enable_netwrok/>").find("unexpected text"), std::string::npos);
}

// The element names in the job reader's source: its field table, the rule
// tag and the rule's own reads. A name found there and not listed here
// would be reported as unknown although the reader takes it.
TEST(JobElements, ListsEveryElementTheReaderTakes) {
  std::ifstream in(std::string(VMC_SOURCE_DIR) + "/jobfiles/vbox_job.cpp");
  ASSERT_TRUE(in) << "job reader source not found";
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string src = ss.str();
  std::set<std::string> job_names, rule_names;
  const std::regex field("\\{\"([a-z0-9_]+)\", JOB_FIELD::");
  for (std::sregex_iterator i(src.begin(), src.end(), field), end; i != end; ++i) job_names.insert((*i)[1]);
  const std::regex tag("tag_is\\(\"([a-z0-9_]+)\"\\)");
  for (std::sregex_iterator i(src.begin(), src.end(), tag), end; i != end; ++i) job_names.insert((*i)[1]);
  const std::regex rule_read("read_(?:bool|int)\\(\"([a-z0-9_]+)\"");
  for (std::sregex_iterator i(src.begin(), src.end(), rule_read), end; i != end; ++i) rule_names.insert((*i)[1]);
  // The scan must still see the reader's table; if not, it has changed shape.
  ASSERT_GE(job_names.size(), 30u);
  ASSERT_EQ(rule_names.size(), 4u);
  for (const std::string& n : job_names) EXPECT_NE(find_job_element(job_elements(), n), nullptr) << n;
  for (const std::string& n : rule_names) EXPECT_NE(find_job_element(port_forward_elements(), n), nullptr) << n;
  EXPECT_EQ(job_names.size(), job_elements().size());
}

}  // namespace
