// The record's writer and reader against each other, the reader's refusals
// as a table of lines and reasons, and the header's facts.
#include "vrk/record.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <thread>

#include "vrk/record/build.h"
#include "vrk/record/fixtures.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace vrk::record {
namespace {

using testing::record_text;
using testing::run_id_of;
using testing::sample_run;

// Every line the reader gives back, encoded again.
std::string reencoded(const Record& record) {
  std::vector<Line> lines{record.header};
  // The sample keeps each test's lines together; the reader sorts them by
  // kind, so compare kind by kind.
  for (const Attempt& a : record.attempts) lines.emplace_back(a);
  // GEMM figures go before results here, and kOrder in by_kind() must name the kinds in the same
  // order, or equal records would compare as different.
  for (const GemmFigures& g : record.gemm) lines.emplace_back(g);
  for (const TestResult& r : record.results) lines.emplace_back(r);
  for (const CardEvent& e : record.card_events) lines.emplace_back(e);
  if (record.end) lines.emplace_back(*record.end);
  return record_text(lines);
}

// Picks the lines out one kind at a time and keeps the written order within a kind, so the
// comparison also checks that the reader's lists keep that order.
std::string by_kind(const std::vector<Line>& lines) {
  std::string text;
  // Runs over as many kinds as Line has, so kOrder needs an entry for each: a seventh alternative
  // without one would index past its end.
  for (std::size_t kind = 0; kind < std::variant_size_v<Line>; ++kind) {
    // Attempts, then GEMM figures, then results, as reencoded() has them.
    static constexpr std::size_t kOrder[] = {0, 1, 3, 2, 4, 5};
    for (const Line& line : lines) {
      if (line.index() == kOrder[kind]) text += encode(line);
    }
  }
  return text;
}

TEST(Record, ReadsBackEveryLineAsWritten) {
  const std::vector<Line> lines = sample_run(run_id_of(1));
  const auto record = read_record(record_text(lines));
  ASSERT_TRUE(record.ok()) << record.error().line << ": " << record.error().reason;
  EXPECT_TRUE(record->complete());
  EXPECT_FALSE(record->cut);
  // Four attempts for three tests, as reduction_works has two; its failed one is the third
  // attempt, hence index 2 below.
  EXPECT_EQ(record->attempts.size(), 4U);
  EXPECT_EQ(record->results.size(), 3U);
  EXPECT_EQ(reencoded(*record), by_kind(lines));
  EXPECT_EQ(record->attempts[2].message,
            "hardware capability \"all-tile \\ reduction\" failed with exit status: 1 (card 1)\nsecond line, "
            "caf\xc3\xa9");
}

TEST(Record, ReadsAbsentValuesAsNull) {
  Header header = std::get<Header>(sample_run(run_id_of(2))[0]);
  header.build = {.id = "unknown", .commit = std::nullopt, .dirty = std::nullopt};
  header.selection = {};
  header.cards = {};
  // The second attempt at `t` is numbered 2 because the reader refuses a repeated number. The
  // first has no exit at all, while the second has one made of a signal without a code.
  const std::vector<Line> lines = {
      header,
      Attempt{.test = "t",
              .start = format_time_ms(0),
              .end = format_time_ms(1),
              .outcome = AttemptOutcome::Failed,
              .message = "launch: Os { code: 2 }"},
      Attempt{.test = "t",
              .attempt = 2,
              .start = format_time_ms(0),
              .end = format_time_ms(1),
              .exit = Exit{.signal = 11, .core = true},
              .outcome = AttemptOutcome::Interrupted},
      GemmFigures{.test = "g"},
      TestResult{.test = "t", .outcome = ResultOutcome::NotRun, .message = "not run: interrupted by SIGTERM"},
      End{.time = format_time_ms(5), .stop_signal = "SIGTERM"},
  };
  const auto record = read_record(record_text(lines));
  ASSERT_TRUE(record.ok()) << record.error().line << ": " << record.error().reason;
  EXPECT_EQ(reencoded(*record), by_kind(lines));
  EXPECT_FALSE(record->header.build.commit.has_value());
  EXPECT_FALSE(record->attempts[0].exit.has_value());
  EXPECT_EQ(record->attempts[1].exit->signal, 11);
}

TEST(Record, WritesTextThatIsNotUtf8WithReplacements) {
  // 0xff cannot occur in UTF-8 and is replaced by U+FFFD, the bytes ef bf bd. The reader refuses
  // lines that are not UTF-8, so the writer must not let such a byte through.
  const std::string line = encode(CardEvent{.card = "0", .time = format_time_ms(0), .message = "bad \xff byte"});
  EXPECT_NE(line.find("bad \xef\xbf\xbd byte"), std::string::npos) << line;
}

TEST(Record, AKilledWritersPrefixReadsAsIncomplete) {
  const std::string whole = record_text(sample_run(run_id_of(3)));
  const std::vector<std::string> lines = vrk::testing::lines_of(whole);
  // Four whole lines (the header, an attempt, its result, an attempt), then
  // half of the fifth.
  std::string prefix;
  // Whole lines get their line feed back; the half line gets none, which is how a write broken off
  // midway looks.
  for (int i = 0; i < 4; ++i) prefix += lines[i] + "\n";
  const auto record = read_record(prefix + lines[4].substr(0, lines[4].size() / 2));
  ASSERT_TRUE(record.ok()) << record.error().reason;
  EXPECT_FALSE(record->complete());
  EXPECT_TRUE(record->cut);
  EXPECT_EQ(record->attempts.size(), 2U);
}

TEST(Record, RefusesWhatTheFormatDoesNotAllow) {
  const std::string header = encode(sample_run(run_id_of(4))[0]);
  const std::string attempt = encode(std::get<Attempt>(sample_run(run_id_of(4))[1]));
  const std::string end = encode(End{.time = format_time_ms(0)});
  // Changes the first match only: cutting .000Z, say, spoils `start` and leaves `end` alone. A
  // text that is not found throws, so a change to the encoding cannot leave a case testing a good
  // line.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("no " + from + " in " + text);
    return text.replace(at, from.size(), to);
  };
  // `line` counts from 1, with 0 for a record without any line. `reason` need only be how the
  // reader's text begins, which lets some cases leave off the byte position.
  struct Case {
    std::string text;
    std::size_t line;
    std::string reason;
  };
  // Some cases sit at a limit: the sample's shard total is 4, so index 4 is the first one refused,
  // and 99999999999999999999 is above the largest 64-bit number. Byte positions count from 1
  // within the line: the 26 bytes up to and including the quote that opens the test's name come
  // before the spoiled one, which makes it byte 27.
  const Case cases[] = {
      {"", 0, "the record has no header"},
      {attempt, 1, "the record does not start with its header"},
      {header + "\n", 2, "an empty line"},
      {header + "[1]\n", 2, "not a JSON object"},
      {header + header, 2, "a second header"},
      {header + end + attempt, 3, "a line after the end object"},
      {header + attempt + attempt, 3, "attempt 1 of all_tile_reduction_works is given twice"},
      {replaced(header, "\"format\":1", "\"format\":2"), 1, "record format 2 is not the one this reads (1)"},
      {replaced(header, "\"run\":\"", "\"run\":\"x"), 1, "`run` is not 32 lower-case hex digits"},
      {replaced(header, "\"host\":\"lab-host-7\",", ""), 1, "the header has no `host`"},
      {replaced(header, "\"program\"", "\"programme\""), 1, "the header has an unknown member `programme`"},
      {replaced(header, "\"cards\":[\"0\",\"1\"]", "\"cards\":[\"0\",\"0\"]"), 1, "card 0 is named twice"},
      {replaced(header, "\"settings\":{", "\"settings\":{\"A\":\"1\",\"A\":\"2\","), 1, "`settings` has `A` twice"},
      {replaced(header, "\"index\":1", "\"index\":4"), 1, "the shard index is not below the total"},
      {header + replaced(attempt, "\"attempt\":1", "\"attempt\":0"), 2, "`attempt` is below 1"},
      {header + replaced(attempt, "\"attempt\":1", "\"attempt\":1.0"), 2, "`attempt` is not a whole number"},
      {header + replaced(attempt, "\"runner_ns\":", "\"runner_ns\":-"), 2, "`runner_ns` is negative"},
      {header + replaced(attempt, "\"wait_ns\":5000000", "\"wait_ns\":99999999999999999999"), 2,
       "`wait_ns` is too large"},
      {header + replaced(attempt, "\"wait_ns\":5000000", "\"wait_ns\":05"), 2, "`wait_ns` has a leading zero"},
      {header + replaced(attempt, "\"outcome\":\"passed\"", "\"outcome\":\"fine\""), 2,
       "`outcome` is not one of its values: \"fine\""},
      {header + replaced(attempt, ".000Z", "Z"), 2, "`start` is not a UTC time of the form 2025-03-01T02:00:00.125Z"},
      {header + replaced(attempt, "2025-03-01", "2025-02-30"), 2,
       "`start` is not a UTC time of the form 2025-03-01T02:00:00.125Z"},
      {header + replaced(attempt, "{\"code\":0}", "{\"code\":0,\"core\":true}"), 2,
       "`exit` has a member besides `code`: `core`"},
      {header + replaced(attempt, "\"card\":\"0\"", "\"card\":\"\""), 2, "`card` is empty"},
      {header + replaced(attempt, "\"card\":\"0\"", "\"card\":0"), 2, "`card` is not a string"},
      {header + replaced(attempt, "\"test\":\"", "\"test\":\"\xc3("), 2, "bytes that are not UTF-8 at byte 27"},
      {header + replaced(attempt, "\"test\":\"", "\"test\":\"\t"), 2, "a control byte in a string at byte 27"},
      {header + replaced(attempt, "}\n", "} x\n"), 2, "bytes after the object at byte"},
      {header + replaced(attempt, "{\"type\":\"attempt\",", "{"), 2, "the object does not start with its `type`"},
      {header + replaced(attempt, "\"attempt\",", "\"tried\","), 2, "an unknown type \"tried\""},
      {header + replaced(attempt, "}\n", "\n"), 2, "`,` or `}` expected at byte"},
  };
  for (const Case& c : cases) {
    const auto record = read_record(c.text);
    ASSERT_FALSE(record.ok()) << c.text;
    EXPECT_EQ(record.error().line, c.line) << c.text;
    EXPECT_EQ(record.error().reason.substr(0, c.reason.size()), c.reason) << c.text;
  }
}

