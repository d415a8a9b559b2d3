// The run record: what one run of the suite did, as JSON lines, one object
// per line, written as the run goes. The types here are the record's one
// definition; encode() and RecordWriter write them, read_record() reads
// them back strictly, so the suite's writer and the lab's reader cannot
// disagree. The format is described line by line in README.md ("Keeping a
// lab's history") and as a JSON Schema in run-record.schema.json.
// Pure functions; a RecordWriter may be used from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vrk/base/environment.h"
#include "vrk/base/fd.h"
#include "vrk/result.h"

namespace vrk::record {

// The version of the format the header names; a reader refuses any other.
inline constexpr std::int64_t kFormatVersion = 1;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Where the header's host name came from.
enum class HostSource : std::uint8_t { VrkHost, Scheduler, HostName };

// The build the run tested: `id` is what the store groups by, the commit id
// with "-dirty" after it when the tree had changes, or VRK_BUILD_ID when it
// is set; `commit` and `dirty` are what the build saw (none outside a git
// checkout).
struct Build {
  std::string id{};
  std::optional<std::string> commit{};
  std::optional<bool> dirty{};
};

struct Shard {
  std::int64_t index = 0;
  std::int64_t total = 0;
};

// Which tests the run selected.
struct Selection {
  std::vector<std::string> filters{};
  std::vector<std::string> skip{};
  bool exact = false;
  std::optional<Shard> shard{};
};

struct Header {
  std::string run_id{};  // 32 lower-case hex digits: 128 random bits
  std::string host{};
  HostSource host_source = HostSource::HostName;
  Build build{};
  std::string program{};  // the suite program's path
  std::string start{};    // UTC, RFC 3339 with milliseconds: 2025-03-01T02:00:00.125Z
  Selection selection{};
  Pairs settings{};                  // the suite's settings in force, by variable name
  std::vector<std::string> cards{};  // the host's cards; empty: one card without an id
  Pairs variables{};                 // the VRK_ variables runners inherit
};

// How a runner ended: a code, or a signal with or without a core dump.
struct Exit {
  std::optional<std::int64_t> code{};
  std::optional<std::int64_t> signal{};
  bool core = false;
};

enum class AttemptOutcome : std::uint8_t { Passed, Failed, Interrupted };

// One run of a hardware test's body on one card. A body may launch several
// runners: `runner`, `launch` and `exit` are those of its last launch (the
// one that failed, when one did), `runner_ns` the time of all its runners,
// `wait_ns` the time it waited for its card.
struct Attempt {
  std::string test{};
  std::int64_t attempt = 1;  // 1 for the first
  std::optional<std::string> card{};
  std::optional<std::string> runner{};  // none when no runner was launched
  std::optional<std::string> launch{};
  std::string start{};
  std::string end{};
  std::int64_t runner_ns = 0;
  std::int64_t wait_ns = 0;
  std::optional<Exit> exit{};  // none when no runner ended
  AttemptOutcome outcome = AttemptOutcome::Passed;
  std::optional<std::string> message{};
};

enum class ResultOutcome : std::uint8_t { Passed, Failed, Ignored, NotRun };

// What retries on another card concluded.
enum class Verdict : std::uint8_t { PassedOnAnotherCard, Flaky, FailedOnEveryCard };

struct TestResult {
  std::string test{};
  ResultOutcome outcome = ResultOutcome::Passed;
  std::int64_t duration_ns = 0;
  std::int64_t attempts = 0;
  std::optional<Verdict> verdict{};  // only with retries on, when there were several attempts
  std::optional<std::string> message{};
};

struct Operation {
  std::string name{};
  std::int64_t busy_cycles = 0;
};

// The figures of the GEMM test's cycle profile.
struct GemmFigures {
  std::string test{};
  std::int64_t attempt = 1;
  std::optional<std::string> card{};
  std::int64_t tiles = 0;
  std::int64_t clock_hz = 0;
  std::int64_t span_cycles = 0;
  std::int64_t busy_exchange = 0;
  std::int64_t busy_compute = 0;
  std::vector<Operation> operations{};   // largest first
  std::optional<std::string> profile{};  // where the profile was kept
};

// A card leaving the pool for the rest of the run.
struct CardEvent {
  std::string card{};
  std::string time{};
  std::string message{};
};

struct Counts {
  std::int64_t passed = 0;
  std::int64_t failed = 0;
  std::int64_t ignored = 0;
  std::int64_t not_run = 0;
  std::int64_t filtered_out = 0;
};

struct End {
  std::string time{};
  std::int64_t duration_ns = 0;
  Counts counts{};
  std::optional<std::string> stop_signal{};  // "SIGTERM" for a stopped run
};

using Line = std::variant<Header, Attempt, TestResult, GemmFigures, CardEvent, End>;

// The names the format uses for the enumerations.
std::string_view name(HostSource source);
std::string_view name(AttemptOutcome outcome);
std::string_view name(ResultOutcome outcome);
std::string_view name(Verdict verdict);

// One line of the record: a compact JSON object and its line feed. Texts
// that are not UTF-8 are written with U+FFFD for each invalid sequence.
std::string encode(const Line& line);

// A record as read: its header, every other line by kind in record order,
// and its end object unless the run was cut short.
struct Record {
  Header header{};
  std::vector<Attempt> attempts{};
  std::vector<TestResult> results{};
  std::vector<GemmFigures> gemm{};
  std::vector<CardEvent> card_events{};
  std::optional<End> end{};
  // The last line lacked its line feed: a write cut short by the writer's
  // death, left out.
  bool cut = false;
  bool complete() const { return end.has_value(); }
};

// Why a record was refused: the line (from 1; 0 for the record as a whole)
// and the reason.
struct ReadError {
  std::size_t line = 0;
  std::string reason{};
};

// Reads a whole record strictly: every line one JSON object of a known
// type with exactly the members the format gives it, of the right types
// and forms; the header first and once; nothing after the end object; no
// attempt, result or profile of a test given twice. A last line without its
// line feed is the cut of a killed writer: it is left out and `cut` set.
Result<Record, ReadError> read_record(std::string_view text);

// Milliseconds since 1970 of a time in the record's form
// (YYYY-MM-DDTHH:MM:SS.mmmZ); nullopt for any other text.
std::optional<std::int64_t> time_ms(std::string_view text);
// The record's form of a time in milliseconds since 1970.
std::string format_time_ms(std::int64_t ms);

// Writes a record to a file, one line at a time: each call hands its whole
// line to the system in one write, so a writer killed at any moment leaves
// whole lines before it. Calls from several threads are taken in turn.
class RecordWriter {
 public:
  // Creates or empties the file at `path`: the writer, or the errno.
  static Result<std::unique_ptr<RecordWriter>, int> create(const std::string& path);
  ~RecordWriter() = default;
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;
  RecordWriter(RecordWriter&&) = delete;
  RecordWriter& operator=(RecordWriter&&) = delete;

