// The hardware suite's eighteen test names and source positions with bodies
// that pass at once, so that selection, filtering and report counts can be
// checked end to end without a card.
#include "vrk/harness.h"

using vrk::harness::TestEntry;

namespace {

void passes() {}

constexpr TestEntry entry(std::string_view name, std::uint32_t line) {
  TestEntry e;
  e.name = name;
  e.source_path = "crates/vrk-runtime/tests/hardware_e2e.cpp";
  e.start_line = line;
  e.start_col = 4;
  e.end_line = line;
  e.end_col = static_cast<std::uint32_t>(4 + name.size());
  e.test_kind = vrk::harness::TestKind::Integration;
  e.run = vrk::harness::run_body<passes>;
  return e;
}

const TestEntry kCatalogue[] = {
    entry("all_tile_permutation_works", 193),
    entry("all_tile_reduction_works", 169),
    entry("blocked_gemm_with_cycle_profile_works", 243),
    entry("direct_multicast_works", 205),
    entry("distinct_sources_can_write_disjoint_host_ranges", 103),
    entry("h2d_compute_d2d_compute_d2h_works", 53),
    entry("high_address_large_h2d_and_d2h_work", 77),
    entry("host_routes_cover_every_endpoint_field", 115),
    entry("initialized_d2d_relay_and_d2h_work", 29),
    entry("initialized_local_tile_d2h_works", 14),
    entry("initialized_remote_tile_d2h_works", 90),
    entry("large_h2d_timed_relay_and_d2h_composition_works", 41),
    entry("local_h2d_and_d2h_round_trip_works", 23),
    entry("multicast_receiver_can_send_in_same_phase", 217),
    entry("randomized_multi_tile_host_round_trips_work", 141),
    entry("randomized_static_d2d_graphs_work", 229),
    entry("remote_tile_h2d_and_d2h_work", 65),
    entry("sparse_compute_to_dense_exchange_works", 181),
};

}  // namespace

int main() { vrk::harness::test_main(kCatalogue); }
