// Hardware end-to-end suite: eighteen tests, each driving the card through
// one runner executable under the device lock. Each test's name stands at
// column 4 of its HW(...) line; the catalogue at the end records that place.
#include "suite.h"

using namespace vrk::e2e;

// clang-format off
// Host transfer tests: each runs the host runner once with a fixed list of
// variables; the runner's exit status is the verdict.

// Reads back data the tile initialized itself; nothing is sent from the host.
// The local tile is the runner's default tile.
HW(initialized_local_tile_d2h_works) {
  const auto _device = device();
  static constexpr EnvPair environment[] = {
      {"VRK_HOST_TEST_D2H_ONLY", "1"},
  };
  const ExitStatus status = host_test(environment);
  require_success("initialized tile D2H", status);
}

HW(local_h2d_and_d2h_round_trip_works) {
  const auto _device = device();
  require_success("local H2D and D2H", host_test({}));  // the runner's default
}

// A device-to-device relay from tile-initialized data, then its D2H read.
HW(initialized_d2d_relay_and_d2h_work) {
  const auto _device = device();
  static constexpr EnvPair environment[] = {
      {"VRK_HOST_TEST_EXCHANGE", "1"},
      {"VRK_HOST_TEST_INITIALIZED_EXCHANGE", "1"},
  };
  const ExitStatus status = host_test(environment);
  require_success("initialized D2D relay and D2H", status);
}

// 2048 bytes in from the host, relayed between tiles with the exchange
// timed, and read back.
HW(large_h2d_timed_relay_and_d2h_composition_works) {
  const auto _device = device();
  static constexpr EnvPair environment[] = {
      {"VRK_HOST_TEST_EXCHANGE", "1"},
      {"VRK_HOST_TEST_BYTES", "2048"},
  };
  const ExitStatus status = host_test(environment);
  require_success("large H2D, timed D2D relay, and D2H composition", status);
}

// Host to device, compute, device to device, compute, device to host, on one
// 32-bit word.
HW(h2d_compute_d2d_compute_d2h_works) {
  const auto _device = device();
  static constexpr EnvPair environment[] = {
      {"VRK_HOST_TEST_COMPUTE_RELAY", "1"},
      {"VRK_HOST_TEST_BYTES", "4"},
  };
  const ExitStatus status = host_test(environment);
  require_success("H2D, compute, D2D, compute, and D2H composition", status);
}

// The last logical tile, far from the host link, with 8 KiB each way.
// It shares its physical row with the tiles of the first block.
HW(remote_tile_h2d_and_d2h_work) {
  const auto _device = device();
  static constexpr EnvPair environment[] = {
      {"VRK_HOST_TEST_TILE", "1471"},
      {"VRK_HOST_TEST_BYTES", "8192"},
  };
  const ExitStatus status = host_test(environment);
  require_success("remote-tile H2D and D2H", status);
}

// 64 KiB at address 0x60000: the transfer ends in the top quarter of the
// tile's memory.
HW(high_address_large_h2d_and_d2h_work) {
  const auto _device = device();
  static constexpr EnvPair environment[] = {
      {"VRK_HOST_TEST_TILE", "100"},
      {"VRK_HOST_TEST_BYTES", "65536"},
      {"VRK_HOST_TEST_ADDRESS", "0x60000"},
  };
  const ExitStatus status = host_test(environment);
  require_success("64-KiB high-address H2D and D2H", status);
}

// Reads back data that the remote tile initialized itself: switch, tile and
// size, in that order.
HW(initialized_remote_tile_d2h_works) {
  const auto _device = device();
  static constexpr EnvPair environment[] = {
      {"VRK_HOST_TEST_REMOTE_D2H", "1"},
      {"VRK_HOST_TEST_TILE", "1471"},
      {"VRK_HOST_TEST_BYTES", "8192"},
  };
  const ExitStatus status = host_test(environment);
  require_success("remote-tile initialized D2H", status);
}

// Two source tiles write disjoint ranges of host memory; neither may touch
// the other's range.
HW(distinct_sources_can_write_disjoint_host_ranges) {
  const auto _device = device();
  static constexpr EnvPair environment[] = {
      {"VRK_HOST_TEST_TILES", "1471,274"},
      {"VRK_HOST_TEST_BYTES", "64"},
  };
  const ExitStatus status = host_test(environment);
  require_success("distinct multi-source D2H", status);
}

