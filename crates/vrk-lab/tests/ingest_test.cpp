// vrk-lab ingest into both stores, each test run on an SQLite file and on a
// database of a private PostgreSQL server: what is stored, idempotence, an
// incomplete record completed, strictness, concurrent writers, the schema.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include "vrk/lab/command.h"
#include "vrk/lab/store.h"
#include "vrk/record/fixtures.h"
#include "vrk/testing/postgres.h"
#include "vrk/testing/program.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace vrk::lab {
namespace {

using record::testing::record_text;
using record::testing::run_id_of;
using record::testing::sample_run;
using vrk::testing::lines_of;
using vrk::testing::write_file;

enum class Kind { Sqlite, Postgresql };

// One store under test: where it is, and its rows as text.
class StoreUnderTest {
 public:
  virtual ~StoreUnderTest() = default;
  virtual std::string url() const = 0;
  // Each row of `sql` as one line, columns separated by `|`, NULL empty.
  virtual std::vector<std::string> rows(const std::string& sql) const = 0;
  std::string one(const std::string& sql) const {
    const auto all = rows(sql);
    if (all.size() != 1) throw std::runtime_error(sql + ": " + std::to_string(all.size()) + " rows");
    return all[0];
  }
};

class SqliteUnderTest : public StoreUnderTest {
 public:
  explicit SqliteUnderTest(std::string path) : path_(std::move(path)) {}
  std::string url() const override { return path_; }
  std::vector<std::string> rows(const std::string& sql) const override {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      throw std::runtime_error("open " + path_);
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      const std::string message = sqlite3_errmsg(db);
      sqlite3_close(db);
      throw std::runtime_error(sql + ": " + message);
    }
    std::vector<std::string> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string line;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        if (c > 0) line += '|';
        if (const unsigned char* text = sqlite3_column_text(stmt, c)) line += reinterpret_cast<const char*>(text);
      }
      out.push_back(std::move(line));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

 private:
  std::string path_;
};

class PostgresqlUnderTest : public StoreUnderTest {
 public:
  PostgresqlUnderTest(vrk::testing::PostgresServer& server, std::string url) : server_(server), url_(std::move(url)) {}
  std::string url() const override { return url_; }
  std::vector<std::string> rows(const std::string& sql) const override { return server_.query(url_, sql); }

 private:
  vrk::testing::PostgresServer& server_;
  std::string url_;
};

struct Ran {
  int status;
  std::string out;
  std::string err;
};

class Ingest : public ::testing::TestWithParam<Kind> {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<vrk::testing::PostgresServer>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (GetParam() == Kind::Sqlite) {
      store_ = std::make_unique<SqliteUnderTest>(folder_ / "lab.sqlite");
    } else {
      static int databases = 0;
      store_ = std::make_unique<PostgresqlUnderTest>(*server_,
                                                     server_->create_database("lab_" + std::to_string(++databases)));
    }
  }

  // A record file in the scratch folder.
  std::string file(const std::string& name, const std::string& text) const {
    std::string path = folder_ / name;
    write_file(path, text);
    return path;
  }

  Ran ingest(std::vector<std::string> records) const {
    std::vector<std::string> args = {"ingest", "--db", store_->url()};
    args.insert(args.end(), records.begin(), records.end());
    Ran ran{0, "", ""};
    ran.status = lab_command(
        args, base::Environment(), [&](std::string_view text) { ran.out += text; },
        [&](std::string_view text) { ran.err += text; });
    return ran;
  }

  std::string counts() const {
    return store_->one(
        "SELECT (SELECT count(*) FROM runs), (SELECT count(*) FROM run_cards), (SELECT count(*) FROM attempts),"
        " (SELECT count(*) FROM results), (SELECT count(*) FROM gemm), (SELECT count(*) FROM gemm_operations),"
        " (SELECT count(*) FROM card_events)");
  }

  static std::unique_ptr<vrk::testing::PostgresServer> server_;
  vrk::testing::ScratchFolder folder_{"vrk-lab-ingest"};
  std::unique_ptr<StoreUnderTest> store_;
};

