// The runner contract's tables; see vrk/contract.h.
#include "vrk/contract.h"

namespace vrk::contract {

// Maps a runner to the list of variable names kept for it. The tables have static storage, so the
// returned span stays valid after the call and repeated calls view the same arrays.
std::span<const std::string_view> configuration(Runner runner) {
  using namespace variables;
  static constexpr std::string_view kHardware[] = {kGraphTest};
  static constexpr std::string_view kHost[] = {kHostTile,         kHostTiles,    kHostBytes,
                                               kHostAddress,      kHostD2hOnly,  kHostRemoteD2h,
                                               kHostComputeRelay, kHostExchange, kHostInitializedExchange};
  static constexpr std::string_view kRandomized[] = {kRandomSeed};
  static constexpr std::string_view kGemm[] = {kGemmDimension, kProfileOutput};
  switch (runner) {
    case Runner::Hardware: return kHardware;
    case Runner::Host: return kHost;
    case Runner::Randomized: return kRandomized;
    case Runner::Gemm: return kGemm;
  }
  // Reached for a value with no case above: the caller gets an empty span.
  return {};
}

}  // namespace vrk::contract
