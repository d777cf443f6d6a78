/*
 * Draws one run as a complete SVG document held in a string. timeline_svg reads bands, samples and
 * marks from the RUN_TIMELINE, settles the time and value scales first, then appends the picture
 * from back to front: state bands, grid and axes, the two value lines, marks and the legend.
 * Bands, ticks, lines and marks share one x_of mapping, which keeps them aligned. Marks take two
 * stages, as the place of a label depends on those already placed: rows are assigned first and
 * drawn after. Text from outside must go through xml_escaped before it is appended.
 */
#include "sim/client/timeline_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "sim/client/status_line.h"

namespace {

// Units of the viewBox, with y growing downwards. The parts are stacked by these values alone:
// bands from 48 to 76, mark rows from 84, the plot from 150 to 390, then the time labels and the
// legend. Moving one means checking its neighbours.
const double kWidth = 1000, kHeight = 470;
const double kLeft = 70, kRight = 930;         // time axis
const double kBandTop = 48, kBandHeight = 28;
const double kMarkTop = 84;                    // mark symbols and labels
const double kPlotTop = 150, kPlotBottom = 390;

// Colour by what the state means for the job, VirtualBox's names included.
const char* state_fill(const std::string& s) {
  // Compares whole names and minds the case, which is why one state below is listed in two
  // spellings. A name in no list gets the pale grey at the end.
  auto is = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (s == n) return true;
    }
    return false;
  };
  if (s == "running") return "#66bb6a";
  if (is({"starting", "poweringon", "settingup", "creating", "created", "loading"})) return "#90caf9";
  if (is({"restoring", "resuming"})) return "#4dd0e1";
  if (is({"suspended", "paused"})) return "#ffd54f";
  if (s == "saving") return "#7e57c2";
  if (is({"livesnapshotting", "onlinesnapshotting", "snapshotting", "takinglivesnapshot",
          "deletingsnapshot", "deletingsnapshotonline", "deletingsnapshotpaused", "restoringsnapshot"}))
    return "#ba68c8";
  if (is({"quitting", "aborting", "stopping", "poweringoff"})) return "#ff8a65";
  if (s == "ended") return "#eeeeee";
  if (s == "saved") return "#5c6bc0";  // kept for the next start: not to be taken for powered off
  if (is({"poweredoff", "off"})) return "#9e9e9e";
  if (is({"aborted", "guruMeditation", "gurumeditation", "stuck"})) return "#e57373";
  return "#e0e0e0";
}

struct MARK_STYLE {
  const char* colour;
  const char* shape;  // diamond, square, circle, up, down, right, cross
};

// A kind without a case of its own falls out of the switch and gets the black circle.
MARK_STYLE mark_style(MARK_KIND k) {
  switch (k) {
    case MARK_KIND::start: return {"#424242", "right"};
    case MARK_KIND::checkpoint: return {"#2e7d32", "diamond"};
    case MARK_KIND::suspend: return {"#f57f17", "square"};
    case MARK_KIND::resume: return {"#1565c0", "right"};
    case MARK_KIND::quit: return {"#d84315", "square"};
    case MARK_KIND::abort: return {"#b71c1c", "cross"};
    case MARK_KIND::network: return {"#00838f", "circle"};
    case MARK_KIND::reread: return {"#6d4c41", "circle"};
    case MARK_KIND::trickle_up: return {"#8e24aa", "up"};
    case MARK_KIND::trickle_down: return {"#8e24aa", "down"};
    case MARK_KIND::upload: return {"#5e35b1", "up"};
    case MARK_KIND::trickle_failed: return {"#d50000", "cross"};
    case MARK_KIND::checkpoint_failed: return {"#d50000", "cross"};
    case MARK_KIND::end: return {"#000000", "square"};
    case MARK_KIND::temporary_exit: return {"#c62828", "diamond"};
  }
  return {"#000000", "circle"};
}

std::string num(double v) {
  char buf[32];
  // Small negative values would print as "-0.0"; they are set to zero first.
  snprintf(buf, sizeof buf, "%.1f", std::fabs(v) < 0.05 ? 0.0 : v);
  return buf;
}

