// The host transfer runner's compositions. Every listed tile plays the same
// composition at the same address; their results land in disjoint host
// ranges with guards between them, and every range and guard is checked
// once all ranges have been written, so a copy that strays shows.
#include <charconv>
#include <cstring>

#include "vrk/sim/runner.h"

namespace vrk::sim {
namespace {

constexpr std::uint64_t kSeed = 0x5652'4b2d'484f'5354ull;
// The complement makes the guard seed differ from the data seed, so guards and blocks are not
// filled from the same one.
constexpr std::uint64_t kGuardSeed = ~kSeed;

// Relays go half a card away: to the tile 736 logical numbers on.
Tile relay_partner(Tile tile) { return static_cast<Tile>((tile + kTileCount / 2) % kTileCount); }

// Works in place on whole 32-bit words, wrapping on overflow, and leaves up to 3 trailing bytes
// alone. The memcpy calls avoid any need for alignment.
void transform_words(std::span<std::byte> bytes, std::uint32_t multiply, std::uint32_t add) {
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t word;
    std::memcpy(&word, bytes.data() + i, 4);
    word = word * multiply + add;
    std::memcpy(bytes.data() + i, &word, 4);
  }
}

// The two compute steps of the compute relay, so that the result depends on
// both having run on the right data in the right order.
void before_relay(std::span<std::byte> bytes) { transform_words(bytes, 3, 1); }
// A word of 0 becomes 1 in the first step and 0x1d81f5c6 here. In the opposite order it would end
// as 0x7ddf7440, so swapped steps show up in the check.
void after_relay(std::span<std::byte> bytes) { transform_words(bytes, 0x9e3779b1u, 0x7f4a7c15u); }

// In these modes the data ends on the partner tile, which decides where the results are read from.
bool relays(HostMode mode) {
  return mode == HostMode::Exchange || mode == HostMode::InitializedExchange || mode == HostMode::ComputeRelay;
}

// In these modes the tiles write their own patterns and no source is sent from the host.
bool device_initialized(HostMode mode) {
  return mode == HostMode::D2hOnly || mode == HostMode::RemoteD2h || mode == HostMode::InitializedExchange;
}

}  // namespace

