// The card-sized profile the benchmarks of the package and of vrk-profile
// read: 1472 tiles of 720 samples, about 60 MiB, shaped like the GEMM
// runner's. Written with the package's schema, so a benchmark that includes
// it links vrk_profile_capnp. Single-threaded.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include "profile.capnp.h"

namespace vrk::bench {

inline constexpr unsigned kTiles = 1472;
inline constexpr unsigned kSamplesPerTile = 720;

// Writes the profile to `path` and returns its size in bytes: every tile,
// alternating exchange and compute steps, operation names short and long.
// Throws std::runtime_error when the file cannot be written.
inline std::size_t write_card_profile(const std::string& path) {
  // Names like the GEMM runner's; one in five is too long for the short
  // string buffer, so the reader's heap path is measured too.
  static const char* const kOperations[] = {"load_a_blocks", "block_matmul", "gather_partials", "sum_partials",
                                            "broadcast_b_blocks_to_rows"};
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<profile_capnp::Profile>();
  root.setSchemaVersion(1);
  root.setClockHz(1'330'000'000);
  auto tiles = root.initTiles(kTiles);
  std::uint32_t cycle = 0;
  for (unsigned t = 0; t < kTiles; ++t) {
    tiles[t].setPhysicalTile(t ^ 0x15);
    auto samples = tiles[t].initSamples(kSamplesPerTile);
    for (unsigned s = 0; s < kSamplesPerTile; ++s) {
      auto step = samples[s].initStep();
      step.setLocalIndex(s);
      step.setPhase(s / 16);
      step.setEpoch(s / 128);
      step.setOperation(kOperations[(t + s) % 5]);
      step.setKind(s % 2 ? profile_capnp::StepKind::COMPUTE : profile_capnp::StepKind::EXCHANGE);
      samples[s].setStartCycle(cycle);
      cycle += 17 + s % 7;
      samples[s].setEndCycle(cycle);
    }
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  capnp::writeMessageToFd(fd, message);
  const off_t size = ::lseek(fd, 0, SEEK_END);
  ::close(fd);
  return static_cast<std::size_t>(size);
}

}  // namespace vrk::bench
