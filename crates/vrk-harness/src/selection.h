// Which catalogue entries a run takes, and in which order. Pure functions of
// the settings and the catalogue; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "settings.h"
#include "vrk/harness.h"

namespace vrk::harness {

// The entries the filters, skip filters, expected-failure exclusion and
// ignored mode keep, in catalogue order, and of those only the settings'
// shard when there is one. They are copies: the ignored mode clears `ignore`
// on them.
std::vector<TestEntry> select_tests(const Settings& settings, std::span<const TestEntry> catalogue);

// Shuffles `tests` in place, deterministically for a seed and the names in
// their current order.
void shuffle_tests(std::vector<TestEntry>& tests, std::uint64_t seed);

// The SipHash-1-3 digest of the names, which seeds every swap of the shuffle.
std::uint64_t names_digest(std::span<const TestEntry> tests);

}  // namespace vrk::harness