std::unique_ptr<vrk::testing::PostgresServer> Ingest::server_;

TEST_P(Ingest, StoresEveryLineOfARecordOnce) {
  const std::string record = file("run.jsonl", record_text(sample_run(run_id_of(1))));
  const Ran first = ingest({record});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "vrk-lab ingest: 1 records: 1 new (0 of them incomplete), 0 completed, 0 still incomplete, 0 already "
            "stored, 0 refused\n");
  EXPECT_EQ(counts(), "1|2|4|3|1|2|1");
  EXPECT_EQ(store_->one("SELECT run_id, host, host_source, build_id, build_commit, night, start_ms, end_ms, passed,"
                        " filtered_out, CASE WHEN complete THEN 'whole' ELSE 'cut' END FROM runs"),
            run_id_of(1) +
                "|lab-host-7|VRK_HOST|0c72f42-dirty|0c72f42|2025-03-01|1740794400000|1740794400110|3|15|"
                "whole");
  EXPECT_EQ(store_->rows("SELECT test, attempt, card, runner_ns, wait_ns, exit_code, exit_signal, outcome FROM"
                         " attempts ORDER BY test, attempt"),
            (std::vector<std::string>{"all_tile_reduction_works|1|0|25000000|5000000|0||passed",
                                      "blocked_gemm_works|1|0|25000000|5000000|0||passed",
                                      "reduction_works|1|1|19000000|1000000|1||failed",
                                      "reduction_works|2|0|25000000|5000000|0||passed"}));
  EXPECT_EQ(store_->one("SELECT message FROM attempts WHERE outcome = 'failed'"),
            "hardware capability \"all-tile \\ reduction\" failed with exit status: 1 (card 1)\nsecond line, "
            "caf\xc3\xa9");
  EXPECT_EQ(store_->one("SELECT verdict, attempts FROM results WHERE test = 'reduction_works'"),
            "passed_on_another_card|2");
  EXPECT_EQ(store_->one("SELECT card, tiles, span_cycles, busy_exchange, busy_compute FROM gemm"),
            "0|1472|357508|400000000|600000");
  EXPECT_EQ(store_->rows("SELECT name, busy_cycles FROM gemm_operations ORDER BY busy_cycles"),
            (std::vector<std::string>{"matmul \"tile\"|600000", "exchange|400000000"}));
  EXPECT_EQ(store_->one("SELECT card, event FROM card_events"), "1|out_of_service");
  EXPECT_EQ(store_->one("SELECT settings FROM runs"), "{\"VRK_CARDS\":\"0,1\",\"VRK_CARD_RETRIES\":\"1\"}");

  const Ran again = ingest({record, record});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("2 records: 0 new (0 of them incomplete), 0 completed, 0 still incomplete, 2 already"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(counts(), "1|2|4|3|1|2|1");
}

TEST_P(Ingest, CompletesARunStoredIncomplete) {
  const std::string whole = record_text(sample_run(run_id_of(2)));
  const std::vector<std::string> lines = lines_of(whole);
  std::string prefix;
  for (int i = 0; i < 5; ++i) prefix += lines[i] + "\n";
  // A killed writer's last line, cut short, is left out.
  prefix += lines[5].substr(0, 10);
  const Ran cut = ingest({file("cut.jsonl", prefix)});
  EXPECT_EQ(cut.status, 0) << cut.err;
  EXPECT_NE(cut.out.find("1 new (1 of them incomplete)"), std::string::npos) << cut.out;
  EXPECT_EQ(store_->one("SELECT CASE WHEN complete THEN 'whole' ELSE 'cut' END, end_ms, passed FROM runs"), "cut||");
  EXPECT_EQ(counts(), "1|2|2|1|1|2|0");

  const Ran longer = ingest({file("longer.jsonl", prefix.substr(0, prefix.size() - 10) + lines[5] + "\n")});
  EXPECT_EQ(longer.status, 0) << longer.err;
  EXPECT_NE(longer.out.find("1 still incomplete"), std::string::npos) << longer.out;
  EXPECT_EQ(counts(), "1|2|2|2|1|2|0");

  const std::string record = file("whole.jsonl", whole);
  const Ran completed = ingest({record});
  EXPECT_EQ(completed.status, 0) << completed.err;
  EXPECT_NE(completed.out.find("1 completed"), std::string::npos) << completed.out;
  EXPECT_EQ(store_->one("SELECT CASE WHEN complete THEN 'whole' ELSE 'cut' END, end_ms, passed FROM runs"),
            "whole|1740794400110|3");
  EXPECT_EQ(counts(), "1|2|4|3|1|2|1");

  // A prefix given after the whole changes nothing.
  const Ran late = ingest({file("late.jsonl", prefix)});
  EXPECT_NE(late.out.find("1 already stored"), std::string::npos) << late.out;
  EXPECT_EQ(store_->one("SELECT CASE WHEN complete THEN 'whole' ELSE 'cut' END FROM runs"), "whole");
}

