// Hardware end-to-end suite: eighteen tests, each driving the card through
// one runner executable under the device lock. Each test's name stands at
// column 4 of its HW(...) line; the catalogue at the end records that place.
#include "vrk/runtime/suite.h"

using namespace vrk::e2e;

// clang-format off
// Host transfer tests: each runs the host runner once with its fixed list of
// variables (launches.cpp); the runner's exit status is the verdict.

// Reads back data the tile initialized itself; nothing is sent from the host.
// The local tile is the runner's default tile.
HW(initialized_local_tile_d2h_works) {
  const auto _device = device();
  // The one variable is the D2H-only switch, VRK_HOST_TEST_D2H_ONLY; what
  // every launch passes is in launches.cpp, named after its test.
  const Launch test = launches::initialized_local_tile_d2h_works();
  const ExitStatus status = host_test(_device, test.environment);
  require_success(test.capability, status);
}

HW(local_h2d_and_d2h_round_trip_works) {
  const auto _device = device(); const Launch defaults = launches::local_h2d_and_d2h_round_trip_works();
  require_success(defaults.capability, host_test(_device, defaults.environment));  // no variable: the runner's defaults
}

// A device-to-device relay from tile-initialized data, then its D2H read.
HW(initialized_d2d_relay_and_d2h_work) {
  const auto _device = device();
  // The relay switch, VRK_HOST_TEST_EXCHANGE, puts a device-to-device relay
  // before the D2H step; VRK_HOST_TEST_INITIALIZED_EXCHANGE starts it from
  // data the tile initialized.
  const Launch test = launches::initialized_d2d_relay_and_d2h_work();
  const ExitStatus status = host_test(_device, test.environment);
  require_success(test.capability, status);
}

// 2048 bytes in from the host, relayed between tiles with the exchange
// timed, and read back.
HW(large_h2d_timed_relay_and_d2h_composition_works) {
  const auto _device = device();
  // The relay switch, VRK_HOST_TEST_EXCHANGE, and the size,
  // VRK_HOST_TEST_BYTES; the tile and address are the runner's defaults.
  // The runner refuses a size of 0, one not a multiple of 4 or one over 512 KiB.
  const Launch test = launches::large_h2d_timed_relay_and_d2h_composition_works();
  const ExitStatus status = host_test(_device, test.environment);
  require_success(test.capability, status);
}

// Host to device, compute, device to device, compute, device to host, on one
// 32-bit word.
HW(h2d_compute_d2d_compute_d2h_works) {
  const auto _device = device();
  // The composition switch, VRK_HOST_TEST_COMPUTE_RELAY, and the size,
  // VRK_HOST_TEST_BYTES: four bytes.
  // The runner takes at most one mode switch and refuses a second.
  const Launch test = launches::h2d_compute_d2d_compute_d2h_works();
  const ExitStatus status = host_test(_device, test.environment);
  require_success(test.capability, status);
}

// The last logical tile, far from the host link, with 8 KiB each way.
// It shares its physical row with the tiles of the first block.
HW(remote_tile_h2d_and_d2h_work) {
  const auto _device = device();
  // The tile, VRK_HOST_TEST_TILE, and the size, VRK_HOST_TEST_BYTES; no
  // mode switch, so a plain round trip.
  // VRK_HOST_TEST_TILE names one tile and cannot be combined with VRK_HOST_TEST_TILES.
  const Launch test = launches::remote_tile_h2d_and_d2h_work();
  const ExitStatus status = host_test(_device, test.environment);
  require_success(test.capability, status);
}

// 64 KiB at address 0x60000: the transfer ends in the top quarter of the
// tile's memory.
HW(high_address_large_h2d_and_d2h_work) {
  const auto _device = device();
  // The tile, VRK_HOST_TEST_TILE, the size, VRK_HOST_TEST_BYTES, and the
  // address, VRK_HOST_TEST_ADDRESS: the one hexadecimal value the suite
  // passes, with its 0x prefix.
  // 0x60000 + 64 KiB ends at 0x70000, inside the tile's 512 KiB (0x80000).
  const Launch test = launches::high_address_large_h2d_and_d2h_work();
  const ExitStatus status = host_test(_device, test.environment);
  require_success(test.capability, status);
}

// Reads back data that the remote tile initialized itself: switch, tile and
// size, in that order.
HW(initialized_remote_tile_d2h_works) {
  const auto _device = device();
  // The switch, VRK_HOST_TEST_REMOTE_D2H, then the tile and the size of the
  // remote-tile round trip above. The order of the variables is the order
  // in which they are added to the runner's environment.
  // The runner refuses this mode on a tile attached to the host port.
  const Launch test = launches::initialized_remote_tile_d2h_works();
  const ExitStatus status = host_test(_device, test.environment);
  require_success(test.capability, status);
}

