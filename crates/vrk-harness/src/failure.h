// Failure reports and the judging of a test's outcome. Reports are written on
// the failing thread (into its capture, else to standard error); judging is a
// pure function. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "report.h"
#include "settings.h"
#include "vrk/harness.h"

namespace vrk::harness {

struct Location {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t col = 0;

  static Location from(const std::source_location& where);
  static Location of_entry(const TestEntry& entry);
};

// What a catch(...) found.
struct Caught {
  std::optional<std::string> message;  // absent for a value that is no message
  std::string type_name;               // demangled type of the thrown value
  std::optional<Location> where;       // where a TestFailure was raised
  std::string backtrace;               // captured at the throw, when on
};

// Classifies the exception being handled. Call only inside a catch block.
Caught catch_current();

// Writes "\nthread '<name>' (<tid>) panicked at <file>:<line>:<col>:\n<message>\n"
// for the calling thread, then the backtrace note (first report of the process
// only) or the backtrace, through the thread's capture. `fallback` is the
// location used when the exception carries none.
void write_failure_report(const Caught& caught, const Location& fallback);

// The same report for the main thread, written straight to standard error,
// for a fatal harness error.
void write_main_failure_report(std::string_view message, const std::source_location& where);

// How a test's run function ended.
struct Outcome {
  bool aborted = false;
  Caught caught;  // when aborted; a returned failure text is its message
};

// The expected-failure table: the result a test's outcome earns.
TestResult judge(const TestEntry& entry, const Outcome& outcome);

// Whether failure reports and TestFailure on the calling thread carry a
// backtrace. Off until set: the entry sets it on the main thread, the run
// loop on every test thread, spawn() hands it to the threads a test starts.
bool backtraces_enabled();
void set_backtraces_enabled(bool on);

// The VRK_BACKTRACE setting: on when set to anything but "0".
bool backtraces_wanted(const EnvLookup& env);

// The calling thread's backtrace, one frame per line.
std::string capture_backtrace();

}  // namespace vrk::harness
