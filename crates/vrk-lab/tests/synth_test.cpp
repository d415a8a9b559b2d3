// The synthetic lab: the same seed gives the same records, every record is
// one the strict reader takes, the planted faults are where the plan says
// and nowhere else, and the CSV holds the rows ingest stores.
#include "vrk/lab/synth.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>

#include "vrk/lab/command.h"
#include "vrk/lab/rows.h"
#include "vrk/record.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace vrk::lab {
namespace {

// Three tests run one small spec, 4 hosts over 6 nights with 4 tests, through plan_faults and then
// write_lab, each into a scratch folder of its own. The first compares whole output trees as maps
// of path to text. The second parses the records back and holds them against the same
// PlantedFaults that write_lab was given. The third ingests the records into an SQLite store and
// compares its row counts with the CSV written by the same write_lab call.
SynthSpec small_lab() {
  SynthSpec spec;
  spec.seed = 7;
  spec.hosts = 4;
  spec.cards = 2;
  spec.nights = 6;
  spec.tests = {{"alpha_works", "vrk-host-e2e", "launch host exchange test runner"},
                {"beta_works", "vrk-hardware-e2e", "launch graph runner"},
                {"gemm_works", "vrk-gemm-e2e", "launch GEMM runner", true},
                {"gamma_works", "vrk-randomized-e2e", "launch randomized runner"}};
  return spec;
}

// Keys are paths relative to the folder, so two labs written to different places compare equal
// when their names and bytes agree.
std::map<std::string, std::string> files_under(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), folder)] = vrk::testing::file_text(entry.path());
    }
  }
  return files;
}

TEST(SynthLab, WritesTheSameRecordsForTheSameSeed) {
  const vrk::testing::ScratchFolder folder("vrk-lab-synth");
  const SynthSpec spec = small_lab();
  const auto faults = plan_faults(spec);
  ASSERT_TRUE(faults.ok()) << faults.error();
  ASSERT_EQ(write_lab(spec, *faults, folder / "a", std::nullopt).value(), 4U * 2 * 6);
  ASSERT_EQ(write_lab(spec, *faults, folder / "b", std::nullopt).value(), 4U * 2 * 6);
  const auto a = files_under(folder / "a");
  EXPECT_EQ(a, files_under(folder / "b"));
  EXPECT_TRUE(a.contains("2025-01-01/host-000-job0.jsonl"));
  // Only the seed differs, and the plan is made again from the changed spec, so any difference in
  // the files comes from the seed.
  SynthSpec other = spec;
  other.seed = 8;
  ASSERT_TRUE(write_lab(other, plan_faults(other).value(), folder / "c", std::nullopt).ok());
  EXPECT_NE(a, files_under(folder / "c"));
}

TEST(SynthLab, PlantsItsFaultsWhereThePlanSays) {
  const vrk::testing::ScratchFolder folder("vrk-lab-synth");
  const SynthSpec spec = small_lab();
  const PlantedFaults faults = plan_faults(spec).value();
  ASSERT_TRUE(write_lab(spec, faults, folder / "lab", std::nullopt).ok());
  std::size_t attempts = 0;
  for (const auto& [name, text] : files_under(folder / "lab")) {
    const auto record = record::read_record(text);
    ASSERT_TRUE(record.ok()) << name << ":" << record.error().line << ": " << record.error().reason;
    ASSERT_TRUE(record->complete()) << name;
    // Whole days since the first night, with the fraction dropped: a start 51 hours in is
    // 183,600,000 ms, and divided by 86,400,000 that gives night 2.
    const int night =
        static_cast<int>((record::time_ms(record->header.start).value() - spec.first_night_ms) / 86'400'000);
    for (const record::Attempt& a : record->attempts) {
      ++attempts;
      if (a.outcome == record::AttemptOutcome::Passed) continue;
      // Every failure is one of the planted faults.
      const bool dead = record->header.host == faults.dead_host && a.card == std::to_string(faults.dead_card) &&
                        night >= faults.dead_from;
      // No night bound here, unlike the dead card, whose failures count as planted only from
      // dead_from on.
      const bool intermittent =
          record->header.host == faults.intermittent_host && a.card == std::to_string(faults.intermittent_card);
      const bool flaky = a.test == faults.flaky_test;
      const bool broken = a.test == faults.broken_test && night == faults.broken_night;
      EXPECT_TRUE(dead || intermittent || flaky || broken) << name << " " << a.test << " card " << *a.card;
    }
    // The check above lets a planted fault go without failing; this one demands that the broken
    // test's result did fail on its night.
    for (const record::TestResult& r : record->results) {
      if (r.test == faults.broken_test && night == faults.broken_night) {
        EXPECT_EQ(r.outcome, record::ResultOutcome::Failed) << name;
        EXPECT_EQ(r.verdict, record::Verdict::FailedOnEveryCard) << name;
      }
    }
  }
  // 48 records of 4 tests make 192 attempts at least; a retried test adds more.
  EXPECT_GE(attempts, 4U * 2 * 6 * 4);
  EXPECT_NE(faults.describe(spec.first_night_ms).find("dead card: " + faults.dead_host), std::string::npos);
}

TEST(SynthLab, ItsCsvHoldsTheRowsIngestStores) {
  const vrk::testing::ScratchFolder folder("vrk-lab-synth");
  const SynthSpec spec = small_lab();
  ASSERT_TRUE(write_lab(spec, plan_faults(spec).value(), folder / "lab", folder / "csv").ok());
  const std::string store = folder / "lab.sqlite";
  std::vector<std::string> args = {"ingest", "--db", store};
  for (const auto& night : std::filesystem::directory_iterator(folder / "lab")) args.push_back(night.path());
  // Directory iteration has no set order. Sorting starts past "ingest", "--db" and the store, and
  // the dated folder names then sort by night.
  std::sort(args.begin() + 3, args.end());
  ASSERT_EQ(lab_command(
                args, base::Environment(), [](std::string_view) {}, [](std::string_view) {}),
            0);
  sqlite3* db = nullptr;
  // Read-only opening does not create a missing file, so this fails unless ingest made the store.
  ASSERT_EQ(sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (const TableColumns& table : kTables) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + std::string(table.table)).c_str(), -1, &stmt, nullptr),
              SQLITE_OK);
    // count(*) yields one row even for an empty table.
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const auto rows = static_cast<std::size_t>(sqlite3_column_int64(stmt, 0));
    // The count is copied out first, since finalizing ends the statement; sqlite3_close refuses
    // while statements remain open.
    sqlite3_finalize(stmt);
    const std::string csv = vrk::testing::file_text(folder / "csv/" + table.table + ".csv");
    // Texts hold no line feeds here, so a row is a line.
    EXPECT_EQ(vrk::testing::lines_of(csv).size(), rows) << table.table;
  }
  sqlite3_close(db);
}

}  // namespace
}  // namespace vrk::lab