// Two source tiles write disjoint ranges of host memory; neither may touch
// the other's range.
HW(distinct_sources_can_write_disjoint_host_ranges) {
  const auto _device = device();
  // The two tiles, VRK_HOST_TEST_TILES, the higher one first, and the size
  // of each range, VRK_HOST_TEST_BYTES.
  // The runner refuses a list that names a tile twice.
  const Launch test = launches::distinct_sources_can_write_disjoint_host_ranges();
  const ExitStatus status = host_test(_device, test.environment);
  require_success(test.capability, status);
}

// One run over 86 tiles chosen by their physical numbers, so that every
// endpoint field of a route takes every value it can.
HW(host_routes_cover_every_endpoint_field) {
  const auto _device = device();
  // The runner takes logical tiles; the fields to cover are those of the
  // physical numbers, row * 64 + position: every low-six-bit value and
  // every row. So the launch names all 64 positions of row 0, then
  // position 17 of each of the rows 1 to 22, and translates each physical
  // tile back by trying the logical tiles 0 to 1471 in order against the
  // card's topology (no reverse table is built). With the card's mapping
  // that gives, for k = 0 to 15, the logical tiles 92k, 92k + 90, 92k + 1
  // and 92k + 91 (physical 4k to 4k + 3), then 458 - 2 * row for the rows
  // 1 to 22: 86 numbers joined with "," in VRK_HOST_TEST_TILES, with 64
  // bytes each in VRK_HOST_TEST_BYTES.
  //
  // A physical tile without a logical tile fails the test before anything
  // is launched; with the card's topology every physical tile 0 to 1471 has
  // exactly one.
  const Launch test = launches::host_routes_cover_every_endpoint_field();
  const ExitStatus status = host_test(_device, test.environment);
  require_success(test.capability, status);
}

// Randomized tests: the seeds are fixed, so every run passes the runners the
// same configurations, and a failure names the seed that produced it.
//
// Eight distinct tiles drawn per (seed, size) pair, one host round trip
// each; the first failing pair ends the test.
HW(randomized_multi_tile_host_round_trips_work) {
  const auto _device = device();
  // For each of three fixed (seed, size) pairs, in order:
  // - a fresh generator is seeded with the seed: vrk::base::WyRand, a wyrand
  //   state step with a multiply-high bounded draw, fixed bit for bit so
  //   that every run, and the runners, draw the same tiles;
  // - tiles are drawn from 0 to 1471, the card's logical tiles, until eight
  //   distinct ones are in the set: a repeated draw adds nothing and costs
  //   one more draw;
  // - the runner gets the set in increasing order, joined with "," and no
  //   blank, as VRK_HOST_TEST_TILES (only the set counts, not the order of
  //   drawing), and the size in decimal as VRK_HOST_TEST_BYTES;
  // - the capability description names the seed in hexadecimal, the size
  //   and the tiles, so that a failure says which configuration failed.
  //
  // Every launch is derived before the first one starts: the draws depend
  // on nothing but the seeds. The suite's own tests pin the tiles each seed
  // draws, and the benchmarks replay these very launches.
  // The first unsuccessful launch fails the test; the pairs after it do not run.
  for (const Launch& test : launches::randomized_multi_tile_host_round_trips_work()) {
    const ExitStatus status = host_test(_device, test.environment);
    require_success(test.capability, status);
  }
}

// Exchange-graph tests: the runner builds and runs the named graph over
// every tile of the card and checks every tile's result; the graph's name
// is the only variable the suite adds.
HW(all_tile_reduction_works) {
  const auto _device = device();
  // VRK_GRAPH_TEST=reduction: a tree of exchange-and-add steps gathers the
  // card-wide sum on tile 0, which multicasts it back to every tile.
  const Launch test = launches::all_tile_reduction_works();
  const ExitStatus status =
      launch(_device, test);
  require_success(test.capability, status);
}

// Compute on a sparse set of tiles, then an exchange among all tiles.
//
HW(sparse_compute_to_dense_exchange_works) {
  const auto _device = device();
  // VRK_GRAPH_TEST=reduction-permutation: every 23rd tile folds its block
  // before an all-tile permutation, so its receiver sees computed data.
  const Launch test = launches::sparse_compute_to_dense_exchange_works();
  const ExitStatus status =
      launch(_device, test);
  require_success(test.capability, status);
}

// Every tile sends to exactly one other tile and receives from exactly one.
//
HW(all_tile_permutation_works) {
  const auto _device = device();
  // VRK_GRAPH_TEST=permutation.
  // The runner checks that every tile received its sender's block.
  const Launch test = launches::all_tile_permutation_works();
  const ExitStatus status =
      launch(_device, test);
  require_success(test.capability, status);
}

// One source tile sends the same data to every other tile.
//
HW(direct_multicast_works) {
  const auto _device = device();
  // VRK_GRAPH_TEST=fanout: "multicast" is the graph of the next test, whose
  // receivers also send.
  const Launch test = launches::direct_multicast_works();
  const ExitStatus status =
      launch(_device, test);
  require_success(test.capability, status);
}

