/*
 * Turns what a trial leaves behind into text for a person: log messages with repeats folded
 * together, a sentence on checkpoint timing, and a sorted list of VM folder names. The three
 * functions are independent and share no state. The log and the settings come in as arguments, and
 * only the folder search touches the disk.
 */
#include "sim/client/trial_notes.h"

#include <algorithm>
#include <cstdio>
#include <regex>

#include "lib/fs.h"

std::vector<std::string> warning_and_note_lines(const std::string& log) {
  // Group 1 starts at the keyword, so equal messages with different dates or process ids compare
  // equal.
  static const std::regex line_start("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(\\d+\\): ((WARNING|NOTE):.*)$");
  std::vector<std::string> texts;
  std::vector<int> counts;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    // A last line without a newline still counts; at then passes the end and stops the loop.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    at = end + 1;
    std::smatch m;
    if (!std::regex_match(line, m, line_start)) continue;
    std::string text = m[1];
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
    // texts and counts run in parallel, so the index found here also picks the counter.
    auto found = std::find(texts.begin(), texts.end(), text);
    if (found != texts.end()) {
      counts[found - texts.begin()]++;
    } else {
      texts.push_back(text);
      counts.push_back(1);
    }
  }
  // Suffixes wait until all lines are read, because the search above compares bare messages.
  for (size_t i = 0; i < texts.size(); i++) {
    if (counts[i] > 1) texts[i] += " (" + std::to_string(counts[i]) + " times)";
  }
  return texts;
}

std::string first_checkpoint_words(const CHECKPOINT_SETTINGS& s) {
  char text[768];
  if (!s.automatic) {
    snprintf(text, sizeof text,
             "checkpoints without snapshots (disable_automatic_checkpoints), each time the client's "
             "checkpoint period of %.0f s has passed (--checkpoint-period)",
             s.checkpoint_period);
    return text;
  }
  double period = s.checkpoint_period, minimum = s.minimum_checkpoint_interval;
  char why[256];
  if (minimum > period) {
    snprintf(why, sizeof why,
             "the job's minimum_checkpoint_interval, which is above the init data's checkpoint period of %.0f s "
             "(--checkpoint-period)",
             period);
  } else if (minimum < period) {
    snprintf(why, sizeof why,
             "the init data's checkpoint period (--checkpoint-period), which is above the job's "
             "minimum_checkpoint_interval of %.0f s",
             minimum);
  } else {
    snprintf(why, sizeof why, "the init data's checkpoint period (--checkpoint-period) and the job's "
                              "minimum_checkpoint_interval alike");
  }
  // The larger setting wins: period 60, minimum 600 and offset 30 give a first checkpoint at 630
  // s, then every 600 s.
  double interval = minimum > period ? minimum : period;
  snprintf(text, sizeof text,
           "first checkpoint about %.0f s into the job's running time: vmcarrier's offset of %.0f s (drawn from "
           "its process id; --max-checkpoint-offset bounds it), then every %.0f s: %s",
           interval + s.offset, s.offset, interval, why);
  return text;
}

std::vector<std::string> trial_vm_names(const std::string& slot) {
  std::vector<std::string> names;
  DIRECTORY_READER dir(slot.c_str());
  std::string name;
  while (dir.next_name(name)) {
    if (name.compare(0, 6, "quirn_") != 0) continue;
    // For example, quirn_0 counts only if quirn_0/quirn_0.vbox exists in the slot.
    std::string settings = slot + "/" + name + "/" + name + ".vbox";
    if (path_exists(settings.c_str())) names.push_back(name);
  }
  // Directory order is unspecified; this order is by character, so quirn_10 precedes quirn_2.
  std::sort(names.begin(), names.end());
  return names;
}
