// The test listing (--list) in its pretty, terse and JSON forms. Called on
// the harness's main thread only.
#include <string>

#include "report.h"
#include "vrk/base/escape.h"

namespace vrk::harness {
namespace {

// Walks the selected entries once in the given order, writing a line for each and tallying them in
// Counts, then closes with a summary whose form depends on the format. All text goes to the Output
// and is flushed once at the end, so a write error is reported only by the final return value.
struct Counts {
  std::size_t tests = 0;
  std::size_t benchmarks = 0;
  std::size_t ignored = 0;
};

// Adds a plain "s" for every count but one: "0 tests", "1 test", "2 benchmarks".
std::string counted(std::size_t count, std::string_view word) {
  std::string text = std::to_string(count) + " " + std::string(word);
  if (count != 1) text += "s";
  return text;
}

// An absent ignore message becomes an empty string, so each line has the same keys. The type is
// not escaped, so it must be plain text.
std::string discovered_json(const TestEntry& entry, std::string_view type) {
  return R"({ "type": ")" + std::string(type) + R"(", "event": "discovered", "name": ")" +
         base::json_escape(entry.name) + R"(", "ignore": )" + (entry.ignore ? "true" : "false") +
         R"(, "ignore_message": ")" + base::json_escape(entry.ignore_message.value_or("")) + R"(", "source_path": ")" +
         base::json_escape(entry.source_path) + R"(", "start_line": )" + std::to_string(entry.start_line) +
         R"(, "start_col": )" + std::to_string(entry.start_col) + R"(, "end_line": )" + std::to_string(entry.end_line) +
         R"(, "end_col": )" + std::to_string(entry.end_col) + " }\n";
}

}  // namespace

IoResult list_tests(Output& out, const Settings& settings, std::span<const TestEntry* const> selected) {
  const bool json = settings.format == OutputFormat::Json;

  if (json) {
    out.write("{ \"type\": \"suite\", \"event\": \"discovery\" }\n");
  }
  Counts counts;
  for (const TestEntry* entry : selected) {
    const bool benchmark = entry->bench != nullptr;
    const std::string_view type = benchmark ? "benchmark" : "test";
    // The conditional yields the counter itself, not a copy, so exactly one of the two is
    // incremented.
    ++(benchmark ? counts.benchmarks : counts.tests);
    // Counted on top of its type, so the total leaves it out: three tests, one of them ignored,
    // and one benchmark give total 4 and ignored 1.
    if (entry->ignore) ++counts.ignored;
    if (json) {
      out.write(discovered_json(*entry, type));
    } else {
      out.write(std::string(entry->name) + ": " + std::string(type) + "\n");
    }
  }

  switch (settings.format) {
    case OutputFormat::Json:
      out.write(R"({ "type": "suite", "event": "completed", "tests": )" + std::to_string(counts.tests) +
                R"(, "benchmarks": )" + std::to_string(counts.benchmarks) + R"(, "total": )" +
                std::to_string(counts.tests + counts.benchmarks) + R"(, "ignored": )" + std::to_string(counts.ignored) +
                " }\n");
      break;
    // No summary, so the output holds nothing but entry lines.
    case OutputFormat::Terse: break;
    case OutputFormat::Pretty:
    // A listing has no XML form; JUnit gets the same text as the pretty format.
    case OutputFormat::Junit:
      // The blank line separates the entries from the summary, so an empty listing goes without
      // it.
      if (counts.tests + counts.benchmarks != 0) out.write("\n");
      out.write(counted(counts.tests, "test") + ", " + counted(counts.benchmarks, "benchmark") + "\n");
      break;
  }
  return out.flush();
}

}  // namespace vrk::harness
