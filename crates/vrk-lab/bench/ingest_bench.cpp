// vrk-lab ingest of a synthetic lab year against the databases' own bulk
// import of the same rows into the same tables: the sqlite3 shell's .import
// of CSV for an SQLite file, COPY (psql's \copy) for a private PostgreSQL
// server. Each pass starts from an empty store and is a fresh process. The
// lab is 10 of the year's 250 hosts, every night (14,600 records, 263,000
// attempts); VRK_LAB_BENCH_HOSTS=250 measures the whole year. Main thread
// only.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "interleaved_main.h"
#include "synthetic_lab.h"
#include "vrk/lab/rows.h"
#include "vrk/lab/store.h"
#include "vrk/testing/postgres.h"
#include "vrk/testing/scratch_folder.h"

namespace {

using vrk::lab_bench::lab;
using vrk::lab_bench::run;

// A fresh store at `url` with the tables and nothing in them.
void empty_store(const std::string& url) {
  auto store = vrk::lab::open_store(url);
  if (!store) throw std::runtime_error(store.error().message);
}

// One pass: `prepare` outside the timing, then `timed`.
template <class Prepare, class Timed>
void passes(benchmark::State& state, Prepare prepare, Timed timed) {
  try {
    for ([[maybe_unused]] auto _ : state) {
      state.PauseTiming();
      prepare();
      state.ResumeTiming();
      timed();
    }
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
  }
}

std::vector<std::string> ingest_args(const std::string& url) {
  std::vector<std::string> args = {"ingest", "--db", url};
  args.insert(args.end(), lab().record_folders.begin(), lab().record_folders.end());
  return args;
}

void BM_SqliteImport(benchmark::State& state) {
  const std::string store = lab().folder / "import.sqlite";
  std::vector<std::string> args = {store, ".mode csv"};
  for (const vrk::lab::TableColumns& table : vrk::lab::kTables) {
    args.push_back(std::string(".import ") + lab().csv + "/" + table.table + ".csv " + table.table);
  }
  passes(
      state,
      [&] {
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(store + suffix);
        empty_store(store);
      },
      [&] { run("/usr/bin/sqlite3", args); });
}

void BM_SqliteIngest(benchmark::State& state) {
  const std::string store = lab().folder / "ingest.sqlite";
  const std::vector<std::string> args = ingest_args(store);
  passes(
      state,
      [&] {
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(store + suffix);
      },
      [&] { run(VRK_LAB_PROGRAM, args); });
}

// The server, started once for both figures.
vrk::testing::PostgresServer& server() {
  static vrk::testing::PostgresServer the_server(std::vector<std::string>{});
  return the_server;
}

// A new empty database for each pass, dropped after.
std::string fresh_database(const std::string& name) {
  server().query(server().url(), "DROP DATABASE IF EXISTS " + name);
  return server().create_database(name);
}

void BM_PostgresqlCopy(benchmark::State& state) {
  std::string url;
  std::vector<std::string> args;
  passes(
      state,
      [&] {
        url = fresh_database("copy");
        empty_store(url);
        args = {"-X", "-q", "-v", "ON_ERROR_STOP=1", url};
        for (const vrk::lab::TableColumns& table : vrk::lab::kTables) {
          args.push_back("-c");
          args.push_back(std::string("\\copy ") + table.table + " (" + table.columns + ") FROM '" + lab().csv + "/" +
                         table.table + ".csv' WITH (FORMAT csv)");
        }
      },
      [&] { run("/usr/bin/psql", args); });
}

void BM_PostgresqlIngest(benchmark::State& state) {
  std::vector<std::string> args;
  passes(
      state, [&] { args = ingest_args(fresh_database("ingest")); }, [&] { run(VRK_LAB_PROGRAM, args); });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("lab_ingest_sqlite/baseline", BM_SqliteImport)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("lab_ingest_sqlite/ingest", BM_SqliteIngest)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("lab_ingest_postgresql/baseline", BM_PostgresqlCopy)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("lab_ingest_postgresql/ingest", BM_PostgresqlIngest)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return vrk::bench::interleaved_main(argc, argv, 3, 0.0, vrk::lab_bench::register_answer_benchmarks);
}
