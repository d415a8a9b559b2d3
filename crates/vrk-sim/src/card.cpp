// The card model behind vrk/sim.h: tile memories laid out by physical tile,
// steps that are checked whole before they move bytes, and the cycle clock.
#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <utility>

#include "vrk/sim.h"

namespace vrk::sim {
namespace {

// Simulates a card as one flat mapping of tile memories plus a host window, and charges every step
// to a cycle clock. Host copies, exchanges and compute steps share one course: the whole input is
// checked, begin_step opens a record, bytes move or codelets run, and end_step writes the samples
// and advances the clock. A refused step therefore leaves memory, clock and counters as they were.
// Callers name logical tiles, which the state's table translates to physical ones for addresses
// and hop counts. The pattern functions at the end make and check test data without touching a
// card.
std::string hex(std::uint64_t value) {
  char buf[24];
  // A 64-bit value has at most 16 hex digits, so the buffer always suffices and the error code can
  // be ignored. to_chars writes no terminator, hence the string is built from both ends.
  auto end = std::to_chars(buf, buf + sizeof buf, value, 16).ptr;
  return "0x" + std::string(buf, end);
}

// Rounds up: 9 by 8 gives 16 / 8 = 2, while 8 by 8 gives 15 / 8 = 1. `by` must not be zero.
std::uint64_t div_up(std::uint64_t value, std::uint64_t by) { return (value + by - 1) / by; }

// Anonymous private mapping: reads as zero and commits pages only when they
// are touched, so a card of 736 MiB costs what a run actually uses.
class Mapping {
 public:
  Mapping() = default;
  // Failure shows only as a null data(). Zero bytes gives null too, so a caller that allows an
  // empty mapping has to tell the two apart by the size it asked for.
  explicit Mapping(std::size_t bytes) {
    if (bytes == 0) return;
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) return;
    data_ = static_cast<std::byte*>(at);
    bytes_ = bytes;
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  // Swapping hands the old mapping to `other`, whose destructor unmaps it, so no region is
  // unmapped twice or lost.
  Mapping& operator=(Mapping&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(bytes_, other.bytes_);
    return *this;
  }
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, bytes_);
  }

  std::byte* data() const { return data_; }
  std::size_t size() const { return bytes_; }

 private:
  std::byte* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// The endpoint fields a packet carries: the row and the position within the
// row of its physical destination. Delivery goes by these alone.
struct Endpoint {
  std::uint8_t row;
  std::uint8_t position;
};

// Quotient and remainder of the row length; memory_at is the inverse. Both parts must fit in 8
// bits.
Endpoint endpoint_of(std::uint16_t physical) {
  return {static_cast<std::uint8_t>(physical / exchange::kTilesPerRow),
          static_cast<std::uint8_t>(physical % exchange::kTilesPerRow)};
}

// Half-open byte range: `end` is the first byte after it. Ranges of the host window use tile 0
// throughout, so the same overlap check serves them.
struct Interval {
  Tile tile;
  std::uint64_t start;
  std::uint64_t end;
};

// The first pair of intervals of one tile that share a byte, reported at the
// later one.
std::optional<Interval> first_overlap(std::vector<Interval> intervals) {
  // Once sorted by tile and start, comparing neighbours is enough: if two ranges of a tile
  // overlap, the one right after the earlier range starts no later than the other, and so overlaps
  // too.
  std::sort(intervals.begin(), intervals.end(), [](const Interval& a, const Interval& b) {
    return a.tile != b.tile ? a.tile < b.tile : a.start < b.start;
  });
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    // Strictly less, so ranges that only touch pass: after [0, 8), a range starting at 8 is fine.
    if (intervals[i].tile == intervals[i - 1].tile && intervals[i].start < intervals[i - 1].end) {
      return intervals[i];
    }
  }
  return std::nullopt;
}

