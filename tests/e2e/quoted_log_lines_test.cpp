// The docs' quoted log lines against the program's messages: a message
// changed in the code leaves no stale quote behind in
// docs/troubleshooting.md (the first column of its tables by log message)
// or docs/endings.md (every quoted text of more than one word). Each quote
// must be found in one of the format strings of the program's sources,
// where a printf directive stands for any value of up to 40 characters and
// the docs' own placeholders (N, NAME, ITEM, WHERE, COMMAND, TEXT, CAUSE,
// "...") for any text. A quote may be part of a message; so that a bare
// "%s" or "ERROR: %s" finds nothing, at least half of the quote's own text
// (or 10 characters of it) must be the format string's.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Quotes that no one format string gives: VirtualBox's and the guest's
// lines, the docs' names for things that are no message, and a line the
// program puts together from two messages.
const std::set<std::string> kNotTheProgramsLines = {
    "VMMDev: Guest Log: ...",                              // VirtualBox's log
    "Trying the failure paths",                            // a heading of sim/vbox/README.md
    // The quit NOTE, then the request's time (supervisor/ending.cpp).
    "NOTE: The client asked the job to quit. It asked at 16:25:17, 32 s before this line.",
    "Guest Log: Console: Machine state changed to '...'",  // a guest's line in VirtualBox's log
    "Console: Machine state changed to '...'",             // VirtualBox's log
    "Console: Machine state changed to 'Aborted'",         // VirtualBox's log
    "--comment NAME --startvm UUID",                       // VirtualBox's VM process's arguments
    "This machine does not have any snapshots",            // VBoxManage's answer
    "A start that ends with a bare number",                // a heading of troubleshooting.md
    "YYYY-MM-DD HH:MM:SS (PID): message",                  // the shape of a log line
    "PID START_TIME",                                      // the content of "vbox_tool_running"
    ".NAME.<16 hex digits>.tmp",                           // a file name
};

// The programs' sources (slotrun's summary lines are quoted too), without
// tests or test doubles.
const char* const kSourceDirs[] = {"lib", "jobfiles", "runtime", "floppyio", "vm", "supervisor", "sim/client"};

const char kWild = '\0';  // any text
const size_t kDirectiveReach = 40;  // the longest text a printf directive stands for here

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string collapse_blanks(const std::string& s) {
  std::string out;
  for (char c : s) {
    bool blank = c == ' ' || c == '\n' || c == '\t';
    if (blank && !out.empty() && out.back() == ' ') continue;
    out += blank ? ' ' : c;
  }
  return out;
}

// The string literals of C++ source, comments skipped; literals with only
// blanks or comments between them are one (as the compiler joins them). A
// literal that a "+" joins to other text, as in std::string(reader) +
// "::parse(): unexpected text " + text, gets kWild on that side.
std::vector<std::string> string_literals(const std::string& src) {
  std::vector<std::string> out;
  bool joining = false;  // only blanks and comments since the last literal
  char before = 0;       // the last character that is no blank, outside literals and comments
  bool chained = false;  // the last literal was followed by "+", in this statement
  for (size_t i = 0; i < src.size();) {
    if (src.compare(i, 2, "//") == 0) {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
    } else if (src.compare(i, 2, "/*") == 0) {
      size_t end = src.find("*/", i + 2);
      i = end == std::string::npos ? src.size() : end + 2;
    } else if (src[i] == '\'') {
      for (++i; i < src.size() && src[i] != '\''; i += src[i] == '\\' ? 2 : 1) {
      }
      ++i;
      joining = false;
      before = '\'';
    } else if (src[i] == '"') {
      std::string text;
      for (++i; i < src.size() && src[i] != '"'; ++i) {
        if (src[i] != '\\' || i + 1 >= src.size()) {
          text += src[i];
          continue;
        }
        char e = src[++i];
        text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      }
      ++i;
      if (joining) {
        out.back() += text;
      } else if (before == '+' && chained) {
        out.back() += text;  // "a" + x + "b": one message, x as kWild
      } else {
        out.push_back(before == '+' ? kWild + text : text);
      }
      chained = false;
      joining = true;
      before = '"';
    } else {
      if (!isspace(static_cast<unsigned char>(src[i]))) {
        if (joining && src[i] == '+') {
          out.back() += kWild;
          chained = true;
        } else if (src[i] == ';' || src[i] == '{' || src[i] == '}') {
          chained = false;
        }
        joining = false;
        before = src[i];
      }
      ++i;
    }
  }
  return out;
}