std::string seconds_attr(double v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// A symbol of the given shape centred on x, y.
std::string shape_svg(const char* shape, double x, double y, const char* colour) {
  const double r = 5;
  std::string fill = std::string(" fill=\"") + colour + "\"";
  std::string s(shape);
  if (s == "circle") return "<circle cx=\"" + num(x) + "\" cy=\"" + num(y) + "\" r=\"" + num(r) + "\"" + fill + "/>";
  if (s == "square") {
    return "<rect x=\"" + num(x - r) + "\" y=\"" + num(y - r) + "\" width=\"" + num(2 * r) +
           "\" height=\"" + num(2 * r) + "\"" + fill + "/>";
  }
  if (s == "cross") {
    // Two open strokes enclose no area, so the cross is coloured by its stroke, while the other
    // shapes use fill.
    return "<path d=\"M" + num(x - r) + " " + num(y - r) + "L" + num(x + r) + " " + num(y + r) + "M" +
           num(x - r) + " " + num(y + r) + "L" + num(x + r) + " " + num(y - r) + "\" stroke=\"" + colour +
           "\" stroke-width=\"2.5\" fill=\"none\"/>";
  }
  std::string d;
  if (s == "diamond") {
    d = "M" + num(x) + " " + num(y - r - 1) + "L" + num(x + r + 1) + " " + num(y) + "L" + num(x) + " " +
        num(y + r + 1) + "L" + num(x - r - 1) + " " + num(y) + "Z";
  } else if (s == "up") {
    d = "M" + num(x) + " " + num(y - r) + "L" + num(x + r) + " " + num(y + r) + "L" + num(x - r) + " " +
        num(y + r) + "Z";
  } else if (s == "down") {
    d = "M" + num(x - r) + " " + num(y - r) + "L" + num(x + r) + " " + num(y - r) + "L" + num(x) + " " +
        num(y + r) + "Z";
  } else {  // right
    d = "M" + num(x - r) + " " + num(y - r) + "L" + num(x + r) + " " + num(y) + "L" + num(x - r) + " " +
        num(y + r) + "Z";
  }
  return "<path d=\"" + d + "\"" + fill + "/>";
}

// A round step for about eight ticks over span.
double nice_step(double span, const std::vector<double>& steps) {
  // The steps must be in rising order, as the first that gives at most eight intervals is taken. A
  // span of 100 s passes over 10 (ten intervals) and takes 15 (6.7). The list must not be empty,
  // since back() is read below.
  for (double s : steps) {
    if (span / s <= 8) return s;
  }
  // For spans beyond the list the last step is doubled: ten days at 86400 would be ten intervals,
  // so the step becomes 172800 and gives five.
  double s = steps.back();
  while (span / s > 8) s *= 2;
  return s;
}

std::string time_label(double t, double step) {
  char buf[32];
  if (step < 1) {
    snprintf(buf, sizeof buf, "%.1f s", t);
    return buf;
  }
  if (t < 60 && step < 60) {
    snprintf(buf, sizeof buf, "%.0f s", t);
    return buf;
  }
  // clock_text cuts fractions off, so adding half a second rounds to the nearest one. With a step
  // of 10 the labels run "50 s", then "0:01:00".
  return clock_text(t + 0.5);
}

double text_width(const std::string& s, double size) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  // An estimate of 0.6 of the font size per character, as the viewer's font is not known here.
  // Pass the text before escaping, or "&amp;" would count as five characters instead of one.
  return double(n) * size * 0.6;
}

}  // namespace