// The SplitMix64 step. Each operation can be undone modulo 2^64, so distinct inputs give distinct
// outputs; the wrapping multiplications are intended.
std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// One splitmix per 8 bytes: the (seed, tile) part is mixed once per call.
std::uint64_t pattern_base(std::uint64_t seed, Tile tile) { return splitmix(seed ^ (std::uint64_t{tile} << 40)); }
// Under one base, different word indexes give different words, because both the xor and splitmix
// are one-to-one.
std::uint64_t pattern_word(std::uint64_t base, std::uint32_t word_index) { return splitmix(base ^ word_index); }

}  // namespace

// Rows plus positions crossed: from row 2, position 5 to row 4, position 1 is 2 + 4 = 6 hops. A
// tile reaches itself in 0.
std::uint32_t route_hops(std::uint16_t physical_from, std::uint16_t physical_to) {
  Endpoint a = endpoint_of(physical_from);
  Endpoint b = endpoint_of(physical_to);
  auto distance = [](int x, int y) { return static_cast<std::uint32_t>(x > y ? x - y : y - x); };
  return distance(a.row, b.row) + distance(a.position, b.position);
}

// Host traffic is charged as if it entered the card at physical tile 0.
std::uint32_t host_hops(Tile tile) { return route_hops(0, exchange::k410_logical_to_physical(tile)); }

std::string describe(const CardError& error) {
  std::string range = hex(error.address) + " + " + std::to_string(error.bytes) + " bytes";
  std::string tile = "tile " + std::to_string(error.tile);
  switch (error.kind) {
    case CardError::Kind::NoMemory: return "cannot map " + std::to_string(error.bytes) + " bytes of card memory";
    case CardError::Kind::Tile: return "tile " + std::to_string(error.tile) + " does not exist";
    // The size is spelled out in the text and has to follow kTileMemoryBytes.
    case CardError::Kind::TileRange: return tile + " range " + range + " is outside its 512 KiB";
    case CardError::Kind::HostRange: return "host range " + range + " is outside the host window";
    // Also reported for a length of zero and for a misaligned host address; in the latter case the
    // range shown is the host's.
    case CardError::Kind::Alignment: return tile + " range " + range + " is not a whole number of 4-byte words";
    case CardError::Kind::Overlap: return tile + " range " + range + " is written twice in one step";
    case CardError::Kind::HostOverlap: return "host range " + range + " is written twice in one step";
    case CardError::Kind::NoReceiver: return tile + " sends " + range + " to no tile";
  }
  return "unknown card error";
}

// `physical` and `samples` are indexed by logical tile, but the bytes in `tiles` lie in physical
// order. `now` is the cycle at which the next step starts, and `epoch` counts the exchange steps
// closed so far.
struct Card::State {
  Mapping tiles;
  Mapping host;
  std::uint64_t host_bytes = 0;
  std::vector<std::uint16_t> physical;
  std::vector<Step> steps;
  std::vector<std::vector<Sample>> samples;
  Counters counters;
  std::uint64_t now = 0;
  std::uint32_t epoch = 0;
  bool corrupt_next = false;

  std::byte* memory_at(Endpoint endpoint) const {
    std::size_t physical_tile = std::size_t{endpoint.row} * exchange::kTilesPerRow + endpoint.position;
    return tiles.data() + physical_tile * kTileMemoryBytes;
  }
  // Does no checking: the tile must have passed a check against kTileCount first.
  std::byte* memory(Tile tile) const { return memory_at(endpoint_of(physical[tile])); }

  Result<void, CardError> check_tile_range(Tile tile, std::uint64_t address, std::uint64_t bytes) const {
    if (tile >= kTileCount) return vrk::err(CardError{CardError::Kind::Tile, tile, address, bytes});
    // Refusing zero bytes here also means that first_overlap never sees an empty range.
    if (bytes == 0 || address % kWordBytes != 0 || bytes % kWordBytes != 0) {
      return vrk::err(CardError{CardError::Kind::Alignment, tile, address, bytes});
    }
    // Subtracting instead of adding keeps a huge address or length from wrapping around. An
    // address 4 bytes before the end leaves room for 4, so a length of 8 is refused.
    if (address > kTileMemoryBytes || bytes > kTileMemoryBytes - address) {
      return vrk::err(CardError{CardError::Kind::TileRange, tile, address, bytes});
    }
    return {};
  }

