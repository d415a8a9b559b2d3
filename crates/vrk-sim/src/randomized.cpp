// The randomized runner: static exchange graphs drawn from the seed with
// wyrand (same seed, same graphs), each run twice with fresh data. Every
// destination is read back with a guard on either side that nothing may
// touch, and checked byte for byte.
#include <algorithm>
#include <charconv>

#include "vrk/base/wyrand.h"
#include "vrk/sim/runner.h"

namespace vrk::sim {
namespace {

// A multiple of 4, so a block placed after its guard stays aligned to words.
constexpr std::uint32_t kGuardBytes = 16;
constexpr int kRunsPerGraph = 2;

struct PlannedSend {
  Place from;
  std::uint32_t bytes = 0;
  std::vector<Place> to;
  // If set, a codelet on the source tile writes the pattern; otherwise the host loads it.
  bool device_initialized = false;
};

using Phase = std::vector<PlannedSend>;
using ExchangeGraph = std::vector<Phase>;

// Hands out disjoint ranges of each tile's memory, so that no two regions
// of any graph share a byte.
class Allocator {
 public:
  // Ranges start at 0 on each tile and are not given back, not even between graphs. Taking 64 and
  // then 32 bytes returns 0 and 64, and the next range starts at 96.
  std::uint32_t take(Tile tile, std::uint32_t bytes) {
    std::uint32_t at = next_[tile];
    next_[tile] += bytes;
    return at;
  }