TEST_P(Ingest, RefusesAMalformedRecordAndStoresTheOthers) {
  std::string bad = record_text(sample_run(run_id_of(4)));
  bad.replace(bad.find("\"wait_ns\":5000000"), 17, "\"wait_ns\":\"soon\"");
  const std::string folder = folder_ / "night";
  std::filesystem::create_directory(folder);
  write_file(folder + "/a.jsonl", record_text(sample_run(run_id_of(3), "host-a")));
  write_file(folder + "/b.jsonl", bad);
  write_file(folder + "/c.jsonl", record_text(sample_run(run_id_of(5), "host-c")));
  write_file(folder + "/notes.txt", "not a record");
  const Ran ran = ingest({folder, folder_ / "missing.jsonl"});
  EXPECT_EQ(ran.status, kRefused);
  EXPECT_EQ(ran.err, "vrk-lab: " + folder + "/b.jsonl:2: `wait_ns` is not a number\nvrk-lab: " +
                         (folder_ / "missing.jsonl") + ": No such file or directory\n");
  EXPECT_NE(ran.out.find("4 records: 2 new"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("2 refused"), std::string::npos) << ran.out;
  EXPECT_EQ(store_->rows("SELECT host FROM runs ORDER BY host"), (std::vector<std::string>{"host-a", "host-c"}));
  EXPECT_EQ(store_->one("SELECT count(*) FROM attempts"), "8");
}

TEST_P(Ingest, ProcessesIngestingAtOnceLoseAndDuplicateNothing) {
  // 24 records, each process given all of them in its own order.
  std::vector<std::string> records;
  for (unsigned n = 0; n < 24; ++n) {
    records.push_back(file("run-" + std::to_string(n) + ".jsonl",
                           record_text(sample_run(run_id_of(100 + n), "host-" + std::to_string(n)))));
  }
  std::vector<vrk::testing::Ran> ran(4);
  std::vector<std::thread> threads;
  for (std::size_t p = 0; p < ran.size(); ++p) {
    std::vector<std::string> mine = records;
    std::rotate(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(p * 6), mine.end());
    mine.insert(mine.begin(), {"ingest", "--db", store_->url()});
    threads.emplace_back(
        [&ran, p, mine] { ran[p] = vrk::testing::run_program({.path = VRK_LAB_PROGRAM, .args = mine}); });
  }
  for (std::thread& thread : threads) thread.join();
  std::size_t fresh = 0;
  for (const vrk::testing::Ran& r : ran) {
    EXPECT_EQ(r.status, 0) << r.err;
    const std::size_t at = r.out.find("records: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    fresh += std::stoul(r.out.substr(at + 9));
  }
  // Every record stored by exactly one of them.
  EXPECT_EQ(fresh, records.size());
  EXPECT_EQ(counts(), "24|48|96|72|24|48|24");
  EXPECT_EQ(store_->one("SELECT count(DISTINCT run_id) FROM runs"), "24");
}

TEST_P(Ingest, CreatesTheSchemaAndRefusesANewerOne) {
  ASSERT_EQ(ingest({file("run.jsonl", record_text(sample_run(run_id_of(6))))}).status, 0);
  EXPECT_EQ(store_->one("SELECT version FROM vrk_lab_schema"), "1");
  {
    auto store = open_store(store_->url());
    ASSERT_TRUE(store.ok()) << store.error().message;
    EXPECT_EQ((*store)->schema_version().value(), 1);
  }
  // A store a newer vrk-lab upgraded.
  if (GetParam() == Kind::Sqlite) {
    const vrk::testing::Ran set = vrk::testing::run_program(
        {.path = "/usr/bin/sqlite3", .args = {store_->url(), "UPDATE vrk_lab_schema SET version = 7"}});
    ASSERT_EQ(set.status, 0) << set.err;
  } else {
    server_->query(store_->url(), "UPDATE vrk_lab_schema SET version = 7");
  }
  const Ran ran = ingest({file("other.jsonl", record_text(sample_run(run_id_of(7))))});
  EXPECT_EQ(ran.status, kUsage);
  EXPECT_NE(ran.err.find("schema version 7 is newer than this vrk-lab's (1): use a newer vrk-lab"), std::string::npos)
      << ran.err;
  EXPECT_EQ(store_->one("SELECT count(*) FROM runs"), "1");
}

INSTANTIATE_TEST_SUITE_P(Stores, Ingest, ::testing::Values(Kind::Sqlite, Kind::Postgresql),
                         [](const auto& info) { return info.param == Kind::Sqlite ? "Sqlite" : "Postgresql"; });

TEST(IngestCommand, RefusesWrongUsageAndNamesTheStore) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{}, "vrk-lab: no command given\n"},
      {{"store"}, "vrk-lab: unknown command store\n"},
      {{"ingest"}, "vrk-lab: ingest needs at least one RECORD\n"},
      {{"ingest", "--db"}, "vrk-lab: --db needs a URL\n"},
      {{"ingest", "--db="}, "vrk-lab: --db is empty\n"},
      {{"ingest", "--fast", "a.jsonl"}, "vrk-lab: unknown option --fast\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    std::string err;
    const int status = lab_command(
        c.args, base::Environment(), [&](std::string_view text) { out += text; },
        [&](std::string_view text) { err += text; });
    EXPECT_EQ(status, kUsage);
    EXPECT_EQ(err.substr(0, c.message.size()), c.message);
    EXPECT_NE(err.find("usage: vrk-lab COMMAND"), std::string::npos);
    EXPECT_EQ(out, "");
  }
  const vrk::testing::ScratchFolder folder("vrk-lab-cli");
  std::string err;
  const int status = lab_command(
      {"ingest", "--db", folder / "no/such/folder/lab.sqlite", "a.jsonl"}, base::Environment(), [](std::string_view) {},
      [&](std::string_view text) { err += text; });
  EXPECT_EQ(status, kUsage);
  EXPECT_EQ(err, "vrk-lab: SQLite store " + (folder / "no/such/folder/lab.sqlite") +
                     ": open: unable to open database file\n");
  err.clear();
  EXPECT_EQ(lab_command(
                {"ingest", "--db", "postgresql://vrk:secret-word@127.0.0.1:1/lab", "a.jsonl"}, base::Environment(),
                [](std::string_view) {}, [&](std::string_view text) { err += text; }),
            kUsage);
  EXPECT_NE(err.find("PostgreSQL store: cannot connect"), std::string::npos) << err;
  EXPECT_EQ(err.find("secret-word"), std::string::npos) << err;
}

