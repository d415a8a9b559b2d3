// The simulated card: 1472 tiles with 512 KiB of local memory each, a host
// memory window, and host-to-device, device-to-host, exchange and compute
// steps that really move bytes and advance a cycle clock. A Card belongs to
// one thread at a time; nothing in it is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vrk/exchange.h"
#include "vrk/result.h"

namespace vrk::sim {

// A logical tile number, 0 to kTileCount - 1.
using Tile = std::uint16_t;

inline constexpr Tile kTileCount = exchange::kTileCount;
inline constexpr std::uint32_t kTileMemoryBytes = 512 * 1024;
// Every address and size the card moves is a whole number of these.
inline constexpr std::uint32_t kWordBytes = 4;
// The largest host memory window a Card accepts.
inline constexpr std::uint64_t kMaxHostBytes = 64ull << 20;

// Cost model, in cycles of kClockHz. A step starts on every tile at the same
// cycle and ends with a card-wide sync once its slowest tile is done.
//  - exchange send: kExchangeSetupCycles + kCyclesPerHop * hops to the
//    farthest receiver + bytes / kExchangeBytesPerCycle (rounded up); a tile
//    issues its sends one after another and a receiver is busy until its
//    last delivery lands.
//  - host copy: the same with kHost* constants and the hops between the tile
//    and the host port at physical tile 0; the single host link carries one
//    copy at a time, so the copies of a step queue behind each other.
//  - compute: kComputeSetupCycles + the codelet's work units, one per cycle;
//    the codelets of one tile run one after another.
// Hops are rows apart plus positions apart on the physical grid.
inline constexpr std::uint64_t kClockHz = 1'330'000'000;
inline constexpr std::uint64_t kSyncCycles = 32;
inline constexpr std::uint64_t kExchangeSetupCycles = 8;
inline constexpr std::uint64_t kCyclesPerHop = 2;
inline constexpr std::uint64_t kExchangeBytesPerCycle = 4;
inline constexpr std::uint64_t kHostSetupCycles = 400;
inline constexpr std::uint64_t kHostBytesPerCycle = 16;
inline constexpr std::uint64_t kComputeSetupCycles = 6;

// Exchange hops between two physical tiles.
std::uint32_t route_hops(std::uint16_t physical_from, std::uint16_t physical_to);

// Exchange hops between the host port and a logical tile; 0 only for the
// host-attached tile, logical 0. Precondition: tile < kTileCount.
std::uint32_t host_hops(Tile tile);

// Why the card refused a step. Nothing of a refused step has happened: the
// card checks the whole step before it moves a byte.
struct CardError {
  enum class Kind {
    NoMemory,     // the tile or host memory could not be mapped
    Tile,         // a tile number of kTileCount or more (tile)
    TileRange,    // [address, address + bytes) is not inside the tile's memory
    HostRange,    // [address, address + bytes) is not inside the host window
    Alignment,    // address or bytes not a whole number of words, or bytes 0
    Overlap,      // two writes to the same bytes of a tile in one step
    HostOverlap,  // two writes to the same bytes of host memory in one step
    NoReceiver,   // an exchange send without destinations
  };
  Kind kind;
  Tile tile = 0;
  std::uint64_t address = 0;
  std::uint64_t bytes = 0;
};

// One line for a person, e.g. "tile 5 range 0x7fff0 + 32 bytes is outside
// its 512 KiB".
std::string describe(const CardError& error);

// A byte range on a tile.
struct Place {
  Tile tile = 0;
  std::uint32_t address = 0;
};

// One copy between host memory and a tile, in either direction.
struct HostCopy {
  std::uint64_t host_address = 0;
  Tile tile = 0;
  std::uint32_t tile_address = 0;
  std::uint32_t bytes = 0;
};

// One exchange send: `bytes` from `from` to every place of `to` (a multicast
// when there are several). All sends of a step read their sources before
// any of them writes, so a tile may send and receive in the same step.
struct Send {
  Place from;
  std::uint32_t bytes = 0;
  std::vector<Place> to;
};

// A piece of work on one tile. `run` sees that tile's 512 KiB and nothing
// else; `work` is its cost in cycles.
struct Codelet {
  Tile tile = 0;
  std::uint64_t work = 0;
  std::function<void(std::span<std::byte> memory)> run;
};

enum class StepKind { Exchange, Compute };

// One step the card ran. Host copies count as exchange steps: they travel
// over the exchange to the host port.
struct Step {
  std::string operation;
  StepKind kind = StepKind::Exchange;
  // Card-wide syncs of exchange steps before this step.
  std::uint32_t epoch = 0;
  std::uint64_t start_cycle = 0;
  std::uint64_t end_cycle = 0;
};

// When one tile was busy with one step (an index into Card::steps()).
struct Sample {
  std::uint32_t step = 0;
  std::uint64_t start_cycle = 0;
  std::uint64_t end_cycle = 0;
};

struct Counters {
  std::uint64_t host_copies = 0;
  std::uint64_t host_bytes = 0;
  std::uint64_t sends = 0;
  std::uint64_t deliveries = 0;
  std::uint64_t exchange_bytes = 0;
  std::uint64_t codelets = 0;
  std::uint64_t max_hops = 0;
};

class Card {
 public:
  // A fresh card whose tile memories and host window (host_bytes, at most
  // kMaxHostBytes) read as zero. Memory is committed only where touched.
  static Result<Card, CardError> create(std::uint64_t host_bytes);

  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;
  Card(Card&&) noexcept;
  Card& operator=(Card&&) noexcept;
  ~Card();