 private:
  std::vector<std::uint32_t> next_ = std::vector<std::uint32_t>(kTileCount, 0);
};

Tile draw_tile(base::WyRand& rng) { return static_cast<Tile>(rng.between(0, kTileCount - 1)); }

// The plan depends only on the seed and the order of the draws. Adding, removing or moving a draw
// changes the graphs that every existing seed stands for.
std::vector<ExchangeGraph> plan(std::uint64_t seed) {
  base::WyRand rng(seed);
  Allocator allocator;
  std::vector<ExchangeGraph> graphs(rng.between(3, 5));
  for (ExchangeGraph& graph : graphs) {
    graph.resize(rng.between(1, 3));
    for (Phase& phase : graph) {
      phase.resize(rng.between(64, 384));
      for (PlannedSend& send : phase) {
        send.from.tile = draw_tile(rng);
        // Whole words only, because the codelets are given their size in words.
        send.bytes = 4 * rng.between(1, 128);
        std::uint32_t receivers = rng.between(1, 4);
        // Draws again until the receivers differ from the source and from each other. Their
        // addresses stay 0 until the size is reserved below.
        while (send.to.size() < receivers) {
          Tile to = draw_tile(rng);
          bool taken = to == send.from.tile ||
                       std::any_of(send.to.begin(), send.to.end(), [&](const Place& p) { return p.tile == to; });
          if (!taken) send.to.push_back({to, 0});
        }
        send.device_initialized = rng.between(0, 3) == 0;
        send.from.address = allocator.take(send.from.tile, send.bytes);
        // The range covers both guards, and the stored address points past the first. For a block
        // of 64 bytes 96 are taken: if they start at 200, the data is at 216 and the second guard
        // at 280.
        for (Place& to : send.to) to.address = allocator.take(to.tile, send.bytes + 2 * kGuardBytes) + kGuardBytes;
      }
    }
  }
  return graphs;
}

// Host window of a phase: the host-loaded sources, then every destination
// with its guards.
std::uint64_t host_bytes(const Phase& phase) {
  // This sum must agree with the offsets that run_phase steps through. A host-loaded send of 64
  // bytes with two receivers needs 64 + 2 * 96 = 256 bytes.
  std::uint64_t total = 0;
  for (const PlannedSend& send : phase) {
    if (!send.device_initialized) total += send.bytes;
    total += (std::uint64_t{send.bytes} + std::uint64_t{2} * kGuardBytes) * send.to.size();
  }
  return total;
}

// Fills the sources, runs the exchange, then reads and checks the destinations. Success returns an
// empty string, because the caller writes the summary for the whole run.
Outcome run_phase(Card& card, const Phase& phase, std::uint64_t data_seed, bool corrupt) {
  std::vector<HostCopy> loads;
  std::vector<Codelet> initializers;
  std::uint64_t offset = 0;
  for (const PlannedSend& send : phase) {
    if (send.device_initialized) {
      initializers.push_back({send.from.tile, send.bytes / 4, [send, data_seed](std::span<std::byte> memory) {
                                fill_pattern(memory.subspan(send.from.address, send.bytes), data_seed, send.from);
                              }});
    } else {
      fill_pattern(card.host().subspan(offset, send.bytes), data_seed, send.from);
      loads.push_back({offset, send.from.tile, send.from.address, send.bytes});
      offset += send.bytes;
    }
  }
  // Either list can be empty, and its step is then left out.
  if (!loads.empty()) VRK_SIM_STEP(card.h2d(loads, "load_sources"));
  if (!initializers.empty()) VRK_SIM_STEP(card.compute(initializers, "initialize_sources"));

  std::vector<Send> sends;
  for (const PlannedSend& send : phase) sends.push_back({send.from, send.bytes, send.to});
  if (corrupt) card.corrupt_next_delivery();
  VRK_SIM_STEP(card.exchange(sends, "random_exchange"));

  std::vector<HostCopy> reads;
  // The results begin where the sources end. The start is kept because the offset moves on while
  // the reads are built and has to return here for the check.
  const std::uint64_t results = offset;
  for (const PlannedSend& send : phase) {
    for (const Place& to : send.to) {
      std::uint32_t window = send.bytes + 2 * kGuardBytes;
      reads.push_back({offset, to.tile, to.address - kGuardBytes, window});
      offset += window;
    }
  }
  VRK_SIM_STEP(card.d2h(reads, "read_destinations"));

  // The guards must still read as zero. No planned range overlaps them, and this also holds in the
  // second run, which writes to the same places as the first.
  const std::vector<std::byte> zeros(kGuardBytes);
  offset = results;
  for (const PlannedSend& send : phase) {
    for (const Place& to : send.to) {
      std::span<const std::byte> window = card.host().subspan(offset, send.bytes + 2 * kGuardBytes);
      offset += window.size();
      if (auto wrong = check_bytes(window.first(kGuardBytes), zeros, {to.tile, to.address - kGuardBytes})) {
        return failed(*wrong);
      }
      // The pattern is keyed by where the block came from, so a block delivered from another
      // source fails. The destination is passed only to name the place of a mismatch.
      if (auto wrong = check_pattern(window.subspan(kGuardBytes, send.bytes), data_seed, send.from, to)) {
        return failed(*wrong);
      }
      if (auto wrong = check_bytes(window.last(kGuardBytes), zeros, {to.tile, to.address + send.bytes})) {
        return failed(*wrong);
      }
    }
  }
  return std::string();
}

}  // namespace

Outcome run_randomized(const RandomConfig& config, const Options& options) {
  std::vector<ExchangeGraph> graphs = plan(config.seed);
  // The phases run one after another and reuse the same host window, so the largest one sets its
  // size.
  std::uint64_t window = 0;
  std::size_t phases = 0;
  for (const ExchangeGraph& graph : graphs) {
    for (const Phase& phase : graph) window = std::max(window, host_bytes(phase));
    phases += graph.size();
  }
  auto made = Card::create(window);
  if (!made) return failed(made.error());
  Card& card = *made;

  bool corrupt = options.corrupt;
  for (std::size_t g = 0; g < graphs.size(); ++g) {
    for (int run = 0; run < kRunsPerGraph; ++run) {
      // The graph number goes into the top byte and the run changes the rest. The second run
      // therefore expects other data than the first, and blocks left over from the first cannot
      // pass.
      std::uint64_t data_seed = config.seed ^ (std::uint64_t{g} << 56) ^ ((run + 1) * 0x9e3779b97f4a7c15ull);
      for (const Phase& phase : graphs[g]) {
        Outcome outcome = run_phase(card, phase, data_seed, corrupt);
        if (!outcome) return outcome;
        // Only the very first phase can be given the corruption.
        corrupt = false;
      }
    }
  }

  // 64 bits take at most 16 hexadecimal digits. The seed is printed in hexadecimal but read in
  // decimal, so 0xff has to be given as 255 to repeat a run.
  char seed_text[24];
  *std::to_chars(seed_text, seed_text + 23, config.seed, 16).ptr = '\0';
  const Counters& c = card.counters();
  return "seed 0x" + std::string(seed_text) + ": " + std::to_string(graphs.size()) + " static graphs of " +
         std::to_string(phases) + " phases in all, each run " + std::to_string(kRunsPerGraph) +
         " times: " + std::to_string(c.sends) + " sends, " + std::to_string(c.deliveries) + " deliveries, " +
         std::to_string(c.exchange_bytes) + " bytes exchanged, " + std::to_string(card.cycles()) + " cycles";
}

}  // namespace vrk::sim