TEST(Record, ReadsEscapesAndBlanksAsJsonHasThem) {
  std::string header = encode(sample_run(run_id_of(5))[0]);
  header.replace(header.find("\"lab-host-7\""), 12, " \"lab-\\u0068ost-\\ud83d\\ude00\\/7\" ");
  const auto record = read_record(header);
  ASSERT_TRUE(record.ok()) << record.error().reason;
  EXPECT_EQ(record->header.host, "lab-host-\xf0\x9f\x98\x80/7");
}

TEST(RecordTime, FormatsAndReadsMilliseconds) {
  // Each pair is checked in both directions. 2000 has a 29 February although 100 divides it,
  // because 400 does too.
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1740794400125, "2025-03-01T02:00:00.125Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {4102444799999, "2099-12-31T23:59:59.999Z"},
  };
  for (const auto& [ms, text] : cases) {
    EXPECT_EQ(format_time_ms(ms), text);
    EXPECT_EQ(time_ms(text), ms) << text;
  }
  // In turn: month 13, a 29 February outside a leap year, hour 24, an offset in place of Z, a
  // blank in place of T, and one millisecond before 1970.
  for (const char* bad : {"2025-13-01T00:00:00.000Z", "2023-02-29T00:00:00.000Z", "2025-03-01T24:00:00.000Z",
                          "2025-03-01T02:00:00.000+00:00", "2025-03-01 02:00:00.000Z", "1969-12-31T23:59:59.999Z"}) {
    EXPECT_FALSE(time_ms(bad).has_value()) << bad;
  }
}

