// Benchmark measurement: the body runs in batches sized so that one batch
// takes about a millisecond, and the per-iteration times of the batches give
// the median and the spread.
#include <algorithm>
#include <chrono>
#include <vector>

#include "vrk/harness.h"

namespace vrk::harness {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSamples = 50;
constexpr std::chrono::nanoseconds kBatchTarget = std::chrono::milliseconds(1);

double batch_ns_per_iter(const std::function<void()>& body, std::uint64_t iterations) {
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < iterations; ++i) body();
  const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return elapsed / static_cast<double>(iterations);
}

}  // namespace

void Bencher::iter(const std::function<void()>& body) {
  if (mode_ == Mode::Once) {
    body();
    return;
  }
  // One run to size the batches; at least one iteration per batch.
  const double single = std::max(batch_ns_per_iter(body, 1), 1.0);
  const auto iterations =
      std::max<std::uint64_t>(1, static_cast<std::uint64_t>(static_cast<double>(kBatchTarget.count()) / single));

  std::vector<double> samples;
  samples.reserve(kSamples);
  for (int i = 0; i < kSamples; ++i) samples.push_back(batch_ns_per_iter(body, iterations));
  std::sort(samples.begin(), samples.end());

  summary_ = Summary{};
  summary_.median_ns = samples.size() % 2 == 1 ? samples[samples.size() / 2]
                                               : (samples[samples.size() / 2 - 1] + samples[samples.size() / 2]) / 2;
  summary_.deviation_ns = samples.back() - samples.front();
  for (const double sample : samples) summary_.total_ns += sample;
  if (bytes_ != 0 && summary_.median_ns > 0) {
    summary_.mib_per_second = static_cast<double>(bytes_) * 1e9 / summary_.median_ns / (1024.0 * 1024.0);
  }
}

}  // namespace vrk::harness
