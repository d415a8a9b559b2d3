// ProfileReport::read against fixtures built with the generated builders
// and then cut or corrupted byte by byte. Single-threaded except where a
// test starts its own threads.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vrk/package.h"
#include "vrk/package/fixtures.h"

namespace vrk::package::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto Exchange = ProfileStepKind::Exchange;
constexpr auto Compute = ProfileStepKind::Compute;

// The debug form of an error, or "ok" for a report.
std::string outcome(const Result<ProfileReport, PackageError>& result) {
  return result.ok() ? "ok" : debug_string(result.error());
}

// Null means either a successful read or an error of another variant, so callers print outcome()
// when they assert on it. The pointer refers into `result` and is valid only as long as that
// object lives.
const PackageError::Capnp* capnp_error(const Result<ProfileReport, PackageError>& result) {
  return result.ok() ? nullptr : std::get_if<PackageError::Capnp>(&result.error().value);
}

// Two tiles with two samples each: enough structure to corrupt any pointer.
ProfileReport small_report() {
  // Tests address these entries by index. Tile 1, sample 0 ("reduce") is where the pointer helpers
  // below aim, and tile 0, sample 1 ("fanout") comes before it in reading order.
  return ProfileReport{
      1'330'000'000,
      {
          TileProfile{5, {sample("gemm", Compute, 10, 20, 1, 2, 3), sample("fanout", Exchange, 20, 31)}},
          TileProfile{7, {sample("reduce", Exchange, 4, 9), sample("gemm", Compute, 9, 12)}},
      }};
}

// One segment of 4 words, 40 bytes in total. The root pointer is at byte 8, the schema version at
// 16, the clock rate (0xfa = 250) at 24 and a null tiles pointer at 32. Tests patch these offsets
// directly.
const std::string kMinimal =
    hex("00 00 00 00 04 00 00 00"
        "00 00 00 00 02 00 01 00"
        "01 00 00 00 00 00 00 00"
        "fa 00 00 00 00 00 00 00"
        "00 00 00 00 00 00 00 00");

