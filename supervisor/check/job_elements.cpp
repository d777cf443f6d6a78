#include "supervisor/check/job_elements.h"

#include <algorithm>

const JOB_ELEMENT* find_job_element(const std::vector<JOB_ELEMENT>& list, const std::string& name) {
  for (const JOB_ELEMENT& e : list) {
    if (name == e.name) return &e;
  }
  return nullptr;
}

namespace {

// Optimal string alignment distance: Levenshtein plus adjacent swaps.
size_t edit_distance(const std::string& a, const std::string& b) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; i++) d[i][0] = i;
  for (size_t j = 0; j <= m; j++) d[0][j] = j;
  for (size_t i = 1; i <= n; i++) {
    for (size_t j = 1; j <= m; j++) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap costs 1 on top of the cell two back: "os_nmae" is 1 from "os_name", where two
      // changed letters would make 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

}  // namespace

std::string closest_name(const std::vector<JOB_ELEMENT>& list, const std::string& name) {
  // The slip of a "_file" for a "_filename", or the other way round, is
  // more letters than a typing slip.
  const std::string ending = "name";
  if (find_job_element(list, name + ending)) return name + ending;
  if (name.size() > ending.size() && name.compare(name.size() - ending.size(), ending.size(), ending) == 0 &&
      find_job_element(list, name.substr(0, name.size() - ending.size())))
    return name.substr(0, name.size() - ending.size());
  std::vector<const char*> names;
  for (const JOB_ELEMENT& e : list) names.push_back(e.name);
  return closest_of(names, name);
}

std::string closest_of(const std::vector<const char*>& names, const std::string& name) {
  // Longer than any known name by far: not a slip, and not worth the table.
  if (name.empty() || name.size() > 64) return "";
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string lowered = lower(name);
  std::string best;
  size_t best_distance = 0;
  for (const char* n : names) {
    size_t d = edit_distance(lowered, lower(n));
    // Strictly less, so the first of equally near names wins; an empty best means nothing is
    // scored yet.
    if (best.empty() || d < best_distance) {
      best = n;
      best_distance = d;
    }
  }
  // A third of the name may be wrong, at most three letters.
  size_t allowed = std::min<size_t>(3, std::max<size_t>(1, name.size() / 3));
  // "memory_size" has 11 letters, so 3 may be wrong, just enough for "memory_size_mb"; "x" gets
  // the minimum of 1.
  return best_distance <= allowed ? best : "";
}