// One run over 86 tiles chosen by their physical numbers, so that every
// endpoint field of a route takes every value it can.
HW(host_routes_cover_every_endpoint_field) {
  const auto _device = device();
  // The runner takes logical tiles; the fields to cover are those of the
  // physical numbers: every low-six-bit value and every row. Each physical
  // tile is translated back by searching the logical tiles in order.
  const Topology topology = Topology::k410();
  const std::vector<std::uint16_t> physical_tiles = endpoint_field_tiles();
  std::string logical_tiles;
  for (const std::uint16_t physical : physical_tiles) {
    const std::uint16_t logical = logical_tile_of(topology, physical);
    if (!logical_tiles.empty()) logical_tiles += ',';
    logical_tiles += std::to_string(logical);
  }
  const EnvPair environment[] = {
      {"VRK_HOST_TEST_TILES", logical_tiles},
      {"VRK_HOST_TEST_BYTES", "64"},
  };
  const ExitStatus status = host_test(environment);
  require_success("host routes spanning every endpoint field", status);
}

// Randomized tests: the seeds are fixed, so every run passes the runners the
// same configurations, and a failure names the seed that produced it.
//
// Eight distinct tiles drawn per (seed, size) pair, one host round trip
// each; the first failing pair ends the test.
HW(randomized_multi_tile_host_round_trips_work) {
  const auto _device = device();
  struct Parameters {
    std::uint64_t seed;
    std::uint32_t bytes;
  };
  static constexpr Parameters parameters[] = {
      {0x243f6a8885a308d3, 4},
      {0x13198a2e03707344, 1024},
      {0xa4093822299f31d0, 8192},
  };
  for (const auto& [seed, bytes] : parameters) {
    const std::string tiles = tile_list(draw_tiles(seed, 8));
    const std::string size = std::to_string(bytes);
    const EnvPair environment[] = {
        {"VRK_HOST_TEST_TILES", tiles},
        {"VRK_HOST_TEST_BYTES", size},
    };
    const std::string description =
        "randomized host round trip seed=" + hex(seed) + " bytes=" + size + " tiles=" + tiles;
    const ExitStatus status = host_test(environment);
    require_success(description, status);
  }
}

// Exchange-graph tests: the runner builds and runs the named graph over
// every tile of the card and checks every tile's result; the graph's name
// is the only variable the suite adds.
HW(all_tile_reduction_works) {
  const auto _device = device();
  static constexpr EnvPair environment[] = {
      {"VRK_GRAPH_TEST", "reduction"},
  };
  const ExitStatus status =
      launch(kHardwareRunner, environment, "launch reduction hardware test runner");
  require_success("all-tile reduction graph", status);
}

// Compute on a sparse set of tiles, then an exchange among all tiles.
//
HW(sparse_compute_to_dense_exchange_works) {
  const auto _device = device();
  static constexpr EnvPair environment[] = {
      {"VRK_GRAPH_TEST", "reduction-permutation"},
  };
  const ExitStatus status =
      launch(kHardwareRunner, environment, "launch compute-to-exchange hardware test runner");
  require_success("sparse compute followed by an all-tile exchange", status);
}

// Every tile sends to exactly one other tile and receives from exactly one.
//
HW(all_tile_permutation_works) {
  const auto _device = device();
  static constexpr EnvPair environment[] = {
      {"VRK_GRAPH_TEST", "permutation"},
  };
  const ExitStatus status =
      launch(kHardwareRunner, environment, "launch permutation hardware test runner");
  require_success("all-tile permutation graph", status);
}

// One source tile sends the same data to every other tile.
//
HW(direct_multicast_works) {
  const auto _device = device();
  static constexpr EnvPair environment[] = {
      {"VRK_GRAPH_TEST", "fanout"},
  };
  const ExitStatus status =
      launch(kHardwareRunner, environment, "launch direct multicast hardware test runner");
  require_success("single-source multicast graph", status);
}

