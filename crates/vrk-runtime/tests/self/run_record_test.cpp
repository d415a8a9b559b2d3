// The run record (VRK_RUN_RECORD) and the kept GEMM profile
// (VRK_PROFILE_KEEP), end to end through the real binary on the simulated
// card: a whole run read back by the record's strict reader and checked
// against its JSON Schema, retries on a dead card, runs killed and stopped
// part way and what vrk-lab ingest makes of their records, and a record that
// cannot be written.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "suite_support.h"
#include "vrk/record.h"
#include "vrk/record/fixtures.h"
#include "vrk/testing/program.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace vrk::testing;
using namespace std::chrono_literals;
using vrk::e2e::testing::without_vrk_variables;

constexpr std::size_t kTests = 18;
constexpr const char* kGemm = "blocked_gemm_with_cycle_profile_works";

// The suite on four threads with its temporary files and the cards' lock
// files in `tmp`, the record written to `tmp`/record.jsonl.
Program suite(const ScratchFolder& tmp, EnvChanges settings, std::vector<std::string> args = {}) {
  settings["TMPDIR"] = tmp.path();
  settings["VRK_TEST_BOOTSTRAP"] = "1";
  settings.try_emplace("VRK_RUN_RECORD", tmp / "record.jsonl");
  if (settings.contains("VRK_CARDS")) settings.try_emplace("VRK_DEVICE_LOCK", tmp / "card-{card}.lock");
  args.insert(args.begin(), {"--test-threads", "4"});
  return {.path = VRK_SUITE_BINARY, .args = std::move(args), .env = without_vrk_variables(settings)};
}

// The record at `path`, read strictly; throws with the reader's reason.
vrk::record::Record read_back(const std::string& path) {
  const vrk::Result<vrk::record::Record, vrk::record::ReadError> record = vrk::record::read_record(file_text(path));
  if (!record) {
    throw std::runtime_error(path + ":" + std::to_string(record.error().line) + ": " + record.error().reason);
  }
  return *record;
}

// vrk-lab ingest of `records` into the SQLite store `db`: its one line.
std::string ingest(const std::string& db, const std::string& record) {
  const Ran ran = run_program({.path = VRK_LAB_BINARY, .args = {"ingest", "--db", db, record}});
  if (ran.exit_code() != 0) throw std::runtime_error("vrk-lab ingest failed: " + ran.out + ran.err);
  return ran.out;
}

// Runs `program` and, once its record holds `lines` lines, sends it `signo`.
Ran signalled_once_recorded(Program program, const std::string& record, std::size_t lines, int signo) {
  program.on_start = [&](pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (occurrences(std::filesystem::exists(record) ? file_text(record) : "", "\n") < static_cast<int>(lines)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the record did not grow");
      std::this_thread::sleep_for(5ms);
    }
    kill(pid, signo);
  };
  return run_program(program);
}

