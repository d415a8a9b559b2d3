// The trace writer. A card-sized profile has about a million samples, so
// events are formatted straight into one reused buffer and handed to the
// sink a chunk at a time; nothing grows with the profile but the table of
// escaped operation names.
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text.h"
#include "vrk/base/escape.h"
#include "vrk/profile.h"

namespace vrk::profile {
namespace {

using package::CycleSample;
using package::ProfileReport;
using package::ProfileStepKind;

using detail::ChunkWriter;

// More than any event needs besides its name.
constexpr std::size_t kEventRoom = ChunkWriter::kRoom;
// The trace is the largest document, some 230 bytes a sample, and written
// while nothing but the report is held: its chunks are twice the default,
// which halves its writes again and still fits in the memory the read of a
// GEMM profile gave back.
constexpr std::size_t kTraceChunk = 2 * ChunkWriter::kChunk;

// Bits of a microsecond's fraction in the usual tick, 2^-10 us.
constexpr int kTickBits = 10;

// The trace's clock: times in ticks of 2^-bits microseconds, each written
// as its exact decimal. Such a time is a double exactly, and so are the
// sum and the difference of any two while they stay below 2^53 ticks: a
// viewer that adds ts and dur, or that first subtracts the first ts of a
// track or of the file, adds exactly, and slices that touch in cycles
// touch in every viewer, none overlapping the next.
class TraceClock {
 public:
  // 2^-10 us, about a nanosecond, as long as the largest cycle of the
  // 32-bit counter stays below 2^53 ticks (a clock of at least about a
  // kilohertz); a coarser tick for slower clocks. `origin_us` is added to
  // every time.
  TraceClock(std::uint64_t clock_hz, std::uint64_t origin_us) : clock_(clock_hz) {
    constexpr std::uint64_t kExact = std::uint64_t{1} << std::numeric_limits<double>::digits;
    while (bits_ > 0 && raw(std::numeric_limits<std::uint32_t>::max()) + (origin_us << bits_) >= kExact) --bits_;
    origin_ = origin_us << bits_;
  }

  // Ticks of `cycle`, rounded to the nearest.
  std::uint64_t ticks(std::uint32_t cycle) const { return raw(cycle) + origin_; }

  int bits() const { return bits_; }

 private:
  // A 32-bit cycle times 10^6 times 2^10 stays below 2^62, and half the
  // clock added below 2^64.
  std::uint64_t raw(std::uint32_t cycle) const {
    return ((std::uint64_t{cycle} * 1'000'000 << bits_) + clock_ / 2) / clock_;
  }

  std::uint64_t clock_;
  int bits_ = kTickBits;
  std::uint64_t origin_ = 0;
};

// The text of a tick's fraction of a microsecond: ".", then 3 to 10
// digits, copied whole.
struct FractionText {
  std::array<char, 16> chars{};
  std::uint8_t size = 0;
};

// The exact decimal of `fraction` / 2^bits: at least three decimals and no
// trailing zero beyond them.
constexpr FractionText fraction_text(std::uint64_t fraction, int bits) {
  constexpr std::uint64_t kFivePowers[] = {1, 5, 25, 125, 625, 3125, 15625, 78125, 390625, 1953125, 9765625};
  // The fraction times 5^bits is its exact decimal in `bits` digits.
  std::uint64_t digits = fraction * kFivePowers[bits];
  int count = bits;
  for (; count < 3; ++count) digits *= 10;
  while (count > 3 && digits % 10 == 0) {
    digits /= 10;
    --count;
  }
  FractionText text;
  text.chars[0] = '.';
  for (int i = count; i > 0; --i, digits /= 10)
    text.chars[static_cast<std::size_t>(i)] = static_cast<char>('0' + digits % 10);
  text.size = static_cast<std::uint8_t>(count + 1);
  return text;
}

// Every fraction of the usual tick, made when the program is compiled.
constexpr auto kFractions = [] {
  std::array<FractionText, std::size_t{1} << kTickBits> table{};
  for (std::size_t fraction = 0; fraction < table.size(); ++fraction)
    table[fraction] = fraction_text(fraction, kTickBits);
  return table;
}();

// Writes ticks of a TraceClock as microseconds: the whole microseconds in
// decimal, then the fraction's exact decimal from a table of every
// fraction's text.
class TickWriter {
 public:
  explicit TickWriter(const TraceClock& clock) : bits_(clock.bits()) {
    if (bits_ == kTickBits) {
      fractions_ = kFractions.data();
      return;
    }
    coarse_.resize(std::size_t{1} << bits_);
    for (std::size_t fraction = 0; fraction < coarse_.size(); ++fraction)
      coarse_[fraction] = fraction_text(fraction, bits_);
    fractions_ = coarse_.data();
  }