  Result<void, CardError> check_copy(const HostCopy& copy) const {
    // This settles the length for both sides, which leaves only the host address to check for
    // alignment.
    if (auto tile_ok = check_tile_range(copy.tile, copy.tile_address, copy.bytes); !tile_ok) {
      return tile_ok;
    }
    if (copy.host_address % kWordBytes != 0) {
      return vrk::err(CardError{CardError::Kind::Alignment, copy.tile, copy.host_address, copy.bytes});
    }
    // With an empty window every copy fails here, since its length is at least one word, so the
    // null host mapping is never reached.
    if (copy.host_address > host_bytes || copy.bytes > host_bytes - copy.host_address) {
      return vrk::err(CardError{CardError::Kind::HostRange, copy.tile, copy.host_address, copy.bytes});
    }
    return {};
  }

  // Returns an index, not a reference, because a later push_back may move the steps. The end cycle
  // is provisional until end_step sets it.
  std::uint32_t begin_step(std::string_view operation, StepKind kind) {
    steps.push_back(Step{std::string(operation), kind, epoch, now, now});
    return static_cast<std::uint32_t>(steps.size() - 1);
  }

  // Records `busy` cycles per tile for the step (tiles with no entry took no
  // part), then closes the step with the card-wide sync.
  void end_step(std::uint32_t step, const std::vector<std::uint64_t>& busy, const std::vector<bool>& took_part) {
    std::uint64_t longest = 0;
    for (std::size_t tile = 0; tile < kTileCount; ++tile) {
      if (!took_part[tile]) continue;
      longest = std::max(longest, busy[tile]);
      // A tile's sample ends after its own work and the sync, not after the slowest tile's. With
      // busy times of 30 and 50, the samples end at now + 30 and now + 50, each plus kSyncCycles.
      samples[tile].push_back(Sample{step, now, now + busy[tile] + kSyncCycles});
    }
    // Must follow the loop, whose samples start at the old `now`. A step without participants
    // still costs the sync.
    now += longest + kSyncCycles;
    steps[step].end_cycle = now;
    // The exchange itself keeps the old epoch and later steps get the new one: exchange, compute,
    // compute, exchange are numbered 0, 1, 1, 1.
    if (steps[step].kind == StepKind::Exchange) ++epoch;
  }

  // Has to run after the copy, which would otherwise overwrite the flipped byte. Clearing the flag
  // first limits the damage to one delivery.
  void maybe_corrupt(std::byte* first_destination) {
    if (!corrupt_next) return;
    corrupt_next = false;
    *first_destination ^= std::byte{0xff};
  }

