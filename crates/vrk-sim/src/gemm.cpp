// The GEMM runner: C = A x B in 8x8 blocks, one block product per codelet
// spread over all tiles, partial sums gathered on the owner of each block of
// C, checked against a plain product on the host; then the card's trace is
// written as a cycle profile, safely replacing whatever is at the path.
#include <capnp/message.h>
#include <capnp/serialize.h>

#include <charconv>
#include <cstring>

#include "profile.capnp.h"
#include "vrk/base/atomic_file.h"
#include "vrk/base/os_error.h"
#include "vrk/base/wyrand.h"
#include "vrk/sim/runner.h"

namespace vrk::sim {
namespace {

constexpr std::uint32_t kBlock = 8;
// Four bytes per float make a block 256 bytes, and a slot of three blocks 768.
constexpr std::uint32_t kBlockBytes = kBlock * kBlock * 4;
constexpr std::uint32_t kSlotBytes = 3 * kBlockBytes;  // A, B and the partial product
// Product slots grow up from address 0 and must end below this base. 341 slots of 768 bytes take
// 261888 of the 262144 bytes, so a tile can hold at most 341 products.
constexpr std::uint32_t kReduceBase = 256 * 1024;
// A fixed seed gives the same operands on each run, so a mismatch can be reproduced.
constexpr std::uint64_t kSeed = 0x5652'4b2d'4745'4d4dull;
// The tile left without samples by the empty-tile fault.
constexpr std::size_t kEmptiedTile = 736;

// Maps block indices to tile memory and to the host window. Both sides of each transfer take their
// addresses from here, so a layout change reaches them together.
struct Blocking {
  std::uint32_t blocks;  // per side

  // Numbers the products from 0 to blocks³ - 1 with k running fastest. With 4 blocks per side, (1,
  // 2, 3) becomes (1 * 4 + 2) * 4 + 3 = 27.
  std::uint64_t product(std::uint32_t i, std::uint32_t j, std::uint32_t k) const {
    return (std::uint64_t{i} * blocks + j) * blocks + k;
  }
  // Products are dealt out to the tiles in turn, and each full round moves one slot up. On 1472
  // tiles, product 1500 lands on tile 28 in its second slot, at 768, with its partial at 768 + 512
  // = 1280. The three parts of a product share a tile, which block_product relies on.
  Place slot(std::uint64_t product, std::uint32_t part) const {
    return {static_cast<Tile>(product % kTileCount),
            static_cast<std::uint32_t>(product / kTileCount * kSlotBytes + std::uint64_t{part} * kBlockBytes)};
  }
  Place a(std::uint32_t i, std::uint32_t j, std::uint32_t k) const { return slot(product(i, j, k), 0); }
  Place b(std::uint32_t i, std::uint32_t j, std::uint32_t k) const { return slot(product(i, j, k), 1); }
  Place partial(std::uint32_t i, std::uint32_t j, std::uint32_t k) const { return slot(product(i, j, k), 2); }

  // The owner of block (i, j) of C keeps the incoming partials, then C.
  Place reduce(std::uint32_t i, std::uint32_t j, std::uint32_t k) const {
    std::uint64_t block = std::uint64_t{i} * blocks + j;
    // One block per partial plus one for the result: with 4 blocks per side an area is 5 * 256 =
    // 1280 bytes.
    std::uint32_t area = (blocks + 1) * kBlockBytes;
    return {static_cast<Tile>(block % kTileCount),
            static_cast<std::uint32_t>(kReduceBase + block / kTileCount * area + std::uint64_t{k} * kBlockBytes)};
  }
  // Index k = blocks is one past the last partial, which is the place kept for the sum.
  Place c(std::uint32_t i, std::uint32_t j) const { return reduce(i, j, blocks); }

