// Records for tests; see vrk/record/fixtures.h.
#include "vrk/record/fixtures.h"

#include "vrk/testing/program.h"

#include <cstdio>

namespace vrk::record::testing {

// Each half is padded to 16 digits, and a 32-bit `n` needs at most 8, so the length is always 32:
// 1 gives 0000000000005eed0000000000000001.
std::string run_id_of(unsigned n) {
  char text[40];
  std::snprintf(text, sizeof text, "%016x%016x", 0x5eedu, n);
  return text;
}

// Tests pick lines by position: 0 is the header, 1 the first test's attempt, 4 the GEMM figures.
// Moving a line here shifts what they cut or edit.
std::vector<Line> sample_run(const std::string& run_id, const std::string& host) {
  const std::int64_t start = 1740794400000;  // 2025-03-01T02:00:00.000Z
  std::vector<Line> lines;
  lines.emplace_back(Header{
      .run_id = run_id,
      .host = host,
      .host_source = HostSource::VrkHost,
      .build = {.id = "0c72f42-dirty", .commit = "0c72f42", .dirty = true},
      .program = "/opt/vrk-hardware-e2e/bin/hardware_e2e",
      .start = format_time_ms(start),
      .selection = {.filters = {"works"}, .skip = {"d2h"}, .exact = false, .shard = Shard{1, 4}},
      .settings = {{"VRK_CARDS", "0,1"}, {"VRK_CARD_RETRIES", "1"}},
      .cards = {"0", "1"},
      .variables = {{"VRK_SIM_FAULT", "any/VRK_CARD=1:exit=1"}},
  });
  const char* tests[] = {"all_tile_reduction_works", "blocked_gemm_works", "reduction_works"};
  // The running clock, in milliseconds. Passing attempts take 30 ms and the failing one 20, so the
  // third test starts at +60, fails until +80 and passes until +110.
  std::int64_t at = start;
  for (const char* test : tests) {
    const bool sick = std::string(test) == "reduction_works";
    if (sick) {
      // runner_ns and wait_ns add up to the attempt's span: 19 ms and 1 ms make the 20 between
      // start and end.
      lines.emplace_back(Attempt{.test = test,
                                 .attempt = 1,
                                 .card = "1",
                                 .runner = "vrk-hardware-e2e",
                                 .launch = "launch hardware test runner",
                                 .start = format_time_ms(at),
                                 .end = format_time_ms(at + 20),
                                 .runner_ns = 19'000'000,
                                 .wait_ns = 1'000'000,
                                 .exit = Exit{.code = 1},
                                 .outcome = AttemptOutcome::Failed,
                                 .message = "hardware capability \"all-tile \\ reduction\" failed with exit status: "
                                            "1 (card 1)\nsecond line, caf\xc3\xa9"});
      at += 20;
    }
    // Numbered 2 after a failure, since the reader refuses the same attempt of a test twice. Here
    // 25 ms and 5 ms make the 30.
    lines.emplace_back(Attempt{.test = test,
                               .attempt = sick ? 2 : 1,
                               .card = "0",
                               .runner = "vrk-hardware-e2e",
                               .launch = "launch hardware test runner",
                               .start = format_time_ms(at),
                               .end = format_time_ms(at + 30),
                               .runner_ns = 25'000'000,
                               .wait_ns = 5'000'000,
                               .exit = Exit{.code = 0},
                               .outcome = AttemptOutcome::Passed});
    // The operations repeat the busy figures, 400,000,000 for exchange and 600,000 for compute, so
    // the parts agree with the totals. The quotes in the second name need escaping.
    if (std::string(test) == "blocked_gemm_works") {
      lines.emplace_back(GemmFigures{.test = test,
                                     .attempt = 1,
                                     .card = "0",
                                     .tiles = 1472,
                                     .clock_hz = 1'330'000'000,
                                     .span_cycles = 357'508,
                                     .busy_exchange = 400'000'000,
                                     .busy_compute = 600'000,
                                     .operations = {{"exchange", 400'000'000}, {"matmul \"tile\"", 600'000}},
                                     .profile = "/kept/" + run_id + "-card-0.capnp"});
    }
    // The duration covers all attempts of the test: 20 ms and 30 ms make 50 for the retried one.
    // Only that one has a verdict.
    lines.emplace_back(TestResult{.test = test,
                                  .outcome = ResultOutcome::Passed,
                                  .duration_ns = sick ? 50'000'000 : 30'000'000,
                                  .attempts = sick ? 2 : 1,
                                  .verdict = sick ? std::optional(Verdict::PassedOnAnotherCard) : std::nullopt});
    // Advanced after the result, so the card event and the end object bear the time at which the
    // last attempt ended.
    at += 30;
    if (sick) {
      lines.emplace_back(CardEvent{.card = "1",
                                   .time = format_time_ms(at),
                                   .message = "card 1 taken out of service: 1 test failed on it and passed on card 0"});
    }
  }
  // With `at` at start + 110 ms, the duration is 110,000,000 ns. `passed` counts tests, not
  // attempts, and must follow the list above.
  lines.emplace_back(End{.time = format_time_ms(at),
                         .duration_ns = (at - start) * 1'000'000,
                         .counts = {.passed = 3, .filtered_out = 15},
                         .stop_signal = std::nullopt});
  return lines;
}

std::string record_text(const std::vector<Line>& lines) {
  std::string text;
  for (const Line& line : lines) text += encode(line);
  return text;
}

namespace {

// Validates each line of the file argv[2] against the schema argv[1] and
// prints one line per invalid line.
constexpr const char* kValidator = R"(
import json, sys, jsonschema
schema = json.load(open(sys.argv[1]))
jsonschema.Draft202012Validator.check_schema(schema)
validator = jsonschema.Draft202012Validator(schema)
bad = 0
for number, line in enumerate(open(sys.argv[2], encoding="utf-8"), 1):
    for error in validator.iter_errors(json.loads(line)):
        print(f"{number}: {error.message}")
        bad += 1
        break
sys.exit(1 if bad else 0)
)";

}  // namespace

std::string schema_problems(const std::string& path) {
  // With -c, Python's argv[1] is the first argument after the program text, so the schema must
  // come before the record's path.
  const vrk::testing::Ran ran =
      vrk::testing::run_program({.path = "/usr/bin/python3", .args = {"-c", kValidator, VRK_RECORD_SCHEMA, path}});
  if (ran.exit_code() == 0) return {};
  // Empty means valid to the caller, so a failure that printed nothing still needs some text.
  return ran.out + ran.err + (ran.out.empty() && ran.err.empty() ? "the validator failed\n" : "");
}

}  // namespace vrk::record::testing
