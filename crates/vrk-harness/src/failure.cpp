// Failure reports and judging. The backtrace note is shown once per process
// because it only says how to get more; the reports themselves are per test.
// Whether reports carry backtraces is a per-thread setting handed down by the
// run loop, never read from the environment here.
#include "failure.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "capture.h"
#include "settings.h"
#include "vrk/base/escape.h"
#include "vrk/base/file.h"

namespace vrk::harness {

namespace {

// Turns a caught exception into a readable report and a test's outcome into a result.
// catch_current rethrows the exception being handled to fill a Caught; the two write functions
// format that through failure_report, and judge weighs it against what the entry expects.
// TestFailure reads the thread's backtrace setting when it is constructed and failure_report reads
// it again when writing, so the setting must be in place before test code runs on a thread.
// note_shown is shared by all threads, hence atomic.
std::atomic<bool> note_shown{false};
// A new thread starts at false and inherits nothing from its creator, so the value has to be set
// again on each thread.
thread_local bool tls_backtraces = false;

std::string demangle(const char* name) {
  int status = 0;
  // With a null output buffer the demangler allocates the result with malloc, so it must go back
  // through std::free, not delete. A name it rejects is returned unchanged.
  std::unique_ptr<char, decltype(&std::free)> plain(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

std::string failure_report(const Caught& caught, const Location& where) {
  // The exception's own location wins; the caller's is used for values that carry none, such as a
  // plain std::exception.
  const Location& at = caught.where ? *caught.where : where;
  std::string report = "\nthread '" + current_thread_name() + "' (" + std::to_string(gettid()) + ") panicked at " +
                       at.file + ":" + std::to_string(at.line) + ":" + std::to_string(at.col) + ":\n";
  report += caught.message ? *caught.message : "aborted with a value of type `" + caught.type_name + "`";
  report += "\n";
  if (backtraces_enabled()) {
    // A TestFailure brings the stack of its throw. For other exceptions the stack is taken here,
    // after unwinding, so it shows the catching side and not the throwing code.
    report += caught.backtrace.empty() ? capture_backtrace() : caught.backtrace;
  } else if (!note_shown.exchange(true)) {
    // exchange makes exactly one thread see false, even when several fail at once. A report with
    // backtraces on does not use up the note.
    report += "note: run with `VRK_BACKTRACE=1` environment variable to display a backtrace\n";
  }
  return report;
}

}  // namespace

TestFailure::TestFailure(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where) {
  if (backtraces_enabled()) backtrace_ = capture_backtrace();
}

void fail(std::string message, std::source_location where) { throw TestFailure(std::move(message), where); }

Location Location::from(const std::source_location& where) {
  return Location{where.file_name(), where.line(), where.column()};
}

Location Location::of_entry(const TestEntry& entry) {
  return Location{std::string(entry.source_path), entry.start_line, entry.start_col};
}

Caught catch_current() {
  Caught caught;
  // Read before the rethrow because it names the thrown type even for values that no typed handler
  // below matches, such as an int.
  const std::type_info* type = abi::__cxa_current_exception_type();
  caught.type_name = type != nullptr ? demangle(type->name()) : "unknown";
  try {
    // A bare throw with no exception in flight ends the process through std::terminate, which is
    // why this may run only inside a catch block.
    throw;
  } catch (const TestFailure& failure) {
    caught.message = failure.message();
    caught.where = Location::from(failure.where());
    caught.backtrace = failure.backtrace();
  } catch (const std::exception& error) {
    caught.message = error.what();
  } catch (...) {
    // Any other value carries no message text.
  }
  return caught;
}

void write_failure_report(const Caught& caught, const Location& fallback) {
  write_captured(2, failure_report(caught, fallback));
}

void write_main_failure_report(std::string_view message, const std::source_location& where) {
  Caught caught;
  caught.message = std::string(message);
  // Bypasses the capture that write_failure_report goes through, so the text reaches standard
  // error directly.
  base::write_all(2, failure_report(caught, Location::from(where)));
}

TestResult judge(const TestEntry& entry, const Outcome& outcome) {
  const ExpectedFailure& expected = entry.expected_failure;
  if (expected.kind == ExpectedFailure::Kind::None) {
    // An ordinary failure gets no message here; its explanation is in the report already written.
    return TestResult{outcome.aborted ? TestResult::Kind::Failed : TestResult::Kind::Ok, {}, {}};
  }
  if (!outcome.aborted) {
    std::string message = "test did not panic as expected";
    if (!entry.source_path.empty()) {
      message += " at " + std::string(entry.source_path) + ":" + std::to_string(entry.start_line) + ":" +
                 std::to_string(entry.start_col);
    }
    return TestResult{TestResult::Kind::FailedWithMessage, std::move(message), {}};
  }
  if (expected.kind == ExpectedFailure::Kind::Any) return TestResult{TestResult::Kind::Ok, {}, {}};
  const auto& message = outcome.caught.message;
  if (!message) {
    return TestResult{TestResult::Kind::FailedWithMessage,
                      "expected panic with string value,\n found non-string value: `" + outcome.caught.type_name +
                          "`\n     expected substring: " + base::debug_quoted(expected.text),
                      {}};
  }
  // A case-sensitive substring test: expected text "by zero" accepts the message "divide by zero".
  // An empty expected text is found in any message.
  if (message->find(expected.text) != std::string::npos) return TestResult{TestResult::Kind::Ok, {}, {}};
  // The leading spaces line up the colons of the last two lines.
  return TestResult{TestResult::Kind::FailedWithMessage,
                    "panic did not contain expected string\n      panic message: " + base::debug_quoted(*message) +
                        "\n expected substring: " + base::debug_quoted(expected.text),
                    {}};
}

bool backtraces_enabled() { return tls_backtraces; }

void set_backtraces_enabled(bool on) { tls_backtraces = on; }

bool backtraces_wanted(const EnvLookup& env) {
  const std::optional<std::string> value = env(kEnvBacktrace);
  // Only an exact "0" or an unset variable turns backtraces off; "00" or "false" turns them on.
  return value && *value != "0";
}

std::string capture_backtrace() {
  void* frames[128];
  const int count = ::backtrace(frames, 128);
  // backtrace_symbols returns one block holding both the pointers and the strings, so a single
  // free releases all of it. On failure it is null and each frame prints as "?".
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
  std::string out = "stack backtrace:\n";
  for (int i = 0; i < count; ++i) {
    std::string line = symbols ? symbols.get()[i] : "?";
    // "binary(mangled+0x1f) [0xaddress]": show the demangled function.
    const auto open = line.find('(');
    const auto plus = line.find('+', open == std::string::npos ? 0 : open);
    // For "prog(_Z3foov+0x1f)", open is 4 and plus is 12, so the 7 characters "_Z3foov" are
    // demangled to "foo()". The last condition leaves "prog(+0x1f)", which has no symbol name, as
    // it is.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      const std::string mangled = line.substr(open + 1, plus - open - 1);
      line = demangle(mangled.c_str()) + "\n             at " + line.substr(0, open) + line.substr(plus);
    }
    char index[16];
    std::snprintf(index, sizeof index, "%4d: ", i);
    out += index + line + "\n";
  }
  return out;
}

}  // namespace vrk::harness
