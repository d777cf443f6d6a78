/*
 * Applies single assignments to a small document and looks for the resulting piece of text. The
 * expected pieces include neighbouring tags, so they pin where an element stands as well as what
 * it holds.
 */
#include "sim/client/init_overrides.h"

#include <gtest/gtest.h>

namespace {

// Has one example for each way of setting: full elements, an empty one (use_http_proxy), and
// parents that lack the element asked for.
const char kDoc[] =
    "<app_init_data>\n<slot>0</slot>\n<host_info>\n<p_ncpus>1</p_ncpus>\n</host_info>\n"
    "<proxy_info>\n<use_http_proxy/>\n</proxy_info>\n</app_init_data>\n";

TEST(InitOverrides, SetsReplacesAndInserts) {
  struct {
    const char* assignment;
    const char* expected_piece;
  } cases[] = {
      {"slot=4", "<slot>4</slot>\n<host_info>"},
      {"host_info.p_ncpus=8", "<host_info>\n<p_ncpus>8</p_ncpus>"},
      {"host_info.m_nbytes=1e9", "<m_nbytes>1e9</m_nbytes>\n</host_info>"},
      {"proxy_info.use_http_proxy=1", "<use_http_proxy>1</use_http_proxy>"},
      {"user_name=A & <B>", "<user_name>A &amp; &lt;B&gt;</user_name>\n</app_init_data>"},
      {"wu_name=", "<wu_name></wu_name>\n</app_init_data>"},
  };
  for (const auto& c : cases) {
    std::string doc = kDoc;
    ASSERT_TRUE(apply_init_data_override(doc, c.assignment)) << c.assignment;
    EXPECT_NE(doc.find(c.expected_piece), std::string::npos) << c.assignment << "\n" << doc;
  }
}

// In order: no "=", an empty name, three path parts, a parent that is not in the document, a
// character not allowed in a name, and an empty second part.
TEST(InitOverrides, RefusesMalformedAssignments) {
  const char* bad[] = {"slot", "=4", "a.b.c=1", "no_such_record.x=1", "sl<ot=1", "host_info.=1"};
  for (const char* a : bad) {
    std::string doc = kDoc;
    EXPECT_FALSE(apply_init_data_override(doc, a)) << a;
    EXPECT_EQ(doc, kDoc) << a;
  }
}

}  // namespace
