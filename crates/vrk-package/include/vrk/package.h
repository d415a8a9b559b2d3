// The cycle-profile package: reads one profile message (profile.capnp) from a
// file descriptor into an owned report that holds nothing of the message.
// Reads touch no shared state; any number may run at once on different
// descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vrk/base/fd.h"
#include "vrk/result.h"

namespace vrk::package {

// The class of a failure reported by the message reader.
enum class CapnpErrorKind : std::uint8_t { Failed, Overloaded, Disconnected, Unimplemented };

// The package's error. The reader produces every variant but Io.
struct PackageError {
  // The message could not be read, or a pointer could not be followed.
  // `description` is kept whole, including any control bytes.
  struct Capnp {
    CapnpErrorKind kind;
    std::string description;
    bool operator==(const Capnp&) const = default;
  };
  // An operating-system error number.
  struct Io {
    int code;
    bool operator==(const Io&) const = default;
  };
  // An operation text that is not UTF-8: `valid_up_to` leading bytes are
  // valid, then comes an invalid sequence of `error_len` bytes; error_len is
  // empty when the text ends in the middle of a sequence.
  struct Utf8 {
    std::size_t valid_up_to;
    std::optional<std::uint8_t> error_len;
    bool operator==(const Utf8&) const = default;
  };
  // A step kind outside the schema's enum, as read.
  struct SchemaEnum {
    std::uint16_t value;
    bool operator==(const SchemaEnum&) const = default;
  };
  // A well-formed message this reader does not accept.
  struct Invalid {
    std::string text;
    bool operator==(const Invalid&) const = default;
  };
  using Variant = std::variant<Capnp, Io, Utf8, SchemaEnum, Invalid>;

  Variant value;

  bool operator==(const PackageError&) const = default;
};

// Debug form: the variant name, then the payload in parentheses, texts in
// double quotes with control and invalid bytes escaped:
//   Invalid("unsupported profile schema version 2")
//   Utf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })
//   SchemaEnum(2)
//   Capnp(Error { kind: Failed, description: "..." })
//   Io(Os { code: 2, kind: NotFound, message: "No such file or directory" })
std::string debug_string(const PackageError& error);

enum class ProfileStepKind : std::uint8_t { Exchange = 0, Compute = 1 };

struct ProfileStep {
  std::uint32_t local_index = 0;
  std::uint32_t phase = 0;
  std::uint32_t epoch = 0;
  std::string operation;  // UTF-8, without the terminating NUL
  ProfileStepKind kind = ProfileStepKind::Exchange;
  bool operator==(const ProfileStep&) const = default;
};

struct CycleSample {
  ProfileStep step;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  bool operator==(const CycleSample&) const = default;
};

struct TileProfile {
  std::uint32_t physical_tile = 0;
  std::vector<CycleSample> samples;  // in file order
  bool operator==(const TileProfile&) const = default;
};

// Owns a file descriptor and closes it when destroyed; the base library's
// owner, under the name the package has always used.
using UniqueFd = base::UniqueFd;

struct ProfileReport {
  std::uint64_t clock_hz = 0;
  std::vector<TileProfile> tiles;  // in file order
  bool operator==(const ProfileReport&) const = default;

  // Reads one profile message in the unpacked stream framing from the
  // current position of `input` and decodes all of it. Reads exactly the
  // message's bytes and nothing after them. The descriptor is closed before
  // this returns, on every path, after the message has been released.
  // Errors: Capnp for an unreadable source, bad framing, a message above
  // the 8,388,608-word traversal limit or a bad pointer; Invalid for a
  // schema_version other than 1 (checked before anything else is read);
  // Utf8 and SchemaEnum for the first bad operation text or step kind in
  // file order.
  static Result<ProfileReport, PackageError> read(UniqueFd input);
  // As above; takes ownership of `fd`.
  static Result<ProfileReport, PackageError> read(int fd);
};

}  // namespace vrk::package