  // Host window: all blocks of A, then of B, then of C, block after block.
  std::uint64_t host_block(std::uint32_t matrix, std::uint32_t row, std::uint32_t column) const {
    // With 2 blocks per side, A starts at 0, B at 1024 and C at 2048, and the window is 3072 bytes
    // long.
    return ((std::uint64_t{matrix} * blocks + row) * blocks + column) * kBlockBytes;
  }
  std::uint64_t host_bytes() const { return 3ull * blocks * blocks * kBlockBytes; }
};

using Matrix = std::vector<float>;  // row-major, n x n

// Uses only the addresses of the places, so all three must lie on the tile whose memory is passed
// in. The floats are copied in and out because the memory is plain bytes.
void block_product(std::span<std::byte> memory, Place a, Place b, Place out) {
  float x[kBlock * kBlock], y[kBlock * kBlock], z[kBlock * kBlock] = {};
  std::memcpy(x, memory.data() + a.address, kBlockBytes);
  std::memcpy(y, memory.data() + b.address, kBlockBytes);
  for (std::size_t r = 0; r < kBlock; ++r) {
    for (std::size_t k = 0; k < kBlock; ++k) {
      for (std::size_t c = 0; c < kBlock; ++c) z[r * kBlock + c] += x[r * kBlock + k] * y[k * kBlock + c];
    }
  }
  std::memcpy(memory.data() + out.address, z, kBlockBytes);
}

// Expects the partials back to back from first, in the order that reduce lays them out by k. The
// result is written after the last read.
void sum_blocks(std::span<std::byte> memory, Place first, std::uint32_t count, Place out) {
  float sum[kBlock * kBlock] = {}, part[kBlock * kBlock];
  for (std::size_t k = 0; k < count; ++k) {
    std::memcpy(part, memory.data() + first.address + k * kBlockBytes, kBlockBytes);
    for (std::uint32_t e = 0; e < kBlock * kBlock; ++e) sum[e] += part[e];
  }
  std::memcpy(memory.data() + out.address, sum, kBlockBytes);
}

// to_chars gives the shortest text that reads back as the same float and adds no terminator, so
// the string is cut at the returned pointer.
std::string number(float value) {
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

// n must be blocks * kBlock, or the final check would index past the last block. Success returns
// an empty string, because run_gemm only tests the outcome and builds its own line.
Outcome multiply(Card& card, const Blocking& blocking, std::uint32_t n, const Options& options) {
  const std::uint32_t nb = blocking.blocks;
  // Small integers keep every sum exact in float, so the card's blocked
  // order of additions must give exactly the reference's result.
  base::WyRand rng(kSeed);
  Matrix a(std::size_t{n} * n), b(std::size_t{n} * n);
  // The cast to int comes before the subtraction so that a draw of 0 becomes -4. Products are then
  // at most 16 in size, and a sum over n = 512 stays within 8192, far below 2^24, up to which
  // float holds every integer.
  for (float& x : a) x = static_cast<float>(static_cast<int>(rng.between(0, 8)) - 4);
  for (float& x : b) x = static_cast<float>(static_cast<int>(rng.between(0, 8)) - 4);

  auto host_block = [&](std::uint32_t matrix, std::uint32_t row, std::uint32_t column) {
    return card.host().subspan(blocking.host_block(matrix, row, column), kBlockBytes);
  };
  auto store_block = [&](const Matrix& m, std::uint32_t matrix, std::uint32_t row, std::uint32_t column) {
    std::span<std::byte> out = host_block(matrix, row, column);
    for (std::size_t r = 0; r < kBlock; ++r) {
      // Eight neighbouring floats of a row are contiguous in both layouts, so one copy moves a
      // block row. For n = 16, block (1, 0) and r = 2, the source index is (8 + 2) * 16 + 0 = 160.
      std::memcpy(out.data() + r * kBlock * 4, &m[(std::size_t{row} * kBlock + r) * n + std::size_t{column} * kBlock],
                  std::size_t{kBlock} * 4);
    }
  };

  std::vector<HostCopy> loads;
  for (std::uint32_t i = 0; i < nb; ++i) {
    for (std::uint32_t k = 0; k < nb; ++k) {
      store_block(a, 0, i, k);
      // Each operand block is loaded from the host once, into the first product that needs it; the
      // broadcast then copies it to the rest.
      Place home = blocking.a(i, 0, k);
      loads.push_back({blocking.host_block(0, i, k), home.tile, home.address, kBlockBytes});
      // For B the loop's i stands for the column, so block (k, i) goes to product (0, i, k).
      store_block(b, 1, k, i);
      home = blocking.b(0, i, k);
      loads.push_back({blocking.host_block(1, k, i), home.tile, home.address, kBlockBytes});
    }
  }
  VRK_SIM_STEP(card.h2d(loads, "load_operands"));

  // Block (i, k) of A goes to every product of row i, block (k, j) of B to
  // every product of column j.
  std::vector<Send> broadcasts;
  for (std::uint32_t i = 0; i < nb; ++i) {
    for (std::uint32_t k = 0; k < nb; ++k) {
      Send a_send{blocking.a(i, 0, k), kBlockBytes, {}};
      Send b_send{blocking.b(0, i, k), kBlockBytes, {}};
      // Starts at 1 because product 0 already holds the block from the load. With 4 blocks per
      // side each block has 3 destinations.
      for (std::uint32_t other = 1; other < nb; ++other) {
        a_send.to.push_back(blocking.a(i, other, k));
        b_send.to.push_back(blocking.b(other, i, k));
      }
      if (!a_send.to.empty()) broadcasts.push_back(std::move(a_send));
      if (!b_send.to.empty()) broadcasts.push_back(std::move(b_send));
    }
  }
  // With a single block per side nothing needs copying, so the step is left out and the run has
  // one step fewer.
  if (!broadcasts.empty()) VRK_SIM_STEP(card.exchange(broadcasts, "broadcast_operands"));

  std::vector<Codelet> products;
  std::vector<Send> gathers;
  for (std::uint32_t i = 0; i < nb; ++i) {
    for (std::uint32_t j = 0; j < nb; ++j) {
      for (std::uint32_t k = 0; k < nb; ++k) {
        // All three places come from the same product number and so share a tile. The codelet
        // captures them by value because it runs after the loop has moved on.
        Place x = blocking.a(i, j, k), y = blocking.b(i, j, k), z = blocking.partial(i, j, k);
        // A 4-wide multiply-accumulate unit: 512 products in 128 cycles.
        products.push_back({z.tile, kBlock * kBlock * kBlock / 4,
                            [x, y, z](std::span<std::byte> memory) { block_product(memory, x, y, z); }});
        // Each partial has its own place k in the owner's area, so the gathers for one block of C
        // don't overwrite each other.
        gathers.push_back({z, kBlockBytes, {blocking.reduce(i, j, k)}});
      }
    }
  }
  VRK_SIM_STEP(card.compute(products, "block_matmul"));
  VRK_SIM_STEP(card.exchange(gathers, "gather_partials"));

  std::vector<Codelet> sums;
  std::vector<HostCopy> stores;
  for (std::uint32_t i = 0; i < nb; ++i) {
    for (std::uint32_t j = 0; j < nb; ++j) {
      // The nb partials start at first and c follows directly after them, so the sum doesn't
      // overwrite its inputs.
      Place first = blocking.reduce(i, j, 0), c = blocking.c(i, j);
      // Counts 64 additions per partial at 4 per cycle: 4 partials take 64 cycles.
      sums.push_back({c.tile, std::uint64_t{nb} * kBlock * kBlock / 4,
                      [first, nb, c](std::span<std::byte> memory) { sum_blocks(memory, first, nb, c); }});
      stores.push_back({blocking.host_block(2, i, j), c.tile, c.address, kBlockBytes});
    }
  }
  VRK_SIM_STEP(card.compute(sums, "sum_partials"));
  // Set only after the operands and partials have moved, so that the next delivery is the result
  // and the check below can see the damage.
  if (options.corrupt) card.corrupt_next_delivery();
  VRK_SIM_STEP(card.d2h(stores, "store_result"));

  for (std::uint32_t row = 0; row < n; ++row) {
    for (std::uint32_t column = 0; column < n; ++column) {
      float expected = 0;
      for (std::uint32_t k = 0; k < n; ++k) expected += a[std::size_t{row} * n + k] * b[std::size_t{k} * n + column];
      // Row 9, column 18 falls in block (1, 2) at row 1, column 2, so the byte offset is (8 + 2) *
      // 4 = 40.
      std::uint32_t within = ((row % kBlock) * kBlock + column % kBlock) * 4;
      float found;
      std::memcpy(&found, host_block(2, row / kBlock, column / kBlock).data() + within, 4);
      // Exact comparison is right here because the sums carry no rounding. The first difference in
      // row order ends the check, reported at the tile address the block was read from.
      if (found != expected) {
        Place c = blocking.c(row / kBlock, column / kBlock);
        return failed(Mismatch{c.tile, c.address + within, number(expected), number(found)});
      }
    }
  }
  return std::string();
}

// Comparing an empty optional with a value gives false, so without a fault the real kind is
// written. The two kind faults relabel samples and drop none.
profile_capnp::StepKind written_kind(StepKind kind, const std::optional<ProfileFault>& fault) {
  if (fault == ProfileFault::NoExchange) return profile_capnp::StepKind::COMPUTE;
  if (fault == ProfileFault::NoCompute) return profile_capnp::StepKind::EXCHANGE;
  return kind == StepKind::Compute ? profile_capnp::StepKind::COMPUTE : profile_capnp::StepKind::EXCHANGE;
}

// The first segment is sized at 2^17 words of 8 bytes, 1 MiB; the builder adds segments if that
// runs out.
kj::Array<capnp::word> build_profile(const Card& card, const std::optional<ProfileFault>& fault) {
  capnp::MallocMessageBuilder message(1u << 17);
  auto profile = message.initRoot<profile_capnp::Profile>();
  profile.setSchemaVersion(fault == ProfileFault::Version ? 2 : 1);
  profile.setClockHz(fault == ProfileFault::ZeroClock ? 0 : kClockHz);
  std::size_t count = kTileCount;
  if (fault == ProfileFault::Tiles1471) --count;
  if (fault == ProfileFault::Tiles1473) ++count;
  auto tiles = profile.initTiles(static_cast<unsigned>(count));
  const std::vector<Step>& steps = card.steps();
  for (std::size_t index = 0; index < count; ++index) {
    // The extra entry of the 1473-tile fault repeats tile 0.
    Tile tile = static_cast<Tile>(index % kTileCount);
    auto entry = tiles[static_cast<unsigned>(index)];
    entry.setPhysicalTile(card.physical(tile));
    const std::vector<Sample>& samples = card.samples(tile);
    // List sizes are fixed when the list is created, so the number of samples to keep is settled
    // first.
    std::size_t kept = fault == ProfileFault::EmptyTile && index == kEmptiedTile ? 0 : samples.size();
    auto list = entry.initSamples(static_cast<unsigned>(kept));
    for (std::size_t s = 0; s < kept; ++s) {
      const Sample& sample = samples[s];
      const Step& step = steps[sample.step];
      auto out = list[static_cast<unsigned>(s)];
      // The card's counters are 32 bits wide and wrap.
      out.setStartCycle(static_cast<std::uint32_t>(sample.start_cycle));
      // A sample that spans a wrap has an end smaller than its start: 2^32 + 5 is written as 5.
      out.setEndCycle(static_cast<std::uint32_t>(sample.end_cycle));
      auto described = out.initStep();
      // The local index restarts at 0 for each tile, while the phase is the index into the card's
      // common list of steps.
      described.setLocalIndex(static_cast<std::uint32_t>(s));
      described.setPhase(sample.step);
      described.setEpoch(step.epoch);
      described.setOperation(step.operation);
      described.setKind(written_kind(step.kind, fault));
    }
  }
  // Joins the segments into one contiguous array, which owns the bytes.
  return capnp::messageToFlatArray(message);
}

std::string os_error(std::string_view what, const std::string& path, int error) {
  return "cannot " + std::string(what) + " " + path + ": " + base::errno_message(error);
}

// Writes into a new file beside `path` and renames it into place: a reader
// never sees half a profile, and a symlink at `path` is replaced rather
// than followed (the path is in a temporary folder that others may write).
// A device or FIFO at `path` is written as it is.
Result<void, IoFailure> write_atomically(const std::string& path, std::span<const std::byte> bytes) {
  auto file = base::AtomicFile::create(path, 0644, base::AtomicFile::Links::Replaced);
  if (!file) {
    const std::size_t slash = path.rfind('/');
    // The error names the folder, as that is where creation failed: "out" gives ".", "/out" gives
    // "/" and "/a/out" gives "/a".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return vrk::err(IoFailure{os_error("create a temporary profile file in", folder, file.error())});
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  int error = file->write(text);
  // Closing can report a write error that came late, so it must succeed before the commit. After a
  // failed write it is skipped, which keeps the first error.
  if (error == 0) error = file->close();
  if (error != 0) return vrk::err(IoFailure{os_error("write the profile to", file->temporary_path(), error)});
  error = file->commit();
  if (error != 0) return vrk::err(IoFailure{os_error("move the profile to", path, error)});
  return {};
}

}  // namespace

Outcome run_gemm(const GemmConfig& config, const Options& options) {
  // The division drops any remainder, so the dimension must be a multiple of 8.
  Blocking blocking{config.dimension / kBlock};
  auto made = Card::create(blocking.host_bytes());
  if (!made) return failed(made.error());
  Card& card = *made;
  // A failed or wrong product returns before the profile is touched, leaving what is at the output
  // path as it was.
  Outcome product = multiply(card, blocking, config.dimension, options);
  if (!product) return product;

  std::string written = "no profile written";
  if (options.write_profile) {
    kj::Array<capnp::word> words = build_profile(card, options.profile_fault);
    // This is only a view, so words must stay alive until the write is done.
    std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(words.begin()),
                                     words.size() * sizeof(capnp::word));
    // Cuts the view, not the array; the byte count reported below is therefore the shortened one.
    if (options.profile_fault == ProfileFault::Truncated) bytes = bytes.first(bytes.size() / 2);
    if (auto saved = write_atomically(config.profile_output, bytes); !saved) return failed(saved.error());
    written = "profile of " + std::to_string(bytes.size()) + " bytes written to " + config.profile_output;
  }
  // Dimension 32 gives 4 blocks per side and 64 products on 64 tiles; dimension 128 gives 4096
  // products, which fill all 1472 tiles.
  std::uint64_t products = std::uint64_t{blocking.blocks} * blocking.blocks * blocking.blocks;
  return "blocked GEMM " + std::to_string(config.dimension) + "x" + std::to_string(config.dimension) +
         " in 8x8 blocks: " + std::to_string(products) + " block products on " +
         std::to_string(std::min<std::uint64_t>(products, kTileCount)) + " tiles, " +
         std::to_string(card.steps().size()) + " steps, " + std::to_string(card.cycles()) + " cycles; " + written;
}

}  // namespace vrk::sim
