// The synthetic lab; see vrk/lab/synth.h. Every draw comes from a
// generator seeded by the lab's seed and the run's place (host, night,
// job), so a run's record does not depend on which others are written.
#include "vrk/lab/synth.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>

#include "vrk/base/fd.h"
#include "vrk/base/file.h"
#include "vrk/base/os_error.h"
#include "vrk/base/wyrand.h"
#include "vrk/lab/rows.h"
#include "vrk/record.h"

namespace vrk::lab {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
// Clock values such as `at` count milliseconds while the record's durations count nanoseconds;
// multiplying by this turns the first into the second.
constexpr std::int64_t kMs = 1'000'000;  // nanoseconds

// Folds two keys into one seed. Only `b` is multiplied, so the arguments are not interchangeable,
// and with b = 0 the generator is seeded by `a` alone.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  base::WyRand rng(a ^ (b * 0x9e3779b97f4a7c15ULL));
  return rng.next_u64();
}

// Fills from the last digit backwards, so short values get leading zeros and bits that do not fit
// are dropped: hex(0x1af, 4) is "01af", hex(0x1af, 2) is "af".
std::string hex(std::uint64_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[value & 0xF];
    value >>= 4;
  }
  return out;
}

// Three digits keep the names in number order up to host-999; host-1000 would sort before
// host-101. The planted faults are matched against this exact text, so both sides must go through
// here.
std::string host_name(int host) {
  char text[32];
  std::snprintf(text, sizeof text, "host-%03d", host);
  return text;
}

// The first ten characters of the formatted time are its date, which names the night's folder.
std::string night_name(std::int64_t first_night_ms, int night) {
  return record::format_time_ms(first_night_ms + night * kDayMs).substr(0, 10);
}

// A commit id of 40 hex digits for `key`.
std::string commit_of(std::uint64_t seed, std::uint64_t key) {
  base::WyRand rng(mix(seed, key));
  return hex(rng.next_u64(), 16) + hex(rng.next_u64(), 16) + hex(rng.next_u32(), 8);
}

// The limit is in tenths of a percent: 300 is 30%, 30 is 3%. Each call uses up one draw, whatever
// the result.
bool chance(base::WyRand& rng, std::uint32_t percent_times_ten) { return rng.below(1000) < percent_times_ten; }

// `run` walks the tests and keeps the state of the run: cards in service, strikes, counts and the
// clock. `attempt` plays one launch, appends its lines and moves the clock on. Both draw from the
// one generator `run` makes, so a draw added or dropped in either shifts the draws after it and
// changes the records a seed gives.
class LabWriter {
 public:
  LabWriter(const SynthSpec& spec, const PlantedFaults& faults) : spec_(spec), faults_(faults) {}