std::string xml_escaped(const std::string& text) {
  std::string out;
  // terminal_safe goes first because XML 1.0 forbids most control characters even when escaped. It
  // also folds and trims spaces. With both kinds of quotes replaced, the result can stand in an
  // attribute as well as between tags.
  for (char c : terminal_safe(text)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string timeline_svg(const RUN_TIMELINE& tl, const std::string& title) {
  // A timeline with no length gets a span of 1, so that x_of and nice_step do not work with zero.
  double span = tl.end_time() > 0 ? tl.end_time() : 1;
  auto x_of = [&](double t) { return kLeft + (kRight - kLeft) * std::clamp(t / span, 0.0, 1.0); };
  double cpu_max = 0;
  // An unknown CPU time is negative and cannot raise the maximum, which starts at 0.
  for (const SAMPLE& s : tl.samples()) cpu_max = std::max(cpu_max, s.cpu);
  // Four round ticks of CPU time: seconds, then minutes and hours.
  double cpu_tick = 0.25;
  // Takes the first tick whose fourfold reaches the maximum. For 70 s, 15 gives only 60, so the
  // tick is 30 and the axis ends at 120. Past 14400 s the loop below doubles the last tick: 20000
  // s gives 7200 and an axis up to 28800.
  for (double t : {0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0, 900.0, 1800.0, 3600.0}) {
    cpu_tick = t;
    if (4 * t >= cpu_max) break;
  }
  while (4 * cpu_tick < cpu_max) cpu_tick *= 2;
  double cpu_top = 4 * cpu_tick;
  // Subtracts from the bottom edge because y grows downwards: 0 lies at 390, 0.5 at 270 and 1 at
  // 150.
  auto y_fraction = [&](double f) { return kPlotBottom - (kPlotBottom - kPlotTop) * std::clamp(f, 0.0, 1.0); };
  auto y_cpu = [&](double c) { return kPlotBottom - (kPlotBottom - kPlotTop) * std::clamp(c / cpu_top, 0.0, 1.0); };

  std::string o;
  o.reserve(16384);
  o += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  o += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(kWidth) + "\" height=\"" + num(kHeight) +
       "\" viewBox=\"0 0 " + num(kWidth) + " " + num(kHeight) +
       "\" font-family=\"sans-serif\" font-size=\"11\">\n";
  o += "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
  int checkpoints = 0;
  for (const MARK& m : tl.marks()) checkpoints += m.kind == MARK_KIND::checkpoint;
  o += "<text class=\"title\" x=\"" + num(kLeft) + "\" y=\"24\" font-size=\"15\" font-weight=\"bold\">" +
       xml_escaped(title) + "</text>\n";
  std::string summary = "elapsed " + clock_text(tl.end_time()) + ", CPU " +
                        (tl.cpu() >= 0 ? clock_text(tl.cpu()) : std::string("unknown")) + ", " +
                        std::to_string(checkpoints) + (checkpoints == 1 ? " checkpoint" : " checkpoints");
  o += "<text x=\"" + num(kRight) + "\" y=\"24\" text-anchor=\"end\" fill=\"#424242\">" + xml_escaped(summary) +
       "</text>\n";

  // States.
  o += "<g class=\"bands\">\n";
  for (const STATE_BAND& b : tl.bands()) {
    // Bands without length are not drawn; the legend uses the same test, so the two agree.
    if (b.end <= b.start) continue;
    double x0 = x_of(b.start), x1 = x_of(b.end);
    std::string state = xml_escaped(b.state);
    o += "<g class=\"band\" data-state=\"" + state + "\" data-start=\"" + seconds_attr(b.start) +
         "\" data-end=\"" + seconds_attr(b.end) + "\">";
    o += "<title>" + state + " " + clock_text(b.start) + " to " + clock_text(b.end) + "</title>";
    // At least half a unit wide, so that a very short state in a long run still leaves a trace.
    o += "<rect x=\"" + num(x0) + "\" y=\"" + num(kBandTop) + "\" width=\"" + num(std::max(x1 - x0, 0.5)) +
         "\" height=\"" + num(kBandHeight) + "\" fill=\"" + state_fill(b.state) + "\"/>";
    // The name is written only where it fits with 3 units on either side. "running" is taken as
    // 46.2 wide and so needs 52.2. The tooltip carries the name in any case.
    if (x1 - x0 >= text_width(b.state, 11) + 6) {
      o += "<text x=\"" + num((x0 + x1) / 2) + "\" y=\"" + num(kBandTop + kBandHeight / 2 + 4) +
           "\" text-anchor=\"middle\">" + state + "</text>";
    }
    o += "</g>\n";
  }
  o += "</g>\n";
  o += "<rect x=\"" + num(kLeft) + "\" y=\"" + num(kBandTop) + "\" width=\"" + num(kRight - kLeft) +
       "\" height=\"" + num(kBandHeight) + "\" fill=\"none\" stroke=\"#757575\"/>\n";

  // Plot frame, grid and axes.
  o += "<g class=\"axes\" stroke=\"#e0e0e0\">\n";
  // One set of grid lines serves both axes: steps of 25% on the left are one CPU tick each on the
  // right, since the CPU axis is four ticks high.
  for (int p = 0; p <= 100; p += 25) {
    double y = y_fraction(p / 100.0);
    o += "<line x1=\"" + num(kLeft) + "\" y1=\"" + num(y) + "\" x2=\"" + num(kRight) + "\" y2=\"" + num(y) + "\"/>";
    // The group sets a stroke for the grid lines. Text would inherit it as an outline, so it is
    // switched off here.
    o += "<text x=\"" + num(kLeft - 6) + "\" y=\"" + num(y + 4) + "\" text-anchor=\"end\" stroke=\"none\" fill=\"#1565c0\">" +
         std::to_string(p) + "%</text>";
    char buf[32];
    double c = cpu_top * p / 100.0;
    if (cpu_tick >= 60) snprintf(buf, sizeof buf, "%s", clock_text(c + 0.5).c_str());
    else snprintf(buf, sizeof buf, "%.4g s", c);
    o += "<text x=\"" + num(kRight + 6) + "\" y=\"" + num(y + 4) + "\" stroke=\"none\" fill=\"#c62828\">" +
         buf + "</text>\n";
  }
  double step = nice_step(span, {0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200,
                                 10800, 21600, 43200, 86400});
  // Adding up a step such as 0.1 drifts: three of them make slightly more than 0.3, and a span of
  // 0.3 would lose its last tick without this slack.
  for (double t = 0; t <= span + step * 1e-9; t += step) {
    double x = x_of(t);
    o += "<line x1=\"" + num(x) + "\" y1=\"" + num(kPlotTop) + "\" x2=\"" + num(x) + "\" y2=\"" +
         num(kPlotBottom + 4) + "\"/>";
    o += "<text x=\"" + num(x) + "\" y=\"" + num(kPlotBottom + 17) +
         "\" text-anchor=\"middle\" stroke=\"none\" fill=\"#424242\">" + time_label(t, step) + "</text>\n";
  }
  o += "</g>\n";
  o += "<rect x=\"" + num(kLeft) + "\" y=\"" + num(kPlotTop) + "\" width=\"" + num(kRight - kLeft) +
       "\" height=\"" + num(kPlotBottom - kPlotTop) + "\" fill=\"none\" stroke=\"#757575\"/>\n";
  o += "<text x=\"16\" y=\"" + num((kPlotTop + kPlotBottom) / 2) + "\" fill=\"#1565c0\" text-anchor=\"middle\" "
       "transform=\"rotate(-90 16 " + num((kPlotTop + kPlotBottom) / 2) + ")\">fraction done</text>\n";
  o += "<text x=\"" + num(kWidth - 10) + "\" y=\"" + num((kPlotTop + kPlotBottom) / 2) +
       "\" fill=\"#c62828\" text-anchor=\"middle\" transform=\"rotate(90 " + num(kWidth - 10) + " " +
       num((kPlotTop + kPlotBottom) / 2) + ")\">CPU time</text>\n";

  // Lines: a value holds until the next report, so each step is drawn
  // level and then upright; a run starts a line of its own. At most one
  // point per half pixel, the last of each run always kept.
  auto line = [&](const char* cls, const char* colour, auto value_y, bool (*has)(const SAMPLE&)) {
    std::string d;
    const auto& ss = tl.samples();
    double last_x = 0, last_y = 0;
    bool open = false;
    for (size_t i = 0; i < ss.size(); i++) {
      // Closed even when this sample has no value, so the next one that has starts with "M" and no
      // line joins two runs.
      if (ss[i].first) open = false;
      // A sample without a value does not break the line: the last known value holds on to the
      // next one.
      if (!has(ss[i])) continue;
      double x = x_of(ss[i].t), y = value_y(ss[i]);
      bool run_last = i + 1 == ss.size() || ss[i + 1].first;
      if (!open) {
        d += (d.empty() ? "M" : " M") + num(x) + "," + num(y);
        open = true;
      } else if (x - last_x >= 0.5 || run_last) {
        // Level to the new x at the old height, then upright to the new one. From (100, 300) to
        // (110, 290) this adds L110,300 and L110,290. At equal heights the first point is not
        // needed.
        if (y != last_y) d += " L" + num(x) + "," + num(last_y);
        d += " L" + num(x) + "," + num(y);
      } else {
        // last_x and last_y stay as they are, so the distance is measured from the last point
        // drawn, and many small steps still add up to a new point.
        continue;
      }
      last_x = x;
      last_y = y;
    }
    if (d.empty()) return;
    o += std::string("<path class=\"") + cls + "\" d=\"" + d + "\" fill=\"none\" stroke=\"" + colour +
         "\" stroke-width=\"2\" stroke-linejoin=\"round\"/>\n";
  };
  // Drawn first, so the fraction line lies on top where the two cross. The filters are passed as
  // plain function pointers and so cannot capture anything.
  line("cpu", "#c62828", [&](const SAMPLE& s) { return y_cpu(s.cpu); }, [](const SAMPLE& s) { return s.cpu >= 0; });
  line("fraction", "#1565c0", [&](const SAMPLE& s) { return y_fraction(s.fraction); },
       [](const SAMPLE& s) { return s.fraction >= 0; });

  // Marks: a line down through the plot, a symbol, and a label, in the
  // first of four rows where they run into nothing. The moments of the run
  // itself (starts, ends, controls, checkpoints) are placed first; a mark
  // with no room left keeps its symbol and loses its label (its tooltip
  // still has it), and with no room for that either it is a line alone.
  struct PLACE {
    int row = 0;
    bool labelled = false;
    bool left = false;  // label left of the symbol, not to leave the picture
  };
  const auto& marks = tl.marks();
  std::vector<PLACE> places(marks.size());
  std::vector<std::vector<std::pair<double, double>>> rows(4);
  auto room = [&](int r, double a, double b) {
    for (const auto& [x0, x1] : rows[r]) {
      // Two intervals need 4 units between them. Next to one that ends at 150, a start at 153 is
      // refused and 154 is accepted.
      if (a < x1 + 4 && x0 < b + 4) return false;
    }
    return true;
  };
  auto minor = [](MARK_KIND k) {
    // Failed trickles and failed checkpoints are not listed, so they are placed in the first pass
    // with the moments of the run.
    return k == MARK_KIND::trickle_up || k == MARK_KIND::trickle_down || k == MARK_KIND::upload ||
           k == MARK_KIND::network || k == MARK_KIND::reread;
  };
  for (bool minor_pass : {false, true}) {
    for (size_t i = 0; i < marks.size(); i++) {
      if (minor(marks[i].kind) != minor_pass) continue;
      double x = x_of(marks[i].t), w = text_width(marks[i].label, 10);
      PLACE& p = places[i];
      // The label goes left when it would pass 996. At x = 930 a label of 11 characters is 66 wide
      // and would end at 1004, so it takes 856 to 922 instead, and the interval runs on to 936 to
      // cover the symbol.
      p.left = x + 8 + w > kWidth - 4;
      double a = p.left ? x - 8 - w : x - 6, b = p.left ? x + 6 : x + 8 + w;
      for (int r = 0; r < 4 && !p.labelled; r++) {
        if (room(r, a, b)) p = {r, true, p.left};
      }
      // Tries again with the 12 units of the symbol alone, which may fit where the label did not.
      // Row -1 marks a failure and tells the drawing loop to leave the symbol out.
      if (!p.labelled) {
        a = x - 6;
        b = x + 6;
        p.row = -1;
        for (int r = 0; r < 4 && p.row < 0; r++) {
          if (room(r, a, b)) p.row = r;
        }
        if (p.row < 0) continue;  // no room even for the symbol: the line alone
      }
      // Only what is really drawn is reserved; a mark reduced to its line takes no room from later
      // ones.
      rows[p.row].push_back({a, b});
    }
  }
  o += "<g class=\"marks\">\n";
  for (size_t i = 0; i < marks.size(); i++) {
    const MARK& m = marks[i];
    const PLACE& p = places[i];
    MARK_STYLE st = mark_style(m.kind);
    double x = x_of(m.t);
    std::string label = xml_escaped(m.label);
    // Rows lie at 92, 107, 122 and 137. The lowest symbol ends at 143 at most, just above the
    // plot.
    double y = kMarkTop + 8 + p.row * 15;
    o += std::string("<g class=\"mark\" data-kind=\"") + mark_kind_name(m.kind) + "\" data-t=\"" +
         seconds_attr(m.t) + "\">";
    o += "<title>" + label + " at " + clock_text(m.t) + "</title>";
    o += "<line x1=\"" + num(x) + "\" y1=\"" + num(kBandTop) + "\" x2=\"" + num(x) + "\" y2=\"" + num(kPlotBottom) +
         "\" stroke=\"" + st.colour + "\" stroke-opacity=\"0.6\" stroke-dasharray=\"3 3\"/>";
    if (p.row >= 0) o += shape_svg(st.shape, x, y, st.colour);
    if (p.labelled) {
      o += "<text x=\"" + num(p.left ? x - 8 : x + 8) + "\" y=\"" + num(y + 4) + "\" font-size=\"10\" fill=\"" +
           st.colour + (p.left ? "\" text-anchor=\"end\">" : "\">") + label + "</text>";
    }
    o += "</g>\n";
  }
  o += "</g>\n";

  // Legend: the states shown, the two lines, the marks.
  double lx = kLeft, ly = kHeight - 30;
  o += "<g class=\"legend\">\n";
  std::vector<std::string> shown;
  for (const STATE_BAND& b : tl.bands()) {
    // Each state once, in the order it first appears. The search is linear, which suits a short
    // list of names.
    if (b.end > b.start && std::find(shown.begin(), shown.end(), b.state) == shown.end()) shown.push_back(b.state);
  }
  for (const std::string& s : shown) {
    o += "<rect x=\"" + num(lx) + "\" y=\"" + num(ly - 9) + "\" width=\"12\" height=\"12\" fill=\"" + state_fill(s) +
         "\"/><text x=\"" + num(lx + 16) + "\" y=\"" + num(ly + 1) + "\">" + xml_escaped(s) + "</text>";
    // The text starts 16 units in, so 28 leaves 12 between its estimated end and the next colour
    // box.
    lx += 28 + text_width(s, 11);
  }
  lx += 10;
  o += "<line x1=\"" + num(lx) + "\" y1=\"" + num(ly - 3) + "\" x2=\"" + num(lx + 20) + "\" y2=\"" + num(ly - 3) +
       "\" stroke=\"#1565c0\" stroke-width=\"2\"/><text x=\"" + num(lx + 24) + "\" y=\"" + num(ly + 1) +
       "\">fraction done</text>";
  // Room for the 24 units before the text and about 86 for "fraction done" at size 11; a longer
  // caption needs more.
  lx += 110;
  o += "<line x1=\"" + num(lx) + "\" y1=\"" + num(ly - 3) + "\" x2=\"" + num(lx + 20) + "\" y2=\"" + num(ly - 3) +
       "\" stroke=\"#c62828\" stroke-width=\"2\"/><text x=\"" + num(lx + 24) + "\" y=\"" + num(ly + 1) +
       "\">CPU time</text>\n";
  o += "</g>\n";
  o += "</svg>\n";
  return o;
}