// A format string with each printf directive as kWild and "%%" as "%".
std::string format_pattern(const std::string& format) {
  const std::string f = collapse_blanks(format);
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    if (f.compare(i, 2, "%%") == 0) {
      out += '%';
      ++i;
      continue;
    }
    size_t j = f.find_first_not_of("-+ #0", i + 1);
    j = f.find_first_not_of("0123456789*", j);
    if (j < f.size() && f[j] == '.') j = f.find_first_not_of("0123456789*", j + 1);
    j = f.find_first_not_of("hlzjtL", j);
    if (j < f.size() && strchr("diouxXeEfgGcsp", f[j])) {
      out += kWild;
      i = j;
    } else {
      out += f[i];
    }
  }
  return out;
}

// A quote with its placeholders and "..." as kWild.
std::string quote_pattern(const std::string& quote) {
  static const std::regex ellipsis(" ?\\.\\.\\. ?");
  static const std::regex placeholder("\\b(N|NAME|ITEM|WHERE|COMMAND|TEXT|CAUSE)\\b");
  std::string wild(1, kWild);
  return std::regex_replace(std::regex_replace(collapse_blanks(quote), ellipsis, wild), placeholder, wild);
}

// The most characters of quote q that format f gives literally when q is
// a part of a text that f prints; -1 when q can't be.
int literal_overlap(const std::string& q, const std::string& f) {
  const size_t n = q.size(), m = f.size();
  // best[i][j]: q from i matched against f from j, with q free to end
  // anywhere (it is a part of the message).
  std::vector<int> best((n + 1) * (m + 1), -1);
  auto at = [&](size_t i, size_t j) -> int& { return best[i * (m + 1) + j]; };
  for (size_t j = 0; j <= m; ++j) at(n, j) = 0;
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m + 1; j-- > 0;) {
      int b = -1;
      if (q[i] == kWild) {
        b = std::max(b, at(i + 1, j));
        if (j < m) b = std::max(b, at(i, j + 1));
      }
      if (j < m && f[j] == kWild) {
        for (size_t t = 0; t <= kDirectiveReach && i + t <= n; ++t) b = std::max(b, at(i + t, j + 1));
      } else if (j < m && q[i] != kWild && q[i] == f[j] && at(i + 1, j + 1) >= 0) {
        b = std::max(b, at(i + 1, j + 1) + 1);
      }
      at(i, j) = b;
    }
  }
  // The quote may begin anywhere in the message.
  int result = -1;
  for (size_t j = 0; j <= m; ++j) result = std::max(result, at(0, j));
  return result;
}

// Six characters in a row of the quote's own text that f has too: a quick
// test before literal_overlap (true for a quote with no six in a row).
bool shares_a_run(const std::string& q, const std::string& f) {
  const size_t run = 6;
  bool any = false;
  for (size_t i = 0; i + run <= q.size(); ++i) {
    if (q.find(kWild, i) < i + run) continue;
    any = true;
    if (f.find(q.substr(i, run)) != std::string::npos) return true;
  }
  return !any;
}

bool is_programs_message(const std::string& quote, const std::vector<std::string>& formats) {
  const std::string q = quote_pattern(quote);
  const int own = static_cast<int>(std::count_if(q.begin(), q.end(), [](char c) { return c != kWild; }));
  const int needed = std::min(10, (own + 1) / 2);
  for (const std::string& f : formats) {
    if (shares_a_run(q, f) && literal_overlap(q, f) >= needed) return true;
  }
  return false;
}

std::vector<std::string> program_formats() {
  const std::string root = VMC_SOURCE_DIR;
  std::vector<std::string> formats;
  std::vector<std::string> dirs(std::begin(kSourceDirs), std::end(kSourceDirs));
  while (!dirs.empty()) {
    std::string dir = dirs.back();
    dirs.pop_back();
    DIR* d = opendir((root + "/" + dir).c_str());
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == ".." || name == "testing") continue;
      std::string path = dir + "/" + name;
      if (e->d_type == DT_DIR) {
        dirs.push_back(path);
        continue;
      }
      bool source = name.size() > 4 && (name.ends_with(".cpp") || name.ends_with(".h"));
      if (!source || name.ends_with("_test.cpp")) continue;
      for (const std::string& l : string_literals(read_file(root + "/" + path))) {
        std::string f = format_pattern(l);
        if (f.find_first_not_of(std::string(" ") + kWild) != std::string::npos) formats.push_back(f);
      }
    }
    closedir(d);
  }
  return formats;
}

struct QUOTE {
  int line;
  std::string text;
};