// SQLite commits several records at a time, each in a savepoint of its
// own: a record the store fails half-way (a trigger refuses its attempts
// after its run's row went in) is undone alone, and the records before it
// in the same commit are stored.
TEST(IngestCommand, ASqliteRecordThatFailsIsUndoneAloneAndTheOthersStay) {
  const vrk::testing::ScratchFolder folder("vrk-lab-savepoints");
  const SqliteUnderTest store(folder / "lab.sqlite");
  const auto ingest = [&](const std::vector<std::string>& records, std::string* err) {
    std::vector<std::string> args = {"ingest", "--db", store.url()};
    args.insert(args.end(), records.begin(), records.end());
    return lab_command(
        args, base::Environment(), [](std::string_view) {}, [&](std::string_view text) { *err += text; });
  };
  std::vector<std::string> records;
  for (const char* host : {"host-a", "host-b", "host-c"}) {
    records.push_back(folder / (std::string(host) + ".jsonl"));
    write_file(records.back(), record_text(sample_run(run_id_of(static_cast<unsigned>(10 + records.size())), host)));
  }
  std::string err;
  ASSERT_EQ(ingest({records[0]}, &err), 0) << err;
  const vrk::testing::Ran trigger = vrk::testing::run_program(
      {.path = "/usr/bin/sqlite3",
       .args = {store.url(),
                "CREATE TRIGGER refuse BEFORE INSERT ON attempts WHEN (SELECT host FROM runs WHERE id = NEW.run) ="
                " 'host-c' BEGIN SELECT RAISE(ABORT, 'refused by the test'); END"}});
  ASSERT_EQ(trigger.exit_code(), 0) << trigger.err;
  // host-b in the same commit as host-c, before it.
  EXPECT_EQ(ingest({records[1], records[2]}, &err), kUsage);
  EXPECT_NE(err.find(records[2] + ": SQLite store "), std::string::npos) << err;
  EXPECT_NE(err.find("refused by the test"), std::string::npos) << err;
  EXPECT_EQ(store.rows("SELECT host FROM runs ORDER BY host"), (std::vector<std::string>{"host-a", "host-b"}));
  EXPECT_EQ(store.one("SELECT count(*) FROM attempts"), "8");
  EXPECT_EQ(store.one("SELECT count(*) FROM results"), "6");
}

