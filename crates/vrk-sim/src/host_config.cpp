// The host runner's variables: tiles, size, address and the composition of
// steps, with every combination that cannot run refused by name.
#include <set>

#include "values.h"
#include "variables.h"
#include "vrk/base/escape.h"
#include "vrk/base/file.h"
#include "vrk/sim/runner.h"

namespace vrk::sim {

using values::bad;
using values::lookup;
using values::missing;
using values::parse_number;
using values::parse_switch;
using values::parse_tile;

std::string_view host_mode_name(HostMode mode) {
  switch (mode) {
    case HostMode::RoundTrip: return "H2D and D2H round trip";
    case HostMode::D2hOnly: return "initialized D2H";
    case HostMode::RemoteD2h: return "remote initialized D2H";
    case HostMode::ComputeRelay: return "H2D, compute, D2D, compute, D2H";
    case HostMode::Exchange: return "H2D, D2D relay, D2H";
    case HostMode::InitializedExchange: return "initialized D2D relay, D2H";
  }
  return "unknown";
}

// The offset of the result one past the last is also the size of the whole window, including the
// last guard.
std::uint64_t HostConfig::host_bytes() const { return result_offset(tiles.size()); }

std::uint64_t HostConfig::source_offset(std::size_t index) const { return std::uint64_t{bytes} * index; }

// All sources come first, then each result followed by its guard. With two tiles of 64 bytes, the
// results start at 128 and the second lies at 192 plus one guard. The room for sources is kept
// even in modes that send none.
std::uint64_t HostConfig::result_offset(std::size_t index) const {
  return source_offset(tiles.size()) + (std::uint64_t{bytes} + kHostGuardBytes) * index;
}

// The order matters: the address check needs the size, and the remote and window checks need the
// final tiles, size and mode. Variables that are unset leave the defaults of HostConfig in place.
Result<HostConfig, ConfigError> parse_host_config(const Environment& env) {
  constexpr std::string_view kTile = variables::kHostTile;
  constexpr std::string_view kTiles = variables::kHostTiles;
  constexpr std::string_view kBytes = variables::kHostBytes;
  constexpr std::string_view kAddress = variables::kHostAddress;
  HostConfig config;

  std::optional<std::string> tile = lookup(env, kTile);
  std::optional<std::string> tiles = lookup(env, kTiles);
  if (tile && tiles) return vrk::err(bad(kTiles, *tiles, "cannot be combined with VRK_HOST_TEST_TILE"));
  if (tile) {
    std::optional<Tile> number = parse_tile(*tile);
    if (!number) return vrk::err(bad(kTile, *tile, "not a tile number from 0 to 1471"));
    config.tiles = {*number};
  }
  if (tiles) {
    // Drops the default tiles, so that only the listed ones run.
    config.tiles.clear();
    std::set<Tile> seen;
    for (std::string_view item : base::split(*tiles, ',')) {
      std::optional<Tile> number = parse_tile(item);
      if (!number) {
        std::string reason = "\"";
        reason += base::hex_escaped(item);
        reason += "\" is not a tile number from 0 to 1471";
        return vrk::err(bad(kTiles, *tiles, std::move(reason)));
      }
      // A repeated tile would run the same steps twice on one block, so "5,9,5" is refused at its
      // third item. The set only finds repeats; the tiles keep the order in which they were
      // listed.
      if (!seen.insert(*number).second) {
        return vrk::err(bad(kTiles, *tiles, "tile " + std::to_string(*number) + " is listed twice"));
      }
      config.tiles.push_back(*number);
    }
  }

  if (std::optional<std::string> bytes = lookup(env, kBytes)) {
    std::optional<std::uint64_t> number = parse_number(*bytes);
    if (!number) return vrk::err(bad(kBytes, *bytes, "not a decimal byte count"));
    if (*number == 0) return vrk::err(bad(kBytes, *bytes, "the size must not be 0"));
    if (*number % kWordBytes != 0) return vrk::err(bad(kBytes, *bytes, "the size must be a multiple of 4"));
    // Compared as a 64-bit number, so a huge value is refused here and not cut down by the cast
    // below.
    if (*number > kTileMemoryBytes) return vrk::err(bad(kBytes, *bytes, "the size exceeds a tile's 512 KiB"));
    config.bytes = static_cast<std::uint32_t>(*number);
  }

  if (std::optional<std::string> address = lookup(env, kAddress)) {
    std::string_view text = *address;
    std::optional<std::uint64_t> number;
    // Without the prefix the number stays empty, so "1000" gets the same error as a value with bad
    // digits.
    if (text.starts_with("0x") || text.starts_with("0X")) number = parse_number(text.substr(2), base::Radix::Hex);
    if (!number) return vrk::err(bad(kAddress, *address, "not a hexadecimal address with the prefix 0x"));
    if (*number % kWordBytes != 0) {
      return vrk::err(bad(kAddress, *address, "the address must be a multiple of 4"));
    }
    // The size is compared with the room that is left, because adding it to a huge address could
    // wrap around. The first test keeps the subtraction from going below zero. At 0x7fffc 4 bytes
    // are left, so a size of 4 fits and 8 is refused.
    if (*number > kTileMemoryBytes || config.bytes > kTileMemoryBytes - *number) {
      return vrk::err(
          bad(kAddress, *address, std::to_string(config.bytes) + " bytes from here run past the tile's 512 KiB"));
    }
    config.address = static_cast<std::uint32_t>(*number);
  }

  struct ModeSwitch {
    std::string_view variable;
    HostMode mode;
  };
  static constexpr ModeSwitch kModes[] = {
      {variables::kHostD2hOnly, HostMode::D2hOnly},
      {variables::kHostRemoteD2h, HostMode::RemoteD2h},
      {variables::kHostComputeRelay, HostMode::ComputeRelay},
      {variables::kHostExchange, HostMode::Exchange},
  };
  // Remembers the first switch that is on, so that a second one can be refused with both names. If
  // none is on, the default mode stays.
  std::optional<std::string_view> chosen;
  for (const ModeSwitch& mode : kModes) {
    Result<bool, ConfigError> on = parse_switch(env, mode.variable);
    if (!on) return vrk::err(on.error());
    if (!*on) continue;
    if (chosen) {
      return vrk::err(bad(mode.variable, "1", "cannot be combined with " + std::string(*chosen)));
    }
    chosen = mode.variable;
    config.mode = mode.mode;
  }
  constexpr std::string_view kInitialized = variables::kHostInitializedExchange;
  Result<bool, ConfigError> initialized = parse_switch(env, kInitialized);
  if (!initialized) return vrk::err(initialized.error());
  if (*initialized) {
    // This switch refines the exchange mode and does not stand beside it, so it is missing from
    // the table and handled after the loop.
    if (config.mode != HostMode::Exchange) {
      return vrk::err(bad(kInitialized, "1", "needs VRK_HOST_TEST_EXCHANGE=1"));
    }
    config.mode = HostMode::InitializedExchange;
  }

  if (config.mode == HostMode::RemoteD2h) {
    for (Tile remote : config.tiles) {
      // A tile with 0 hops sits at the host port itself, and one such tile is enough to refuse the
      // whole list. The error names the variable that supplied the tile, or asks for one if the
      // tile came from the defaults.
      if (host_hops(remote) != 0) continue;
      std::string reason = "tile " + std::to_string(remote) +
                           " is attached to the host port; VRK_HOST_TEST_REMOTE_D2H needs remote tiles";
      if (tiles) return vrk::err(bad(kTiles, *tiles, reason));
      if (tile) return vrk::err(bad(kTile, *tile, reason));
      return vrk::err(missing(kTile, "VRK_HOST_TEST_REMOTE_D2H needs a remote tile"));
    }
  }

  // Sources, results and guards count together. 64 tiles of 512 KiB already need 64 MiB before the
  // guards are added, so they are refused.
  if (config.host_bytes() > kMaxHostBytes) {
    return vrk::err(bad(kBytes, std::to_string(config.bytes),
                        std::to_string(config.tiles.size()) + " tiles of this size do not fit the 64 MiB host window"));
  }
  return config;
}

}  // namespace vrk::sim