// A whole run on two cards: the header's host, build, selection, settings
// and runner variables; every test's attempt with its card, runner, exit and
// times; the GEMM figures; every result and the end; every line valid
// against the schema.
TEST(RunRecord, AWholeRunRecordsEveryAttemptWithItsCardAndTheGemmFigures) {
  ScratchFolder tmp;
  const std::string record = tmp / "record.jsonl";
  const Ran ran = run_program(suite(tmp,
                                    {{"VRK_CARDS", "0,1"},
                                     {"VRK_HOST", "lab-host-7"},
                                     {"VRK_BUILD_ID", "pipeline-42"},
                                     {"VRK_SIM_FAULT", "any:delay=5"}},
                                    {"--skip", "no_such_test"}));
  ASSERT_EQ(ran.exit_code(), 0) << ran.out << ran.err;
  EXPECT_EQ(vrk::record::testing::schema_problems(record), "");

  const vrk::record::Record read = read_back(record);
  const vrk::record::Header& header = read.header;
  EXPECT_EQ(header.host, "lab-host-7");
  EXPECT_EQ(header.host_source, vrk::record::HostSource::VrkHost);
  EXPECT_EQ(header.build.id, "pipeline-42");
  EXPECT_EQ(header.program, VRK_SUITE_BINARY);
  EXPECT_EQ(header.cards, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(header.selection.skip, std::vector<std::string>{"no_such_test"});
  // The settings hold the suite's own, never the runners' variables, and
  // the record's setting is no runner variable.
  const vrk::record::Pairs variables{{"VRK_SIM_FAULT", "any:delay=5"}};
  EXPECT_EQ(header.variables, variables);
  EXPECT_THAT(header.settings, ::testing::Contains(std::pair<std::string, std::string>("VRK_CARDS", "0,1")));
  EXPECT_THAT(header.settings, ::testing::Contains(std::pair<std::string, std::string>("VRK_RUN_RECORD", record)));

  ASSERT_EQ(read.attempts.size(), kTests);
  std::set<std::string> tests;
  for (const vrk::record::Attempt& attempt : read.attempts) {
    tests.insert(attempt.test);
    EXPECT_EQ(attempt.attempt, 1);
    EXPECT_THAT(attempt.card.value_or("none"), ::testing::AnyOf("0", "1")) << attempt.test;
    EXPECT_THAT(attempt.runner.value_or(""), ::testing::StartsWith("vrk-")) << attempt.test;
    EXPECT_GE(attempt.runner_ns, 5'000'000) << attempt.test;  // every launch sleeps 5 ms first
    EXPECT_GE(attempt.wait_ns, 0);
    ASSERT_TRUE(attempt.exit.has_value());
    EXPECT_EQ(attempt.exit->code, 0);
    EXPECT_EQ(attempt.outcome, vrk::record::AttemptOutcome::Passed);
    EXPECT_LE(*vrk::record::time_ms(attempt.start), *vrk::record::time_ms(attempt.end));
  }
  EXPECT_EQ(tests.size(), kTests);
  // Two cards for four threads: some test waited for its card.
  std::int64_t waited = 0;
  for (const vrk::record::Attempt& attempt : read.attempts) waited = std::max(waited, attempt.wait_ns);
  EXPECT_GT(waited, 1'000'000);

  ASSERT_EQ(read.gemm.size(), 1U);
  const vrk::record::GemmFigures& gemm = read.gemm.front();
  EXPECT_EQ(gemm.test, kGemm);
  EXPECT_EQ(gemm.tiles, 1472);
  EXPECT_GT(gemm.clock_hz, 0);
  EXPECT_GT(gemm.span_cycles, 0);
  EXPECT_GT(gemm.busy_exchange, 0);
  EXPECT_GT(gemm.busy_compute, 0);
  EXPECT_FALSE(gemm.operations.empty());
  EXPECT_FALSE(gemm.profile.has_value());
  EXPECT_THAT(gemm.card.value_or("none"), ::testing::AnyOf("0", "1"));

  ASSERT_EQ(read.results.size(), kTests);
  for (const vrk::record::TestResult& result : read.results) {
    EXPECT_EQ(result.outcome, vrk::record::ResultOutcome::Passed) << result.test;
    EXPECT_EQ(result.attempts, 1) << result.test;
    EXPECT_FALSE(result.verdict.has_value());
    EXPECT_GT(result.duration_ns, 0);
  }
  ASSERT_TRUE(read.complete());
  EXPECT_EQ(read.end->counts.passed, static_cast<std::int64_t>(kTests));
  EXPECT_FALSE(read.end->stop_signal.has_value());
  EXPECT_FALSE(read.cut);
}

// A dead card among four with retries: its failed attempts, with the exit
// status and message, the verdicts of the tests it failed and the card
// taken out of service, and a reproduce line without the record's setting.
TEST(RunRecord, RetriesOnADeadCardRecordEveryAttemptAndTheVerdicts) {
  ScratchFolder tmp;
  const std::string record = tmp / "record.jsonl";
  const Ran ran = run_program(suite(tmp,
                                    {{"VRK_CARDS", "2,0,1,3"},
                                     {"VRK_CARD_RETRIES", "1"},
                                     {"VRK_TEST_RUNNER_OUTPUT", "capture"},
                                     {"VRK_SIM_FAULT", "any/VRK_CARD=2:exit=1;any:delay=50"}},
                                    {"--show-output"}));
  ASSERT_EQ(ran.exit_code(), 0) << ran.out << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("VRK_CARD=2"));
  EXPECT_THAT(ran.out, Not(HasSubstr("VRK_RUN_RECORD")));
  EXPECT_EQ(vrk::record::testing::schema_problems(record), "");

  const vrk::record::Record read = read_back(record);
  std::set<std::string> failed_on_2;
  for (const vrk::record::Attempt& attempt : read.attempts) {
    if (attempt.outcome != vrk::record::AttemptOutcome::Failed) continue;
    EXPECT_EQ(attempt.card, "2");
    EXPECT_EQ(attempt.attempt, 1);
    ASSERT_TRUE(attempt.exit.has_value());
    EXPECT_EQ(attempt.exit->code, 1);
    EXPECT_THAT(attempt.message.value_or(""), HasSubstr("failed with exit status: 1 (card 2)"));
    failed_on_2.insert(attempt.test);
  }
  EXPECT_THAT(failed_on_2.size(), ::testing::AllOf(::testing::Ge(1U), ::testing::Le(2U)));
  std::size_t attempts = 0;
  for (const vrk::record::TestResult& result : read.results) {
    EXPECT_EQ(result.outcome, vrk::record::ResultOutcome::Passed) << result.test;
    attempts += static_cast<std::size_t>(result.attempts);
    if (failed_on_2.contains(result.test)) {
      EXPECT_EQ(result.attempts, 2);
      EXPECT_EQ(result.verdict, vrk::record::Verdict::PassedOnAnotherCard) << result.test;
    } else {
      EXPECT_EQ(result.attempts, 1);
      EXPECT_FALSE(result.verdict.has_value()) << result.test;
    }
  }
  EXPECT_EQ(attempts, read.attempts.size());
  ASSERT_EQ(read.card_events.size(), 1U);
  EXPECT_EQ(read.card_events.front().card, "2");
  EXPECT_THAT(read.card_events.front().message, HasSubstr("tests failed on it and passed on"));
  EXPECT_THAT(read.header.settings, ::testing::Contains(std::pair<std::string, std::string>("VRK_CARD_STRIKES", "2")));
}