TEST(ProfileRead, ByteExactMessages) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;  // "ok" or the start of the error's debug form
    std::uint64_t clock_hz = 0;
  };
  // The two cuts of kMinimal stop 2 bytes short of the end of the 8-byte segment table and 1 byte
  // short of the 40-byte message. The short root has one data word and no pointers, so the clock
  // rate and tiles fall back to defaults. The long root has three data words and two pointers, and
  // what the schema does not know is ignored.
  const Case cases[] = {
      {"minimal profile", kMinimal, "ok", 250},
      {"bytes after the message", kMinimal + "trailing bytes, not a message", "ok", 250},
      {"version 2", patch_word(kMinimal, 16, 2), "Invalid(\"unsupported profile schema version 2\")"},
      {"version 2 whatever the tiles hold", patch_word(patch_word(kMinimal, 16, 2), 32, list_pointer(1 << 20, 7, 3)),
       "Invalid(\"unsupported profile schema version 2\")"},
      {"largest version", patch_word(kMinimal, 16, 0xffff'ffff),
       "Invalid(\"unsupported profile schema version 4294967295\")"},
      {"null root reads as defaults", hex("00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00"),
       "Invalid(\"unsupported profile schema version 0\")"},
      {"short root struct reads missing fields as 0",
       hex("00 00 00 00 02 00 00 00 00 00 00 00 01 00 00 00 01 00 00 00 00 00 00 00"), "ok", 0},
      {"longer root struct is accepted",
       hex("00 00 00 00 06 00 00 00 00 00 00 00 03 00 02 00"
           "01 00 00 00 00 00 00 00 fa 00 00 00 00 00 00 00 ff ff ff ff ff ff ff ff"
           "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
       "ok", 250},
      {"empty source", "", "Capnp(Error { kind: Failed"},
      {"ends inside the segment table", kMinimal.substr(0, 6), "Capnp(Error { kind: Failed"},
      {"ends inside the segment", kMinimal.substr(0, 39), "Capnp(Error { kind: Failed"},
      {"empty segment has no root", hex("00 00 00 00 00 00 00 00"), "Capnp(Error { kind: Failed"},
      {"root is a list", patch_word(kMinimal, 8, list_pointer(0, 2, 8)), "Capnp(Error { kind: Failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = read_bytes(c.bytes);
    // A prefix is enough here: the Capnp rows fix the variant and kind but leave the library's
    // description open.
    EXPECT_THAT(outcome(result), StartsWith(c.expected));
    if (result.ok()) {
      EXPECT_EQ(*result, (ProfileReport{c.clock_hz, {}}));
    }
  }
}

// One tile with one compute sample, assembled by hand so that the schema's
// field positions are pinned independently of the generated code.
const std::string kOneSample =
    hex("00 00 00 00 0e 00 00 00"
        "00 00 00 00 02 00 01 00"    // root: 2 data words, 1 pointer
        "01 00 00 00 00 00 00 00"    // schema_version 1
        "fa 00 00 00 00 00 00 00"    // clock_hz 250
        "01 00 00 00 17 00 00 00"    // tiles: composite list of 2 words
        "04 00 00 00 01 00 01 00"    //   tag: 1 element, 1 data word, 1 pointer
        "03 00 00 00 00 00 00 00"    //   physical_tile 3
        "01 00 00 00 17 00 00 00"    //   samples: composite list of 2 words
        "04 00 00 00 01 00 01 00"    //     tag: 1 element, 1 data word, 1 pointer
        "0a 00 00 00 05 00 00 00"    //     start_cycle 10, end_cycle 5
        "00 00 00 00 02 00 01 00"    //     step: 2 data words, 1 pointer
        "01 00 00 00 02 00 00 00"    //       local_index 1, phase 2
        "03 00 00 00 01 00 00 00"    //       epoch 3, kind 1 at bits 96..111
        "01 00 00 00 1a 00 00 00"    //       operation: 3 bytes
        "6d 6d 00 00 00 00 00 00");  //        "mm" and its NUL
// Byte 4 of segment word 11, behind the 8-byte table: 8 + 88 + 4 = 100. Word 11 holds the epoch in
// its low half and the kind in the next 16 bits.
constexpr std::size_t kKindByte = 8 + 11 * 8 + 4;
// Word 13 holds the text, so its first byte is 8 + 104 = 112 and the NUL after "mm" is at 114.
constexpr std::size_t kOperationByte = 8 + 13 * 8;

TEST(ProfileRead, WirePositionsMatchTheFormat) {
  const auto result = read_bytes(kOneSample);
  ASSERT_TRUE(result.ok()) << outcome(result);
  // The sample ends at 5 after starting at 10, so this also shows that the reader does not insist
  // on ordered cycles.
  EXPECT_EQ(*result, (ProfileReport{250, {TileProfile{3, {sample("mm", Compute, 10, 5, 1, 2, 3)}}}}));

  // Works on a copy, so each fault is the single difference from a message known to read
  // correctly.
  const auto with = [](std::size_t offset, char byte) {
    std::string bytes = kOneSample;
    bytes[offset] = byte;
    return bytes;
  };
  // Writing the low byte of the kind is enough, as its high byte is already 0. The last row
  // overwrites the text's NUL terminator, which is a fault of the encoding and therefore Capnp
  // rather than Utf8.
  const std::pair<std::string, std::string> faults[] = {
      {with(kKindByte, 0), "ok"},
      {with(kKindByte, 2), "SchemaEnum(2)"},
      {with(kOperationByte, '\xff'), "Utf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      {with(kOperationByte + 2, 'x'), "Capnp(Error { kind: Failed"},
  };
  for (const auto& [bytes, expected] : faults) {
    EXPECT_THAT(outcome(read_bytes(bytes)), StartsWith(expected));
  }
  // "ok" alone would not show that kind 0 was decoded as Exchange, so look at the value as well.
  EXPECT_EQ(read_bytes(with(kKindByte, 0))->tiles[0].samples[0].step.kind, Exchange);
}

TEST(ProfileRead, FramingFaultsAreRejectedBeforeTheSegmentsAreRead) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* description;
  };
  // The table stores the segment count minus one: 0x1ff means 512, and 0xffffffff wraps to 0 when
  // one is added in 32 bits. Sizes are in words: 0x00800001 is 8,388,609, one more than 8,388,608
  // (64 MiB), and 0x00400000 + 0x00400001 reaches the same sum. Two sizes of 0xffffffff need 33
  // bits to add up.
  const Case cases[] = {
      // 512 segments; the table itself is present but the segments are not.
      {"512 segments", hex("ff 01 00 00 01 00 00 00") + std::string(std::size_t{256} * 8, '\1'), "too many segments"},
      {"segment count wraps", hex("ff ff ff ff 01 00 00 00"), "too many segments"},
      {"one word over the limit", hex("00 00 00 00 01 00 80 00") + kMinimal, "too large"},
      {"two segments summing over the limit", hex("01 00 00 00 00 00 40 00 01 00 40 00 00 00 00 00") + kMinimal,
       "too large"},
      {"largest table sizes", hex("01 00 00 00 ff ff ff ff ff ff ff ff 00 00 00 00"), "too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = read_bytes(c.bytes);
    const auto* error = capnp_error(result);
    ASSERT_NE(error, nullptr) << outcome(result);
    EXPECT_EQ(error->kind, CapnpErrorKind::Failed);
    // The variant and kind alone would also match a premature end of file, which these short
    // inputs would give if the limits were not checked first.
    EXPECT_THAT(error->description, HasSubstr(c.description));
  }
}

TEST(ProfileRead, UnreadableSourcesAreCapnpErrorsAndStillClosed) {
  const int write_only = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int directory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(write_only, 0);
  ASSERT_GE(directory, 0);
  // Both descriptors open successfully but cannot be read: one lacks read access and the other is
  // a directory. The failure thus comes from the first read, after ProfileReport::read has taken
  // over the descriptor.
  for (const int fd : {write_only, directory}) {
    const auto result = ProfileReport::read(fd);
    EXPECT_TRUE(is_closed(fd));
    const auto* error = capnp_error(result);
    ASSERT_NE(error, nullptr) << outcome(result);
    EXPECT_THAT(error->description, HasSubstr("read"));
  }
  // With -1 there is no descriptor to find closed, so just the error is checked. The pointer into
  // the temporary result is compared within the same expression and not kept.
  EXPECT_NE(capnp_error(ProfileReport::read(-1)), nullptr);
}

TEST(ProfileRead, RoundTripsEveryFieldInOrder) {
  const std::uint32_t max32 = std::numeric_limits<std::uint32_t>::max();
  // Covers values a reader might be tempted to normalise: an end before its start, fields at their
  // maximum, an empty operation, an empty tile and multi-byte text. The text with an inner NUL
  // passes its length, 3 + 1 + 6 = 10, so that the part after the NUL is not lost.
  const ProfileReport report{
      std::numeric_limits<std::uint64_t>::max(),
      {
          TileProfile{
              1471,
              {sample("gemm.block(3,7)", Compute, 10, 5, 1, 2, 3), sample("", Exchange, max32, 0, max32, max32, max32),
               sample("µ-kernel ✓ 𝄞", Compute, 7, 7), sample(std::string("nul\0inside", 10), Exchange, 1, 2)}},
          TileProfile{0, {}},
          // Repeated tiles and unsorted samples come back as written.
          TileProfile{1471,
                      {sample("a-rather-long-operation-name-that-needs-the-heap", Exchange, 3, 4),
                       sample("gemm", Compute, 1, 2)}},
      }};
  ProfileFixture fixture(report);
  const auto result = read_bytes(fixture.bytes());
  ASSERT_TRUE(result.ok()) << outcome(result);
  EXPECT_EQ(*result, report);
}

TEST(ProfileRead, NullStepReadsAsAnEmptyExchangeStep) {
  ProfileFixture fixture(small_report());
  auto samples = fixture.root().getTiles()[1].getSamples();
  // Detaching the step leaves a null pointer in the sample. The returned orphan is dropped at
  // once, which discards the old step.
  samples[0].disownStep();
  // The kind must come from the default too, not from a neighbour.
  samples[1].getStep().setKind(profile_capnp::StepKind::COMPUTE);
  const auto result = read_bytes(fixture.bytes());
  ASSERT_TRUE(result.ok()) << outcome(result);
  // The cycles 4 and 9 survive because they are stored in the sample itself, while the whole step
  // falls back to its defaults.
  EXPECT_EQ(result->tiles[1].samples[0], (CycleSample{ProfileStep{}, 4, 9}));
  EXPECT_EQ(result->tiles[1].samples[1].step.kind, Compute);
}

TEST(ProfileRead, ReadsMessagesOfManySegments) {
  ProfileReport report{100, {}};
  for (std::uint32_t tile = 0; tile < 40; ++tile) {
    report.tiles.push_back(TileProfile{tile, {}});
    // Tiles get 0 to 4 samples in rotation, so tiles with empty lists sit between filled ones, 80
    // samples in all.
    for (std::uint32_t k = 0; k < tile % 5; ++k) {
      report.tiles.back().samples.push_back(sample("op" + std::to_string(k), k % 2 ? Compute : Exchange, tile, k));
    }
  }
  // Segments of 16 words force pointers to cross from one segment to another. The tiles list alone
  // takes 81 words (a tag and 40 elements of two words) and so gets a larger segment of its own.
  ProfileFixture fixture(report, 1, 16);
  const std::string bytes = fixture.bytes();
  // The first byte is the low byte of the segment count minus one, so a value above 4 means at
  // least six segments.
  ASSERT_GT(static_cast<unsigned char>(bytes[0]), 4) << "expected several segments";
  const auto result = read_bytes(bytes);
  ASSERT_TRUE(result.ok()) << outcome(result);
  EXPECT_EQ(*result, report);

  // Wherever the file ends early, even in the last segment, the read fails
  // up front as Capnp instead of failing late or reading garbage.
  for (std::size_t size = 0; size < bytes.size(); ++size) {
    const auto truncated = read_bytes(std::string_view(bytes).substr(0, size));
    const auto* error = capnp_error(truncated);
    ASSERT_NE(error, nullptr) << "cut at " << size << ": " << outcome(truncated);
    // Matching the description separates an early end from other Capnp errors, such as a bad
    // pointer found later in a partly filled buffer.
    EXPECT_THAT(error->description, HasSubstr("Premature EOF")) << "cut at " << size;
  }
}

TEST(ProfileRead, StopsAtTheEndOfTheMessage) {
  const std::string message = ProfileFixture(small_report()).bytes();
  // The 0xff bytes would be an invalid segment table if the reader went on to look for a second
  // message.
  const int fd = memory_file(message + std::string(100, '\xff'));
  const int position = ::dup(fd);  // shares the file offset, outlives the read
  ASSERT_GE(position, 0);
  const auto result = ProfileReport::read(fd);
  EXPECT_TRUE(is_closed(fd));
  ASSERT_TRUE(result.ok()) << outcome(result);
  EXPECT_EQ(*result, small_report());
  // The shared offset must stand exactly at the end of the message. A reader that fetched extra
  // bytes into a buffer would return the right report and still fail here.
  EXPECT_EQ(::lseek(position, 0, SEEK_CUR), static_cast<off_t>(message.size()));
  ::close(position);
}

// Which pointer of small_report() to corrupt, as a file offset.
using PointerAt = std::function<std::size_t(ProfileFixture&)>;

// The helpers rely on the pointer in question being the first of its struct, and on the fixture
// having one segment, since pointer_offset throws otherwise. For the root this gives 32, the same
// offset as in kMinimal.
std::size_t tiles_pointer(ProfileFixture& f) { return f.pointer_offset(f.root().asReader()); }
std::size_t samples_pointer(ProfileFixture& f) { return f.pointer_offset(f.root().asReader().getTiles()[1]); }
std::size_t step_pointer(ProfileFixture& f) {
  return f.pointer_offset(f.root().asReader().getTiles()[1].getSamples()[0]);
}
// The deepest of the four: it follows tile 1 and sample 0 into the step, then takes the pointer to
// the operation text.
std::size_t operation_pointer(ProfileFixture& f) {
  return f.pointer_offset(f.root().asReader().getTiles()[1].getSamples()[0].getStep());
}

TEST(ProfileRead, BadPointersAreCapnpErrors) {
  struct Case {
    const char* name;
    PointerAt at;
    std::uint64_t pointer;
    const char* description;  // what the library says, so the fault is the intended one
  };
  // An offset of 1 << 20 words is 8 MiB past the pointer, far outside the small message.
  const std::uint64_t far_away_struct = struct_pointer(1 << 20, 2, 1);
  const std::uint64_t far_away_list = list_pointer(1 << 20, 7, 4);
  // Offset 0 targets the word right after the pointer, and eight one-byte elements fill just that
  // word. The target is in bounds, so the wrong pointer type is the fault under test;
  // `any_struct`, with one data word, works the same way.
  const std::uint64_t any_list = list_pointer(0, 2, 8);
  const std::uint64_t any_struct = struct_pointer(0, 1, 0);
  // The low bits 2 are the far-pointer tag, and the upper half names the segment. The fixture has
  // just segment 0.
  const std::uint64_t missing_segment = 2 | std::uint64_t{9} << 32;  // far pointer to segment 9
  const Case cases[] = {
      {"root out of bounds", [](ProfileFixture&) { return std::size_t{8}; }, far_away_struct, "out-of-bounds"},
      {"root in a missing segment", [](ProfileFixture&) { return std::size_t{8}; }, missing_segment, "unknown segment"},
      {"tiles not a list", tiles_pointer, any_struct, "non-list"},
      {"tiles out of bounds", tiles_pointer, far_away_list, "out-of-bounds"},
      {"samples not a list", samples_pointer, any_struct, "non-list"},
      {"samples out of bounds", samples_pointer, far_away_list, "out-of-bounds"},
      {"samples in a missing segment", samples_pointer, missing_segment, "unknown segment"},
      {"step not a struct", step_pointer, any_list, "non-struct"},
      {"step out of bounds", step_pointer, far_away_struct, "out-of-bounds"},
      {"operation not a list", operation_pointer, any_struct, "non-list"},
      {"operation not a byte list", operation_pointer, list_pointer(0, 5, 1), "non-bytes"},
      {"operation out of bounds", operation_pointer, list_pointer(1 << 20, 2, 4), "out-of-bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileFixture fixture(small_report());
    // Offsets are worked out from the intact message, because the helpers follow the very pointers
    // that are about to be overwritten.
    const std::size_t offset = c.at(fixture);
    const auto result = read_bytes(patch_word(fixture.bytes(), offset, c.pointer));
    const auto* error = capnp_error(result);
    ASSERT_NE(error, nullptr) << outcome(result);
    EXPECT_THAT(error->description, HasSubstr(c.description));
  }
}

TEST(ProfileRead, TraversalBeyondTheLimitIsCapnpError) {
  // Five words: the root, and a tiles list of 8,388,609 empty structs. The
  // reader charges a word per element, so the list alone is over the limit.
  const std::string amplified =
      hex("00 00 00 00 05 00 00 00"
          "00 00 00 00 02 00 01 00 01 00 00 00 00 00 00 00 fa 00 00 00 00 00 00 00"
          "01 00 00 00 07 00 00 00 04 00 00 02 00 00 00 00");
  // The tag word stores the element count shifted left by two: 0x02000004 >> 2 = 8,388,609. Its
  // elements have no data and no pointers, so the list occupies 0 words and passes the bounds
  // check. The file is 48 bytes long, so a limit on file size could not catch this.
  const auto result = read_bytes(amplified);
  const auto* error = capnp_error(result);
  ASSERT_NE(error, nullptr) << outcome(result);
  EXPECT_THAT(error->description, HasSubstr("traversal limit"));
}

TEST(ProfileRead, MissingNulKeepsTheWholeDescription) {
  ProfileFixture fixture(small_report());
  // Tile 0, sample 1 is "fanout". The text reader's end() is the address of its NUL terminator,
  // which byte_offset turns into a position in the serialized bytes.
  const auto operation = fixture.root().asReader().getTiles()[0].getSamples()[1].getStep().getOperation();
  std::string bytes = fixture.bytes();
  bytes[fixture.byte_offset(operation.end())] = 'x';
  const auto result = read_bytes(bytes);
  const auto* error = capnp_error(result);
  ASSERT_NE(error, nullptr) << outcome(result);
  EXPECT_THAT(error->description, HasSubstr("NUL-terminated"));
  // The library quotes the byte it found and the NUL it expected; the NUL
  // must survive in the payload and be escaped in the debug form.
  EXPECT_NE(error->description.find('\0'), std::string::npos);
  const std::string debug = debug_string(result.error());
  EXPECT_EQ(debug.find('\0'), std::string::npos);
  EXPECT_THAT(debug, HasSubstr("\\0"));
}

TEST(ProfileRead, OperationTextsMustBeUtf8) {
  struct Case {
    std::string operation;
    std::optional<PackageError::Utf8> expected;  // empty when valid
  };
  // Two levels of optional are in play: an empty outer one means the text is valid, while an empty
  // `error_len` inside a fault means the text ended in the middle of a sequence.
  const auto bad = [](std::size_t valid_up_to, std::optional<std::uint8_t> error_len) {
    return std::optional<PackageError::Utf8>(PackageError::Utf8{valid_up_to, error_len});
  };
  // Traced through check_utf8: e0 80 80 fails at its second byte, which must be at least a0, hence
  // length 1. In f0 9f 98 41 the fourth byte is the first misfit, hence 3. For "ab" e2 82 the
  // input runs out at the third byte, hence 2 valid bytes and no length. In "01234567" c3 a9 ff
  // the eight digits are skipped as one chunk and the two-byte character brings the valid part to
  // 10.
  const Case cases[] = {
      {"\xff", bad(0, 1)},
      {"\x80", bad(0, 1)},                 // continuation without a lead
      {"abc\xc0\xaf", bad(3, 1)},          // overlong '/'
      {"\xc1\xbf", bad(0, 1)},             // overlong, two bytes
      {"\xe0\x80\x80", bad(0, 1)},         // overlong, three bytes
      {"\xe0\xa0\x80", std::nullopt},      // U+0800, shortest three-byte form
      {"\xf0\x80\x80\x80", bad(0, 1)},     // overlong, four bytes
      {"\xed\xa0\x80", bad(0, 1)},         // U+D800, a surrogate
      {"\xed\xbf\xbf", bad(0, 1)},         // U+DFFF
      {"\xed\x9f\xbf", std::nullopt},      // U+D7FF
      {"\xf4\x8f\xbf\xbf", std::nullopt},  // U+10FFFF
      {"\xf4\x90\x80\x80", bad(0, 1)},     // U+110000
      {"\xf5\x80\x80\x80", bad(0, 1)},
      {"ab\xe2\x82", bad(2, std::nullopt)},  // ends inside a sequence
      {"\xf0\x9f\x98", bad(0, std::nullopt)},
      {"\xe2\x82\x41", bad(0, 2)},  // sequence broken off
      {"\xf0\x9f\x98\x41", bad(0, 3)},
      {"\xe2\x82 \xe2\x82\xac", bad(0, 2)},
      {"0123456789abcdefghij\xff", bad(20, 1)},  // after the ASCII fast path
      {"01234567\xc3\xa9\xff", bad(10, 1)},
      {"µ ✓ 𝄞 € plain", std::nullopt},
  };
  for (const Case& c : cases) {
    // The texts may hold bytes that are not printable, so the trace shows them escaped.
    SCOPED_TRACE(::testing::PrintToString(c.operation));
    const ProfileReport report{1, {TileProfile{0, {sample(c.operation, Compute, 1, 2)}}}};
    const auto result = read_bytes(ProfileFixture(report).bytes());
    if (!c.expected) {
      ASSERT_TRUE(result.ok()) << outcome(result);
      // Accepted text must come back byte for byte.
      EXPECT_EQ(result->tiles[0].samples[0].step.operation, c.operation);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), PackageError{*c.expected}) << outcome(result);
    }
  }
}

TEST(ProfileRead, StepKindsMapOrAreRejectedWithTheRawValue) {
  const std::pair<std::uint16_t, std::string> cases[] = {
      {0, "ok"}, {1, "ok"}, {2, "SchemaEnum(2)"}, {0xffff, "SchemaEnum(65535)"}};
  for (const auto& [raw, expected] : cases) {
    SCOPED_TRACE(raw);
    ProfileFixture fixture(small_report());
    // Overwrites a step that small_report() makes Compute. Raw value 0 therefore has to change the
    // result to Exchange, and 0xffff is the largest value the 16-bit field can hold.
    fixture.root().getTiles()[1].getSamples()[1].getStep().setKind(static_cast<profile_capnp::StepKind>(raw));
    const auto result = read_bytes(fixture.bytes());
    EXPECT_EQ(outcome(result), expected);
    if (result.ok()) {
      EXPECT_EQ(result->tiles[1].samples[1].step.kind, raw == 0 ? Exchange : Compute);
    }
  }
}

TEST(ProfileRead, ReportsTheFirstFaultInFileOrder) {
  using Mutation = std::function<std::string(ProfileFixture&)>;
  // Both helpers edit the message through its builder, so a case must call them before bytes().
  // Faults the builder cannot express, such as bad pointers, are then patched into the serialized
  // copy.
  const auto kind = [](ProfileFixture& f, unsigned tile, unsigned at, std::uint16_t raw) {
    f.root().getTiles()[tile].getSamples()[at].getStep().setKind(static_cast<profile_capnp::StepKind>(raw));
  };
  const auto operation = [](ProfileFixture& f, unsigned tile, unsigned at, const char* text) {
    f.root().getTiles()[tile].getSamples()[at].getStep().setOperation(text);
  };
  struct Case {
    const char* name;
    Mutation mutate;
    std::string expected;  // start of the debug form
  };
  // Each case plants at least two faults and expects the earlier one. Together they fix the order:
  // the schema version first, then tile by tile and sample by sample, and within a sample the
  // operation pointer, the text and last the kind. A reader that checked kinds or texts in a
  // separate pass would fail here.
  const Case cases[] = {
      {"kind before a later bad text",
       [&](ProfileFixture& f) {
         kind(f, 0, 1, 2);
         operation(f, 1, 0, "\xff");
         return f.bytes();
       },
       "SchemaEnum(2)"},
      {"text before a later bad kind",
       [&](ProfileFixture& f) {
         // Two valid bytes, then a three-byte lead with nothing after it: the fault is at 2 and
         // has no length.
         operation(f, 0, 1, "ok\xe2");
         kind(f, 1, 0, 7);
         return f.bytes();
       },
       "Utf8(Utf8Error { valid_up_to: 2, error_len: None })"},
      {"text before kind in one sample",
       [&](ProfileFixture& f) {
         operation(f, 1, 1, "\xc0\x80");
         kind(f, 1, 1, 3);
         return f.bytes();
       },
       "Utf8(Utf8Error { valid_up_to: 0, error_len: Some(1) })"},
      {"operation pointer before kind in one sample",
       [&](ProfileFixture& f) {
         // Tile 1, sample 0 is also where operation_pointer() aims, so both faults lie in the same
         // step.
         kind(f, 1, 0, 3);
         return patch_word(f.bytes(), operation_pointer(f), struct_pointer(0, 1, 0));
       },
       "Capnp("},
      {"kind before a later bad step pointer",
       [&](ProfileFixture& f) {
         // Tile 0, sample 1 is read before the step pointer of tile 1, sample 0, which is the one
         // broken next.
         kind(f, 0, 1, 4);
         return patch_word(f.bytes(), step_pointer(f), list_pointer(0, 2, 8));
       },
       "SchemaEnum(4)"},
      {"bad samples pointer before later faults",
       [&](ProfileFixture& f) {
         kind(f, 1, 1, 5);
         // Breaks the samples pointer of tile 0, whereas samples_pointer() would give that of tile
         // 1, where the bad kind sits.
         return patch_word(f.bytes(), f.pointer_offset(f.root().asReader().getTiles()[0]), struct_pointer(0, 1, 0));
       },
       "Capnp("},
      {"version before everything",
       [&](ProfileFixture& f) {
         f.root().setSchemaVersion(3);
         kind(f, 0, 0, 9);
         // The tiles pointer has both the wrong type and an out-of-bounds target, yet the version
         // must be reported without following it.
         return patch_word(f.bytes(), tiles_pointer(f), struct_pointer(1 << 20, 1, 1));
       },
       "Invalid(\"unsupported profile schema version 3\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileFixture fixture(small_report());
    EXPECT_THAT(outcome(read_bytes(c.mutate(fixture))), StartsWith(c.expected));
  }
}

TEST(ProfileRead, PrintsNothingOnFailure) {
  ProfileFixture fixture(small_report(), 1, 16);
  const std::string bytes = fixture.bytes();
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // The cuts are an empty file, one inside the segment table, one at half the message and one that
  // lacks the last byte.
  for (std::size_t size : {std::size_t{0}, std::size_t{7}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_FALSE(read_bytes(bytes.substr(0, size)).ok());
  }
  // A complete message with an out-of-bounds tiles pointer covers failure after the framing has
  // been accepted.
  EXPECT_FALSE(read_bytes(patch_word(kMinimal, 32, list_pointer(1 << 20, 7, 3))).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A report big enough that its message takes the reader's large-message
// path (several MiB).
ProfileReport large_report() {
  ProfileReport report{1'330'000'000, {}};
  // 64 tiles of 1000 samples. A sample takes 2 words, its step 3 and its text 2 or 4, so the
  // message has at least 448,000 words, about 3.5 MB. That stays well below the 8,388,608-word
  // limit.
  for (std::uint32_t tile = 0; tile < 64; ++tile) {
    TileProfile& entry = report.tiles.emplace_back();
    entry.physical_tile = tile;
    for (std::uint32_t k = 0; k < 1000; ++k) {
      entry.samples.push_back(sample(k % 3 ? "block_matmul" : "broadcast_b_blocks_to_rows", k % 2 ? Compute : Exchange,
                                     k * 10, k * 10 + 7, k));
    }
  }
  return report;
}

// A large message from a stream that ends early, and from a file cut short
// while it is being read: the read ends with Capnp and never crashes.
TEST(ProfileRead, LargeMessagesCutWhileReadFailCleanly) {
  const ProfileReport report = large_report();
  const std::string bytes = ProfileFixture(report).bytes();
  // Guards the premise: if the report shrank to 2 MiB or less, the test might no longer reach the
  // large-message path.
  ASSERT_GT(bytes.size(), std::size_t{2} << 20);

  // Through a pipe, whole and cut in the middle of the segments.
  for (const std::size_t sent : {bytes.size(), bytes.size() / 2}) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The message is far larger than a pipe's usual capacity, so writing it on this thread would
    // block before the read began. The writer closes its end when done; without that, the reader
    // of the cut message would wait for more data instead of seeing the end of the stream.
    std::thread writer([&, sent, fd = ends[1]] {
      for (std::size_t done = 0; done < sent;) {
        const ssize_t n = ::write(fd, bytes.data() + done, std::min<std::size_t>(sent - done, 65536));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    const auto result = ProfileReport::read(ends[0]);
    // Join before the assertions: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    writer.join();
    if (sent == bytes.size()) {
      ASSERT_TRUE(result.ok()) << outcome(result);
      EXPECT_EQ(*result, report);
    } else {
      const auto* error = capnp_error(result);
      ASSERT_NE(error, nullptr) << outcome(result);
      EXPECT_THAT(error->description, HasSubstr("Premature EOF"));
    }
  }

  // A file that another thread shortens while the reader reads it.
  for (int round = 0; round < 8; ++round) {
    const int fd = memory_file(bytes);
    // The read closes `fd`, possibly before the cutter wakes, so the cutter needs a descriptor of
    // its own for the same file.
    const int other = ::dup(fd);
    ASSERT_GE(other, 0);
    std::thread cutter([other, round, size = bytes.size()] {
      // Delays from 0 to 1400 microseconds move the cut to different points before, during or
      // after the read.
      std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
      EXPECT_EQ(::ftruncate(other, static_cast<off_t>(size / 3)), 0);
      ::close(other);
    });
    const auto result = ProfileReport::read(fd);
    cutter.join();
    // The timing decides which outcome occurs, so both are accepted. A failure must be the
    // premature end of file, and a success must be the complete report, with no zeros or gaps from
    // the removed part.
    if (!result.ok()) {
      const auto* error = capnp_error(result);
      ASSERT_NE(error, nullptr) << outcome(result);
      EXPECT_THAT(error->description, HasSubstr("Premature EOF"));
    } else {
      EXPECT_EQ(*result, report);
    }
  }
}

TEST(ProfileRead, ConcurrentReadsKeepTheirOwnResults) {
  const std::string good = ProfileFixture(small_report()).bytes();
  ProfileFixture broken_fixture(small_report());
  broken_fixture.root().getTiles()[1].getSamples()[0].getStep().setKind(static_cast<profile_capnp::StepKind>(6));
  const std::string broken = broken_fixture.bytes();
  // Each thread keeps the first outcome it did not expect.
  std::vector<std::string> surprises(8);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < surprises.size(); ++k) {
    // `k` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, k] {
      for (int round = 0; round < 50 && surprises[k].empty(); ++round) {
        const std::string& bytes = k % 2 ? broken : good;
        // Rounds 0, 5, 10 and so on drop the last byte, which makes 10 of the 50 rounds fail with
        // Capnp whichever message is used.
        const bool truncated = round % 5 == 0;
        // Not read_bytes: descriptor numbers are reused across threads, so
        // whether one was closed cannot be told from here.
        const int fd = memory_file(truncated ? bytes.substr(0, bytes.size() - 1) : bytes);
        const std::string got = outcome(ProfileReport::read(fd));
        // For a cut message the description is left open: an outcome starting with "Capnp(" is
        // compared with itself and passes, while another one is compared with the placeholder
        // "Capnp(...)" and is recorded. Otherwise odd threads expect the bad kind 6 and even
        // threads expect success.
        const std::string expected = truncated ? got.substr(0, 6) == "Capnp(" ? got : "Capnp(...)"
                                     : k % 2   ? "SchemaEnum(6)"
                                               : "ok";
        if (got != expected) surprises[k] = "round " + std::to_string(round) + ": " + got;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t k = 0; k < surprises.size(); ++k) EXPECT_EQ(surprises[k], "") << "thread " << k;
}

}  // namespace
}  // namespace vrk::package::testing
