// Profile fixtures for the reader's tests and for the tests of units that
// read profiles: valid messages built with the generated builders,
// byte-level corruption, and descriptors to read them from. Single-threaded
// test helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <capnp/any.h>
#include <capnp/message.h>

#include "profile.capnp.h"
#include "vrk/package.h"

namespace vrk::package::testing {

// A profile message built from an owned report; `kind` values outside the
// enum and any bytes in `operation` are written as given, so the report
// can describe faults as well as valid profiles.
class ProfileFixture {
 public:
  // `segment_words` words per segment: the default keeps every fixture in
  // one segment; a small value splits the message into many.
  explicit ProfileFixture(const ProfileReport& report, std::uint32_t schema_version = 1,
                          unsigned segment_words = 1 << 16);

  profile_capnp::Profile::Builder root() { return message_.getRoot<profile_capnp::Profile>(); }

  // The message in the unpacked stream framing.
  std::string bytes();

  // Offset in bytes() of `address`, a byte inside this message. Valid
  // while the message has one segment.
  std::size_t byte_offset(const void* address);

  // Offset in bytes() of pointer `index` in the pointer section of `object`,
  // a struct of this message. Valid while the message has one segment.
  std::size_t pointer_offset(capnp::AnyStruct::Reader object, unsigned index = 0);

 private:
  capnp::MallocMessageBuilder message_;
};

// Bytes from hex pairs separated by blanks: "00 01 ff".
std::string hex(std::string_view pairs);

// `bytes` with `value` written little-endian over the 8 bytes at `offset`.
std::string patch_word(std::string bytes, std::size_t offset, std::uint64_t value);

// Pointer words, as the encoding lays them out.
std::uint64_t struct_pointer(std::int32_t offset, std::uint16_t data_words, std::uint16_t pointers);
std::uint64_t list_pointer(std::int32_t offset, unsigned element_size, std::uint32_t count);

// An in-memory file holding `bytes`, positioned at its start.
int memory_file(std::string_view bytes);

// Whether `fd` names no open descriptor.
bool is_closed(int fd);

// Reads `bytes` through ProfileReport::read and checks that the descriptor
// was closed on the way out.
Result<ProfileReport, PackageError> read_bytes(std::string_view bytes);

// One sample with the given step fields, for compact report literals.
CycleSample sample(std::string operation, ProfileStepKind kind, std::uint32_t start = 0, std::uint32_t end = 0,
                   std::uint32_t local_index = 0, std::uint32_t phase = 0, std::uint32_t epoch = 0);

}  // namespace vrk::package::testing
