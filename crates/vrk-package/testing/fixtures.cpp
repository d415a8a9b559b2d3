// Fixture helpers; see vrk/package/fixtures.h.
#include "vrk/package/fixtures.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include "vrk/base/os_error.h"

namespace vrk::package::testing {

// FIXED_SIZE stops the builder from growing its segments, so a small `segment_words` yields many
// of them. An object larger than that still gets a segment big enough to hold it.
ProfileFixture::ProfileFixture(const ProfileReport& report, std::uint32_t schema_version, unsigned segment_words)
    : message_(segment_words, capnp::AllocationStrategy::FIXED_SIZE) {
  auto root = message_.initRoot<profile_capnp::Profile>();
  root.setSchemaVersion(schema_version);
  root.setClockHz(report.clock_hz);
  auto tiles = root.initTiles(static_cast<unsigned>(report.tiles.size()));
  for (unsigned t = 0; t < report.tiles.size(); ++t) {
    const TileProfile& tile = report.tiles[t];
    tiles[t].setPhysicalTile(tile.physical_tile);
    auto samples = tiles[t].initSamples(static_cast<unsigned>(tile.samples.size()));
    for (unsigned s = 0; s < tile.samples.size(); ++s) {
      const CycleSample& in = tile.samples[s];
      samples[s].setStartCycle(in.start_cycle);
      samples[s].setEndCycle(in.end_cycle);
      auto step = samples[s].initStep();
      step.setLocalIndex(in.step.local_index);
      step.setPhase(in.step.phase);
      step.setEpoch(in.step.epoch);
      // The explicit size carries embedded NULs through. Text::Reader expects a NUL just past the
      // text, which std::string supplies.
      step.setOperation(capnp::Text::Reader(in.step.operation.data(), in.step.operation.size()));
      step.setKind(static_cast<profile_capnp::StepKind>(in.step.kind));
    }
  }
}

std::string ProfileFixture::bytes() {
  const kj::Array<capnp::word> flat = capnp::messageToFlatArray(message_);
  const auto chars = flat.asChars();
  return std::string(chars.begin(), chars.size());
}

std::size_t ProfileFixture::byte_offset(const void* address) {
  const auto segments = message_.getSegmentsForOutput();
  // With several segments, the distance from the first one would say nothing about the position in
  // bytes().
  if (segments.size() != 1) throw std::logic_error("byte offsets need a one-segment message");
  const auto* start = reinterpret_cast<const capnp::byte*>(segments[0].begin());
  // One segment means an 8-byte segment table in front.
  return 8 + static_cast<std::size_t>(static_cast<const capnp::byte*>(address) - start);
}

std::size_t ProfileFixture::pointer_offset(capnp::AnyStruct::Reader object, unsigned index) {
  // The pointer section follows the data section.
  return byte_offset(object.getDataSection().end()) + std::size_t{8} * index;
}

std::string hex(std::string_view pairs) {
  std::string out;
  // The header has no step because a blank advances by one character and a pair by two.
  for (std::size_t i = 0; i < pairs.size();) {
    if (pairs[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(pairs.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

std::string patch_word(std::string bytes, std::size_t offset, std::uint64_t value) {
  if (offset + 8 > bytes.size()) throw std::out_of_range("patch_word past the end");
  // Byte k takes bits 8k to 8k+7 whatever the host's byte order: 2 becomes 02 and seven zero
  // bytes.
  for (int k = 0; k < 8; ++k) bytes[offset + k] = static_cast<char>(value >> (8 * k));
  return bytes;
}

std::uint64_t struct_pointer(std::int32_t offset, std::uint16_t data_words, std::uint16_t pointers) {
  // The low two bits stay 0, the struct tag. Shifting in 32 bits keeps a negative offset out of
  // the size fields: -1 becomes 0xfffffffc.
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2)) | std::uint64_t{data_words} << 32 |
         std::uint64_t{pointers} << 48;
}

std::uint64_t list_pointer(std::int32_t offset, unsigned element_size, std::uint32_t count) {
  // Tag 1 marks a list. With element size 7, `count` is in words and leaves out the list's tag
  // word.
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(offset) << 2) | 1) | std::uint64_t{element_size} << 32 |
         std::uint64_t{count} << 35;
}

int memory_file(std::string_view bytes) {
  const int fd = ::memfd_create("profile", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(std::string("memfd_create: ") + vrk::base::errno_message(errno));
  std::size_t done = 0;
  // One write may accept just part of the data, so continue from what was taken.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) throw std::runtime_error(std::string("write: ") + vrk::base::errno_message(errno));
    done += static_cast<std::size_t>(n);
  }
  // Writing left the offset at the end, where a reader would meet end of file at once.
  if (::lseek(fd, 0, SEEK_SET) != 0) throw std::runtime_error("lseek failed");
  return fd;
}

bool is_closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

Result<ProfileReport, PackageError> read_bytes(std::string_view bytes) {
  const int fd = memory_file(bytes);
  auto result = ProfileReport::read(fd);
  // This must directly follow the read: a file opened in between could take the same number.
  EXPECT_TRUE(is_closed(fd)) << "descriptor " << fd << " left open";
  return result;
}

CycleSample sample(std::string operation, ProfileStepKind kind, std::uint32_t start, std::uint32_t end,
                   std::uint32_t local_index, std::uint32_t phase, std::uint32_t epoch) {
  return CycleSample{ProfileStep{local_index, phase, epoch, std::move(operation), kind}, start, end};
}

}  // namespace vrk::package::testing