  // Both host directions. Only destinations are tested for overlap, so several copies may read the
  // same source. An empty list is still recorded as a step and costs a sync.
  Result<void, CardError> host_step(std::span<const HostCopy> copies, std::string_view operation, bool to_device) {
    std::vector<Interval> written;
    for (const HostCopy& copy : copies) {
      if (auto ok = check_copy(copy); !ok) return ok;
      if (to_device) {
        written.push_back({copy.tile, copy.tile_address, std::uint64_t{copy.tile_address} + copy.bytes});
      } else {
        written.push_back({0, copy.host_address, copy.host_address + copy.bytes});
      }
    }
    if (auto twice = first_overlap(std::move(written))) {
      if (to_device) {
        return vrk::err(CardError{CardError::Kind::Overlap, twice->tile, twice->start, twice->end - twice->start});
      }
      return vrk::err(CardError{CardError::Kind::HostOverlap, 0, twice->start, twice->end - twice->start});
    }

    // From here on the step cannot fail, so the record opened now is always closed.
    std::uint32_t step = begin_step(operation, StepKind::Exchange);
    std::vector<std::uint64_t> busy(kTileCount, 0);
    std::vector<bool> took_part(kTileCount, false);
    // The host link carries one copy at a time: each copy's tile is busy
    // from the step's start until its own copy has gone through.
    std::uint64_t link = 0;
    for (const HostCopy& copy : copies) {
      std::uint32_t hops = host_hops(copy.tile);
      // `link` is a running total: copies costing 10 and 15 cycles finish at 10 and 25.
      link += kHostSetupCycles + kCyclesPerHop * hops + div_up(copy.bytes, kHostBytesPerCycle);
      // Plain assignment is enough when a tile has several copies, since `link` never shrinks and
      // the last one ends latest.
      busy[copy.tile] = link;
      took_part[copy.tile] = true;
      counters.max_hops = std::max<std::uint64_t>(counters.max_hops, hops);

      std::byte* tile_bytes = memory(copy.tile) + copy.tile_address;
      std::byte* host_bytes_at = host.data() + copy.host_address;
      std::byte* destination = to_device ? tile_bytes : host_bytes_at;
      std::memcpy(destination, to_device ? host_bytes_at : tile_bytes, copy.bytes);
      maybe_corrupt(destination);
      ++counters.host_copies;
      counters.host_bytes += copy.bytes;
    }
    end_step(step, busy, took_part);
    return {};
  }
};

Card::Card(std::unique_ptr<State> state) : state_(std::move(state)) {}
Card::Card(Card&&) noexcept = default;
Card& Card::operator=(Card&&) noexcept = default;
// Defined where State is complete, as unique_ptr needs to delete it. A moved-from card has no
// state and may only be assigned to or destroyed.
Card::~Card() = default;

Result<Card, CardError> Card::create(std::uint64_t host_bytes) {
  if (host_bytes > kMaxHostBytes) {
    return vrk::err(CardError{CardError::Kind::HostRange, 0, 0, host_bytes});
  }
  auto state = std::make_unique<State>();
  std::size_t tile_bytes = std::size_t{kTileCount} * kTileMemoryBytes;
  state->tiles = Mapping(tile_bytes);
  if (state->tiles.data() == nullptr) {
    return vrk::err(CardError{CardError::Kind::NoMemory, 0, 0, tile_bytes});
  }
  state->host_bytes = host_bytes;
  // An empty window is allowed and must skip the mapping, whose null result would be taken for a
  // failure.
  if (host_bytes > 0) {
    state->host = Mapping(host_bytes);
    if (state->host.data() == nullptr) {
      return vrk::err(CardError{CardError::Kind::NoMemory, 0, 0, host_bytes});
    }
  }
  exchange::Topology topology = exchange::Topology::k410();
  state->physical = std::move(topology.logical_to_physical);
  // One list per tile up front, because end_step and samples() index without checking.
  state->samples.resize(kTileCount);
  return Card(std::move(state));
}

// A direct view of the window: reads and writes through it cost no cycles and appear in no step.
std::span<std::byte> Card::host() { return {state_->host.data(), static_cast<std::size_t>(state_->host_bytes)}; }

Result<void, CardError> Card::h2d(std::span<const HostCopy> copies, std::string_view operation) {
  return state_->host_step(copies, operation, true);
}

Result<void, CardError> Card::d2h(std::span<const HostCopy> copies, std::string_view operation) {
  return state_->host_step(copies, operation, false);
}

