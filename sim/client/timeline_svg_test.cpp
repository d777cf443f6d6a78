/*
 * Builds runs in a RUN_TIMELINE, draws them with timeline_svg, and reads the picture back with a
 * small strict XML parser, so a document that is not well formed fails before anything in it is
 * looked at. with_class then picks out bands, marks, lines and the title by their class attribute,
 * in document order, and the tests check their data attributes, colours, text and path points
 * against the events fed in. No expected picture is stored, so the layout may change as long as
 * these checks hold.
 */
#include "sim/client/timeline_svg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// A strict reader for the XML this writer makes: one prolog, one root,
// matched tags, quoted attributes without repeats, the five named entities
// and numeric ones, valid UTF-8 and no control characters. Throws nothing;
// error() says what went wrong first.
struct NODE {
  std::string name;
  std::map<std::string, std::string> attrs;
  // In document order, which the tests rely on to see that bands and marks follow time.
  std::vector<std::unique_ptr<NODE>> children;
  std::string text;  // the node's own text, decoded
};

// Recursive descent with one cursor, p_: each helper leaves it just after what it has read. Use an
// object for one parse() only, as p_ and error_ are not reset.
class STRICT_XML {
 public:
  explicit STRICT_XML(const std::string& s) : s_(s) {}
  std::unique_ptr<NODE> parse() {
    // The whole text is checked before any parsing, and the helpers count on it: strchr finds its
    // own terminator when asked for a NUL, so a NUL would pass as a name character and would stop
    // chars() early.
    if (!valid_utf8()) return fail("not UTF-8 or a control character");
    if (s_.compare(0, 5, "<?xml") == 0) {
      size_t e = s_.find("?>");
      if (e == std::string::npos) return fail("prolog");
      p_ = e + 2;
    }
    space();
    auto root = element();
    if (!root) return nullptr;
    space();
    // A second root or a stray end tag is caught here, as it would be left over.
    if (p_ != s_.size()) return fail("text after the root");
    return root;
  }
  const std::string& error() const { return error_; }

