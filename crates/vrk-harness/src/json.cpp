// The JSON lines report: one object on one line per event, flushed at once.
// Called on the harness's main thread only.
#include <string>
#include <utility>

#include "report.h"
#include "vrk/base/escape.h"
#include "vrk/base/utf8.h"

namespace vrk::harness {
namespace {

// Builds "{ "key": value, ... }\n" one member at a time.
class JsonLine {
 public:
  // Quotes and escapes the value, then hands it to raw(). The key goes in unescaped, so it must be
  // a plain literal with nothing in it that JSON would need escaped.
  JsonLine& text(std::string_view key, std::string_view value) {
    return raw(key, "\"" + base::json_escape(value) + "\"");
  }
  JsonLine& number(std::string_view key, std::uint64_t value) { return raw(key, std::to_string(value)); }
  JsonLine& flag(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
  // Appends the value verbatim, so it must already be valid JSON: a number, true, null or a
  // finished array. Both views are copied before the call returns, which lets callers pass
  // temporaries.
  JsonLine& raw(std::string_view key, std::string_view value) {
    // The first member opens the object and later ones bring their own comma: type then event
    // gives `{ "type": "suite", "event": "started"`. The brace comes only from here, so at least
    // one member must be added before object() or finish().
    line_ += first_ ? "{ \"" : ", \"";
    first_ = false;
    line_ += key;
    line_ += "\": ";
    line_ += value;
    return *this;
  }
  // The object without the line break, as an element of an array.
  std::string object() { return std::move(line_) + " }"; }
  // Moves the text out through object(), so a line can be finished only once.
  std::string finish() { return object() + "\n"; }

 private:
  std::string line_;
  bool first_ = true;
};

const char* result_event(TestResult::Kind kind) {
  switch (kind) {
    case TestResult::Kind::Ok: return "ok";
    // A test a stop kept from starting reads as ignored to every consumer
    // of the stream; its message says why.
    case TestResult::Kind::Ignored:
    case TestResult::Kind::NotRun: return "ignored";
    // Bench is listed to keep the switch complete; test_result() returns before asking for the
    // event of a benchmark.
    case TestResult::Kind::Failed:
    case TestResult::Kind::FailedWithMessage:
    case TestResult::Kind::TimeLimitExceeded:
    case TestResult::Kind::Bench: break;
  }
  return "failed";
}

class JsonFormatter final : public Formatter {
 public:
  // Keeps a reference to `out`, which must outlive the formatter, but copies the one setting it
  // needs.
  JsonFormatter(Output& out, const Settings& settings) : out_(out), show_output_(settings.show_output) {}

  IoResult run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) override {
    JsonLine line;
    line.text("type", "suite").text("event", "started").number("test_count", test_count);
    if (shuffle_seed) line.number("shuffle_seed", *shuffle_seed);
    return emit(line);
  }

  IoResult test_start(const TestEntry& entry) override {
    JsonLine line;
    line.text("type", "test").text("event", "started").text("name", entry.name);
    return emit(line);
  }

  IoResult test_timeout(const TestEntry& entry, std::chrono::nanoseconds) override {
    JsonLine line;
    line.text("type", "test").text("event", "timeout").text("name", entry.name);
    return emit(line);
  }

  IoResult test_result(const CompletedTest& test, const RunState&) override {
    const TestEntry& entry = *test.entry;
    const TestResult& result = test.result;
    JsonLine line;
    // A benchmark gets its own short object and leaves here, so its captured output, execution
    // time and attempts are not reported.
    if (result.kind == TestResult::Kind::Bench) {
      line.text("type", "bench")
          .text("name", entry.name)
          .raw("median", format_json_number(result.bench.median_ns))
          .raw("deviation", format_json_number(result.bench.deviation_ns));
      if (result.bench.mib_per_second) line.raw("mib_per_second", format_json_number(*result.bench.mib_per_second));
      return emit(line);
    }
    line.text("type", "test").text("name", entry.name).text("event", result_event(result.kind));
    if (test.exec_time) line.raw("exec_time", format_json_seconds(*test.exec_time));
    // Output of a passed test appears only when show_output is set; any other result carries
    // whatever was captured.
    if (!test.output.empty() && (result.kind != TestResult::Kind::Ok || show_output_)) {
      // A test may print arbitrary bytes, while JSON text has to be valid Unicode, so the
      // conversion comes before the escaping.
      line.text("stdout", base::lossy_utf8(test.output));
    }
    switch (result.kind) {
      case TestResult::Kind::FailedWithMessage:
      case TestResult::Kind::NotRun: line.text("message", result.message); break;
      case TestResult::Kind::TimeLimitExceeded: line.text("reason", "time limit exceeded"); break;
      case TestResult::Kind::Ignored:
        if (entry.ignore_message) line.text("message", *entry.ignore_message);
        break;
      case TestResult::Kind::Ok:
      case TestResult::Kind::Failed:
      case TestResult::Kind::Bench: break;
    }
    if (!test.attempts.empty()) {
      line.text("verdict", verdict_name(test.verdict));
      std::string attempts = "[";
      for (const ReportedAttempt& one : test.attempts) {
        JsonLine attempt;
        if (one.attempt.card) {
          attempt.text("card", *one.attempt.card);
        } else {
          // An attempt without a card keeps the key with a null, so each element has the same
          // three members.
          attempt.raw("card", "null");
        }
        // A present failure text alone decides the outcome; without one the message is an empty
        // string.
        attempt.text("outcome", one.attempt.failure ? "failed" : "ok")
            .text("message", one.attempt.failure.value_or(""));
        // The string starts as "[", one character long, so a size above 1 means an element is
        // already there and a comma is due.
        attempts += (attempts.size() > 1 ? ", " : "") + attempt.object();
      }
      line.raw("attempts", attempts + "]");
    }
    return emit(line);
  }

  IoResult card_event(const CardEvent& event) override {
    JsonLine line;
    line.text("type", "card").text("event", "out_of_service").text("card", event.card).text("message", event.why);
    return emit(line);
  }

  Result<bool, IoError> run_finish(const RunState& state) override {
    JsonLine line;
    line.text("type", "suite")
        .text("event", state.succeeded() ? "ok" : "failed")
        .number("passed", state.passed)
        .number("failed", state.failed)
        .number("ignored", state.ignored)
        .number("measured", state.measured)
        .number("filtered_out", state.filtered_out);
    if (state.exec_time) line.raw("exec_time", format_json_seconds(*state.exec_time));
    // A failed write takes precedence over the verdict: the caller gets the error, and the success
    // flag only once the summary is out.
    if (IoResult written = emit(line); !written) return vrk::err(std::move(written).error());
    return state.succeeded();
  }

 private:
  // Uses up `line`, whose buffer finish() moves out. The flush after each object lets a reader
  // follow the run live, and its result is what the event methods return.
  IoResult emit(JsonLine& line) {
    out_.write(line.finish());
    return out_.flush();
  }

  Output& out_;
  bool show_output_;
};

}  // namespace

std::unique_ptr<Formatter> make_json_formatter(Output& out, const Settings& settings) {
  return std::make_unique<JsonFormatter>(out, settings);
}

}  // namespace vrk::harness
