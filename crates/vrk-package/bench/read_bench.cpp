// Cost of ProfileReport::read on a card-sized profile (1472 tiles, about
// 60 MiB), next to raw traversals of the same file that touch every field
// without copying, with and without the UTF-8 check. Single-threaded.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <capnp/message.h>
#include <capnp/serialize.h>

#include "card_profile.h"
#include "profile.capnp.h"
#include "vrk/base/utf8.h"
#include "vrk/package.h"

// Heap accounting for the peak-memory run: every operator new of the
// process goes through these. Off while timing, so the timed reads pay
// nothing for it.
namespace {
std::atomic<bool> heap_counting{false};
std::atomic<std::size_t> heap_now{0};
std::atomic<std::size_t> heap_peak{0};

// Out of line, so g++ does not pair the inlined free with a new
// expression and warn about a mismatch.
[[gnu::noinline]] void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr && heap_counting.load(std::memory_order_relaxed)) {
    const std::size_t now = heap_now.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t peak = heap_peak.load();
    while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}

[[gnu::noinline]] void counted_free(void* p) {
  if (p == nullptr) return;
  if (heap_counting.load(std::memory_order_relaxed)) heap_now.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) {
  if (void* p = counted_alloc(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

using vrk::package::ProfileReport;

using vrk::bench::kSamplesPerTile;
using vrk::bench::kTiles;

// The same options as the reader's.
capnp::ReaderOptions reader_options() {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = std::uint64_t{8} * 1024 * 1024;
  options.nestingLimit = 64;
  return options;
}

int open_profile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  return fd;
}

// Touches every field of the message: numbers summed, texts by size and
// first byte, nothing copied. With `utf8`, also runs the reader's UTF-8
// check on every text, which prices the check where it really runs.
template <bool utf8>
std::uint64_t traverse(capnp::MessageReader& message) {
  const auto root = message.getRoot<profile_capnp::Profile>();
  std::uint64_t sum = root.getSchemaVersion() + root.getClockHz();
  for (const auto tile : root.getTiles()) {
    for (const auto sample : tile.getSamples()) {
      const auto step = sample.getStep();
      sum += step.getLocalIndex() + step.getPhase() + step.getEpoch();
      const auto operation = step.getOperation();
      sum += operation.size() + (operation.size() > 0 ? static_cast<unsigned char>(operation[0]) : 0);
      if constexpr (utf8) {
        const auto* text = reinterpret_cast<const unsigned char*>(operation.begin());
        sum += vrk::base::check_utf8(text, operation.size()).has_value();
      }
      sum += static_cast<std::uint16_t>(step.getKind());
      sum += sample.getStartCycle() + sample.getEndCycle();
    }
    sum += tile.getPhysicalTile();
  }
  return sum;
}

void read_report(benchmark::State& state, const std::string& path, std::size_t file_size) {
  for ([[maybe_unused]] auto _ : state) {
    auto report = ProfileReport::read(open_profile(path));
    if (!report.ok()) {
      state.SkipWithError(vrk::package::debug_string(report.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(report->tiles.data());
    // Freeing the report is the caller's cost, not the read's.
    state.PauseTiming();
    { auto gone = std::move(report); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

// The most heap that one read holds at a time (message and report), over
// the file size. Counted from a fresh zero, so only this read's blocks are
// seen; frees of older blocks would only lower the count.
void read_report_peak_heap(benchmark::State& state, const std::string& path, std::size_t file_size) {
  std::size_t peak = 0;
  for ([[maybe_unused]] auto _ : state) {
    heap_now.store(0);
    heap_peak.store(0);
    heap_counting.store(true);
    auto report = ProfileReport::read(open_profile(path));
    peak = std::max(peak, heap_peak.load());
    heap_counting.store(false);
    if (!report.ok()) {
      state.SkipWithError(vrk::package::debug_string(report.error()).c_str());
      return;
    }
  }
  state.counters["file_bytes"] = static_cast<double>(file_size);
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["peak_over_file"] = static_cast<double>(peak) / static_cast<double>(file_size);
}

// What a plain consumer writes: the stock stream reader, then a traversal.
void raw_stock_reader(benchmark::State& state, const std::string& path, std::size_t file_size) {
  for ([[maybe_unused]] auto _ : state) {
    const int fd = open_profile(path);
    {
      capnp::StreamFdMessageReader message(fd, reader_options());
      benchmark::DoNotOptimize(traverse<false>(message));
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

// The whole file read into one word array, decoded as a flat array.
template <bool utf8>
void raw_flat_array(benchmark::State& state, const std::string& path, std::size_t file_size) {
  for ([[maybe_unused]] auto _ : state) {
    const int fd = open_profile(path);
    auto words = kj::heapArray<capnp::word>((file_size + 7) / 8);
    auto* bytes = reinterpret_cast<char*>(words.begin());
    std::size_t done = 0;
    while (done < file_size) {
      const ssize_t n = ::read(fd, bytes + done, file_size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    capnp::FlatArrayMessageReader message(words, reader_options());
    benchmark::DoNotOptimize(traverse<utf8>(message));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

}  // namespace

int main(int argc, char** argv) {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (path.back() != '/') path += '/';
  path += "vrk-package-bench-" + std::to_string(::getpid()) + ".capnp";
  std::size_t file_size = 0;
  try {
    file_size = vrk::bench::write_card_profile(path);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot write the benchmark profile: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "profile: %s, %zu bytes, %u tiles x %u samples\n", path.c_str(), file_size, kTiles,
               kSamplesPerTile);

  // First, because the CSV report takes its counter columns from the first
  // run and rejects counters it has not seen there.
  benchmark::RegisterBenchmark("profile_read_memory/peak_heap", read_report_peak_heap, path, file_size)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);

  // Figures as bench/run reads them: "<figure>/baseline" and the variants
  // measured against it in the same run. The machine is shared, so with
  // repetitions the minimum is the figure least disturbed by other work.
  const auto min = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  for (auto* timed : {
           benchmark::RegisterBenchmark("profile_read/baseline", raw_flat_array<false>, path, file_size),
           benchmark::RegisterBenchmark("profile_read/owned_report", read_report, path, file_size),
           benchmark::RegisterBenchmark("profile_read/stock_stream_reader", raw_stock_reader, path, file_size),
           benchmark::RegisterBenchmark("utf8_check/baseline", raw_flat_array<false>, path, file_size),
           benchmark::RegisterBenchmark("utf8_check/with_check", raw_flat_array<true>, path, file_size),
       }) {
    timed->Unit(benchmark::kMillisecond)->ComputeStatistics("min", min);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::unlink(path.c_str());
  return 0;
}
