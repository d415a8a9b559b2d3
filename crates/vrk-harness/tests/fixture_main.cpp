// A catalogue that exercises every path of the harness: tests that pass,
// fail, print, sleep, are ignored, expect failure, throw odd values, start
// threads and end the process. The end-to-end tests run it as a program;
// its names are stable so that report goldens can select them by filter.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "entry.h"
#include "vrk/harness.h"

using vrk::harness::Bencher;
using vrk::harness::ExpectedFailure;
using vrk::harness::TestEntry;
using vrk::harness::TestKind;

namespace {

// Milliseconds from an environment variable of this fixture, else `fallback`.
int env_ms(const char* name, int fallback) {
  // An unset variable gives the fallback, but text that is not a number gives 0, because atoi
  // reports no error.
  const char* value = std::getenv(name);
  return value == nullptr ? fallback : std::atoi(value);
}

// Stands in for the card: the card_user tests take it in turn.
std::mutex card;

// The lock is held through the sleep, so tests running at the same time queue up: with the default
// 300 ms, three of them need about 900 ms whatever the thread count.
void card_user() {
  const std::scoped_lock hold(card);
  std::this_thread::sleep_for(std::chrono::milliseconds(env_ms("HARNESS_FIXTURE_HOLD_MS", 300)));
}

void fails_plainly() {
  vrk::harness::print("checking the answer\n");
  vrk::harness::fail("assertion failed: answer == 42");
}

// The bytes 0xff and 0xfe never occur in valid UTF-8, so a report has to cope with output that is
// not text. The space after \xfe also ends the escape, which would otherwise take in the "e" of
// "end".
void fails_with_bad_bytes() {
  vrk::harness::print("bytes: \xff\xfe end\n");
  vrk::harness::fail("bad bytes");
}

void passes() {}

void passes_printing() {
  vrk::harness::print("hello from a passing test\n");
  vrk::harness::eprint("and from its error stream\n");
}

// Covers what output formats have to escape: a tab, terminal sequences, quotes, a backslash, the
// ]]> that closes a CDATA section and the start of a processing instruction.
void prints_control_chars() {
  vrk::harness::print("tab\there \x1b[1mbold\x1b[0m \"quoted\" back\\slash ]]> <?pi\n");
  vrk::harness::fail("control characters");
}

void expected_any_fails() { vrk::harness::fail("no card found"); }

void expected_text_fails() { vrk::harness::fail("no card found in slot 3"); }

void expected_text_wrong() { vrk::harness::fail("disk \"full\""); }

void expected_text_non_message() { throw 7; }

void expected_but_passes() {}

void returns_error_impl() {}

void sleeps() { std::this_thread::sleep_for(std::chrono::milliseconds(env_ms("HARNESS_FIXTURE_SLEEP_MS", 150))); }

// Joining before the last print fixes the order of the three lines. The helper comes from
// vrk::harness::spawn so that its text is captured with the test's own.
void spawns_thread() {
  vrk::harness::print("before the helper\n");
  std::thread helper = vrk::harness::spawn([] { vrk::harness::print("from the helper thread\n"); });
  helper.join();
  vrk::harness::print("after the helper\n");
}

// The failure is raised on the helper thread, outside the test's own body, and takes the process
// down with SIGABRT.
void terminates() {
  vrk::harness::print("written before the end\n");
  std::thread helper = vrk::harness::spawn([] { vrk::harness::fail("helper thread failed"); });
  helper.join();
}

void throws_int() { throw 42; }

void throws_std_exception() { throw std::runtime_error("runtime trouble"); }

// Returns a Result itself, so it goes into the catalogue directly, where the void functions are
// wrapped in run_body.
vrk::Result<void, std::string> returns_error() {
  returns_error_impl();
  return vrk::err(std::string("a failure text the harness does not show"));
}

void bench_sum(Bencher& bencher) {
  // Matches the loop below: 256 additions of a 4-byte unsigned make 1024 bytes per iteration.
  bencher.set_bytes(1024);
  bencher.iter([] {
    // volatile keeps the compiler from removing a loop whose result nobody uses.
    volatile unsigned total = 0;
    for (unsigned i = 0; i < 256; ++i) total = total + i;
  });
}

using vrk::harness::run_body;

constexpr std::string_view kPath = "crates/vrk-harness/tests/fixture_main.cpp";

// Column 6 is where a name starts after "void ", and the end column follows from its length:
// "passes" runs from 6 to 12. The line shows up in reports for tests that throw a foreign value or
// fail to fail, so the expected texts depend on it.
constexpr TestEntry entry(std::string_view name, vrk::harness::TestFn run, std::uint32_t line = 1) {
  TestEntry e;
  e.name = name;
  e.source_path = kPath;
  e.start_line = line;
  e.start_col = 6;
  e.end_line = line;
  e.end_col = static_cast<std::uint32_t>(6 + name.size());
  e.test_kind = TestKind::Integration;
  e.run = run;
  return e;
}

// The body is passes, so such an entry succeeds if it is run after all. A message of nullopt means
// ignored without a reason.
constexpr TestEntry ignored(std::string_view name, std::optional<std::string_view> message) {
  TestEntry e = entry(name, run_body<passes>);
  e.ignore = true;
  e.ignore_message = message;
  return e;
}

constexpr TestEntry ignored_run(std::string_view name, vrk::harness::TestFn run) {
  TestEntry e = entry(name, run);
  e.ignore = true;
  return e;
}

constexpr TestEntry expecting(std::string_view name, vrk::harness::TestFn run, ExpectedFailure expected,
                              std::uint32_t line) {
  TestEntry e = entry(name, run, line);
  e.expected_failure = expected;
  return e;
}

// A benchmark has a null run and sets bench instead.
constexpr TestEntry bench_entry(std::string_view name, vrk::harness::BenchFn bench) {
  TestEntry e = entry(name, nullptr);
  e.bench = bench;
  return e;
}

// Works on a copy and returns it, so calls can be nested, as in no_run(with_kind(entry(...),
// ...)).
constexpr TestEntry with_kind(TestEntry e, TestKind kind) {
  e.test_kind = kind;
  return e;
}

constexpr TestEntry no_run(TestEntry e) {
  e.no_run = true;
  return e;
}

// In ascending byte order of name, as the harness expects catalogues to be.
// The source positions are nominal: reports only echo them.
const TestEntry kCatalogue[] = {
    bench_entry("bench_sum", bench_sum),
    entry("card_user_a", run_body<card_user>),
    entry("card_user_b", run_body<card_user>),
    entry("card_user_c", run_body<card_user>),
    expecting("expected_any_fails", run_body<expected_any_fails>, ExpectedFailure::any(), 60),
    expecting("expected_but_passes", run_body<expected_but_passes>, ExpectedFailure::any(), 70),
    expecting("expected_text_fails", run_body<expected_text_fails>, ExpectedFailure::containing("no card"), 62),
    expecting("expected_text_non_message", run_body<expected_text_non_message>, ExpectedFailure::containing("no card"),
              68),
    expecting("expected_text_wrong", run_body<expected_text_wrong>, ExpectedFailure::containing("no card"), 64),
    entry("fails_plainly", run_body<fails_plainly>, 34),
    entry("fails_with_bad_bytes", run_body<fails_with_bad_bytes>, 39),
    no_run(with_kind(entry("guide - example (line 12)", run_body<passes>), TestKind::DocTest)),
    ignored("ignored_plain", std::nullopt),
    ignored("ignored_with_reason", "needs a second card"),
    with_kind(entry("nested::unit_passes", run_body<passes>), TestKind::Unit),
    entry("passes", run_body<passes>, 44),
    entry("passes_printing", run_body<passes_printing>, 46),
    entry("prints_control_chars", run_body<prints_control_chars>, 51),
    entry("returns_error", returns_error, 91),
    entry("sleeps", run_body<sleeps>, 74),
    entry("spawns_thread", run_body<spawns_thread>, 76),
    // Ignored, so that a plain run of the whole catalogue completes; run it
    // with --ignored.
    ignored_run("terminates", run_body<terminates>),
    entry("throws_int", run_body<throws_int>, 89),
    entry("throws_std_exception", run_body<throws_std_exception>, 91),
};

}  // namespace