Outcome run_host(const HostConfig& config, const Options& options) {
  auto made = Card::create(config.host_bytes());
  if (!made) return failed(made.error());
  Card& card = *made;
  const std::uint32_t bytes = config.bytes;
  const std::uint32_t address = config.address;
  auto host_range = [&](std::uint64_t offset, std::uint64_t size) { return card.host().subspan(offset, size); };

  // The guards are filled before any step runs. Their pattern is keyed by the listed tile and the
  // address just past its block, and the check at the end must use the same key.
  for (std::size_t i = 0; i < config.tiles.size(); ++i) {
    Tile tile = config.tiles[i];
    fill_pattern(host_range(config.result_offset(i) + bytes, kHostGuardBytes), kGuardSeed, {tile, address + bytes});
  }

  // Both branches leave the same bytes on a tile, since seed and place are the same. The expected
  // data therefore does not depend on how the tile was filled.
  if (device_initialized(config.mode)) {
    std::vector<Codelet> initializers;
    initializers.reserve(config.tiles.size());
    for (Tile tile : config.tiles) {
      initializers.push_back({tile, bytes / 4, [tile, address, bytes](std::span<std::byte> memory) {
                                fill_pattern(memory.subspan(address, bytes), kSeed, {tile, address});
                              }});
    }
    VRK_SIM_STEP(card.compute(initializers, "initialize"));
  } else {
    std::vector<HostCopy> copies;
    for (std::size_t i = 0; i < config.tiles.size(); ++i) {
      Tile tile = config.tiles[i];
      fill_pattern(host_range(config.source_offset(i), bytes), kSeed, {tile, address});
      copies.push_back({config.source_offset(i), tile, address, bytes});
    }
    VRK_SIM_STEP(card.h2d(copies, "h2d"));
  }

  // The caller's function maps each listed tile to the one that computes: the tile itself before
  // the relay, its partner after it. The transform covers the same address range in both cases.
  auto compute_on = [&](auto tiles_of, void (*transform)(std::span<std::byte>), std::string_view name) {
    std::vector<Codelet> codelets;
    codelets.reserve(config.tiles.size());
    for (Tile tile : config.tiles) {
      codelets.push_back({tiles_of(tile), bytes / 4, [address, bytes, transform](std::span<std::byte> memory) {
                            transform(memory.subspan(address, bytes));
                          }});
    }
    return card.compute(codelets, name);
  };
  auto itself = [](Tile tile) { return tile; };

  if (config.mode == HostMode::ComputeRelay) VRK_SIM_STEP(compute_on(itself, before_relay, "compute_before_relay"));
  if (relays(config.mode)) {
    std::vector<Send> sends;
    sends.reserve(config.tiles.size());
    // The block keeps its address and changes only its tile. Tile 700 sends to 1436, and tile 1436
    // would send to 700.
    for (Tile tile : config.tiles) sends.push_back({{tile, address}, bytes, {{relay_partner(tile), address}}});
    VRK_SIM_STEP(card.exchange(sends, "relay"));
  }
  if (config.mode == HostMode::ComputeRelay) {
    VRK_SIM_STEP(compute_on(relay_partner, after_relay, "compute_after_relay"));
  }

  auto holder = [&](Tile tile) { return relays(config.mode) ? relay_partner(tile) : tile; };
  std::vector<HostCopy> copies;
  for (std::size_t i = 0; i < config.tiles.size(); ++i) {
    // The host range belongs to the listed tile at index i, even when the bytes are fetched from
    // its partner.
    copies.push_back({config.result_offset(i), holder(config.tiles[i]), address, bytes});
  }
  if (options.corrupt) card.corrupt_next_delivery();
  VRK_SIM_STEP(card.d2h(copies, "d2h"));

  std::vector<std::byte> expected(bytes);
  for (std::size_t i = 0; i < config.tiles.size(); ++i) {
    Tile tile = config.tiles[i];
    // The pattern is keyed by the tile the data started on, not by its holder, because a relay
    // moves the bytes unchanged. The holder only serves to name the place of a mismatch.
    fill_pattern(expected, kSeed, {tile, address});
    if (config.mode == HostMode::ComputeRelay) {
      before_relay(expected);
      after_relay(expected);
    }
    if (auto wrong = check_bytes(host_range(config.result_offset(i), bytes), expected, {holder(tile), address})) {
      return failed(*wrong);
    }
    if (auto wrong = check_pattern(host_range(config.result_offset(i) + bytes, kHostGuardBytes), kGuardSeed,
                                   {tile, address + bytes}, {holder(tile), address + bytes})) {
      return failed(*wrong);
    }
  }

  std::string tiles;
  for (Tile tile : config.tiles) {
    if (!tiles.empty()) tiles += ',';
    tiles += std::to_string(tile);
  }
  // A 32-bit address has at most 8 hexadecimal digits, so it fits. The end is marked by hand
  // because to_chars writes no terminator.
  char address_text[16];
  *std::to_chars(address_text, address_text + 15, address, 16).ptr = '\0';
  // The microseconds are rounded down. Multiplying before dividing keeps times under a second from
  // becoming 0.
  return std::string(host_mode_name(config.mode)) + " of " + std::to_string(bytes) + " bytes at 0x" + address_text +
         " on tiles " + tiles + ": " + std::to_string(card.counters().host_copies) + " host copies, " +
         std::to_string(card.counters().sends) + " relays, up to " + std::to_string(card.counters().max_hops) +
         " hops, " + std::to_string(card.cycles()) + " cycles (" +
         std::to_string(card.cycles() * 1'000'000 / kClockHz) + " us)";
}

}  // namespace vrk::sim
