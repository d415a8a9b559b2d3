// The card's tile topology: the fixed logical-to-physical tile formula of the
// K410 card and a table of it. Pure arithmetic; values are immutable after
// construction and may be read from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vrk/result.h"

namespace vrk::exchange {

// Logical tiles of the card: 0 to kTileCount - 1. Physical tiles are
// row * 64 + position, rows 0 to 22, positions 0 to 63.
inline constexpr std::uint16_t kTileCount = 1472;
inline constexpr std::uint16_t kRowCount = 23;
inline constexpr std::uint16_t kTilesPerRow = 64;

// The exchange library's error. Only Tile is raised by the topology; the
// others name faults of exchange programs and are kept for their callers.
struct ExchangeError {
  struct Tile {
    std::uint16_t tile;
  };
  struct DuplicateTile {};
  struct Count {
    std::uint32_t count;
  };
  struct ReceiverSet {};
  struct Schedule {
    std::string_view text;
  };  // always a static text
  struct Address {
    std::uint32_t address;
  };
  struct HostPacket {};
  using Variant = std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket>;

  Variant value;

  bool operator==(const ExchangeError& other) const;
};

// Debug form: the variant name, then the payload in parentheses when there is
// one: Tile(1472), DuplicateTile, Schedule("text").
std::string debug_string(const ExchangeError& error);

// The card formula. Defined for every 16-bit input and does no range check:
// only 0..1471 name card tiles, and on those it is a bijection onto 0..1471.
std::uint16_t k410_logical_to_physical(std::uint16_t logical);

// The card topology: entry i of logical_to_physical is the physical tile of
// logical tile i.
struct Topology {
  std::vector<std::uint16_t> logical_to_physical;

  // All 1472 tiles of the card, by k410_logical_to_physical.
  static Topology k410();

  // The physical tile of `logical`, or Tile(logical) when the table has no
  // such entry.
  Result<std::uint16_t, ExchangeError> physical(std::uint16_t logical) const;
};

}  // namespace vrk::exchange