// troubleshooting.md: the code spans of the first cell of each table whose
// first heading is "message", "NOTE" or "log".
std::vector<QUOTE> troubleshooting_quotes(const std::string& doc) {
  std::vector<QUOTE> out;
  std::istringstream in(doc);
  std::string line, heading;
  bool in_table = false;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] != '|') {
      in_table = false;
      continue;
    }
    std::string first = line.substr(1, line.find('|', 1) - 1);
    if (!in_table) {
      in_table = true;
      heading = collapse_blanks(first);
      continue;
    }
    if (heading != " message " && heading != " NOTE " && heading != " log ") continue;
    for (size_t at = first.find('`'); at != std::string::npos; at = first.find('`', at + 1)) {
      size_t end = first.find('`', at + 1);
      if (end == std::string::npos) break;
      out.push_back({number, first.substr(at + 1, end - at - 1)});
      at = end;
    }
  }
  return out;
}

// endings.md: every "quoted" text with a blank in it, outside code spans; a
// quote may go on over a line end.
std::vector<QUOTE> endings_quotes(const std::string& doc) {
  std::vector<QUOTE> out;
  std::string prose;
  bool code = false;
  for (char c : doc) {
    if (c == '`') code = !code;
    else if (!code || c == '\n') prose += c;
  }
  for (size_t at = prose.find('"'); at != std::string::npos; at = prose.find('"', at + 1)) {
    size_t end = prose.find('"', at + 1);
    if (end == std::string::npos) break;
    std::string text = collapse_blanks(prose.substr(at + 1, end - at - 1));
    int line = 1 + static_cast<int>(std::count(prose.begin(), prose.begin() + at, '\n'));
    if (text.find(' ') != std::string::npos) out.push_back({line, text});
    at = end;
  }
  return out;
}

TEST(Docs, QuotedLogLinesAreTheProgramsMessages) {
  const std::vector<std::string> formats = program_formats();
  // Hundreds, or the search itself is broken.
  ASSERT_GT(formats.size(), 500u);
  const std::string root = VMC_SOURCE_DIR;
  const struct {
    const char* doc;
    std::vector<QUOTE> (*quotes)(const std::string&);
  } docs[] = {
      {"docs/troubleshooting.md", troubleshooting_quotes},
      {"docs/endings.md", endings_quotes},
  };
  for (const auto& d : docs) {
    const std::vector<QUOTE> quotes = d.quotes(read_file(root + "/" + d.doc));
    EXPECT_GT(quotes.size(), 20u) << d.doc << ": too few quotes found; has its layout changed?";
    for (const QUOTE& q : quotes) {
      if (kNotTheProgramsLines.count(q.text)) continue;
      EXPECT_TRUE(is_programs_message(q.text, formats))
          << d.doc << ":" << q.line << ": \"" << q.text
          << "\" is none of the program's messages: change the doc to the message as the code now logs it "
             "(or, for a line that is VirtualBox's or the guest's, add it to kNotTheProgramsLines)";
    }
  }
}

// The matching itself, on a few made-up formats.
TEST(Docs, AQuoteMatchesTheFormatItComesFrom) {
  const std::vector<std::string> formats = {
      format_pattern("ERROR: Cannot parse job file: %d"), format_pattern("Error in %s for VM: %d\nCommand:\n%s"),
      format_pattern("ERROR: %s"), format_pattern("%s"),
      format_pattern("   NOTE: VM was already running.\n               QUIRN will be notified.\n"),
      format_pattern("Rate: 100%% of %.1f"),
      format_pattern(string_literals("sink.message(std::string(reader) + \"::parse(): unexpected text \" + text);")[0])};
  const struct {
    const char* quote;
    bool found;
  } cases[] = {
      {"ERROR: Cannot parse job file: -108", true},
      {"ERROR: Cannot parse job file: N", true},
      {"ERROR: Cannot read job file: -108", false},   // a changed word
      {"Cannot parse job file", true},                // a part of it
      {"Error in start VM for VM: -2147467259", true},
      {"Error in ITEM for VM: N", true},
      {"Error in start VM", true},                    // a part of it
      {"ERROR: VM task failed to pause", false},      // only "ERROR: %s" gives that
      {"VM was already running.", true},
      {"... QUIRN will be notified.", true},
      {"Rate: 100% of 2.5", true},
      {"VM was never running.", false},
      {"VBOX_JOB::parse(): unexpected text enable_netwrok/", true},  // joined with "+"
      {"VBOX_JOB::parse(): unknown text enable_netwrok/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_programs_message(c.quote, formats), c.found) << c.quote;
}

}  // namespace
