// Profile reader and the package error's debug form; see vrk/package.h.
#include "vrk/package.h"

#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include <capnp/message.h>
#include <kj/exception.h>

#include "profile.capnp.h"
#include "vrk/base/escape.h"
#include "vrk/base/os_error.h"
#include "vrk/base/overloaded.h"
#include "vrk/base/utf8.h"

namespace vrk::package {
namespace {

constexpr std::uint64_t kTraversalLimitWords = std::uint64_t{8} * 1024 * 1024;
constexpr unsigned kNestingLimit = 64;
constexpr std::uint64_t kMaxSegments = 512;

PackageError capnp_failure(std::string description) {
  return PackageError{PackageError::Capnp{CapnpErrorKind::Failed, std::move(description)}};
}

CapnpErrorKind kind_of(kj::Exception::Type type) {
  switch (type) {
    case kj::Exception::Type::OVERLOADED: return CapnpErrorKind::Overloaded;
    case kj::Exception::Type::DISCONNECTED: return CapnpErrorKind::Disconnected;
    case kj::Exception::Type::UNIMPLEMENTED: return CapnpErrorKind::Unimplemented;
    default: return CapnpErrorKind::Failed;
  }
}

// KJ writes warnings and recoverable errors raised during unwinding to
// stderr through the callback stack; a library must not print, so this one
// drops log lines while a read runs on this thread. Errors still throw.
class QuietExceptions final : public kj::ExceptionCallback {
 public:
  void logMessage(kj::LogSeverity, const char*, int, int, kj::String&&) override {}
};

// Fills `buffer` with exactly `size` bytes of `fd`, never asking for more.
// `what` names the part of the message for the error text.
std::optional<PackageError> read_exact(int fd, unsigned char* buffer, std::size_t size, const char* what) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return capnp_failure("read(fd, buffer, size): " + base::errno_message(errno));
    }
    if (n == 0) {
      return capnp_failure("Premature EOF: the stream ended after " + std::to_string(done) + " of " +
                           std::to_string(size) + " bytes of the " + what);
    }
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::uint32_t load_le32(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// Memory for a message's words. Large messages get anonymous memory asked
// for as transparent huge pages: each 4 KiB page first touched costs a
// fault, and a card-sized profile has some fifteen thousand of them, while
// huge pages take a few dozen. Without huge pages the kernel falls back to
// small ones. Small messages come from the heap. The words are filled with
// read(), never mapped from the file, so a file that shrinks meanwhile ends
// the read early instead of faulting.
class WordMemory {
 public:
  WordMemory() = default;
  WordMemory(WordMemory&& other) noexcept
      : words_(std::exchange(other.words_, nullptr)), mapped_(std::exchange(other.mapped_, 0)) {}
  WordMemory& operator=(WordMemory&&) = delete;
  WordMemory(const WordMemory&) = delete;
  WordMemory& operator=(const WordMemory&) = delete;
  ~WordMemory() {
    if (mapped_ > 0) {
      ::munmap(words_, mapped_);
    } else {
      delete[] words_;
    }
  }

  // Room for `count` words, uninitialised; get() is null when it cannot be
  // had.
  static WordMemory allocate(std::uint64_t count) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const std::size_t bytes = static_cast<std::size_t>(std::max<std::uint64_t>(count, 1)) * sizeof(capnp::word);
    WordMemory memory;
    if (bytes < kHugePage) {
      memory.words_ = new (std::nothrow) capnp::word[bytes / sizeof(capnp::word)];
      return memory;
    }
    // Whole huge pages on a huge page boundary: map one more than needed
    // and give back the unaligned ends.
    const std::size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return memory;
    auto* start = static_cast<unsigned char*>(mapped);
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(start);
    const std::size_t head = (kHugePage - address % kHugePage) % kHugePage;
    if (head > 0) ::munmap(start, head);
    ::munmap(start + head + length, kHugePage - head);
    // Only advice: without it the words are the same, only slower to touch.
    ::madvise(start + head, length, MADV_HUGEPAGE);
    memory.words_ = reinterpret_cast<capnp::word*>(start + head);
    memory.mapped_ = length;
    return memory;
  }

  capnp::word* get() const { return words_; }

 private:
  capnp::word* words_ = nullptr;
  std::size_t mapped_ = 0;  // length of the mapping; 0 for heap memory
};

// One message's segments, loaded into a single word array.
struct MessageWords {
  WordMemory words;
  std::vector<kj::ArrayPtr<const capnp::word>> segments;
};

// Reads the segment table and then the segments. The stock stream reader
// would fetch later segments lazily, so a truncated file would only fail
// after the version check, and its destructor logs to stderr; here every
// byte is in memory before decoding starts, and the size is checked against
// the traversal limit before anything is allocated.
Result<MessageWords, PackageError> read_message_words(int fd) {
  unsigned char first[8];
  if (auto error = read_exact(fd, first, sizeof first, "segment table")) {
    return vrk::err(std::move(*error));
  }
  const std::uint64_t count = std::uint64_t{load_le32(first)} + 1;
  if (count >= kMaxSegments) return vrk::err(capnp_failure("Message has too many segments."));

  // The table holds `count` sizes after the count itself, padded to a whole
  // word; the first size came with the first word.
  std::vector<unsigned char> table(static_cast<std::size_t>(count / 2 * 8));
  if (auto error = read_exact(fd, table.data(), table.size(), "segment table")) {
    return vrk::err(std::move(*error));
  }
  std::vector<std::uint32_t> sizes;
  sizes.reserve(static_cast<std::size_t>(count));
  sizes.push_back(load_le32(first + 4));
  for (std::uint64_t k = 1; k < count; ++k) sizes.push_back(load_le32(table.data() + (k - 1) * 4));

  std::uint64_t total = 0;
  for (std::uint32_t size : sizes) total += size;
  if (total > kTraversalLimitWords) {
    return vrk::err(
        capnp_failure("Message is too large.  To increase the limit on the receiving end, see "
                      "capnp::ReaderOptions."));
  }

  // Uninitialised on purpose: every byte is overwritten by the read below.
  WordMemory memory = WordMemory::allocate(total);
  if (memory.get() == nullptr) {
    return vrk::err(PackageError{PackageError::Capnp{
        CapnpErrorKind::Overloaded, "cannot allocate " + std::to_string(total) + " words for the message"}});
  }
  MessageWords message{std::move(memory), {}};
  auto* bytes = reinterpret_cast<unsigned char*>(message.words.get());
  if (auto error = read_exact(fd, bytes, static_cast<std::size_t>(total) * sizeof(capnp::word), "segments")) {
    return vrk::err(std::move(*error));
  }
  message.segments.reserve(sizes.size());
  const capnp::word* at = message.words.get();
  for (std::uint32_t size : sizes) {
    message.segments.emplace_back(at, size);
    at += size;
  }
  return message;
}

PackageError utf8_error(const base::Utf8Fault& fault) {
  return PackageError{PackageError::Utf8{fault.valid_up_to, fault.error_len}};
}

Result<ProfileReport, PackageError> decode_report(capnp::MessageReader& message) {
  const profile_capnp::Profile::Reader root = message.getRoot<profile_capnp::Profile>();
  const std::uint32_t version = root.getSchemaVersion();
  if (version != 1) {
    return vrk::err(
        PackageError{PackageError::Invalid{"unsupported profile schema version " + std::to_string(version)}});
  }
  ProfileReport report;
  const auto tiles = root.getTiles();
  report.tiles.reserve(tiles.size());
  for (const auto tile : tiles) {
    TileProfile& tile_out = report.tiles.emplace_back();
    const auto samples = tile.getSamples();
    tile_out.samples.reserve(samples.size());
    for (const auto sample : samples) {
      const auto step = sample.getStep();
      CycleSample& out = tile_out.samples.emplace_back();
      out.step.local_index = step.getLocalIndex();
      out.step.phase = step.getPhase();
      out.step.epoch = step.getEpoch();
      const capnp::Text::Reader operation = step.getOperation();
      const auto* text = reinterpret_cast<const unsigned char*>(operation.begin());
      if (auto fault = base::check_utf8(text, operation.size())) {
        return vrk::err(utf8_error(*fault));
      }
      out.step.operation.assign(operation.begin(), operation.size());
      const auto kind = static_cast<std::uint16_t>(step.getKind());
      switch (kind) {
        case 0: out.step.kind = ProfileStepKind::Exchange; break;
        case 1: out.step.kind = ProfileStepKind::Compute; break;
        default: return vrk::err(PackageError{PackageError::SchemaEnum{kind}});
      }
      out.start_cycle = sample.getStartCycle();
      out.end_cycle = sample.getEndCycle();
    }
    tile_out.physical_tile = tile.getPhysicalTile();
  }
  report.clock_hz = root.getClockHz();
  return report;
}

Result<ProfileReport, PackageError> decode_words(const MessageWords& words) {
  QuietExceptions quiet;
  try {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = kTraversalLimitWords;
    options.nestingLimit = kNestingLimit;
    capnp::SegmentArrayMessageReader message(
        kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>>(words.segments.data(), words.segments.size()), options);
    return decode_report(message);
  } catch (const kj::Exception& e) {
    const kj::StringPtr description = e.getDescription();
    return vrk::err(
        PackageError{PackageError::Capnp{kind_of(e.getType()), std::string(description.begin(), description.size())}});
  } catch (const std::bad_alloc&) {
    // The traversal limit bounds the report, but a report can still outgrow
    // what the process may allocate.
    return vrk::err(
        PackageError{PackageError::Capnp{CapnpErrorKind::Overloaded, "out of memory while decoding the message"}});
  }
}

const char* kind_name(CapnpErrorKind kind) {
  switch (kind) {
    case CapnpErrorKind::Failed: return "Failed";
    case CapnpErrorKind::Overloaded: return "Overloaded";
    case CapnpErrorKind::Disconnected: return "Disconnected";
    case CapnpErrorKind::Unimplemented: return "Unimplemented";
  }
  return "Failed";
}

}  // namespace

