// The runner contract: the four runner executables of the stack, and the VRK_
// variables through which a launch configures them. The suite launches them by
// these names, the simulated card plays them, the benchmarks replay their
// launches; all take the names from here. Constant; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vrk::contract {

enum class Runner : std::uint8_t { Hardware, Host, Randomized, Gemm };

// Every runner, in the order above.
inline constexpr Runner kRunners[] = {Runner::Hardware, Runner::Host, Runner::Randomized, Runner::Gemm};

// The executable's file name: "vrk-hardware-e2e", "vrk-host-e2e",
// "vrk-randomized-e2e" or "vrk-gemm-e2e"; also the prefix of every line a
// runner prints.
constexpr std::string_view executable(Runner runner) {
  switch (runner) {
    case Runner::Hardware: return "vrk-hardware-e2e";
    case Runner::Host: return "vrk-host-e2e";
    case Runner::Randomized: return "vrk-randomized-e2e";
    case Runner::Gemm: return "vrk-gemm-e2e";
  }
  return "vrk-runner";
}

// The variables, by name. Each literal is NUL-terminated, so data() may go to
// getenv.
namespace variables {

// Every runner: the card of a pool the launch runs on (unset for the one card
// of a host without card ids), and which attempt of its test the launch is
// part of, from 2 on (unset for the first: a test run again on another card
// after a failure).
inline constexpr std::string_view kCard = "VRK_CARD";
inline constexpr std::string_view kAttempt = "VRK_ATTEMPT";

// vrk-hardware-e2e: the exchange graph to build and run.
inline constexpr std::string_view kGraphTest = "VRK_GRAPH_TEST";

// vrk-host-e2e: tiles, size, address and at most one mode switch.
inline constexpr std::string_view kHostTile = "VRK_HOST_TEST_TILE";
inline constexpr std::string_view kHostTiles = "VRK_HOST_TEST_TILES";
inline constexpr std::string_view kHostBytes = "VRK_HOST_TEST_BYTES";
inline constexpr std::string_view kHostAddress = "VRK_HOST_TEST_ADDRESS";
inline constexpr std::string_view kHostD2hOnly = "VRK_HOST_TEST_D2H_ONLY";
inline constexpr std::string_view kHostRemoteD2h = "VRK_HOST_TEST_REMOTE_D2H";
inline constexpr std::string_view kHostComputeRelay = "VRK_HOST_TEST_COMPUTE_RELAY";
inline constexpr std::string_view kHostExchange = "VRK_HOST_TEST_EXCHANGE";
inline constexpr std::string_view kHostInitializedExchange = "VRK_HOST_TEST_INITIALIZED_EXCHANGE";

// vrk-randomized-e2e: the seed of its graphs, in decimal.
inline constexpr std::string_view kRandomSeed = "VRK_RANDOM_SEED";

// vrk-gemm-e2e: the matrices' dimension and the path of its cycle profile.
inline constexpr std::string_view kGemmDimension = "VRK_GEMM_DIMENSION";
inline constexpr std::string_view kProfileOutput = "VRK_PROFILE_OUTPUT";

}  // namespace variables

// The variables of `runner`'s configuration, those a launch sets for that
// runner alone; every runner reads kCard and kAttempt besides.
std::span<const std::string_view> configuration(Runner runner);

}  // namespace vrk::contract
