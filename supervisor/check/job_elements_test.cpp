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
      // A "_file" for a "_filename", and the other way round.
      {"heartbeat_file", "heartbeat_filename"},
      {"fraction_done_file", "fraction_done_filename"},
      {"completion_trigger_filename", "completion_trigger_file"},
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

// What the job reader tells of a file holding body, a message a line.
std::string reader_log(const std::string& body) {
  char tmpl[] = "/tmp/vmc_elements_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/vbox_job.xml") << "<vbox_job>" << body << "</vbox_job>";
  READER_MESSAGES messages;
  VBOX_JOB job;
  int rc = job.parse(dir, messages);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0);
  std::string log;
  for (const std::string& m : messages.texts) log += m + "\n";
  return log;
}

TEST(JobElements, TheReaderKnowsEveryListedElement) {
  for (const JOB_ELEMENT& e : job_elements()) {
    EXPECT_EQ(reader_log(sample(e)), "") << e.name;
  }
  // Control: a name off the list is logged.
  EXPECT_NE(reader_log("<enable_netwrok/>").find("unexpected text"), std::string::npos);
}

// The rule's elements, each inside a rule that has both ports.
TEST(JobElements, TheReaderKnowsEveryListedRuleElement) {
  const std::string ports = "<host_port>1</host_port><guest_port>2</guest_port>";
  for (const JOB_ELEMENT& e : port_forward_elements()) {
    EXPECT_EQ(reader_log("<port_forward>" + ports + sample(e) + "</port_forward>"), "") << e.name;
  }
  EXPECT_NE(reader_log("<port_forward>" + ports + "<nport>2</nport></port_forward>").find("unexpected text"),
            std::string::npos);
  // The rule itself is the last element the job reader tries.
  ASSERT_FALSE(job_elements().empty());
  EXPECT_EQ(job_elements().back().kind, JOB_RULE);
}

}  // namespace
