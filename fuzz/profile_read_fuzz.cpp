// Fuzz target for the profile reader: each input is the content of a profile
// file, read through an in-memory descriptor. Besides the sanitizers, it
// checks that the descriptor is closed and that the outcome matches Cap'n
// Proto's own flat-array reader: the same report, read to the message's exact
// end, or the same first fault. Single-threaded, as libFuzzer calls it.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <variant>
#include <vector>

#include <capnp/serialize.h>
#include <kj/exception.h>

#include "profile.capnp.h"
#include "vrk/package.h"

namespace {

using vrk::package::ProfileReport;

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "profile_read_fuzz: %s\n", what);
  std::abort();
}

bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t width = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      width = 2;
      code = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      width = 3;
      code = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      width = 4;
      code = lead & 0x07u;
    } else {
      return false;
    }
    if (text.size() - i < width) return false;
    for (std::size_t k = 1; k < width; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = code << 6 | (next & 0x3fu);
    }
    if ((width == 3 && code < 0x800) || (width == 4 && code < 0x10000) || code > 0x10ffff ||
        (code >= 0xd800 && code <= 0xdfff)) {
      return false;
    }
    i += width;
  }
  return true;
}

std::uint32_t load_le32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// What the stock flat-array reader makes of the same bytes, decoded in the
// same order as the reader under test, so that both meet the same fault first.
struct Reference {
  enum class Kind { Report, Capnp, Invalid, Utf8, SchemaEnum, TooLarge } kind = Kind::Report;
  ProfileReport report;
  std::size_t framed = 0;  // bytes the framing covers
  std::uint16_t step_kind = 0;
};

// Inputs whose traversal passes this many words are left out: a few hundred
// bytes of zero-sized list elements decode to millions of samples, which
// costs seconds under the sanitizers and teaches the fuzzer nothing new.
constexpr std::uint64_t kReferenceTraversalWords = 1 << 13;

Reference reference_decode(const std::uint8_t* data, std::size_t size) {
  std::vector<capnp::word> words(size / sizeof(capnp::word));
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * sizeof(capnp::word));
  Reference out;
  // The stock reader adds one to the count field in 32 bits, so a field of
  // 0xffffffff wraps to no segments; the reader under test counts in 64 bits
  // and refuses 512 or more, as the stock reader does short of the wrap.
  if (size >= 4 && load_le32(data) >= 511) {
    out.kind = Reference::Kind::Capnp;
    return out;
  }
  try {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = kReferenceTraversalWords;
    capnp::FlatArrayMessageReader message(kj::ArrayPtr<const capnp::word>(words.data(), words.size()), options);
    out.framed = static_cast<std::size_t>(message.getEnd() - words.data()) * sizeof(capnp::word);
    const auto root = message.getRoot<profile_capnp::Profile>();
    if (root.getSchemaVersion() != 1) {
      out.kind = Reference::Kind::Invalid;
      return out;
    }
    for (const auto tile : root.getTiles()) {
      auto& tile_out = out.report.tiles.emplace_back();
      for (const auto sample : tile.getSamples()) {
        const auto step = sample.getStep();
        auto& sample_out = tile_out.samples.emplace_back();
        sample_out.step.local_index = step.getLocalIndex();
        sample_out.step.phase = step.getPhase();
        sample_out.step.epoch = step.getEpoch();
        const auto operation = step.getOperation();
        sample_out.step.operation.assign(operation.begin(), operation.size());
        if (!is_utf8(sample_out.step.operation)) {
          out.kind = Reference::Kind::Utf8;
          return out;
        }
        out.step_kind = static_cast<std::uint16_t>(step.getKind());
        if (out.step_kind > 1) {
          out.kind = Reference::Kind::SchemaEnum;
          return out;
        }
        sample_out.step.kind = static_cast<vrk::package::ProfileStepKind>(out.step_kind);
        sample_out.start_cycle = sample.getStartCycle();
        sample_out.end_cycle = sample.getEndCycle();
      }
      tile_out.physical_tile = tile.getPhysicalTile();
    }
    out.report.clock_hz = root.getClockHz();
  } catch (const kj::Exception& e) {
    const bool too_large = e.getDescription().startsWith("Exceeded message traversal limit");
    out.kind = too_large ? Reference::Kind::TooLarge : Reference::Kind::Capnp;
  }
  return out;
}

// Whether the segment table announces more than kSkippedSegmentBytes of
// segments that the input does not hold. The reader allocates the announced
// size and then meets the end of the file; under AddressSanitizer each such
// allocation costs milliseconds, the same path with a smaller size none.
constexpr std::uint64_t kSkippedSegmentBytes = std::uint64_t{1} << 19;

bool announces_large_missing_segments(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return false;
  const std::uint64_t count = std::uint64_t{load_le32(data)} + 1;
  const std::uint64_t table = (4 * (count + 1) + 7) / 8 * 8;
  if (count >= 512 || size < table) return false;
  std::uint64_t segments = 0;
  for (std::uint64_t k = 0; k < count; ++k) segments += std::uint64_t{load_le32(data + 4 + 4 * k)} * 8;
  return segments > kSkippedSegmentBytes && table + segments > size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (announces_large_missing_segments(data, size)) return -1;
  const Reference reference = reference_decode(data, size);
  if (reference.kind == Reference::Kind::TooLarge) return -1;

  // One in-memory file for the whole run; each input rewrites it.
  static const int file = memfd_create("profile", MFD_CLOEXEC);
  check(file >= 0, "memfd_create failed");
  check(ftruncate(file, 0) == 0, "ftruncate failed");
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = pwrite(file, data + done, size - done, static_cast<off_t>(done));
    check(n > 0, "pwrite failed");
    done += static_cast<std::size_t>(n);
  }
  check(lseek(file, 0, SEEK_SET) == 0, "lseek failed");

  // The duplicate shares the file position, which tells how much was read.
  const int fd = dup(file);
  check(fd >= 0, "dup failed");
  auto result = ProfileReport::read(fd);
  check(fcntl(fd, F_GETFD) == -1 && errno == EBADF, "read left the descriptor open");
  const off_t consumed = lseek(file, 0, SEEK_CUR);
  check(consumed >= 0 && static_cast<std::size_t>(consumed) <= size, "file position outside the input");

  using Error = vrk::package::PackageError;
  switch (reference.kind) {
    case Reference::Kind::Report:
      check(result.ok(), "rejected a message the flat-array reader accepts");
      check(static_cast<std::size_t>(consumed) == reference.framed,
            "read a different number of bytes than the message holds");
      check(result.value() == reference.report, "report differs from the flat-array reader's");
      break;
    case Reference::Kind::Capnp:
      check(!result.ok(), "accepted a message the flat-array reader rejects");
      check(std::holds_alternative<Error::Capnp>(result.error().value), "a bad message reported as another fault");
      break;
    case Reference::Kind::Invalid:
      check(!result.ok() && std::holds_alternative<Error::Invalid>(result.error().value),
            "schema version other than 1 not reported as Invalid");
      break;
    case Reference::Kind::Utf8:
      check(!result.ok() && std::holds_alternative<Error::Utf8>(result.error().value),
            "first fault, an operation that is not UTF-8, not reported as Utf8");
      break;
    case Reference::Kind::SchemaEnum:
      check(!result.ok() && result.error() == Error{Error::SchemaEnum{reference.step_kind}},
            "first fault, a step kind outside the enum, not reported as SchemaEnum");
      break;
    case Reference::Kind::TooLarge: break;
  }
  if (!result.ok()) check(!vrk::package::debug_string(result.error()).empty(), "empty debug form");
  return 0;
}