  // Each writes its line: 0, or the errno of the failed write.
  int header(const Header& header) { return write(header); }
  int attempt(const Attempt& attempt) { return write(attempt); }
  int result(const TestResult& result) { return write(result); }
  int gemm(const GemmFigures& figures) { return write(figures); }
  int card_event(const CardEvent& event) { return write(event); }
  int end(const End& end) { return write(end); }
  // Any line.
  int write(const Line& line);

 private:
  explicit RecordWriter(base::UniqueFd fd) : fd_(std::move(fd)) {}

  std::mutex mutex_;
  base::UniqueFd fd_;  // guarded by mutex_
};

// A new run id: 128 bits from the system's random source as 32 lower-case
// hex digits, or the errno of getrandom().
Result<std::string, int> new_run_id();

// The host name of a run, and where it came from: VRK_HOST when set and not
// empty, else the node name a scheduler gives (SLURMD_NODENAME), else the
// system's host name; the errno of uname() when it comes to that and fails.
Result<std::pair<std::string, HostSource>, int> resolve_host(const base::Environment& env);

// The variables the header's facts come from.
inline constexpr std::string_view kHostVariable = "VRK_HOST";
inline constexpr std::string_view kSchedulerNodeVariable = "SLURMD_NODENAME";
inline constexpr std::string_view kBuildIdVariable = "VRK_BUILD_ID";

// The build of a record: `commit` and `dirty` as the build fixed them, the
// id from VRK_BUILD_ID when it is set and not empty.
Build resolve_build(const base::Environment& env, std::optional<std::string> commit, std::optional<bool> dirty);

// The current time in milliseconds since 1970.
std::int64_t now_ms();

}  // namespace vrk::record