  // Writes `ticks`; returns the end. Needs 40 bytes of room.
  char* write(char* at, std::uint64_t ticks) const {
    at = detail::write_decimal(at, ticks >> bits_);
    const FractionText& text = fractions_[ticks & ((std::uint64_t{1} << bits_) - 1)];
    std::memcpy(at, text.chars.data(), text.chars.size());
    return at + text.size;
  }

 private:
  int bits_;
  const FractionText* fractions_ = nullptr;
  std::vector<FractionText> coarse_;  // the table of a coarser tick
};

// Operation names escaped once each. A profile has a handful, which follow
// one another in much the same order on every tile: a sample's is first
// guessed as the one that followed the previous sample's the last time (at
// a tile's start, the one that began the last tile), which costs one
// comparison of names, and else looked up in a hash table. Names are fewer
// than samples, which the reader's limit on a message keeps far below 2^31.
class EscapedNames {
 public:
  // The next name is the first of a tile.
  void start_tile() { previous_ = 0; }

  // The number of `name`, the names numbered from 0 in the order met.
  std::uint32_t operator()(std::string_view name) {
    std::uint32_t id = follows_[previous_];
    if (id == kNone || !detail::same_text(known_[id].first, name)) {
      id = find(name);
      follows_[previous_] = id;
    }
    previous_ = id + 1;
    return id;
  }
  // The name numbered `id`, escaped; valid until the next call. At least
  // kPadding more bytes may be read after it.
  std::string_view escaped(std::uint32_t id) const { return {known_[id].second.data(), sizes_[id]}; }

  static constexpr std::size_t kPadding = 32;

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  std::uint32_t find(std::string_view name) {
    const auto [at, added] = index_.try_emplace(name, static_cast<std::uint32_t>(known_.size()));
    if (added) {
      std::string escaped = base::json_escape(name);
      sizes_.push_back(escaped.size());
      escaped.resize(escaped.size() + kPadding);
      known_.emplace_back(name, std::move(escaped));
      follows_.push_back(kNone);
    }
    return at->second;
  }

