// Selection keeps catalogue order; only shuffle_tests reorders.
#include "selection.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "siphash.h"

namespace vrk::harness {

namespace {

bool matches(std::string_view name, const std::string& filter, bool exact) {
  return exact ? name == filter : name.find(filter) != std::string_view::npos;
}

bool any_matches(std::string_view name, const std::vector<std::string>& filters, bool exact) {
  return std::any_of(filters.begin(), filters.end(),
                     [&](const std::string& filter) { return matches(name, filter, exact); });
}

}  // namespace

std::vector<TestEntry> select_tests(const Settings& settings, std::span<const TestEntry> catalogue) {
  std::vector<TestEntry> kept;
  for (const TestEntry& entry : catalogue) {
    if (!settings.filters.empty() && !any_matches(entry.name, settings.filters, settings.filter_exact)) continue;
    if (any_matches(entry.name, settings.skip, settings.filter_exact)) continue;
    if (settings.exclude_should_panic && entry.expected_failure.kind != ExpectedFailure::Kind::None) continue;
    if (settings.run_ignored == RunIgnored::Only && !entry.ignore) continue;
    kept.push_back(entry);
    if (settings.run_ignored != RunIgnored::No) kept.back().ignore = false;
  }
  if (settings.shard) {
    // By position in the selection, before any shuffle, so that the shards of
    // one selection are disjoint and together hold every selected test.
    std::vector<TestEntry> shard;
    for (std::size_t p = 0; p < kept.size(); ++p) {
      if (p % settings.shard->total == settings.shard->index) shard.push_back(kept[p]);
    }
    return shard;
  }
  return kept;
}

std::uint64_t names_digest(std::span<const TestEntry> tests) {
  SipHasher hasher(0, 0);
  hasher.write_u64(tests.size());
  for (const TestEntry& test : tests) {
    hasher.write_u64(2);
    hasher.write(test.name);
    hasher.write_u8(0xff);
    // Benchmark names are padded to a common width in reports; that
    // alignment is part of what identifies the test.
    hasher.write_u64(test.bench != nullptr ? 1 : 0);
  }
  return hasher.finish();
}

void shuffle_tests(std::vector<TestEntry>& tests, std::uint64_t seed) {
  const std::uint64_t digest = names_digest(tests);
  std::uint64_t state = seed;
  const std::size_t n = tests.size();
  for (std::size_t i = 0; i < n; ++i) {
    SipHasher hasher(0, 0);
    hasher.write_u64(state);
    hasher.write_u64(digest);
    state = hasher.finish();
    const std::size_t j = i + static_cast<std::size_t>(state % (n - i));
    std::swap(tests[i], tests[j]);
  }
}

}  // namespace vrk::harness