// A multicast whose receivers send on in the same exchange phase.
//
HW(multicast_receiver_can_send_in_same_phase) {
  const auto _device = device();
  // VRK_GRAPH_TEST=multicast: tile 0 multicasts to every other tile while
  // each of them, in the same step, sends its own block on to the next.
  const Launch test = launches::multicast_receiver_can_send_in_same_phase();
  const ExitStatus status =
      launch(_device, test);
  require_success(test.capability, status);
}

// The runner derives its random static exchange graphs from each seed.
//
HW(randomized_static_d2d_graphs_work) {
  const auto _device = device();
  // Three fixed seeds, each passed in decimal as VRK_RANDOM_SEED and named
  // in hexadecimal by the capability description; the first failing seed
  // ends the test.
  for (const Launch& test : launches::randomized_static_d2d_graphs_work()) {
    const ExitStatus status =
        launch(_device, test);
    require_success(test.capability, status);
  }
}

// A blocked matrix product with per-tile cycle profiling; the profile is read
// back and checked, and removed only when every check held.
HW(blocked_gemm_with_cycle_profile_works) {
  const auto _device = device();
  const std::string path = gemm_profile_path(suite_settings().temp_dir, static_cast<long>(getpid()));
  // The runner multiplies matrices of dimension VRK_GEMM_DIMENSION and writes
  // its profile to VRK_PROFILE_OUTPUT, which is `path`: a temporary file in
  // the same folder renamed into place, so it is never seen half-written.
  const KeptProfileNote kept(path, suite_settings().runner_output == RunnerOutput::Capture);
  KeptProfile keep = kept_profile(_device, path);  // VRK_PROFILE_KEEP: moved there whatever the outcome
  const Launch test = launches::blocked_gemm_with_cycle_profile_works(path);
  const ExitStatus status =
      launch(_device, test);
  require_success(test.capability, status);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open cycle profile " + path + ": " + os_error_text(errno));
  auto profile = ProfileReport::read(fd);
  if (!profile.ok()) fail("read cycle profile " + path + ": " + debug_string(profile.error()));
  record_profile(_device, *profile, keep.on() ? std::optional(keep.keep()) : std::nullopt);
  check_gemm_profile(*profile);
  if (!keep.on() && unlink(path.c_str()) != 0) fail("remove cycle profile " + path + ": " + os_error_text(errno));
}
// clang-format on

namespace {

// Runs the body of class `Body`, once or again on another card
// (run_attempts), with the supervisor main hands the harness as the tests'
// context.
template <class Body>
vrk::Result<void, std::string> run_body(const vrk::harness::TestContext& context) {
  RunnerSupervisor* supervisor = context.get<RunnerSupervisor>();
  if (supervisor == nullptr) fail("a hardware test runs with the suite's runner supervisor as its context");
  return run_attempts(*supervisor, Body::kName, [supervisor](TestCards& cards) {
    Body body(*supervisor, cards);
    body.run();
  });
}

template <class Body>
constexpr TestEntry entry(std::string_view name, std::uint32_t line) {
  return TestEntry{
      .name = name,
      .source_path = "crates/vrk-runtime/tests/hardware_e2e.cpp",
      .start_line = line,
      .start_col = 4,
      .end_line = line,
      .end_col = static_cast<std::uint32_t>(4 + name.size()),
      .test_kind = TestKind::Integration,
      .run_with = &run_body<Body>,
  };
}

// A test's launches for suite_launches(), from the launch function its body
// uses: one launch or several, the GEMM test's with the profile path.
template <auto Make>
std::vector<Launch> launches_of(const std::string& profile_path) {
  if constexpr (std::is_invocable_v<decltype(Make), const std::string&>) {
    return {Make(profile_path)};
  } else if constexpr (std::is_same_v<decltype(Make()), Launch>) {
    return {Make()};
  } else {
    return Make();
  }
}

struct SuiteTest {
  TestEntry entry;
  std::vector<Launch> (*make_launches)(const std::string& profile_path) = nullptr;
};

// `name` is a test's name: stringised, pasted and qualified, never an
// expression to parenthesise.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define VRK_ENTRY(name) \
  SuiteTest { entry<name##_body>(#name, name##_line), &launches_of<&launches::name> }
// NOLINTEND(bugprone-macro-parentheses)

// In ascending byte order of name: the harness runs them in this order.
constexpr SuiteTest kSuite[] = {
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

constexpr auto kCatalogue = [] {
  std::array<TestEntry, std::size(kSuite)> entries{};
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = kSuite[i].entry;
  return entries;
}();

}  // namespace

namespace vrk::e2e {

std::span<const TestEntry> catalogue() { return kCatalogue; }

std::vector<TestLaunches> suite_launches(const std::string& profile_path) {
  std::vector<TestLaunches> tests;
  for (const SuiteTest& test : kSuite) tests.push_back({test.entry.name, test.make_launches(profile_path)});
  return tests;
}

}  // namespace vrk::e2e