Result<void, CardError> Card::exchange(std::span<const Send> sends, std::string_view operation) {
  State& s = *state_;
  std::vector<Interval> written;
  std::uint64_t staged_bytes = 0;
  for (const Send& send : sends) {
    if (auto ok = s.check_tile_range(send.from.tile, send.from.address, send.bytes); !ok) return ok;
    if (send.to.empty()) {
      return vrk::err(CardError{CardError::Kind::NoReceiver, send.from.tile, send.from.address, send.bytes});
    }
    for (const Place& to : send.to) {
      if (auto ok = s.check_tile_range(to.tile, to.address, send.bytes); !ok) return ok;
      // One range per receiver, so a send that lists the same place twice is refused as well.
      written.push_back({to.tile, to.address, std::uint64_t{to.address} + send.bytes});
    }
    staged_bytes += send.bytes;
  }
  if (auto twice = first_overlap(std::move(written))) {
    return vrk::err(CardError{CardError::Kind::Overlap, twice->tile, twice->start, twice->end - twice->start});
  }

  // Every source is read before anything lands, as on the card, where a
  // step's sends leave their tiles before the receivers' memories change.
  std::vector<std::byte> staged(staged_bytes);
  std::size_t offset = 0;
  for (const Send& send : sends) {
    std::memcpy(staged.data() + offset, s.memory(send.from.tile) + send.from.address, send.bytes);
    offset += send.bytes;
  }

  std::uint32_t step = s.begin_step(operation, StepKind::Exchange);
  // `sent` adds up a tile's own sends; `busy` also takes in what it receives.
  std::vector<std::uint64_t> sent(kTileCount, 0);
  std::vector<std::uint64_t> busy(kTileCount, 0);
  offset = 0;
  for (const Send& send : sends) {
    std::uint16_t from = s.physical[send.from.tile];
    std::uint32_t hops = 0;
    // A send to several tiles is charged once, for its farthest receiver, and arrives everywhere
    // at that time.
    for (const Place& to : send.to) hops = std::max(hops, route_hops(from, s.physical[to.tile]));
    // Sends of one tile queue behind each other: costs of 20 and 30 arrive at 20 and 50.
    sent[send.from.tile] += kExchangeSetupCycles + kCyclesPerHop * hops + div_up(send.bytes, kExchangeBytesPerCycle);
    std::uint64_t arrival = sent[send.from.tile];
    busy[send.from.tile] = std::max(busy[send.from.tile], arrival);
    s.counters.max_hops = std::max<std::uint64_t>(s.counters.max_hops, hops);

    for (const Place& to : send.to) {
      std::byte* destination = s.memory_at(endpoint_of(s.physical[to.tile])) + to.address;
      std::memcpy(destination, staged.data() + offset, send.bytes);
      s.maybe_corrupt(destination);
      // The maximum, not the sum, since receiving overlaps with sending: a tile that sends until
      // 40 and receives at 50 is busy for 50.
      busy[to.tile] = std::max(busy[to.tile], arrival);
      ++s.counters.deliveries;
    }
    // Both loops must walk the sends in the same order, or the staged bytes go to the wrong
    // receivers.
    offset += send.bytes;
    ++s.counters.sends;
    // Counts delivered bytes: 64 bytes to 3 tiles add 192.
    s.counters.exchange_bytes += std::uint64_t{send.bytes} * send.to.size();
  }
  // An exchange step is card-wide: every tile takes part in its sync.
  s.end_step(step, busy, std::vector<bool>(kTileCount, true));
  return {};
}

Result<void, CardError> Card::compute(std::span<const Codelet> codelets, std::string_view operation) {
  State& s = *state_;
  for (const Codelet& codelet : codelets) {
    if (codelet.tile >= kTileCount) return vrk::err(CardError{CardError::Kind::Tile, codelet.tile, 0, 0});
  }
  std::uint32_t step = s.begin_step(operation, StepKind::Compute);
  std::vector<std::uint64_t> busy(kTileCount, 0);
  std::vector<bool> took_part(kTileCount, false);
  for (const Codelet& codelet : codelets) {
    // Codelets of one tile run in turn, each with its own setup, while tiles work side by side.
    busy[codelet.tile] += kComputeSetupCycles + codelet.work;
    took_part[codelet.tile] = true;
    // The codelet gets its tile's whole memory and sees what earlier codelets of the step wrote
    // there. Without a function it only costs cycles.
    if (codelet.run) codelet.run(std::span<std::byte>(s.memory(codelet.tile), kTileMemoryBytes));
    ++s.counters.codelets;
  }
  s.end_step(step, busy, took_part);
  return {};
}