Result<ProfileReport, PackageError> ProfileReport::read(UniqueFd input) {
  // A by-value parameter may outlive the call until the caller's statement
  // ends; a local closes the descriptor before this returns.
  const UniqueFd source = std::move(input);
  auto words = read_message_words(source.get());
  if (!words) return vrk::err(std::move(words).error());
  // The message lives only inside decode_words, so it is gone before
  // `source` closes.
  return decode_words(*words);
}

Result<ProfileReport, PackageError> ProfileReport::read(int fd) { return read(UniqueFd(fd)); }

std::string debug_string(const PackageError& error) {
  std::string out;
  std::visit(base::Overloaded{
                 [&](const PackageError::Capnp& e) {
                   out += "Capnp(Error { kind: ";
                   out += kind_name(e.kind);
                   out += ", description: ";
                   out += base::debug_quoted(e.description, base::InvalidUtf8::HexEscape);
                   out += " })";
                 },
                 [&](const PackageError::Io& e) { out += "Io(" + base::os_error_text(e.code) + ")"; },
                 [&](const PackageError::Utf8& e) {
                   out += "Utf8(Utf8Error { valid_up_to: " + std::to_string(e.valid_up_to) + ", error_len: ";
                   out += e.error_len ? "Some(" + std::to_string(*e.error_len) + ")" : "None";
                   out += " })";
                 },
                 [&](const PackageError::SchemaEnum& e) { out += "SchemaEnum(" + std::to_string(e.value) + ")"; },
                 [&](const PackageError::Invalid& e) {
                   out += "Invalid(" + base::debug_quoted(e.text, base::InvalidUtf8::HexEscape) + ")";
                 },
             },
             error.value);
  return out;
}

}  // namespace vrk::package
