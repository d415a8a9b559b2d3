// The writer's real output against the record's JSON Schema, checked by an
// independent validator (Debian's python3-jsonschema), and a line the
// schema must refuse, so that a schema that accepts anything is caught.
#include <gtest/gtest.h>

#include "vrk/record.h"
#include "vrk/record/fixtures.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace vrk::record {
namespace {

TEST(RecordSchema, AcceptsEveryLineTheWriterWrites) {
  const vrk::testing::ScratchFolder folder("vrk-record-schema");
  const std::string path = folder / "run.jsonl";
  auto writer = RecordWriter::create(path);
  ASSERT_TRUE(writer.ok());
  std::vector<Line> lines = testing::sample_run(testing::run_id_of(1));
  Header bare = std::get<Header>(lines[0]);
  bare.build = {.id = "unknown"};
  bare.selection = {};
  lines.emplace_back(Attempt{.test = "t", .start = format_time_ms(0), .end = format_time_ms(0)});
  lines.emplace_back(Attempt{.test = "t",
                             .attempt = 2,
                             .start = format_time_ms(0),
                             .end = format_time_ms(0),
                             .exit = Exit{.signal = 9, .core = false},
                             .outcome = AttemptOutcome::Interrupted});
  lines.emplace_back(TestResult{.test = "t", .outcome = ResultOutcome::NotRun, .verdict = Verdict::Flaky});
  lines.emplace_back(End{.time = format_time_ms(0), .stop_signal = "SIGTERM"});
  for (const Line& line : lines) {
    const int status = (*writer)->write(line);
    ASSERT_EQ(status, 0);
  }
  // The calls the suite makes, each for its kind of line.
  ASSERT_EQ((*writer)->header(bare), 0);
  ASSERT_EQ((*writer)->attempt(std::get<Attempt>(lines[1])), 0);
  ASSERT_EQ((*writer)->result(TestResult{.test = "u"}), 0);
  ASSERT_EQ((*writer)->gemm(std::get<GemmFigures>(lines[4])), 0);
  ASSERT_EQ((*writer)->card_event(CardEvent{.card = "3", .time = format_time_ms(9), .message = "m"}), 0);
  ASSERT_EQ((*writer)->end(End{.time = format_time_ms(9)}), 0);
  EXPECT_EQ(testing::schema_problems(path), "");
}

TEST(RecordSchema, RefusesALineWithAMemberTheFormatDoesNotHave) {
  const vrk::testing::ScratchFolder folder("vrk-record-schema");
  const std::string path = folder / "run.jsonl";
  std::string line = encode(End{.time = format_time_ms(0)});
  line.insert(line.size() - 2, ",\"extra\":1");
  vrk::testing::write_file(path, line + encode(End{.time = "yesterday"}));
  const std::string problems = testing::schema_problems(path);
  EXPECT_EQ(vrk::testing::lines_of(problems).size(), 2U) << problems;
}

}  // namespace
}  // namespace vrk::record
