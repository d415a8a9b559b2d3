// The suite's launches; see vrk/runtime/launches.h. The tables are in the suite's source
// order of tests.
#include "vrk/runtime/launches.h"

#include <cstdint>
#include <utility>

#include "vrk/contract.h"
#include "vrk/exchange.h"
#include "vrk/runtime/scenario.h"

namespace vrk::e2e {
namespace {

using namespace contract::variables;

// A variable of the contract set to `value`.
EnvPair set(std::string_view name, std::string value) { return EnvPair{std::string(name), std::move(value)}; }

// The launch text is the same for each launch built here, so only the capability and the
// environment tell two of them apart. An empty environment, as in the local round trip, adds no
// variable at all.
Launch host(std::string capability, std::vector<EnvPair> environment) {
  return Launch{Runner::Host, std::move(environment), std::string(kHostLaunchText), std::move(capability)};
}

// The name travels in kGraphTest, the one variable such a launch sets. It is a value for the
// runner and not a label, so changing it changes what is asked for, while the capability may be
// reworded freely.
Launch graph(std::string name, std::string launch_text, std::string capability) {
  return Launch{Runner::Hardware, {set(kGraphTest, std::move(name))}, std::move(launch_text), std::move(capability)};
}

}  // namespace

// The parameter hides the function of the same name, so the call must be qualified to reach the
// overload that takes a path. The path string is a temporary that lives until that call returns,
// which is long enough for its c_str().
ExitStatus launch(const DeviceGuard& guard, const Launch& launch, std::source_location where) {
  return e2e::launch(guard, runner_path(guard.supervisor().runner_dir(), launch.runner).c_str(), launch.environment,
                     launch.launch_text, where);
}

namespace launches {

Launch initialized_local_tile_d2h_works() { return host("initialized tile D2H", {set(kHostD2hOnly, "1")}); }

Launch local_h2d_and_d2h_round_trip_works() { return host("local H2D and D2H", {}); }

Launch initialized_d2d_relay_and_d2h_work() {
  return host("initialized D2D relay and D2H", {set(kHostExchange, "1"), set(kHostInitializedExchange, "1")});
}

// Without kHostInitializedExchange, which the relay launch above sets beside kHostExchange, and
// with an explicit size of 2048 bytes.
Launch large_h2d_timed_relay_and_d2h_composition_works() {
  return host("large H2D, timed D2D relay, and D2H composition", {set(kHostExchange, "1"), set(kHostBytes, "2048")});
}

Launch h2d_compute_d2d_compute_d2h_works() {
  return host("H2D, compute, D2D, compute, and D2H composition", {set(kHostComputeRelay, "1"), set(kHostBytes, "4")});
}

Launch remote_tile_h2d_and_d2h_work() {
  return host("remote-tile H2D and D2H", {set(kHostTile, "1471"), set(kHostBytes, "8192")});
}

// The range starts at 0x60000 and is 65536 (0x10000) bytes long, so it ends just before 0x70000.
// Change the address and the size together.
Launch high_address_large_h2d_and_d2h_work() {
  return host("64-KiB high-address H2D and D2H",
              {set(kHostTile, "100"), set(kHostBytes, "65536"), set(kHostAddress, "0x60000")});
}

// Same tile and size as the remote-tile round trip; kHostRemoteD2h is the one setting that
// differs.
Launch initialized_remote_tile_d2h_works() {
  return host("remote-tile initialized D2H",
              {set(kHostRemoteD2h, "1"), set(kHostTile, "1471"), set(kHostBytes, "8192")});
}

Launch distinct_sources_can_write_disjoint_host_ranges() {
  return host("distinct multi-source D2H", {set(kHostTiles, "1471,274"), set(kHostBytes, "64")});
}

// The field tiles are physical numbers while the list for the runner holds logical ones, so each
// is translated first. The list keeps the physical order, and its logical numbers need not ascend.
// A tile without a logical number fails the test here, before anything is launched.
Launch host_routes_cover_every_endpoint_field() {
  const exchange::Topology topology = exchange::Topology::k410();
  std::vector<std::uint16_t> logical_tiles;
  for (const std::uint16_t physical : endpoint_field_tiles()) {
    logical_tiles.push_back(logical_tile_of(topology, physical));
  }
  return host("host routes spanning every endpoint field",
              {set(kHostTiles, tile_list(logical_tiles)), set(kHostBytes, "64")});
}

// The seeds are constants, so each run asks for the same tiles. Each entry pairs a seed with a
// size and gives one launch with eight distinct tiles.
std::vector<Launch> randomized_multi_tile_host_round_trips_work() {
  struct Parameters {
    std::uint64_t seed;
    std::uint32_t bytes;
  };
  static constexpr Parameters parameters[] = {
      {0x243f6a8885a308d3, 4},
      {0x13198a2e03707344, 1024},
      {0xa4093822299f31d0, 8192},
  };
  std::vector<Launch> launches;
  for (const auto& [seed, bytes] : parameters) {
    // The list and the size are built once and used in both the capability and the environment, so
    // the reported text shows exactly what the runner was given.
    const std::string tiles = tile_list(draw_tiles(seed, 8));
    const std::string size = std::to_string(bytes);
    launches.push_back(host("randomized host round trip seed=" + hex(seed) + " bytes=" + size + " tiles=" + tiles,
                            {set(kHostTiles, tiles), set(kHostBytes, size)}));
  }
  return launches;
}

Launch all_tile_reduction_works() {
  return graph("reduction", "launch reduction hardware test runner", "all-tile reduction graph");
}

Launch sparse_compute_to_dense_exchange_works() {
  return graph("reduction-permutation", "launch compute-to-exchange hardware test runner",
               "sparse compute followed by an all-tile exchange");
}

Launch all_tile_permutation_works() {
  return graph("permutation", "launch permutation hardware test runner", "all-tile permutation graph");
}

Launch direct_multicast_works() {
  return graph("fanout", "launch direct multicast hardware test runner", "single-source multicast graph");
}

Launch multicast_receiver_can_send_in_same_phase() {
  return graph("multicast", "launch multicast hardware test runner",
               "multicast graph with a receiver that sends in the same phase");
}

// The launch carries nothing but the seed. The environment holds it in decimal and the capability
// in hexadecimal: a seed of 255 would be passed as 255 and shown as 0xff.
std::vector<Launch> randomized_static_d2d_graphs_work() {
  static constexpr std::uint64_t seeds[] = {0x56524b2d53544143, 0x6a09e667f3bcc909, 0xbb67ae8584caa73b};
  std::vector<Launch> launches;
  for (const std::uint64_t seed : seeds) {
    launches.push_back(Launch{Runner::Randomized,
                              {set(kRandomSeed, std::to_string(seed))},
                              "launch randomized hardware test runner",
                              "randomized exchange graph seed " + hex(seed)});
  }
  return launches;
}

// The path is handed on unchanged, so the caller must look for the profile under the same string.
Launch blocked_gemm_with_cycle_profile_works(const std::string& profile_path) {
  return Launch{Runner::Gemm,
                {set(kGemmDimension, "128"), set(kProfileOutput, profile_path)},
                "launch profiled blocked GEMM hardware test runner",
                "blocked GEMM with per-tile cycle profile"};
}

}  // namespace launches
}  // namespace vrk::e2e