// Arms a single corruption, however often it is called. The next host copy or exchange delivery
// uses it up; compute steps leave it armed.
void Card::corrupt_next_delivery() { state_->corrupt_next = true; }
std::uint64_t Card::cycles() const { return state_->now; }
const std::vector<Step>& Card::steps() const { return state_->steps; }
// Not range-checked, and neither is physical(): `tile` must be below kTileCount.
const std::vector<Sample>& Card::samples(Tile tile) const { return state_->samples[tile]; }
const Counters& Card::counters() const { return state_->counters; }
std::uint16_t Card::physical(Tile tile) const { return state_->physical[tile]; }

std::string describe(const Mismatch& mismatch) {
  return "data mismatch on tile " + std::to_string(mismatch.tile) + " at address " + hex(mismatch.address) +
         ": expected " + mismatch.expected + ", found " + mismatch.found;
}

// Each byte depends on seed, tile and absolute address alone. Address 13 is byte 5 of word 1, so
// the word is shifted right by 40.
std::uint8_t pattern_byte(std::uint64_t seed, Place origin, std::uint32_t offset) {
  std::uint32_t address = origin.address + offset;
  std::uint64_t word = pattern_word(pattern_base(seed, origin.tile), address / 8);
  return static_cast<std::uint8_t>(word >> (8 * (address % 8)));
}

void fill_pattern(std::span<std::byte> out, std::uint64_t seed, Place origin) {
  const std::uint64_t base = pattern_base(seed, origin.tile);
  std::size_t i = 0;
  while (i < out.size()) {
    std::uint32_t address = origin.address + static_cast<std::uint32_t>(i);
    std::uint32_t shift = address % 8;
    std::uint64_t word = pattern_word(base, address / 8);
    // Stops at the next 8-byte boundary: 20 bytes from address 13 are written as 3, 8, 8 and 1.
    std::size_t take = std::min<std::size_t>(8 - shift, out.size() - i);
    // A full take implies shift 0. The direct copy matches pattern_byte only where the lowest byte
    // is stored first; elsewhere the loop keeps the bytes the same.
    if (take == 8 && std::endian::native == std::endian::little) {
      std::memcpy(out.data() + i, &word, 8);
    } else {
      for (std::size_t k = 0; k < take; ++k) out[i + k] = static_cast<std::byte>(word >> (8 * (shift + k)));
    }
    i += take;
  }
}

std::optional<Mismatch> check_bytes(std::span<const std::byte> found, std::span<const std::byte> expected, Place at) {
  // Sizes are compared first, so memcmp never reads past the shorter span.
  if (found.size() == expected.size() && std::memcmp(found.data(), expected.data(), found.size()) == 0) {
    return std::nullopt;
  }
  std::size_t count = std::min(found.size(), expected.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (found[i] != expected[i]) {
      auto byte_text = [](std::byte b) {
        std::string text = hex(std::to_integer<unsigned>(b));
        // Pads a single digit, so 0x5 reads 0x05.
        if (text.size() == 3) text.insert(2, "0");
        return text;
      };
      return Mismatch{at.tile, at.address + static_cast<std::uint32_t>(i), byte_text(expected[i]), byte_text(found[i])};
    }
  }
  // Reached only when the common part agrees and the lengths differ; the address is the first one
  // past the shorter span.
  return Mismatch{at.tile, at.address + static_cast<std::uint32_t>(count), std::to_string(expected.size()) + " bytes",
                  std::to_string(found.size()) + " bytes"};
}

// `origin` is where the pattern was made and `at` only where a mismatch is reported, so data can
// be checked after moving to another tile.
std::optional<Mismatch> check_pattern(std::span<const std::byte> found, std::uint64_t seed, Place origin, Place at) {
  std::vector<std::byte> expected(found.size());
  fill_pattern(expected, seed, origin);
  return check_bytes(found, expected, at);
}

}  // namespace vrk::sim