 private:
  // Keeps the first reason only. A child's failure is passed up as a plain nullptr, so the reason
  // and the byte offset are those of the innermost place.
  std::unique_ptr<NODE> fail(const std::string& why) {
    if (error_.empty()) error_ = why + " at " + std::to_string(p_);
    return nullptr;
  }
  bool valid_utf8() const {
    for (size_t i = 0; i < s_.size();) {
      unsigned char c = s_[i];
      if (c < 0x20 && c != '\n' && c != '\t' && c != '\r') return false;
      if (c == 0x7f) return false;
      // Length by lead byte: 0xc3 gives 2, 0xe2 gives 3, 0xf0 gives 4. 0x80 to 0xc1 give 0, being
      // continuation bytes or the start of an overlong form, and so do 0xf5 and up, which would
      // lie beyond U+10FFFF.
      size_t n = c < 0x80 ? 1 : c >= 0xc2 && c < 0xe0 ? 2 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xf0 && c < 0xf5 ? 4 : 0;
      if (n == 0 || i + n > s_.size()) return false;
      for (size_t k = 1; k < n; k++) {
        if ((static_cast<unsigned char>(s_[i + k]) & 0xc0) != 0x80) return false;
      }
      // 0xc2 0x80 to 0xc2 0x9f encode U+0080 to U+009F, which are control characters too. 0xc2
      // 0xa0, the no-break space, is the first one let through.
      if (n == 2 && c == 0xc2 && static_cast<unsigned char>(s_[i + 1]) < 0xa0) return false;
      i += n;
    }
    return true;
  }
  void space() {
    while (p_ < s_.size() && isspace(static_cast<unsigned char>(s_[p_]))) p_++;
  }
  // Takes the longest stretch of name characters, then refuses an empty one or one starting with a
  // digit or '-'. p_ has moved even on a refusal, so the caller must give up, not try something
  // else.
  bool name(std::string& out) {
    size_t b = p_;
    while (p_ < s_.size() && (isalnum(static_cast<unsigned char>(s_[p_])) || strchr("_:-.", s_[p_]))) p_++;
    out = s_.substr(b, p_ - b);
    return !out.empty() && !isdigit(static_cast<unsigned char>(out[0])) && out[0] != '-';
  }
  // Text up to one of the stop characters, entities decoded.
  bool chars(const char* stop, std::string& out) {
    // Also ends, with true, when the text runs out; both callers therefore compare p_ with the
    // size afterwards.
    while (p_ < s_.size() && !strchr(stop, s_[p_])) {
      // Matters for attribute values, where the stop is the quote and a raw '<' is not allowed.
      // For node text '<' is itself the stop.
      if (s_[p_] == '<') return false;
      if (s_[p_] != '&') {
        out += s_[p_++];
        continue;
      }
      // The name between '&' and ';' is looked up and p_ moves past the ';'. What was decoded goes
      // to out and is not scanned again, so an escaped ampersand followed by "lt;" stays text and
      // does not become a '<'.
      size_t e = s_.find(';', p_);
      if (e == std::string::npos) return false;
      std::string ent = s_.substr(p_ + 1, e - p_ - 1);
      static const std::map<std::string, char> named = {
          {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
      if (named.count(ent)) out += named.at(ent);
      else if (ent.size() > 1 && ent[0] == '#' && ent.find_first_not_of("0123456789", 1) == std::string::npos)
        out += char(atoi(ent.c_str() + 1));
      else return false;
      p_ = e + 1;
    }
    return true;
  }
  std::unique_ptr<NODE> element() {
    auto n = std::make_unique<NODE>();
    if (p_ >= s_.size() || s_[p_] != '<') return fail("expected a tag");
    p_++;
    if (!name(n->name)) return fail("tag name");
    for (;;) {
      // Kept to tell whether space() moved: two attributes with nothing between them leave p_ at
      // the closing quote's end and are refused. The tag's own end is tested first, as it needs no
      // space.
      size_t before = p_;
      space();
      if (p_ >= s_.size()) return fail("end inside a tag");
      if (s_.compare(p_, 2, "/>") == 0) {
        p_ += 2;
        return n;
      }
      if (s_[p_] == '>') {
        p_++;
        break;
      }
      if (p_ == before) return fail("no space before an attribute");
      std::string a;
      if (!name(a)) return fail("attribute name");
      if (p_ + 1 >= s_.size() || s_[p_] != '=' || s_[p_ + 1] != '"') return fail("attribute " + a + " not quoted");
      p_ += 2;
      std::string v;
      if (!chars("\"", v) || p_ >= s_.size()) return fail("attribute value of " + a);
      p_++;
      // emplace leaves the map unchanged and reports false when the name is already there.
      if (!n->attrs.emplace(a, v).second) return fail("repeated attribute " + a);
    }
    for (;;) {
      // Adds to the same string on every turn, so text before, between and after children ends up
      // joined.
      if (!chars("<", n->text)) return fail("text");
      if (p_ >= s_.size()) return fail("no end tag for " + n->name);
      if (s_.compare(p_, 2, "</") == 0) {
        p_ += 2;
        std::string end;
        // Stricter than XML, which allows a space before the '>' of an end tag.
        if (!name(end) || end != n->name || p_ >= s_.size() || s_[p_] != '>') return fail("end tag of " + n->name);
        p_++;
        return n;
      }
      auto child = element();
      if (!child) return nullptr;
      n->children.push_back(std::move(child));
    }
  }

  // A reference, not a copy: the string must outlive the reader, so don't pass a temporary.
  const std::string& s_;
  size_t p_ = 0;
  std::string error_;
};

// Visits a parent before its children, which gives document order. The whole class attribute must
// equal cls; an element carrying two classes would not be found.
void collect(const NODE& n, const std::string& cls, std::vector<const NODE*>& out) {
  auto c = n.attrs.find("class");
  if (c != n.attrs.end() && c->second == cls) out.push_back(&n);
  for (const auto& k : n.children) collect(*k, cls, out);
}

// The pointers lead into the tree under root and are good only while it lives.
std::vector<const NODE*> with_class(const NODE& root, const std::string& cls) {
  std::vector<const NODE*> out;
  collect(root, cls, out);
  return out;
}

// %e keeps six decimals, so 20 / 60.0 is written as 3.333333e-01. The text comes to about 150
// characters, well inside buf.
std::string status(double cpu, double checkpoint, double fraction) {
  char buf[256];
  snprintf(buf, sizeof buf,
           "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
           "<fraction_done>%e</fraction_done>\n",
           cpu, checkpoint, fraction);
  return buf;
}

// A run as slotrun records it: VM log states, a suspend, a checkpoint, a
// trickle, a quit with a temporary exit, a restart and the end.
RUN_TIMELINE recorded_run() {
  std::vector<std::pair<double, std::function<void(RUN_TIMELINE&, double)>>> events = {
      {0, [](RUN_TIMELINE& tl, double t) { tl.program_started(t); }},
      {2, [](RUN_TIMELINE& tl, double t) { tl.vm_state(t, "Running"); }},
      {8, [](RUN_TIMELINE& tl, double t) { tl.control_sent(t, "<suspend/>"); }},
      {8.3, [](RUN_TIMELINE& tl, double t) { tl.vm_state(t, "Paused"); }},
      {10, [](RUN_TIMELINE& tl, double t) { tl.control_sent(t, "<resume/>"); }},
      {10.2, [](RUN_TIMELINE& tl, double t) { tl.vm_state(t, "Running"); }},
      {11.5, [](RUN_TIMELINE& tl, double t) { tl.vm_state(t, "LiveSnapshotting"); }},
      {11.8, [](RUN_TIMELINE& tl, double t) { tl.vm_state(t, "Running"); }},
      {15, [](RUN_TIMELINE& tl, double t) { tl.file_event(t, MARK_KIND::trickle_up, "trickle_up_1.xml"); }},
      {20, [](RUN_TIMELINE& tl, double t) { tl.control_sent(t, "<quit/>"); }},
      {20.5, [](RUN_TIMELINE& tl, double t) { tl.vm_state(t, "Saving"); }},
      {21, [](RUN_TIMELINE& tl, double t) { tl.vm_state(t, "Saved"); }},
      {22, [](RUN_TIMELINE& tl, double t) { tl.program_ended(t, MARK_KIND::temporary_exit, "temporary exit"); }},
      {24, [](RUN_TIMELINE& tl, double t) { tl.program_started(t); }},
      {25, [](RUN_TIMELINE& tl, double t) { tl.vm_state(t, "Restoring"); }},
      {26, [](RUN_TIMELINE& tl, double t) { tl.vm_state(t, "Running"); }},
      {41, [](RUN_TIMELINE& tl, double t) { tl.program_ended(t, MARK_KIND::end, "exit 0"); }},
  };
  // Status messages once a second while a program runs; the checkpoint CPU
  // time moves on at 12 s.
  for (int t = 3; t <= 20; t++) {
    // The 0.05 keeps messages from tying with the events above: the one for 8 comes after the
    // suspend at 8 and before "Paused" at 8.3.
    events.push_back({t + 0.05, [t](RUN_TIMELINE& tl, double at) {
                        tl.status_message(at, status(t * 0.9, t >= 12 ? 10 : 0, t / 60.0));
                      }});
  }
  for (int t = 26; t <= 40; t++) {
    events.push_back({t + 0.05, [t](RUN_TIMELINE& tl, double at) {
                        // Goes on where the first loop stopped, at CPU time 20 * 0.9 = 18 and
                        // fraction 20 / 60. At t = 40 it reaches 18 + 14 * 0.9 = 30.6 and 20 / 60
                        // + 14 / 21 = 1. The checkpoint time stays 10, so no second checkpoint is
                        // expected.
                        tl.status_message(at, status(18 + (t - 26) * 0.9, 10, 20 / 60.0 + (t - 26) / 21.0));
                      }});
  }
  // The loops append their messages after the fixed events, so the list must be put in time order
  // before it is applied.
  std::stable_sort(events.begin(), events.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  RUN_TIMELINE tl;
  for (auto& [t, apply] : events) apply(tl, t);
  return tl;
}

TEST(TimelineSvg, RecordedRunReadsBackWithBandsAndMarksInOrder) {
  std::string svg = timeline_svg(recorded_run(), "slotrun: vmcarrier");
  STRICT_XML reader(svg);
  auto root = reader.parse();
  ASSERT_TRUE(root) << reader.error() << "\n" << svg;
  EXPECT_EQ(root->name, "svg");
  EXPECT_EQ(root->attrs["xmlns"], "http://www.w3.org/2000/svg");

  std::string states;
  // Zero makes the first band begin with the run. The exact comparison below needs a border to be
  // written as the same number in both bands that share it.
  double last_end = 0;
  for (const NODE* b : with_class(*root, "band")) {
    states += b->attrs.at("data-state") + " ";
    EXPECT_EQ(atof(b->attrs.at("data-start").c_str()), last_end) << "bands touch, in order";
    last_end = atof(b->attrs.at("data-end").c_str());
  }
  // VM states in lower case, plus "starting" from each program start until the VM's first state (0
  // to 2 s, 24 to 25 s) and "ended" between the two programs (22 to 24 s).
  EXPECT_EQ(states,
            "starting running paused running livesnapshotting running saving saved ended starting restoring "
            "running ");
  EXPECT_EQ(last_end, 41);

  std::string kinds;
  double last_t = 0;
  for (const NODE* m : with_class(*root, "mark")) {
    kinds += m->attrs.at("data-kind") + " ";
    double t = atof(m->attrs.at("data-t").c_str());
    EXPECT_GE(t, last_t);
    last_t = t;
  }
  // VM states add no marks of their own. The checkpoint time rises from 0 to 10 at 12.05 s,
  // between the resume at 10 and the trickle at 15.
  EXPECT_EQ(kinds, "start suspend resume checkpoint trickle_up quit temporary_exit start end ");

  for (const char* line : {"cpu", "fraction"}) {
    auto found = with_class(*root, line);
    ASSERT_EQ(found.size(), 1u) << line;
    EXPECT_EQ(found[0]->name, "path");
    std::string d = found[0]->attrs.at("d");
    EXPECT_GT(std::count(d.begin(), d.end(), ','), 10) << line;
    EXPECT_EQ(std::count(d.begin(), d.end(), 'M'), 2) << "one line for each run: " << d;
  }
  auto title = with_class(*root, "title");
  ASSERT_EQ(title.size(), 1u);
  EXPECT_EQ(title[0]->text, "slotrun: vmcarrier");
}

TEST(TimelineSvg, TextFromTheRunIsEscaped) {
  RUN_TIMELINE tl;
  tl.program_started(0);
  // 0x1b is a control character and 0xff never occurs in UTF-8. The label must come back with a
  // space and a '?' in their places and the markup characters as they were.
  tl.file_event(1, MARK_KIND::upload, "a<b>&\"c'\x1b[2J\xff.dat");
  tl.vm_state(1.5, "Running");
  tl.program_ended(2, MARK_KIND::end, "exit 0, finished: 0 | all done");
  std::string svg = timeline_svg(tl, "title & <more>");
  STRICT_XML reader(svg);
  auto root = reader.parse();
  ASSERT_TRUE(root) << reader.error() << "\n" << svg;
  auto marks = with_class(*root, "mark");
  // Start, upload and end, so marks[1] is the upload.
  ASSERT_EQ(marks.size(), 3u);
  bool labelled = false;
  for (const auto& k : marks[1]->children) labelled |= k->name == "text" && k->text == "a<b>&\"c' [2J?.dat";
  EXPECT_TRUE(labelled) << svg;
  EXPECT_EQ(with_class(*root, "title")[0]->text, "title & <more>");
}

// A VM left saved and one powered off are told apart at a glance, and a
// failed trickle or checkpoint has a mark of its own, unlike a done one.
TEST(TimelineSvg, SavedAndPoweredOffDifferAndFailuresAreMarked) {
  RUN_TIMELINE tl;
  tl.program_started(0);
  tl.status_message(0.5, "<current_cpu_time>1</current_cpu_time>\n<checkpoint_cpu_time>0</checkpoint_cpu_time>\n");
  // The checkpoint time moves from 0 to 2 here, the only source in this test for the checkpoint
  // mark looked up below.
  tl.status_message(0.8, "<current_cpu_time>2</current_cpu_time>\n<checkpoint_cpu_time>2</checkpoint_cpu_time>\n");
  tl.vm_state(1, "Running");
  tl.vm_state(2, "Saved");
  tl.vm_state(3, "PoweredOff");
  tl.file_event(4, MARK_KIND::trickle_up, "trickle_up_1.xml");
  tl.file_event(5, MARK_KIND::trickle_failed, "trickle_up.xml missing");
  tl.file_event(6, MARK_KIND::checkpoint_failed, "checkpoint failed");
  tl.program_ended(7, MARK_KIND::temporary_exit, "temporary exit");
  std::string svg = timeline_svg(tl, "");
  STRICT_XML reader(svg);
  auto root = reader.parse();
  ASSERT_TRUE(root) << reader.error() << "\n" << svg;
  std::map<std::string, std::string> fill;
  for (const NODE* b : with_class(*root, "band")) {
    for (const auto& c : b->children) {
      if (c->name == "rect") fill[b->attrs.at("data-state")] = c->attrs["fill"];
    }
  }
  // Checked first because operator[] gives "" for a missing state, and the colours would then
  // differ for the wrong reason.
  ASSERT_TRUE(fill.count("saved") && fill.count("poweredoff")) << svg;
  EXPECT_NE(fill["saved"], fill["poweredoff"]);
  std::map<std::string, std::string> colour;
  for (const NODE* m : with_class(*root, "mark")) {
    for (const auto& c : m->children) {
      if (c->name == "line") colour[m->attrs.at("data-kind")] = c->attrs["stroke"];
    }
  }
  ASSERT_TRUE(colour.count("trickle_failed") && colour.count("checkpoint_failed")) << svg;
  EXPECT_NE(colour["trickle_failed"], colour["trickle_up"]);
  ASSERT_TRUE(colour.count("checkpoint")) << svg;
  EXPECT_NE(colour["checkpoint_failed"], colour["checkpoint"]);
}

TEST(TimelineSvg, EmptyRunIsStillAPicture) {
  RUN_TIMELINE tl;
  std::string svg = timeline_svg(tl, "");
  STRICT_XML reader(svg);
  auto root = reader.parse();
  ASSERT_TRUE(root) << reader.error() << "\n" << svg;
  EXPECT_TRUE(with_class(*root, "band").empty());
  EXPECT_TRUE(with_class(*root, "mark").empty());
  EXPECT_TRUE(with_class(*root, "cpu").empty());
}

// Trickles crowding the end give way: the end keeps its label, and every
// mark is still in the picture.
TEST(TimelineSvg, CrowdedMarksLeaveTheEndItsLabel) {
  RUN_TIMELINE tl;
  tl.program_started(0);
  for (int i = 0; i < 50; i++) {
    // Times run from 99 to 99.98, so all fifty share the last hundredth of the run.
    tl.file_event(99 + i / 50.0, MARK_KIND::trickle_up, "trickle_up_" + std::to_string(i + 1) + ".xml");
  }
  tl.program_ended(100, MARK_KIND::end, "exit 0");
  std::string svg = timeline_svg(tl, "crowd");
  STRICT_XML reader(svg);
  auto root = reader.parse();
  ASSERT_TRUE(root) << reader.error();
  auto marks = with_class(*root, "mark");
  ASSERT_EQ(marks.size(), 52u);
  // The first text child, or "" for a mark drawn without a label.
  auto label = [](const NODE* m) {
    for (const auto& k : m->children) {
      if (k->name == "text") return k->text;
    }
    return std::string();
  };
  EXPECT_EQ(label(marks.front()), "run 1");
  EXPECT_EQ(label(marks.back()), "exit 0");
  int labelled = 0;
  for (const NODE* m : marks) labelled += !label(m).empty();
  // The 2 are the start and the end, which leaves 4 labels for fifty trickles.
  EXPECT_LE(labelled, 2 + 4) << "at most one trickle label a row beside the end";
}

// A day of status messages draws a few points per pixel, not one per message.
TEST(TimelineSvg, LongRunsAreThinnedToThePlotWidth) {
  RUN_TIMELINE tl;
  tl.program_started(0);
  for (int t = 1; t <= 86400; t++) tl.status_message(t, status(t * 0.5, 0, t / 86400.0));
  tl.program_ended(86401, MARK_KIND::end, "exit 0");
  std::string svg = timeline_svg(tl, "day");
  STRICT_XML reader(svg);
  auto root = reader.parse();
  ASSERT_TRUE(root) << reader.error();
  std::string d = with_class(*root, "fraction")[0]->attrs.at("d");
  // One comma a point. 860 pixels make 1720 half-pixel steps, so at most 3440 points and 4 to
  // spare; a step covers about 50 messages.
  long n = std::count(d.begin(), d.end(), ',');
  EXPECT_GT(n, 860);
  EXPECT_LE(n, 2 * 2 * 860 + 4);  // two points a step, a step each half pixel
  // Bounds the CPU line as well: 86400 points in it would exceed this size by themselves.
  EXPECT_LT(svg.size(), 100000u);
}

}  // namespace
