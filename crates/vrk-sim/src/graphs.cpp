// The exchange graphs of the hardware runner. Each loads known data into
// every tile from the host, runs its graph over all 1472 tiles, reads every
// tile's result back and checks every byte against a host-side reference.
#include <cstring>

#include "vrk/sim/runner.h"

namespace vrk::sim {
namespace {

constexpr std::uint64_t kSeed = 0x5652'4b2d'4752'4150ull;

// Tile memory layout shared by the graphs: all within a tile's first 4 KiB
// page, so that each tile costs the simulator one page of real memory.
constexpr std::uint32_t kSource = 0x0;
// The largest block a graph sends is 256 bytes and the areas start 1024 bytes apart, so a received
// block cannot run into the source or into the second receive area.
constexpr std::uint32_t kReceive = 0x400;
constexpr std::uint32_t kReceiveSecond = 0x800;

constexpr Tile kFanoutSource = 736;
constexpr std::uint32_t kFanoutBytes = 256;
constexpr std::uint32_t kReductionWords = 16;
constexpr std::uint32_t kPermutationBytes = 128;
constexpr std::uint32_t kMulticastBytes = 64;
// Every 23rd tile takes part in the sparse compute: one tile per row's worth
// of pairs, spread over the whole card.
constexpr Tile kSparseStride = 23;

// 337 shares no factor with 1472, which is 64 * 23, so each tile gets exactly one sender. No tile
// maps to itself either. Tile 0 goes to 101, and tile 5 goes to 1786 % 1472 = 314. The
// multiplication is done in 32 bits, where its largest product fits.
Tile permuted(Tile tile) { return static_cast<Tile>((std::uint32_t{tile} * 337 + 101) % kTileCount); }

// Host window: per tile `slot` bytes of sources, then `slot` bytes of results.
struct Layout {
  std::uint32_t slot;
  // With a slot of 256 bytes, tile 3 has its source at 768.
  std::uint64_t source(Tile tile) const { return std::uint64_t{slot} * tile; }
  // Results start after the sources of all tiles, so reading back never overwrites a source. With
  // a slot of 256 bytes, the result of tile 3 is at 256 * 1475 = 377600.
  std::uint64_t result(Tile tile) const { return std::uint64_t{slot} * (kTileCount + tile); }
  std::uint64_t host_bytes() const { return std::uint64_t{slot} * kTileCount * 2; }
};

// Host fills every tile's source with its pattern and sends it down.
Result<void, CardError> load_sources(Card& card, const Layout& layout, std::uint32_t bytes) {
  std::vector<HostCopy> copies;
  for (Tile tile = 0; tile < kTileCount; ++tile) {
    // The pattern depends on the seed and the tile's place, which lets source_pattern rebuild the
    // same bytes later without reading this window. A block must not be larger than the slot, or
    // it would spill into the next tile's source.
    fill_pattern(card.host().subspan(layout.source(tile), bytes), kSeed, {tile, kSource});
    copies.push_back({layout.source(tile), tile, kSource, bytes});
  }
  return card.h2d(copies, "load_sources");
}

// One range to fetch from a tile. The offset plus the size must stay within the slot, and two
// ranges of the same tile need different offsets, as in the multicast graph.
struct Readback {
  Tile tile;
  std::uint32_t address;
  std::uint32_t bytes;
  std::uint32_t host_offset;  // within the tile's result slot
};

// Only the listed ranges are copied, all in one step. The place of each in the host window follows
// from its tile and offset alone, so the order of the list does not matter.
Result<void, CardError> read_back(Card& card, const Layout& layout, const std::vector<Readback>& reads) {
  std::vector<HostCopy> copies;
  copies.reserve(reads.size());
  for (const Readback& read : reads) {
    copies.push_back({layout.result(read.tile) + read.host_offset, read.tile, read.address, read.bytes});
  }
  return card.d2h(copies, "read_results");
}

// Computes the same offset as read_back and returns a view into the host window, not a copy. It
// shows the tile's data only once read_back has run.
std::span<const std::byte> result_bytes(Card& card, const Layout& layout, const Readback& read) {
  return card.host().subspan(layout.result(read.tile) + read.host_offset, read.bytes);
}

// The step, send and cycle figures are the card's running totals, loading and reading back
// included. The number of checked bytes comes from the caller.
std::string summary(const Card& card, std::string_view graph, std::uint64_t checked) {
  const Counters& c = card.counters();
  return std::string(graph) + " graph over 1472 tiles: " + std::to_string(card.steps().size()) + " steps, " +
         std::to_string(c.sends) + " sends, " + std::to_string(c.deliveries) + " deliveries, " +
         std::to_string(c.exchange_bytes) + " bytes exchanged, " + std::to_string(c.codelets) + " codelets, " +
         std::to_string(card.cycles()) + " cycles; " + std::to_string(checked) + " bytes checked";
}

// Rebuilds what load_sources gave a tile. Expected data is computed afresh from the seed, so an
// error in the host window or on the card cannot leak into the reference.
std::vector<std::byte> source_pattern(Tile tile, std::uint32_t bytes) {
  std::vector<std::byte> data(bytes);
  fill_pattern(data, kSeed, {tile, kSource});
  return data;
}

// Copies with memcpy because a byte span need not be aligned for 32-bit words. Bytes past the last
// whole word are dropped.
std::vector<std::uint32_t> words_of(std::span<const std::byte> bytes) {
  std::vector<std::uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// A view into the vector, so it is valid only while the vector lives and is not resized.
std::span<std::byte> bytes_of(std::vector<std::uint32_t>& words) {
  return {reinterpret_cast<std::byte*>(words.data()), words.size() * 4};
}

Outcome fanout(const Options& options) {
  Layout layout{kFanoutBytes};
  auto made = Card::create(layout.host_bytes());
  if (!made) return failed(made.error());
  Card& card = *made;
  VRK_SIM_STEP(load_sources(card, layout, kFanoutBytes));

  // One send with 1471 receivers. The source tile is left out of both the receivers and the reads,
  // so 256 * 1471 = 376576 bytes are checked.
  Send send{{kFanoutSource, kSource}, kFanoutBytes, {}};
  std::vector<Readback> reads;
  for (Tile tile = 0; tile < kTileCount; ++tile) {
    if (tile == kFanoutSource) continue;
    send.to.push_back({tile, kReceive});
    reads.push_back({tile, kReceive, kFanoutBytes, 0});
  }
  // Requested after the load, so that the exchange under test is the next step to run.
  if (options.corrupt) card.corrupt_next_delivery();
  VRK_SIM_STEP(card.exchange(std::span(&send, 1), "multicast"));
  VRK_SIM_STEP(read_back(card, layout, reads));

  std::vector<std::byte> expected = source_pattern(kFanoutSource, kFanoutBytes);
  for (const Readback& read : reads) {
    if (auto wrong = check_bytes(result_bytes(card, layout, read), expected, {read.tile, read.address})) {
      return failed(*wrong);
    }
  }
  return summary(card, "fanout", std::uint64_t{kFanoutBytes} * reads.size());
}

// A binary tree of exchange and add steps gathers the sum on tile 0, which
// then multicasts it back, so every tile ends with the card-wide sum.
Outcome reduction(const Options& options) {
  constexpr std::uint32_t kBytes = kReductionWords * 4;
  Layout layout{kBytes};
  auto made = Card::create(layout.host_bytes());
  if (!made) return failed(made.error());
  Card& card = *made;
  VRK_SIM_STEP(load_sources(card, layout, kBytes));

  // The strides run from 1 to 1024, which makes 11 rounds. In the first, tile 1 sends to 0 and
  // tile 3 to 2; in the second, tile 2 sends to 0 and tile 6 to 4; in the last, tile 1024 sends to
  // 0. Each tile except 0 sends exactly once.
  for (std::uint32_t stride = 1; stride < kTileCount; stride *= 2) {
    std::vector<Send> sends;
    std::vector<Codelet> adds;
    // A tile without a partner sits the round out and keeps its partial sum. At stride 64, tile
    // 1408 would need tile 1472, which does not exist; at stride 128 it sends its sum to tile
    // 1280.
    for (std::uint32_t tile = 0; tile + stride < kTileCount; tile += 2 * stride) {
      sends.push_back({{static_cast<Tile>(tile + stride), kSource}, kBytes, {{static_cast<Tile>(tile), kReceive}}});
      // The sum replaces the tile's source block, because that is where the next round sends from.
      // The incoming block stays separate in the receive area until it is added.
      adds.push_back({static_cast<Tile>(tile), kReductionWords, [](std::span<std::byte> memory) {
                        std::vector<std::uint32_t> sum = words_of(memory.subspan(kSource, kBytes));
                        std::vector<std::uint32_t> incoming = words_of(memory.subspan(kReceive, kBytes));
                        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += incoming[i];
                        std::memcpy(memory.data() + kSource, sum.data(), kBytes);
                      }});
    }
    // The exchange has to come first, since the adds read what it delivered. Each round also needs
    // the sums of the round before.
    VRK_SIM_STEP(card.exchange(sends, "reduce_exchange"));
    VRK_SIM_STEP(card.compute(adds, "reduce_add"));
  }

  Send broadcast{{0, kSource}, kBytes, {}};
  // Tile 0 is not a receiver of its own broadcast, so its sum is read from the source area, where
  // the last add left it.
  std::vector<Readback> reads{{0, kSource, kBytes, 0}};
  for (Tile tile = 1; tile < kTileCount; ++tile) {
    broadcast.to.push_back({tile, kReceive});
    reads.push_back({tile, kReceive, kBytes, 0});
  }
  // Requested only after the tree is done, so the broadcast is the next step and not one of the
  // reduction rounds.
  if (options.corrupt) card.corrupt_next_delivery();
  VRK_SIM_STEP(card.exchange(std::span(&broadcast, 1), "broadcast_sum"));
  VRK_SIM_STEP(read_back(card, layout, reads));

  // The reference adds the tiles in plain order. Unsigned addition wraps modulo 2^32 and does not
  // depend on order, so the result equals that of the tree even when words overflow.
  std::vector<std::uint32_t> total(kReductionWords, 0);
  for (Tile tile = 0; tile < kTileCount; ++tile) {
    std::vector<std::uint32_t> words = words_of(source_pattern(tile, kBytes));
    for (std::size_t i = 0; i < total.size(); ++i) total[i] += words[i];
  }
  for (const Readback& read : reads) {
    if (auto wrong = check_bytes(result_bytes(card, layout, read), bytes_of(total), {read.tile, read.address})) {
      return failed(*wrong);
    }
  }
  return summary(card, "reduction", std::uint64_t{kBytes} * reads.size());
}

// The sparse tiles fold their block into its first word before the
// permutation, so their receivers see a block that only the compute made.
void fold_into_first_word(std::span<std::byte> block) {
  // The sum is taken over all words, the first included, before anything is written. Only the
  // first 4 bytes of the block change, and the rest keeps its pattern.
  std::vector<std::uint32_t> words = words_of(block);
  std::uint32_t sum = 0;
  for (std::uint32_t word : words) sum += word;
  words[0] = sum;
  std::memcpy(block.data(), words.data(), 4);
}

// Both permutation graphs share this code. The flag adds the fold step before the exchange and the
// same fold to the expected data.
Outcome permutation(const Options& options, bool sparse_compute) {
  Layout layout{kPermutationBytes};
  auto made = Card::create(layout.host_bytes());
  if (!made) return failed(made.error());
  Card& card = *made;
  VRK_SIM_STEP(load_sources(card, layout, kPermutationBytes));

  if (sparse_compute) {
    std::vector<Codelet> folds;
    // 1472 / 23 is 64, so the folds run on tiles 0, 23, 46 and so on up to 1449.
    for (Tile tile = 0; tile < kTileCount; tile += kSparseStride) {
      folds.push_back({tile, kPermutationBytes / 4, [](std::span<std::byte> memory) {
                         fold_into_first_word(memory.subspan(kSource, kPermutationBytes));
                       }});
    }
    VRK_SIM_STEP(card.compute(folds, "sparse_fold"));
  }

  std::vector<Send> sends;
  std::vector<Readback> reads;
  for (Tile tile = 0; tile < kTileCount; ++tile) {
    // Each tile sends one block and receives one in the same step. Sources and receive areas are
    // separate, so a delivery does not overwrite a block that is still to be sent.
    sends.push_back({{tile, kSource}, kPermutationBytes, {{permuted(tile), kReceive}}});
    reads.push_back({tile, kReceive, kPermutationBytes, 0});
  }
  if (options.corrupt) card.corrupt_next_delivery();
  VRK_SIM_STEP(card.exchange(sends, "permute"));
  VRK_SIM_STEP(read_back(card, layout, reads));

  for (Tile source = 0; source < kTileCount; ++source) {
    std::vector<std::byte> expected = source_pattern(source, kPermutationBytes);
    // This test must pick the same tiles as the loop that built the folds, or correct results
    // would be reported as wrong.
    if (sparse_compute && source % kSparseStride == 0) fold_into_first_word(expected);
    Tile receiver = permuted(source);
    // The reads were added in tile order, so the receiver's number is also its index.
    if (auto wrong = check_bytes(result_bytes(card, layout, reads[receiver]), expected, {receiver, kReceive})) {
      return failed(*wrong);
    }
  }
  return summary(card, sparse_compute ? "reduction-permutation" : "permutation",
                 std::uint64_t{kPermutationBytes} * reads.size());
}

// Tile 0 multicasts to every other tile while each of them, in the same
// step, sends its own block on to the next tile.
Outcome multicast(const Options& options) {
  // The slot holds two blocks because every tile except 0 returns two. The forwarded block goes to
  // offset 0 and the one from tile 0 to offset 64. The sources use only the first half of their
  // slots.
  Layout layout{2 * kMulticastBytes};
  auto made = Card::create(layout.host_bytes());
  if (!made) return failed(made.error());
  Card& card = *made;
  VRK_SIM_STEP(load_sources(card, layout, kMulticastBytes));

  std::vector<Send> sends;
  Send from_zero{{0, kSource}, kMulticastBytes, {}};
  std::vector<Readback> reads;
  for (Tile tile = 0; tile < kTileCount; ++tile) {
    Tile next = static_cast<Tile>((tile + 1) % kTileCount);
    sends.push_back({{tile, kSource}, kMulticastBytes, {{next, kReceiveSecond}}});
    reads.push_back({tile, kReceiveSecond, kMulticastBytes, 0});
    if (tile != 0) {
      from_zero.to.push_back({tile, kReceive});
      reads.push_back({tile, kReceive, kMulticastBytes, kMulticastBytes});
    }
  }
  // Tile 0 sends twice in this step, once to all others and once to tile 1. Tile 1 therefore gets
  // the same block at both receive addresses.
  sends.insert(sends.begin(), std::move(from_zero));
  if (options.corrupt) card.corrupt_next_delivery();
  VRK_SIM_STEP(card.exchange(sends, "multicast_and_forward"));
  VRK_SIM_STEP(read_back(card, layout, reads));

  for (const Readback& read : reads) {
    // The address tells which send filled the range. Adding the tile count before subtracting 1
    // keeps tile 0 from going below zero: its block comes from tile 1471.
    Tile origin = read.address == kReceive ? Tile{0} : static_cast<Tile>((read.tile + kTileCount - 1) % kTileCount);
    std::vector<std::byte> expected = source_pattern(origin, kMulticastBytes);
    if (auto wrong = check_bytes(result_bytes(card, layout, read), expected, {read.tile, read.address})) {
      return failed(*wrong);
    }
  }
  return summary(card, "multicast", std::uint64_t{kMulticastBytes} * reads.size());
}

}  // namespace

// Each case creates its own card, so nothing carries over between graphs. The failure at the end
// is reached only by a value outside the enumeration.
Outcome run_graph(const GraphConfig& config, const Options& options) {
  switch (config.graph) {
    case Graph::Fanout: return fanout(options);
    case Graph::Reduction: return reduction(options);
    case Graph::Permutation: return permutation(options, false);
    case Graph::ReductionPermutation: return permutation(options, true);
    case Graph::Multicast: return multicast(options);
  }
  return failed(IoFailure{"unknown graph"});
}

}  // namespace vrk::sim