// A suite killed outright leaves whole lines that vrk-lab stores as an
// incomplete run; a record cut inside a line stores its whole lines, and
// the whole record of that run completes it. A stopped suite ends its
// record with the signal.
TEST(RunRecord, AKilledRunIngestsAsIncompleteAndAStoppedOneEndsWithItsSignal) {
  ScratchFolder tmp;
  const std::string record = tmp / "record.jsonl";
  const std::string db = tmp / "lab.sqlite";
  const EnvChanges slow = {{"VRK_SIM_FAULT", "any:delay=100"}};

  const Ran killed = signalled_once_recorded(suite(tmp, slow), record, 4, SIGKILL);
  EXPECT_EQ(killed.signal(), SIGKILL) << killed.out << killed.err;
  const vrk::record::Record prefix = read_back(record);
  EXPECT_FALSE(prefix.complete());
  EXPECT_FALSE(prefix.attempts.empty());
  EXPECT_EQ(vrk::record::testing::schema_problems(record), "");
  EXPECT_THAT(ingest(db, record), HasSubstr("1 new (1 of them incomplete)"));

  const std::string stopped_record = tmp / "stopped.jsonl";
  EnvChanges stop = slow;
  stop["VRK_RUN_RECORD"] = stopped_record;
  const Ran stopped = signalled_once_recorded(suite(tmp, stop), stopped_record, 4, SIGTERM);
  EXPECT_EQ(stopped.signal(), SIGTERM) << stopped.out << stopped.err;
  const std::string whole = file_text(stopped_record);
  const vrk::record::Record ended = read_back(stopped_record);
  ASSERT_TRUE(ended.complete());
  EXPECT_EQ(ended.end->stop_signal, "SIGTERM");
  EXPECT_GT(ended.end->counts.not_run + ended.end->counts.failed, 0);
  EXPECT_EQ(vrk::record::testing::schema_problems(stopped_record), "");

  // The same run cut in its fourth line, as a kill inside a write leaves it.
  const std::size_t third = whole.find('\n', whole.find('\n', whole.find('\n') + 1) + 1);
  write_file(record, whole.substr(0, third + 10));
  EXPECT_THAT(ingest(db, record), HasSubstr("1 new (1 of them incomplete)"));
  write_file(record, whole);
  EXPECT_THAT(ingest(db, record), HasSubstr("1 completed"));
  EXPECT_THAT(ingest(db, record), HasSubstr("1 already stored"));
}

TEST(RunRecord, ARecordThatCannotBeWrittenStopsTheRunBeforeAnyTest) {
  ScratchFolder tmp;
  const std::string path = tmp / "no-such-folder/record.jsonl";
  const Ran ran = run_program(suite(tmp, {{"VRK_RUN_RECORD", path}}));
  EXPECT_EQ(ran.exit_code(), 101);
  EXPECT_THAT(ran.err, HasSubstr("panicked at"));
  EXPECT_THAT(ran.err, HasSubstr("VRK_RUN_RECORD is `" + path + "`"));
  EXPECT_THAT(ran.err, HasSubstr("No such file or directory"));
  EXPECT_THAT(ran.out, Not(HasSubstr("running ")));
}

// VRK_PROFILE_KEEP: the GEMM profile moves there under the run's id and its
// card, and the record names it; nothing is left in the temporary folder.
TEST(RunRecord, AKeptProfileIsNamedAfterTheRunAndTheCard) {
  ScratchFolder tmp;
  const std::string keep = tmp / "profiles";
  std::filesystem::create_directory(keep);
  const Ran ran = run_program(suite(tmp, {{"VRK_CARDS", "3"}, {"VRK_PROFILE_KEEP", keep}}, {kGemm, "--exact"}));
  ASSERT_EQ(ran.exit_code(), 0) << ran.out << ran.err;
  const vrk::record::Record read = read_back(tmp / "record.jsonl");
  const std::string kept = keep + "/gemm-profile-" + read.header.run_id + "-card-3.capnp";
  ASSERT_EQ(read.gemm.size(), 1U);
  EXPECT_EQ(read.gemm.front().profile, kept);
  EXPECT_GT(std::filesystem::file_size(kept), 0U);
  EXPECT_EQ(read.header.selection.filters, std::vector<std::string>{kGemm});
  EXPECT_TRUE(read.header.selection.exact);
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr("gemm-profile"))) << entry.path();
  }

  const Ran refused = run_program(suite(tmp, {{"VRK_PROFILE_KEEP", tmp / "missing"}}));
  EXPECT_EQ(refused.exit_code(), 101);
  EXPECT_THAT(refused.err, HasSubstr("VRK_PROFILE_KEEP is `" + (tmp / "missing") + "`, should be an existing folder"));
}

}  // namespace