TEST(RecordWriter, WritesWholeLinesFromManyThreads) {
  const vrk::testing::ScratchFolder folder("vrk-record");
  auto writer = RecordWriter::create(folder / "run.jsonl");
  ASSERT_TRUE(writer.ok());
  // Written before the threads start, because the reader accepts the header only as the first
  // line.
  ASSERT_EQ((*writer)->header(std::get<Header>(sample_run(run_id_of(6))[0])), 0);
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    // Each thread has a test name of its own, so its attempts 1 to 50 clash with no other
    // thread's; with a shared name the reader would refuse the repeats.
    threads.emplace_back([&, t] {
      for (int i = 1; i <= 50; ++i) {
        const Attempt a{.test = "test_" + std::to_string(t),
                        .attempt = i,
                        .start = format_time_ms(i),
                        .end = format_time_ms(i + 1),
                        .message = std::string(3000, 'x')};
        if ((*writer)->attempt(a) != 0) throw std::runtime_error("write failed");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const auto record = read_record(vrk::testing::file_text(folder / "run.jsonl"));
  ASSERT_TRUE(record.ok()) << record.error().line << ": " << record.error().reason;
  // 8 threads times 50 attempts. Lines mixed into each other would not have parsed. No end object
  // was written, so the record is readable but not complete.
  EXPECT_EQ(record->attempts.size(), 400U);
  EXPECT_FALSE(record->complete());
}

TEST(RecordWriter, NamesTheErrorOfAPathItCannotCreate) {
  const vrk::testing::ScratchFolder folder("vrk-record");
  // O_CREAT makes the file but not the folder `missing`, hence ENOENT.
  const auto writer = RecordWriter::create(folder / "missing/run.jsonl");
  ASSERT_FALSE(writer.ok());
  EXPECT_EQ(writer.error(), ENOENT);
}

TEST(RecordFacts, RunIdsAreRandomHex) {
  const auto a = new_run_id();
  const auto b = new_run_id();
  ASSERT_TRUE(a.ok() && b.ok());
  // regex_match needs the whole string to fit, so this checks the length too. Two ids of 128
  // random bits are as good as never equal.
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{32}"))) << *a;
  EXPECT_NE(*a, *b);
}

TEST(RecordFacts, HostComesFromVrkHostThenTheSchedulerThenTheSystem) {
  using base::Environment;
  // With nothing set the name comes from uname. It differs from machine to machine, so it is kept
  // as the expected value of the last case below.
  const auto system = resolve_host(Environment());
  ASSERT_TRUE(system.ok());
  EXPECT_EQ(system->second, HostSource::HostName);
  EXPECT_FALSE(system->first.empty());
  // With both variables set VRK_HOST wins; an empty one is passed over as if unset, down to the
  // system's name.
  const std::tuple<Environment, std::string, HostSource> cases[] = {
      {Environment::of({{"VRK_HOST", "rack-2"}, {"SLURMD_NODENAME", "node-9"}}), "rack-2", HostSource::VrkHost},
      {Environment::of({{"VRK_HOST", ""}, {"SLURMD_NODENAME", "node-9"}}), "node-9", HostSource::Scheduler},
      {Environment::of({{"SLURMD_NODENAME", ""}}), system->first, HostSource::HostName},
  };
  for (const auto& [env, host, source] : cases) {
    const auto got = resolve_host(env);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->first, host);
    EXPECT_EQ(got->second, source);
  }
}

TEST(RecordFacts, BuildIdIsTheCommitMarkedDirtyUnlessVrkBuildIdSaysOtherwise) {
  using base::Environment;
  struct Case {
    Environment env;
    std::optional<std::string> commit;
    std::optional<bool> dirty;
    std::string id;
  };
  // VRK_BUILD_ID replaces the id alone: the checks below still expect commit and dirty as they
  // were passed in. An empty one changes nothing.
  const Case cases[] = {
      {Environment(), "abc123", false, "abc123"},
      {Environment(), "abc123", true, "abc123-dirty"},
      {Environment(), std::nullopt, std::nullopt, "unknown"},
      {Environment::of({{"VRK_BUILD_ID", "nightly-2025-03-01"}}), "abc123", true, "nightly-2025-03-01"},
      {Environment::of({{"VRK_BUILD_ID", ""}}), "abc123", false, "abc123"},
  };
  for (const Case& c : cases) {
    const Build build = resolve_build(c.env, c.commit, c.dirty);
    EXPECT_EQ(build.id, c.id);
    EXPECT_EQ(build.commit, c.commit);
    EXPECT_EQ(build.dirty, c.dirty);
  }
}

TEST(RecordFacts, TheBuildKnowsItsCommit) {
  const BuiltCommit built = built_commit();
  // `exists` holds for a .git folder and for the .git file of a worktree. Without either there is
  // no checkout to compare with, so the test is skipped rather than failed.
  if (!std::filesystem::exists(std::string(VRK_SOURCE_ROOT) + "/.git")) GTEST_SKIP() << "not a git checkout";
  ASSERT_TRUE(built.commit.has_value());
  EXPECT_TRUE(std::regex_match(std::string(*built.commit), std::regex("[0-9a-f]{40}"))) << *built.commit;
  EXPECT_TRUE(built.dirty.has_value());
}

}  // namespace
}  // namespace vrk::record