  // The lines of job `job` of `host` on `night`.
  std::vector<record::Line> run(int host, int night, int job) const {
    using namespace record;
    // Night and job are packed into one key, night 2 job 3 giving 131. Pairs stay distinct only
    // while job is below 64.
    base::WyRand rng(mix(mix(spec_.seed, static_cast<std::uint64_t>(host)),
                         static_cast<std::uint64_t>(night) * 64 + static_cast<std::uint64_t>(job)));
    const std::string name = host_name(host);
    const bool broken_night = night == faults_.broken_night;
    std::vector<std::string> cards;
    cards.reserve(static_cast<std::size_t>(spec_.cards));
    for (int c = 0; c < spec_.cards; ++c) cards.push_back(std::to_string(c));
    std::string card_list;
    for (const std::string& card : cards) card_list += (card_list.empty() ? "" : ",") + card;

    // Hosts start a second apart and jobs 37 ms apart, so host 2 job 1 starts 2037 ms after the
    // night's first run.
    const std::int64_t start =
        spec_.first_night_ms + night * kDayMs + std::int64_t{host} * 1000 + std::int64_t{job} * 37;
    std::vector<Line> lines;
    // Seven nights in a row share a build: nights 0 to 6 use key 0, nights 7 to 13 key 1. The
    // broken night steps out of its week with a commit of its own, which lets the broken test be
    // tied to one build.
    const std::string commit = broken_night ? faults_.broken_build : commit_of(spec_.seed, night / 7);
    lines.emplace_back(Header{
        .run_id = hex(rng.next_u64(), 16) + hex(rng.next_u64(), 16),
        .host = name,
        .host_source = HostSource::VrkHost,
        .build = {.id = commit, .commit = commit, .dirty = false},
        .program = "/opt/vrk-hardware-e2e/bin/hardware_e2e",
        .start = format_time_ms(start),
        .selection = {},
        .settings = {{"VRK_CARDS", card_list}, {"VRK_CARD_RETRIES", "1"}, {"VRK_TEST_RUNNER_OUTPUT", "capture"}},
        .cards = cards,
        .variables = {},
    });

    std::vector<bool> in_service(cards.size(), true);
    // For each card, the tests that failed on it and then passed on another one.
    std::vector<int> strikes(cards.size(), 0);
    Counts counts;
    std::int64_t at = start;
    for (std::size_t t = 0; t < spec_.tests.size(); ++t) {
      const SynthTest& test = spec_.tests[t];
      // Gathered anew for each test, as the test before may have taken a card out of service.
      std::vector<int> open;
      for (std::size_t c = 0; c < cards.size(); ++c) {
        if (in_service[c]) open.push_back(static_cast<int>(c));
      }
      const std::int64_t test_start = at;
      if (open.empty()) {
        lines.emplace_back(TestResult{.test = test.name,
                                      .outcome = ResultOutcome::Failed,
                                      .duration_ns = 0,
                                      .attempts = 0,
                                      .message = "no card left in service"});
        ++counts.failed;
        continue;
      }
      const int first = open[rng.below(static_cast<std::uint32_t>(open.size()))];
      // `attempt` moves `at` on, so the difference from `test_start` covers the waits and launches
      // of this test, retry included.
      const bool first_passed = attempt(lines, rng, test, t, host, night, first, 1, at);
      if (first_passed) {
        lines.emplace_back(TestResult{.test = test.name,
                                      .outcome = ResultOutcome::Passed,
                                      .duration_ns = (at - test_start) * kMs,
                                      .attempts = 1});
        ++counts.passed;
        continue;
      }
      // The retry: on a card in service other than the first, if any.
      std::vector<int> others;
      for (const int c : open) {
        if (c != first) others.push_back(c);
      }
      // With one card left in service the retry goes back to that card.
      const int second = others.empty() ? first : others[rng.below(static_cast<std::uint32_t>(others.size()))];
      const bool second_passed = attempt(lines, rng, test, t, host, night, second, 2, at);
      // The verdict depends on where the retry ran. A pass on the same card means a flaky test, a
      // pass on another card points at the first card, and a failure on another card clears both
      // cards. A failure twice on one card tells nothing apart, so the verdict is left unset.
      TestResult result{.test = test.name, .duration_ns = (at - test_start) * kMs, .attempts = 2};
      if (second_passed) {
        result.outcome = ResultOutcome::Passed;
        result.verdict = second == first ? Verdict::Flaky : Verdict::PassedOnAnotherCard;
        ++counts.passed;
      } else {
        result.outcome = ResultOutcome::Failed;
        result.message = failure(test, cards[static_cast<std::size_t>(second)]);
        if (second != first) result.verdict = Verdict::FailedOnEveryCard;
        ++counts.failed;
      }
      lines.emplace_back(std::move(result));
      // The order of the conditions matters, as the strike is counted only when the first two
      // hold. Since a strike needs a pass on another card that is in service, the last card can
      // never be taken out. A card that is out is no longer drawn, so its event is written once.
      if (second_passed && second != first && ++strikes[static_cast<std::size_t>(first)] == 2) {
        in_service[static_cast<std::size_t>(first)] = false;
        lines.emplace_back(
            CardEvent{.card = cards[static_cast<std::size_t>(first)],
                      .time = format_time_ms(at),
                      .message = "card " + cards[static_cast<std::size_t>(first)] +
                                 " taken out of service: 2 tests failed on it and passed on another card"});
      }
    }
    lines.emplace_back(End{.time = format_time_ms(at), .duration_ns = (at - start) * kMs, .counts = counts});
    return lines;
  }

 private:
  // Shared by the failed attempt and the failed result, so a result's message repeats that of its
  // last attempt word for word.
  static std::string failure(const SynthTest& test, const std::string& card) {
    return "hardware capability \"" + test.name + "\" failed with exit status: 1 (card " + card + ")";
  }

