// vrk-lab page: the lab's answers as one HTML document that needs nothing
// else: CSS in a <style>, drawings as inline SVG, every figure's numbers in
// a tooltip (an SVG <title>, an HTML title attribute), and no script, so it
// reads the same with scripts off and can be mailed or kept as a CI
// artifact.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>

#include "answer_commands.h"
#include "vrk/base/escape.h"

namespace vrk::lab {
namespace {

// Turns a finished LabAnswers into markup by string concatenation; it works out no verdicts, only
// sums, ratios and layout. lab_page writes the frame and puts in the output of matrix,
// tests_section, slow_section and out_of_service_section, and slow_section calls night_chart for
// its drawings. These helpers return markup that is already escaped, so a caller must not escape
// it again, while plain text is joined raw and escaped once where it enters the document. They
// share no mutable state, so their order matters only to the reader.
std::string esc(std::string_view text) { return base::xml_text(text); }
// For values between double quotes, where a bare quote would end the attribute early; esc is for
// text between tags.
std::string attr(std::string_view text) { return base::xml_attribute(text); }

// Fixed notation with the given number of decimals: num(2.345678, 2) gives 2.35. snprintf stops at
// the buffer's end, so a huge value is cut short rather than written past it.
std::string num(double value, int digits) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// Green for no failure to red for all of them, on a log scale from 0.1%.
std::string rate_colour(double rate) {
  // Zero has no logarithm, so it gets a pale green of its own, apart from the scale.
  if (rate <= 0) return "#dff0d8";
  // Each tenfold rise in the rate moves t by a third: 0.001 gives 0, 0.01 gives 0.33, 0.1 gives
  // 0.67 and 1 gives 1. The clamp holds rates under 0.001 at the green end.
  const double t = std::clamp(std::log10(rate * 1000) / 3, 0.0, 1.0);
  // A rate of 0.01 gives hue 73 and, on the next line, lightness 69%; a rate of 1 gives hue 0 and
  // 50%. Higher rates are thus darker as well as redder.
  const int hue = static_cast<int>(std::lround(110 * (1 - t)));
  return "hsl(" + std::to_string(hue) + ",70%," + std::to_string(static_cast<int>(std::lround(78 - 28 * t))) + "%)";
}

// A cell has room for 14 characters of kCharWidth (118 / 8), so a longer label in matrix needs a
// wider cell.
constexpr int kCellWidth = 118;
constexpr int kCellHeight = 24;
constexpr int kCharWidth = 8;  // of the 13px monospace the drawings use, rounded up

// One row per host, in the order the hosts first appear in answers.cards, and one column per card
// id found on any host.
std::string matrix(const LabAnswers& answers) {
  std::vector<std::string> hosts;
  std::map<std::string, std::size_t> columns;  // card id -> column
  // Points into answers.cards, which must stay unchanged while the drawing is built. If a host and
  // card came twice, the later answer would be the one drawn.
  std::map<std::pair<std::string, std::string>, const CardAnswer*> at;
  {
    std::set<std::string> seen_hosts;
    std::set<std::string> ids;
    for (const CardAnswer& c : answers.cards) {
      if (seen_hosts.insert(c.card.host).second) hosts.push_back(c.card.host);
      ids.insert(c.card.card);
      at[{c.card.host, c.card.card}] = &c;
    }
    std::vector<std::string> sorted(ids.begin(), ids.end());
    // Shorter ids go first and equal lengths go by text, so 2 comes before 10, which plain string
    // order would reverse.
    std::sort(sorted.begin(), sorted.end(), [](const std::string& x, const std::string& y) {
      return std::make_pair(x.size(), x) < std::make_pair(y.size(), y);
    });
    // The size is read before the insertion, so the ids get columns 0, 1, 2 in sorted order.
    for (const std::string& id : sorted) columns.emplace(id, columns.size());
  }
  // The label column fits the longest host name and at least four characters. A longest name of 10
  // gives left = 10 * 8 + 12 = 92, and three cards then make the drawing 92 + 354 + 4 = 450 wide.
  std::size_t label = 4;
  for (const std::string& host : hosts) label = std::max(label, host.size());
  const int left = static_cast<int>(label) * kCharWidth + 12;
  const int width = left + static_cast<int>(columns.size()) * kCellWidth + 4;
  const int height = 28 + static_cast<int>(hosts.size()) * kCellHeight + 4;
  std::string out = "<svg class=\"matrix\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                    "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " +
                    std::to_string(height) + "\" role=\"img\" aria-label=\"failure rate per host and card\">\n";
  // The map iterates in plain string order, 10 before 2, but x comes from the stored column, so
  // headings still stand in numeric order.
  for (const auto& [id, column] : columns) {
    out += "<text x=\"" + std::to_string(left + static_cast<int>(column) * kCellWidth + kCellWidth / 2) +
           "\" y=\"18\" text-anchor=\"middle\">card " + esc(id) + "</text>\n";
  }
  for (std::size_t row = 0; row < hosts.size(); ++row) {
    const int y = 28 + static_cast<int>(row) * kCellHeight;
    out += "<text x=\"4\" y=\"" + std::to_string(y + 16) + "\">" + esc(hosts[row]) + "</text>\n";
    for (const auto& [id, column] : columns) {
      const auto found = at.find({hosts[row], id});
      // A host without this card leaves a gap, which keeps it distinct from a card with a rate of
      // zero.
      if (found == at.end()) continue;
      const CardAnswer& c = *found->second;
      const int x = left + static_cast<int>(column) * kCellWidth;
      // Also the cell's CSS class, which the .card.sick and .card.suspect rules in kStyle select
      // on.
      const std::string verdict = name(c.verdict);
      std::string tip =
          hosts[row] + " card " + id + ": " + verdict + "\n" + std::to_string(c.runs) + " runs, " +
          std::to_string(c.attempts) + " attempts, " + std::to_string(c.failed) + " failed (" + num(c.rate() * 100, 2) +
          "%), " + std::to_string(c.moved) +
          " passed on another card after failing here\nits siblings: " + std::to_string(c.sibling_failed) + " of " +
          std::to_string(c.sibling_attempts) + " failed; p = " + num(c.p, 6) +
          (c.time_ratio ? "\nrunner time " + num(*c.time_ratio, 2) + " times its siblings'" : "");
      // The rectangle is inset by one pixel on each side, leaving two between neighbours. A
      // healthy cell shows only its rate, to one decimal; others put the verdict before a whole
      // percentage.
      out += "<g class=\"card " + verdict + "\" data-host=\"" + attr(hosts[row]) + "\" data-card=\"" + attr(id) +
             "\"><title>" + esc(tip) + "</title><rect x=\"" + std::to_string(x + 1) + "\" y=\"" +
             std::to_string(y + 1) + "\" width=\"" + std::to_string(kCellWidth - 2) + "\" height=\"" +
             std::to_string(kCellHeight - 2) + "\" fill=\"" + rate_colour(c.rate()) + "\"/><text x=\"" +
             std::to_string(x + kCellWidth / 2) + "\" y=\"" + std::to_string(y + 16) + "\" text-anchor=\"middle\">" +
             esc(c.verdict == CardVerdict::Healthy ? num(c.rate() * 100, 1) + "%"
                                                   : verdict + " " + num(c.rate() * 100, 0) + "%") +
             "</text></g>\n";
    }
  }
  return out + "</svg>\n";
}

std::string tests_section(const LabAnswers& answers) {
  std::string rows;
  for (const TestAnswer& t : answers.tests) {
    if (t.verdict == TestVerdict::Stable) continue;
    std::string detail;
    // Only the first broken build is described, and a Broken verdict must come with at least one,
    // since front() on an empty list is undefined.
    if (t.verdict == TestVerdict::Broken) {
      const BrokenBuild& b = t.broken.front();
      detail =
          "failed on every card (" + std::to_string(b.cards) + ") for build " + b.build + ", first on " + b.first_night;
    } else if (t.only_on) {
      detail = "only on " + t.only_on->host + " card " + t.only_on->card;
    } else {
      detail = "everywhere: " + std::to_string(t.failing_cards) + " cards";
    }
    const std::string tip = std::to_string(t.attempts) + " attempts, " + std::to_string(t.failed) + " failed, " +
                            std::to_string(t.unexplained) + " on no sick card and in no broken build";
    rows += "<tr class=\"test " + std::string(name(t.verdict)) + "\" title=\"" + attr(tip) + "\"><td>" + esc(t.test) +
            "</td><td>" + name(t.verdict) + "</td><td class=\"n\">" + std::to_string(t.failed) + " of " +
            std::to_string(t.attempts) + "</td><td>" + esc(detail) + "</td></tr>\n";
  }
  if (rows.empty()) return "<p>No flaky or broken test.</p>\n";
  return "<table><tr><th>test</th><th>verdict</th><th>failed</th><th>where</th></tr>\n" + rows + "</table>\n";
}

// A card's figure per night against its siblings' (1.0), as bars.
std::string night_chart(const SlowAnswer& s) {
  std::map<std::string, std::pair<double, double>> nights;  // value, mean
  std::map<std::string, bool> slow;
  for (const RunFigure& r : s.runs) {
    auto& [value, mean] = nights[r.night];
    value += r.value;
    mean += r.mean;
    // One slow run marks the whole night.
    slow[r.night] = slow[r.night] || r.slow;
  }
  // Starting at 2 keeps the 1x rule at half height or lower and apart from the top rule, even when
  // no night is slow.
  double top = 2;
  for (const auto& [night, figures] : nights) {
    if (figures.second > 0) top = std::max(top, figures.first / figures.second);
  }
  // Rounded up so that the top rule's label, printed without decimals, is exact: a highest ratio
  // of 2.3 gives 3x.
  top = std::ceil(top);
  constexpr int kBar = 14, kChart = 120, kLeft = 40, kTop = 10;
  const int width = kLeft + static_cast<int>(nights.size()) * kBar + 10;
  const int height = kTop + kChart + 22;
  // SVG's y grows downwards. With top at 3, ratio 0 lies at 130, 1 at 90 and 3 at 10.
  auto y_of = [&](double ratio) { return kTop + kChart - static_cast<int>(std::lround(ratio / top * kChart)); };
  std::string out = "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                    "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " +
                    std::to_string(height) + "\" role=\"img\" aria-label=\"" + attr(s.what) +
                    " per night against its siblings\">\n";
  for (const double mark : {1.0, top}) {
    out += "<line x1=\"" + std::to_string(kLeft) + "\" x2=\"" + std::to_string(width - 4) + "\" y1=\"" +
           std::to_string(y_of(mark)) + "\" y2=\"" + std::to_string(y_of(mark)) + "\" class=\"rule\"/><text x=\"" +
           std::to_string(kLeft - 4) + "\" y=\"" + std::to_string(y_of(mark) + 4) + "\" text-anchor=\"end\">" +
           num(mark, 0) + "x</text>\n";
  }
  int i = 0;
  for (const auto& [night, figures] : nights) {
    // With no mean to compare against, the night keeps its place with a bar of no height.
    const double ratio = figures.second > 0 ? figures.first / figures.second : 0;
    // Bars are placed by index in the text order of the nights, so a night without runs leaves no
    // gap.
    const int x = kLeft + i * kBar;
    const int y = y_of(ratio);
    out += "<g class=\"night" + std::string(slow[night] ? " slow" : "") + "\"><title>" +
           esc(night + ": " + num(ratio, 2) + " times its siblings' " + s.what + (slow[night] ? " (slow)" : "")) +
           "</title><rect x=\"" + std::to_string(x + 2) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
           std::to_string(kBar - 4) + "\" height=\"" + std::to_string(kTop + kChart - y) + "\"/></g>\n";
    ++i;
  }
  // Only the first night is written out, as a bar is too narrow for a label; the others are in the
  // tooltips.
  if (!nights.empty()) {
    out += "<text x=\"" + std::to_string(kLeft) + "\" y=\"" + std::to_string(height - 6) + "\">" +
           esc(nights.begin()->first) + "</text>\n";
  }
  return out + "</svg>\n";
}

std::string slow_section(const LabAnswers& answers) {
  std::string out;
  for (const auto* list : {&answers.times, &answers.spans}) {
    for (const SlowAnswer& s : *list) {
      // Entries not marked named are left out, so the fallback text can appear even when both
      // lists have entries.
      if (!s.named) continue;
      out += "<div class=\"slow\" data-host=\"" + attr(s.card.host) + "\" data-card=\"" + attr(s.card.card) +
             "\"><h3>" +
             esc(s.card.host + " card " + s.card.card + ": " + s.what + " " + num(s.ratio, 2) +
                 " times its siblings', since " + s.first_night) +
             "</h3>\n" + night_chart(s) + "</div>\n";
    }
  }
  return out.empty() ? "<p>No slow card.</p>\n" : out;
}

std::string out_of_service_section(const LabAnswers& answers) {
  if (answers.out_of_service.empty()) return "<p>No card to take out of service.</p>\n";
  std::string out = "<ul>\n";
  std::set<std::string> hosts;
  for (const OutOfService& e : answers.out_of_service) {
    out += "<li class=\"oos\" data-host=\"" + attr(e.card.card.host) + "\" data-card=\"" + attr(e.card.card.card) +
           "\"><b>" + esc(e.card.card.host + " card " + e.card.card.card) + "</b>: " + esc(e.card.evidence()) +
           "</li>\n";
  }
  out += "</ul>\n";
  for (const OutOfService& e : answers.out_of_service) {
    // The list above has an entry per card, but settings are per host, so the host's first entry
    // supplies them. Its cards_left and gres_lines must therefore already account for all of that
    // host's cards being taken out.
    if (!hosts.insert(e.card.card.host).second) continue;
    std::string left;
    for (const std::string& c : e.cards_left) left += (left.empty() ? "" : ",") + c;
    // Cards 0, 2 and 3 left give VRK_CARDS=0,2,3. Without gres lines the problem is shown behind a
    // #, as a comment.
    out += "<h3>" + esc(e.card.card.host) + "</h3>\n<pre>VRK_CARDS=" + esc(left) + "\n" +
           esc(e.gres_lines.empty() ? "# gres.conf: " + e.gres_problem + "\n" : e.gres_lines) + "</pre>\n";
  }
  return out;
}

// Goes into the style element unescaped. Its selectors rely on the class names written by the
// functions above, so both must change together.
constexpr std::string_view kStyle =
    "body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;color:#222;max-width:100%}"
    "h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.6em}h3{font-size:1em;margin:1em 0 .3em}"
    "svg text{font:13px monospace;fill:#222}"
    ".card.sick rect{stroke:#7a0000;stroke-width:2}.card.suspect rect{stroke:#b36b00;stroke-width:2}"
    ".chart rect{fill:#7a9cc6}.chart .slow rect{fill:#c0392b}.chart .rule{stroke:#999;stroke-dasharray:3 3}"
    "table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 8px;text-align:left}"
    "td.n{text-align:right}tr.broken td{background:#f8d7da}tr.flaky td{background:#fff3cd}"
    "pre{background:#f4f4f4;padding:.5em;overflow-wrap:anywhere;white-space:pre-wrap}"
    ".matrix-box{overflow-x:auto}";

}  // namespace

std::string lab_page(const LabAnswers& answers) {
  std::size_t sick = 0, suspect = 0;
  for (const CardAnswer& c : answers.cards) {
    sick += c.verdict == CardVerdict::Sick ? 1 : 0;
    suspect += c.verdict == CardVerdict::Suspect ? 1 : 0;
  }
  const std::string title = "The lab, " + answers.window.since + " to " + answers.window.until;
  // The policy refuses scripts and outside resources; inline styles need their exception, or
  // kStyle would be ignored.
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
         "<title>" +
         esc(title) + "</title>\n<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n<h1>" + esc(title) +
         "</h1>\n<p>" + std::to_string(answers.cards.size()) + " cards: " + std::to_string(sick) + " sick, " +
         std::to_string(suspect) +
         " suspect. Hover a cell for its numbers.</p>\n"
         "<h2 id=\"cards\">Cards: failure rate per host and card</h2>\n<div class=\"matrix-box\">" +
         matrix(answers) + "</div>\n<h2 id=\"tests\">Flaky and broken tests</h2>\n" + tests_section(answers) +
         "<h2 id=\"slow\">Slow cards</h2>\n" + slow_section(answers) +
         "<h2 id=\"out-of-service\">Cards to take out of service</h2>\n" + out_of_service_section(answers) +
         "</body>\n</html>\n";
}

}  // namespace vrk::lab