// The catalogues with a suite's hooks (fixture_stops.cpp), run when
// HARNESS_FIXTURE_CATALOGUE is "stops" or "queue".
std::span<const TestEntry> stops_catalogue();
std::span<const TestEntry> queue_catalogue();
// Both of these catalogues are run with the same suite hooks, while kCatalogue gets empty ones.
vrk::harness::EntryHooks stops_hooks();

// pthread_create on a system that has `threads` threads to give and then
// none (fixture_stops.cpp), for HARNESS_FIXTURE_THREADS.
vrk::harness::CreateThread thread_creation_limited_to(int threads);

int main() {
  vrk::harness::RunHooks hooks;
  hooks.warn_period = std::chrono::milliseconds(env_ms("HARNESS_FIXTURE_WARN_MS", 60000));
  if (const char* threads = std::getenv("HARNESS_FIXTURE_THREADS")) {
    hooks.create_thread = thread_creation_limited_to(std::atoi(threads));
  }
  const char* catalogue = std::getenv("HARNESS_FIXTURE_CATALOGUE");
  if (catalogue != nullptr && std::string_view(catalogue) == "stops") {
    vrk::harness::test_main(stops_catalogue(), stops_hooks(), hooks);
  } else if (catalogue != nullptr && std::string_view(catalogue) == "queue") {
    vrk::harness::test_main(queue_catalogue(), stops_hooks(), hooks);
  } else {
    vrk::harness::test_main(kCatalogue, {}, hooks);
  }
}