  std::vector<std::pair<std::string_view, std::string>> known_;  // raw and escaped, padded
  std::vector<std::size_t> sizes_;                               // of the escaped names
  std::unordered_map<std::string_view, std::uint32_t> index_;
  // The name that followed each name (at 1 + its number) and a tile's
  // start (at 0) the last time; kNone before any has.
  std::vector<std::uint32_t> follows_{kNone};
  std::uint32_t previous_ = 0;
};

}  // namespace

Result<void, TraceError> write_trace(const ProfileReport& report, const TileNames& names, const Sink& sink) {
  if (report.clock_hz == 0) return vrk::err(TraceError{TraceError::Kind::NoClock});
  // Some viewers take an event at time 0 for metadata and leave it out of
  // the trace's window: a profile that starts at cycle 0 starts its trace
  // a microsecond later.
  bool at_zero = false;
  {
    const TraceClock plain(report.clock_hz, 0);
    for (const auto& tile : report.tiles) {
      for (const CycleSample& sample : tile.samples) at_zero |= plain.ticks(sample.start_cycle) == 0;
      if (at_zero) break;
    }
  }
  const TraceClock clock(report.clock_hz, at_zero ? 1 : 0);
  const TickWriter times(clock);

  ChunkWriter out(sink, kTraceChunk);
  // The distinct tiles in physical order: a card's numbers are few, so
  // they are marked in a table; numbers beyond any card are sorted.
  std::vector<std::uint32_t> tiles;
  tiles.reserve(report.tiles.size());
  std::uint32_t top = 0;
  for (const auto& tile : report.tiles) top = std::max(top, tile.physical_tile);
  if (top < std::uint32_t{1} << 16) {
    std::vector<bool> listed(top + std::size_t{1});
    for (const auto& tile : report.tiles) listed[tile.physical_tile] = true;
    for (std::uint32_t physical = 0; physical < listed.size(); ++physical) {
      if (listed[physical]) tiles.push_back(physical);
    }
  } else {
    for (const auto& tile : report.tiles) tiles.push_back(tile.physical_tile);
    std::sort(tiles.begin(), tiles.end());
    tiles.erase(std::unique(tiles.begin(), tiles.end()), tiles.end());
  }

  // One process per row of the card, one thread per tile within it, each
  // sorted by where it sits. A row's pid is the row plus one: some viewers
  // keep pid 0 for the system's idle process.
  out.reserve(kEventRoom);
  out.text("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[");
  std::string_view separator = "\n";
  std::optional<std::uint32_t> last_row;
  for (const std::uint32_t physical : tiles) {
    if (!out.reserve(kEventRoom)) break;
    const std::uint32_t row = row_of(physical);
    if (row != last_row) {
      last_row = row;
      out.text(separator);
      out.text("{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":");
      out.number(row + std::uint64_t{1});
      out.text(",\"args\":{\"name\":\"row ");
      out.number(row);
      out.text("\"}},\n{\"name\":\"process_sort_index\",\"ph\":\"M\",\"pid\":");
      out.number(row + std::uint64_t{1});
      out.text(",\"args\":{\"sort_index\":");
      out.number(row);
      out.text("}}");
      separator = ",\n";
    }
    out.text(",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":");
    out.number(row + std::uint64_t{1});
    out.text(",\"tid\":");
    out.number(physical);
    out.text(",\"args\":{\"name\":\"");
    write_tile_name(out, names, physical);
    out.text("\"}},\n{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":");
    out.number(row + std::uint64_t{1});
    out.text(",\"tid\":");
    out.number(physical);
    out.text(",\"args\":{\"sort_index\":");
    out.number(position_of(physical));
    out.text("}}");
    out.maybe_flush();
  }

  EscapedNames escaped;
  // What follows the name is the same for every sample of a tile and kind
  // up to the start time; built in place for each tile.
  std::array<std::array<char, 128>, kKinds> middle{};
  std::array<std::size_t, kKinds> middle_size{};
  const std::array<std::string_view, kKinds> kind_names = {kind_name(ProfileStepKind::Exchange),
                                                           kind_name(ProfileStepKind::Compute)};
  for (const auto& tile : report.tiles) {
    for (const ProfileStepKind kind : {ProfileStepKind::Exchange, ProfileStepKind::Compute}) {
      using detail::put;
      using detail::write_decimal;
      char* const begin = middle[static_cast<std::size_t>(kind)].data();
      char* at = put(begin, "\",\"cat\":\"");
      at = put(at, kind_names[static_cast<std::size_t>(kind)]);
      at = put(at, "\",\"ph\":\"X\",\"pid\":");
      at = write_decimal(at, row_of(tile.physical_tile) + std::uint64_t{1});
      at = put(at, ",\"tid\":");
      at = write_decimal(at, tile.physical_tile);
      at = put(at, ",\"ts\":");
      middle_size[static_cast<std::size_t>(kind)] = static_cast<std::size_t>(at - begin);
    }
    escaped.start_tile();
    for (const CycleSample& sample : tile.samples) {
      const std::string_view name = escaped.escaped(escaped(sample.step.operation));
      if (!out.reserve(kEventRoom + name.size())) break;
      const bool backwards = sample.end_cycle < sample.start_cycle;
      const std::uint64_t start = clock.ticks(sample.start_cycle);
      const std::uint64_t end = backwards ? start : clock.ticks(sample.end_cycle);
      const auto kind = static_cast<std::size_t>(sample.step.kind);
      // The track names came first.
      out.text(",\n{\"name\":\"");
      // A short name is copied a fixed size, from its padding.
      if (name.size() <= EscapedNames::kPadding) {
        out.write([&name](char* at) {
          std::memcpy(at, name.data(), EscapedNames::kPadding);
          return at + name.size();
        });
      } else {
        out.text(name);
      }
      // The middle's array is longer than any middle: copied whole.
      out.write([&, kind](char* at) {
        std::memcpy(at, middle[kind].data(), middle[kind].size());
        return at + middle_size[kind];
      });
      out.write([&times, start](char* at) { return times.write(at, start); });
      out.text(",\"dur\":");
      out.write([&times, duration = end - start](char* at) { return times.write(at, duration); });
      out.text(",\"args\":{\"phase\":");
      out.number(sample.step.phase);
      out.text(",\"epoch\":");
      out.number(sample.step.epoch);
      out.text(",\"local_index\":");
      out.number(sample.step.local_index);
      out.text(",\"start_cycle\":");
      out.number(sample.start_cycle);
      out.text(",\"end_cycle\":");
      out.number(sample.end_cycle);
      out.text(backwards ? ",\"end_before_start\":true}}" : "}}");
      out.maybe_flush();
    }
  }
  if (out.reserve(kEventRoom)) out.text("\n]}\n");
  out.flush();
  if (out.error() != 0) return vrk::err(TraceError{TraceError::Kind::Write, out.error()});
  return {};
}

}  // namespace vrk::profile
