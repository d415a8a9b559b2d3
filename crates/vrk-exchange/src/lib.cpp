// Card formula and topology table; see vrk/exchange.h.
#include "vrk/exchange.h"

#include "vrk/base/escape.h"
#include "vrk/base/overloaded.h"

namespace vrk::exchange {
// Once the alternatives match, payloads are compared through their debug text, so a payload field
// that debug_string leaves out would not count towards equality. The index check comes first and
// settles Tile{3} against Count{3} without building any text.
bool ExchangeError::operator==(const ExchangeError& other) const {
  if (value.index() != other.value.index()) return false;
  return debug_string(*this) == debug_string(other);
}

// The visitor needs a lambda for each alternative, so adding one to Variant without a lambda here
// does not compile.
std::string debug_string(const ExchangeError& error) {
  return std::visit(base::Overloaded{
                        [](const ExchangeError::Tile& e) { return "Tile(" + std::to_string(e.tile) + ")"; },
                        [](const ExchangeError::DuplicateTile&) { return std::string("DuplicateTile"); },
                        [](const ExchangeError::Count& e) { return "Count(" + std::to_string(e.count) + ")"; },
                        [](const ExchangeError::ReceiverSet&) { return std::string("ReceiverSet"); },
                        [](const ExchangeError::Schedule& e) { return "Schedule(" + base::debug_quoted(e.text) + ")"; },
                        [](const ExchangeError::Address& e) { return "Address(" + std::to_string(e.address) + ")"; },
                        [](const ExchangeError::HostPacket&) { return std::string("HostPacket"); },
                    },
                    error.value);
}

// Logical 47 is pair 23, lane 1, which gives block 1 and row 0, turned round to row 22. Its column
// is 1, so the result is 22 * 64 + 1 + 2 = 1411.
std::uint16_t k410_logical_to_physical(std::uint16_t logical) {
  const std::uint16_t pair = logical / 2;
  const std::uint16_t lane = logical % 2;
  const std::uint16_t block = pair / 23;
  std::uint16_t row = pair % 23;
  // Even blocks run up the rows, odd blocks back down.
  if (block % 2 == 1) row = 22 - row;
  // Two blocks share four columns: the even block takes offsets 0 and 2, the odd one 1 and 3, with
  // the lane adding the 2.
  const std::uint16_t column = (block / 2) * 4 + block % 2;
  return static_cast<std::uint16_t>(row * 64 + column + lane * 2);
}

Topology Topology::k410() {
  Topology topology;
  topology.logical_to_physical.reserve(kTileCount);
  for (std::uint16_t logical = 0; logical < kTileCount; ++logical) {
    topology.logical_to_physical.push_back(k410_logical_to_physical(logical));
  }
  return topology;
}

// The bound is the table's own size, not kTileCount, so an empty table refuses even tile 0.
Result<std::uint16_t, ExchangeError> Topology::physical(std::uint16_t logical) const {
  if (logical >= logical_to_physical.size()) {
    return err(ExchangeError{ExchangeError::Tile{logical}});
  }
  return logical_to_physical[logical];
}

}  // namespace vrk::exchange
