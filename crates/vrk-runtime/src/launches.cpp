// The suite's launches; see vrk/runtime/launches.h. The tables are in the suite's source
// order of tests.
#include "vrk/runtime/launches.h"

#include <cstdint>
#include <utility>

#include "vrk/exchange.h"
#include "vrk/runtime/scenario.h"

namespace vrk::e2e {
namespace {

// The launch text is the same kHostLaunchText that host_test() passes, so a host runner that
// cannot be started fails with the same words on either path. The capability is the text for
// require_success(), which reports a runner that ran but did not succeed.
Launch host(std::string capability, std::vector<EnvPair> environment) {
  return Launch{Runner::Host, std::move(environment), std::string(kHostLaunchText), std::move(capability)};
}

// These launches share one runner executable and differ in the value of VRK_GRAPH_TEST and in
// their two texts.
Launch graph(std::string name, std::string launch_text, std::string capability) {
  return Launch{Runner::Hardware, {{"VRK_GRAPH_TEST", std::move(name)}}, std::move(launch_text), std::move(capability)};
}

}  // namespace

// The parameter hides the function of the same name, so the call below needs its e2e:: qualifier.
// A runner that ends badly is not a failure here: its status is returned, and the capability is
// left for the caller to report.
ExitStatus launch(const DeviceGuard& guard, const Launch& launch, std::source_location where) {
  // The temporary path string lives until the whole call returns, so its c_str() stays valid while
  // the runner is running.
  return e2e::launch(guard, runner_path(guard.supervisor().runner_dir(), launch.runner).c_str(), launch.environment,
                     launch.launch_text, where);
}

namespace launches {

Launch initialized_local_tile_d2h_works() { return host("initialized tile D2H", {{"VRK_HOST_TEST_D2H_ONLY", "1"}}); }

// With no pairs of its own, this launch gives the runner just the suite's environment and, if
// there is one, the card's id.
Launch local_h2d_and_d2h_round_trip_works() { return host("local H2D and D2H", {}); }

Launch initialized_d2d_relay_and_d2h_work() {
  return host("initialized D2D relay and D2H",
              {{"VRK_HOST_TEST_EXCHANGE", "1"}, {"VRK_HOST_TEST_INITIALIZED_EXCHANGE", "1"}});
}

Launch large_h2d_timed_relay_and_d2h_composition_works() {
  return host("large H2D, timed D2D relay, and D2H composition",
              {{"VRK_HOST_TEST_EXCHANGE", "1"}, {"VRK_HOST_TEST_BYTES", "2048"}});
}

Launch h2d_compute_d2d_compute_d2h_works() {
  return host("H2D, compute, D2D, compute, and D2H composition",
              {{"VRK_HOST_TEST_COMPUTE_RELAY", "1"}, {"VRK_HOST_TEST_BYTES", "4"}});
}

Launch remote_tile_h2d_and_d2h_work() {
  return host("remote-tile H2D and D2H", {{"VRK_HOST_TEST_TILE", "1471"}, {"VRK_HOST_TEST_BYTES", "8192"}});
}

// The 65536 bytes are the 64 KiB named in the capability text, so change both together.
Launch high_address_large_h2d_and_d2h_work() {
  return host("64-KiB high-address H2D and D2H",
              {{"VRK_HOST_TEST_TILE", "100"}, {"VRK_HOST_TEST_BYTES", "65536"}, {"VRK_HOST_TEST_ADDRESS", "0x60000"}});
}

Launch initialized_remote_tile_d2h_works() {
  return host("remote-tile initialized D2H",
              {{"VRK_HOST_TEST_REMOTE_D2H", "1"}, {"VRK_HOST_TEST_TILE", "1471"}, {"VRK_HOST_TEST_BYTES", "8192"}});
}

Launch distinct_sources_can_write_disjoint_host_ranges() {
  return host("distinct multi-source D2H", {{"VRK_HOST_TEST_TILES", "1471,274"}, {"VRK_HOST_TEST_BYTES", "64"}});
}

// The fields to cover belong to physical tiles, while the list passed on holds logical ones, so
// each is translated first. logical_tile_of() fails the test when a tile has no match, which
// happens here, before any runner starts.
Launch host_routes_cover_every_endpoint_field() {
  const exchange::Topology topology = exchange::Topology::k410();
  std::vector<std::uint16_t> logical_tiles;
  for (const std::uint16_t physical : endpoint_field_tiles()) {
    logical_tiles.push_back(logical_tile_of(topology, physical));
  }
  return host("host routes spanning every endpoint field",
              {{"VRK_HOST_TEST_TILES", tile_list(logical_tiles)}, {"VRK_HOST_TEST_BYTES", "64"}});
}

// The seeds are fixed, so each run draws the same tiles: eight distinct ones per seed, listed in
// ascending order because draw_tiles() returns a set.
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
    const std::string tiles = tile_list(draw_tiles(seed, 8));
    const std::string size = std::to_string(bytes);
    // The text and the environment use the same strings, so a failure names exactly the tiles and
    // size the runner got. They are copied, not moved, because the order in which the arguments
    // are evaluated is unspecified.
    launches.push_back(host("randomized host round trip seed=" + hex(seed) + " bytes=" + size + " tiles=" + tiles,
                            {{"VRK_HOST_TEST_TILES", tiles}, {"VRK_HOST_TEST_BYTES", size}}));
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

// The runner gets the seed in decimal and the message shows it in hexadecimal: 0x6a09e667f3bcc909
// is passed as 7640891576956012809. The last seed is above the signed 64-bit range, so the type
// must stay unsigned.
std::vector<Launch> randomized_static_d2d_graphs_work() {
  static constexpr std::uint64_t seeds[] = {0x56524b2d53544143, 0x6a09e667f3bcc909, 0xbb67ae8584caa73b};
  std::vector<Launch> launches;
  for (const std::uint64_t seed : seeds) {
    launches.push_back(Launch{Runner::Randomized,
                              {{"VRK_RANDOM_SEED", std::to_string(seed)}},
                              "launch randomized hardware test runner",
                              "randomized exchange graph seed " + hex(seed)});
  }
  return launches;
}

// The caller chooses the path, which is passed on unchanged; nothing here creates, checks or
// removes the file.
Launch blocked_gemm_with_cycle_profile_works(const std::string& profile_path) {
  return Launch{Runner::Gemm,
                {{"VRK_GEMM_DIMENSION", "128"}, {"VRK_PROFILE_OUTPUT", profile_path}},
                "launch profiled blocked GEMM hardware test runner",
                "blocked GEMM with per-tile cycle profile"};
}

}  // namespace launches
}  // namespace vrk::e2e