TEST(IngestCommand, TakesTheStoreFromTheFlagThenVrkLabDb) {
  const base::Environment none;
  const auto env = base::Environment::of({{"VRK_LAB_DB", "postgresql://lab/history"}});
  EXPECT_EQ(store_url(std::nullopt, none), "vrk-lab.sqlite");
  EXPECT_EQ(store_url(std::nullopt, env), "postgresql://lab/history");
  EXPECT_EQ(store_url("here.sqlite", env), "here.sqlite");
  EXPECT_EQ(store_url(std::nullopt, base::Environment::of({{"VRK_LAB_DB", ""}})), "vrk-lab.sqlite");
  EXPECT_TRUE(is_postgresql("postgres://h/db"));
  EXPECT_FALSE(is_postgresql("postgresql.sqlite"));
}

}  // namespace
}  // namespace vrk::lab

namespace vrk::lab {
namespace {

// The relocatable tree's vrk-lab, stripped and moved, with the schema
// beside it.
TEST(IngestCommand, TheRelocatableTreesProgramStoresARecord) {
  const vrk::testing::ScratchFolder scratch("vrk-lab-tree");
  const std::string tree = scratch / "tree";
  const vrk::testing::Ran install =
      vrk::testing::run_program({.path = VRK_CMAKE, .args = {"--install", VRK_BUILD_DIR, "--prefix", tree, "--strip"}});
  ASSERT_EQ(install.exit_code(), 0) << install.out << install.err;
  EXPECT_EQ(vrk::testing::file_text(tree + "/share/vrk/run-record.schema.json"),
            vrk::testing::file_text(VRK_SOURCE_ROOT "/crates/vrk-record/run-record.schema.json"));
  write_file(scratch / "run.jsonl", record_text(sample_run(run_id_of(9))));
  const vrk::testing::Ran ran = vrk::testing::run_program(
      {.path = tree + "/bin/vrk-lab", .args = {"ingest", "--db", scratch / "lab.sqlite", scratch / "run.jsonl"}});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find("1 records: 1 new"), std::string::npos) << ran.out;
}

}  // namespace
}  // namespace vrk::lab
