// The suite's runner launches, in one place: for every test, what its body
// starts: the runner, the variables added for it, the launch text that heads
// a start failure and the capability description that heads an unsuccessful
// exit, fixed or derived (seeded tile draws, the route-coverage tile list,
// the profile path). The bodies in hardware_e2e.cpp launch exactly these;
// the benchmarks and the suite's own tests take theirs from here through
// suite_launches() (catalogue.h). Pure; any thread.
#pragma once

#include <source_location>
#include <string>
#include <vector>

#include "vrk/runtime/launch.h"

namespace vrk::e2e {

// One runner launch of a test body.
struct Launch {
  Runner runner;
  std::vector<EnvPair> environment;  // added for the runner, in this order
  std::string launch_text;
  std::string capability;
};

// launch() of `launch`'s runner from the guard's supervisor's runner folder
// with its variables and launch text.
ExitStatus launch(const DeviceGuard& guard, const Launch& launch,
                  std::source_location where = std::source_location::current());

// Each test's launches, in the order its body makes them; every function is
// named after its test, so that the catalogue can pair them.
namespace launches {

// Host transfer tests: the host runner once, with a fixed list of variables.
Launch initialized_local_tile_d2h_works();
Launch local_h2d_and_d2h_round_trip_works();
Launch initialized_d2d_relay_and_d2h_work();
Launch large_h2d_timed_relay_and_d2h_composition_works();
Launch h2d_compute_d2d_compute_d2h_works();
Launch remote_tile_h2d_and_d2h_work();
Launch high_address_large_h2d_and_d2h_work();
Launch initialized_remote_tile_d2h_works();
Launch distinct_sources_can_write_disjoint_host_ranges();

// The host runner over the 86 logical tiles whose physical numbers give the
// low six bits every value and the row every value, each found by searching
// the card topology's logical tiles in order. Fails the test when a physical
// tile has no logical tile.
Launch host_routes_cover_every_endpoint_field();

// The host runner once per fixed (seed, size) pair, on eight distinct tiles
// drawn with a fresh generator seeded with the pair's seed.
std::vector<Launch> randomized_multi_tile_host_round_trips_work();

// Exchange-graph tests: the graph runner once, naming its graph.
Launch all_tile_reduction_works();
Launch sparse_compute_to_dense_exchange_works();
Launch all_tile_permutation_works();
Launch direct_multicast_works();
Launch multicast_receiver_can_send_in_same_phase();

// The randomized graph runner once per fixed seed.
std::vector<Launch> randomized_static_d2d_graphs_work();

// The GEMM runner, writing its cycle profile to `profile_path`.
Launch blocked_gemm_with_cycle_profile_works(const std::string& profile_path);

}  // namespace launches
}  // namespace vrk::e2e