// A multicast whose receivers send on in the same exchange phase.
//
HW(multicast_receiver_can_send_in_same_phase) {
  const auto _device = device();
  static constexpr EnvPair environment[] = {
      {"VRK_GRAPH_TEST", "multicast"},
  };
  const ExitStatus status =
      launch(kHardwareRunner, environment, "launch multicast hardware test runner");
  require_success("multicast graph with a receiver that sends in the same phase", status);
}

// The runner derives its random static exchange graphs from each seed.
//
HW(randomized_static_d2d_graphs_work) {
  const auto _device = device();
  static constexpr std::uint64_t seeds[] = {0x56524b2d53544143, 0x6a09e667f3bcc909, 0xbb67ae8584caa73b};
  for (const std::uint64_t seed : seeds) {
    const std::string value = std::to_string(seed);
    const EnvPair environment[] = {{"VRK_RANDOM_SEED", value}};
    const ExitStatus status =
        launch(kRandomizedRunner, environment, "launch randomized hardware test runner");
    require_success("randomized exchange graph seed " + hex(seed), status);
  }
}

// A blocked matrix product with per-tile cycle profiling; the profile is read
// back and checked, and removed only when every check held.
HW(blocked_gemm_with_cycle_profile_works) {
  const auto _device = device();
  const std::string path = gemm_profile_path(env_var("TMPDIR"), static_cast<long>(getpid()));
  const EnvPair environment[] = {
      {"VRK_GEMM_DIMENSION", "128"},
      {"VRK_PROFILE_OUTPUT", path},
  };
  const ExitStatus status =
      launch(kGemmRunner, environment, "launch profiled blocked GEMM hardware test runner");
  require_success("blocked GEMM with per-tile cycle profile", status);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open cycle profile " + path + ": " + os_error_text(errno));
  auto profile = ProfileReport::read(fd);
  if (!profile.ok()) fail("read cycle profile " + path + ": " + debug_string(profile.error()));
  check_gemm_profile(*profile);
  if (unlink(path.c_str()) != 0) fail("remove cycle profile " + path + ": " + os_error_text(errno));
}
// clang-format on

namespace {

constexpr TestEntry entry(std::string_view name, std::uint32_t line, TestFn run) {
  return TestEntry{
      .name = name,
      .source_path = "crates/vrk-runtime/tests/hardware_e2e.cpp",
      .start_line = line,
      .start_col = 4,
      .end_line = line,
      .end_col = static_cast<std::uint32_t>(4 + name.size()),
      .test_kind = TestKind::Integration,
      .run = run,
  };
}

#define VRK_ENTRY(name) entry(#name, name##_line, &run_body<&name>)

// In ascending byte order of name: the harness runs them in this order.
constexpr TestEntry kCatalogue[] = {
    VRK_ENTRY(all_tile_permutation_works),
    VRK_ENTRY(all_tile_reduction_works),
    VRK_ENTRY(blocked_gemm_with_cycle_profile_works),
    VRK_ENTRY(direct_multicast_works),
    VRK_ENTRY(distinct_sources_can_write_disjoint_host_ranges),
    VRK_ENTRY(h2d_compute_d2d_compute_d2h_works),
    VRK_ENTRY(high_address_large_h2d_and_d2h_work),
    VRK_ENTRY(host_routes_cover_every_endpoint_field),
    VRK_ENTRY(initialized_d2d_relay_and_d2h_work),
    VRK_ENTRY(initialized_local_tile_d2h_works),
    VRK_ENTRY(initialized_remote_tile_d2h_works),
    VRK_ENTRY(large_h2d_timed_relay_and_d2h_composition_works),
    VRK_ENTRY(local_h2d_and_d2h_round_trip_works),
    VRK_ENTRY(multicast_receiver_can_send_in_same_phase),
    VRK_ENTRY(randomized_multi_tile_host_round_trips_work),
    VRK_ENTRY(randomized_static_d2d_graphs_work),
    VRK_ENTRY(remote_tile_h2d_and_d2h_work),
    VRK_ENTRY(sparse_compute_to_dense_exchange_works),
};

}  // namespace

int main() {
  // A run stopped while a test waits for its runner must not leave it behind.
  std::atexit(stop_runners);
  std::at_quick_exit(stop_runners);
  vrk::harness::test_main(kCatalogue);
  return 0;
}