  // Host memory window; the caller fills sources and reads results here.
  std::span<std::byte> host();

  // Each call is one step named `operation` in the trace. On error nothing
  // moved and the clock did not advance.
  Result<void, CardError> h2d(std::span<const HostCopy> copies, std::string_view operation);
  Result<void, CardError> d2h(std::span<const HostCopy> copies, std::string_view operation);
  Result<void, CardError> exchange(std::span<const Send> sends, std::string_view operation);
  Result<void, CardError> compute(std::span<const Codelet> codelets, std::string_view operation);

  // Fault model: the next step that delivers bytes (h2d, d2h or exchange)
  // inverts the first byte of its first destination.
  void corrupt_next_delivery();

  std::uint64_t cycles() const;
  const std::vector<Step>& steps() const;
  // The tile's samples in order. Precondition: tile < kTileCount.
  const std::vector<Sample>& samples(Tile tile) const;
  const Counters& counters() const;
  // The physical number of a logical tile. Precondition: tile < kTileCount.
  std::uint16_t physical(Tile tile) const;

 private:
  struct State;
  explicit Card(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A place where checked data was found wrong. `expected` and `found` are
// already written for a person (0x5a, or 12.5 for a number).
struct Mismatch {
  Tile tile = 0;
  std::uint32_t address = 0;
  std::string expected;
  std::string found;
};

// "data mismatch on tile 274 at address 0x40: expected 0x5a, found 0x00"
std::string describe(const Mismatch& mismatch);

// The known content of data that starts life at `origin`: byte i of it is
// pattern_byte(seed, origin, i). Different seeds, tiles or addresses give
// different bytes, so data that lands in the wrong place shows.
std::uint8_t pattern_byte(std::uint64_t seed, Place origin, std::uint32_t offset);
void fill_pattern(std::span<std::byte> out, std::uint64_t seed, Place origin);

// The first byte where `found` differs from `expected`, reported at
// `at.address` plus its offset; nothing when they agree. Spans of different
// sizes differ where the shorter one ends.
std::optional<Mismatch> check_bytes(std::span<const std::byte> found, std::span<const std::byte> expected, Place at);

// check_bytes against the pattern of `origin`.
std::optional<Mismatch> check_pattern(std::span<const std::byte> found, std::uint64_t seed, Place origin, Place at);

}  // namespace vrk::sim
