// Writes the smallest cycle profile the suite's GEMM test accepts, for the
// trivial runners to hand out: every tile of the card with one sample, the
// first an exchange step and the others compute steps. Run at build time with
// the output path as its one argument.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <capnp/message.h>
#include <capnp/serialize.h>

#include "profile.capnp.h"
#include "vrk/exchange.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output>\n", argc > 0 ? argv[0] : "trivial_profile");
    return 2;
  }
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<profile_capnp::Profile>();
  root.setSchemaVersion(1);
  root.setClockHz(1'330'000'000);
  auto tiles = root.initTiles(vrk::exchange::kTileCount);
  for (unsigned tile = 0; tile < vrk::exchange::kTileCount; ++tile) {
    tiles[tile].setPhysicalTile(tile);
    auto sample = tiles[tile].initSamples(1)[0];
    sample.setStartCycle(0);
    sample.setEndCycle(1);
    auto step = sample.initStep();
    step.setOperation(tile == 0 ? "exchange" : "compute");
    step.setKind(tile == 0 ? profile_capnp::StepKind::EXCHANGE : profile_capnp::StepKind::COMPUTE);
  }
  const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  capnp::writeMessageToFd(fd, message);
  return close(fd) == 0 ? 0 : 1;
}