  // Adds one attempt and, for the GEMM test, its figures; moves `at` on to
  // its end. Whether it passed.
  bool attempt(std::vector<record::Line>& lines, base::WyRand& rng, const SynthTest& test, std::size_t index, int host,
               int night, int card, int number, std::int64_t& at) const {
    using namespace record;
    const std::string name = host_name(host);
    // The planted faults add up: one that applies is enough to fail the launch, and none of them
    // undoes another.
    bool fails = false;
    if (night == faults_.broken_night && test.name == faults_.broken_test) fails = true;
    if (name == faults_.dead_host && card == faults_.dead_card && night >= faults_.dead_from) fails = true;
    // The chance is drawn only for the planted card, as && stops before it elsewhere. Other cards'
    // runs therefore use no draw for this fault; the flaky test below works the same way.
    if (name == faults_.intermittent_host && card == faults_.intermittent_card && chance(rng, 300)) fails = true;
    if (test.name == faults_.flaky_test && chance(rng, 30)) fails = true;
    const bool slow = name == faults_.slow_host && card == faults_.slow_card && night >= faults_.slow_from;

    // Apart from GEMM, a test's usual time follows from its place in the list and lies between 5
    // and 44 ms: index 3 gives 5 + 21 = 26 ms, index 6 gives 5 + 42 % 40 = 7 ms. Siblings running
    // the same test are thus comparable.
    const std::int64_t base_ms = test.gemm ? 150 : 5 + static_cast<std::int64_t>((index * 7) % 40);
    // A spread of about a tenth either way. Multiplying before dividing keeps the whole
    // nanoseconds: 26 ms with a draw of 90 is 23,400,000 ns.
    std::int64_t runner_ns = base_ms * kMs * static_cast<std::int64_t>(rng.between(90, 110)) / 100;
    // The delay is added, not scaled, so it weighs far more on a 7 ms test than on the 150 ms GEMM
    // launch.
    if (slow) runner_ns += static_cast<std::int64_t>(rng.between(20, 160)) * kMs;
    // Whole microseconds, below 30 ms.
    const std::int64_t wait_ns = static_cast<std::int64_t>(rng.below(30'000)) * 1000;
    const std::int64_t start = at;
    // The division cuts to whole milliseconds and the 1 makes up for it, so an attempt always ends
    // after it starts: a wait of 12.5 ms and a run of 23.4 ms move the clock by 35 + 1 = 36 ms.
    at += (wait_ns + runner_ns) / kMs + 1;
    const std::string card_id = std::to_string(card);
    lines.emplace_back(Attempt{.test = test.name,
                               .attempt = number,
                               .card = card_id,
                               .runner = test.runner,
                               .launch = test.launch,
                               .start = format_time_ms(start),
                               .end = format_time_ms(at),
                               .runner_ns = runner_ns,
                               .wait_ns = wait_ns,
                               .exit = Exit{.code = fails ? 1 : 0},
                               .outcome = fails ? AttemptOutcome::Failed : AttemptOutcome::Passed,
                               .message = fails ? std::optional(failure(test, card_id)) : std::nullopt});
    // A failed launch leaves no figures, and draws none.
    if (test.gemm && !fails) {
      // The factor is 3/2 on the slow card and 2/2 elsewhere, multiplied before halving so that it
      // is not cut to 1. A draw of 0 gives 357,508 cycles, or 536,262 when slow.
      const std::int64_t span = static_cast<std::int64_t>(357'508 + rng.below(2000)) * (slow ? 3 : 2) / 2;
      // The busy figures are totals over the 1472 tiles, and the operations must add up to them:
      // exchange repeats busy_exchange, while matmul's 400 and accumulate's 100 per tile make the
      // 500 of busy_compute. The products need the 64 bits of `span`, as 1472 * 357,508 * 9 is
      // already past 32 bits.
      lines.emplace_back(GemmFigures{.test = test.name,
                                     .attempt = number,
                                     .card = card_id,
                                     .tiles = 1472,
                                     .clock_hz = 1'330'000'000,
                                     .span_cycles = span,
                                     .busy_exchange = 1472 * span * 9 / 10,
                                     .busy_compute = std::int64_t{1472} * 500,
                                     .operations = {{"exchange", 1472 * span * 9 / 10},
                                                    {"matmul", std::int64_t{1472} * 400},
                                                    {"accumulate", std::int64_t{1472} * 100}}});
    }
    return !fails;
  }

  // References, not copies: the spec and the faults must outlive the writer.
  const SynthSpec& spec_;
  const PlantedFaults& faults_;
};

// Sorts the lines by type into the record that `rows_of` takes, keeping their order within each
// list. `if constexpr` is needed because the visitor is compiled for each line type, and an
// assignment to the wrong member would not compile.
record::Record as_record(const std::vector<record::Line>& lines) {
  record::Record r;
  for (const record::Line& line : lines) {
    std::visit(
        [&](const auto& value) {
          using T = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<T, record::Header>) r.header = value;
          if constexpr (std::is_same_v<T, record::Attempt>) r.attempts.push_back(value);
          if constexpr (std::is_same_v<T, record::TestResult>) r.results.push_back(value);
          if constexpr (std::is_same_v<T, record::GemmFigures>) r.gemm.push_back(value);
          if constexpr (std::is_same_v<T, record::CardEvent>) r.card_events.push_back(value);
          if constexpr (std::is_same_v<T, record::End>) r.end = value;
        },
        line);
  }
  return r;
}

// Creates `path` and the folders above it that are missing.
std::optional<std::string> make_folder(const std::string& path) {
  std::error_code error;
  // A folder that already exists is no error, so a lab can be written into the same place again.
  std::filesystem::create_directories(path, error);
  if (error) return "create " + path + ": " + base::os_error_text(error.value());
  return std::nullopt;
}

}  // namespace

// The rates and ranges in this text are written out by hand from `attempt`; change them together.
std::string PlantedFaults::describe(std::int64_t first_night_ms) const {
  return "dead card: " + dead_host + " card " + std::to_string(dead_card) + ", every launch fails from " +
         night_name(first_night_ms, dead_from) + "\n" + "intermittent card: " + intermittent_host + " card " +
         std::to_string(intermittent_card) + ", 30% of its launches fail\n" + "slow card: " + slow_host + " card " +
         std::to_string(slow_card) + ", 20 to 160 ms more a launch and a 1.5 times longer GEMM span from " +
         night_name(first_night_ms, slow_from) + "\n" + "flaky test: " + flaky_test +
         ", 3% of its attempts fail on any card\n" + "broken build: " + broken_build + " on " +
         night_name(first_night_ms, broken_night) + ", " + broken_test + " fails on every card\n";
}

// Three hosts are needed because the dead, intermittent and slow cards each sit on a host of their
// own; with fewer, `distinct` would never find a free one. Two cards leave another card for the
// retry, and two tests let the flaky and the broken one differ.
Result<PlantedFaults, std::string> plan_faults(const SynthSpec& spec) {
  if (spec.hosts < 3 || spec.cards < 2 || spec.nights < 3 || spec.tests.size() < 2) {
    return err(std::string("a synthetic lab needs at least 3 hosts, 2 cards, 3 nights and 2 tests"));
  }
  // The same seed and sizes give the same plan, as long as the draws below keep their order.
  base::WyRand rng(mix(spec.seed, 0xfa017));
  const auto hosts = static_cast<std::uint32_t>(spec.hosts);
  const auto cards = static_cast<std::uint32_t>(spec.cards);
  const auto nights = static_cast<std::uint32_t>(spec.nights);
  std::set<std::uint32_t> taken;
  // Draws again until the value is new, and remembers it for the next call.
  auto distinct = [&](std::uint32_t n) {
    std::uint32_t value = rng.below(n);
    while (!taken.insert(value).second) value = rng.below(n);
    return value;
  };
  PlantedFaults f;
  f.dead_host = host_name(static_cast<int>(distinct(hosts)));
  f.dead_card = static_cast<int>(rng.below(cards));
  // The fault starts in the first half and lasts to the end: with 30 nights the draw is 0 to 15,
  // which leaves at least 15 bad nights. The slow card's start is drawn the same way.
  f.dead_from = static_cast<int>(rng.below(nights / 2 + 1));
  f.intermittent_host = host_name(static_cast<int>(distinct(hosts)));
  f.intermittent_card = static_cast<int>(rng.below(cards));
  f.slow_host = host_name(static_cast<int>(distinct(hosts)));
  f.slow_card = static_cast<int>(rng.below(cards));
  f.slow_from = static_cast<int>(rng.below(nights / 2 + 1));
  const auto tests = static_cast<std::uint32_t>(spec.tests.size());
  const std::uint32_t flaky = rng.below(tests);
  // Drawn again until it differs from the flaky test, so that no test carries both faults.
  std::uint32_t broken = rng.below(tests);
  while (broken == flaky) broken = rng.below(tests);
  f.flaky_test = spec.tests[flaky].name;
  f.broken_test = spec.tests[broken].name;
  f.broken_night = static_cast<int>(rng.below(nights));
  f.broken_build = commit_of(spec.seed, 0xb40c3);
  return f;
}

// Returns the number of records written. The first failure ends the work with a message and leaves
// the files written so far in place.
Result<std::size_t, std::string> write_lab(const SynthSpec& spec, const PlantedFaults& faults,
                                           const std::string& folder, const std::optional<std::string>& csv_folder) {
  if (auto failed = make_folder(folder)) return err(*failed);
  const LabWriter lab(spec, faults);
  // One buffer for each table: entry t here, in `csv_files` and in `kTables` must mean the same
  // table.
  std::string csv[7];
  std::vector<base::UniqueFd> csv_files;
  if (csv_folder) {
    if (auto failed = make_folder(*csv_folder)) return err(*failed);
    for (const TableColumns& table : kTables) {
      const std::string path = *csv_folder + "/" + table.table + ".csv";
      // A CSV file left from an earlier call is emptied, not added to.
      base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!fd.valid()) return err("create " + path + ": " + base::os_error_text(errno));
      csv_files.push_back(std::move(fd));
    }
  }
  std::size_t records = 0;
  for (int night = 0; night < spec.nights; ++night) {
    const std::string night_folder = folder + "/" + night_name(spec.first_night_ms, night);
    if (auto failed = make_folder(night_folder)) return err(*failed);
    // In name order, which is the order vrk-lab ingests a folder in.
    for (int host = 0; host < spec.hosts; ++host) {
      // Each host runs as many jobs a night as it has cards.
      for (int job = 0; job < spec.cards; ++job) {
        const std::vector<record::Line> lines = lab.run(host, night, job);
        const std::string path = night_folder + "/" + host_name(host) + "-job" + std::to_string(job) + ".jsonl";
        auto writer = record::RecordWriter::create(path);
        if (!writer) return err("create " + path + ": " + base::os_error_text(writer.error()));
        for (const record::Line& line : lines) {
          const int failed = (*writer)->write(line);
          if (failed != 0) return err("write " + path + ": " + base::os_error_text(failed));
        }
        // Raised before the CSV rows are made, so the run numbers in them count from 1.
        ++records;
        if (csv_folder) {
          append_csv(rows_of(as_record(lines)), static_cast<std::int64_t>(records), csv);
          for (std::size_t t = 0; t < 7; ++t) {
            // Rows gather until a table has 1 MiB, which keeps the writes few and the memory
            // bounded.
            if (csv[t].size() < (1 << 20)) continue;
            if (const int failed = base::write_all(csv_files[t].get(), csv[t])) {
              return err("write " + std::string(kTables[t].table) + ".csv: " + base::os_error_text(failed));
            }
            // Without this the same rows would be written again at the next flush.
            csv[t].clear();
          }
        }
      }
    }
  }
  // Writes what is left below the 1 MiB mark. Without a CSV folder there are no files and the loop
  // does nothing.
  for (std::size_t t = 0; t < csv_files.size(); ++t) {
    if (const int failed = base::write_all(csv_files[t].get(), csv[t])) {
      return err("write " + std::string(kTables[t].table) + ".csv: " + base::os_error_text(failed));
    }
    // Closed by hand because an error of an earlier write may only show up at close, and a
    // destructor could not return it.
    if (const int failed = csv_files[t].close()) {
      return err("close " + std::string(kTables[t].table) + ".csv: " + base::os_error_text(failed));
    }
  }
  return records;
}

}  // namespace vrk::lab
