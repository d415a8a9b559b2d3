// The trace writer. A card-sized profile has about a million samples, so
// events are formatted straight into one reused buffer and handed to the
// sink a chunk at a time; nothing grows with the profile but the table of
// escaped operation names.
#include <algorithm>
#include <array>
#include <charconv>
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

// Writes `ns` as microseconds with three decimals; returns the end.
char* write_microseconds(char* at, std::uint64_t ns) {
  at = detail::write_decimal(at, ns / 1000);
  const std::size_t fraction = ns % 1000;
  at[0] = '.';
  at[1] = static_cast<char>('0' + fraction / 100);
  std::memcpy(at + 2, &detail::kDigitPairs[2 * (fraction % 100)], 2);
  return at + 4;
}

// The double a reader gets from the text write_microseconds gives `ns`,
// parsed with correct rounding as JSON readers do. While ns is exact in a
// double, that is ns / 1000 rounded once, which is what the division does.
double read_back(std::uint64_t ns) {
  constexpr std::uint64_t kExact = std::uint64_t{1} << std::numeric_limits<double>::digits;
  if (ns < kExact) return static_cast<double>(ns) / 1000.0;
  char text[32];
  char* const end = write_microseconds(text, ns);
  double value = 0;
  std::from_chars(text, end, value);
  return value;
}

// The duration to write for a slice from `start_ns` to `end_ns`: their
// difference, unless a reader adding the two texts in double precision
// would land after the end, where the next slice of the track may begin.
// Then it is shortened by one written unit (a nanosecond) at a time, which
// the sum's rounding error (an ulp of the end) makes once at most for any
// time below about 10^12 microseconds.
std::uint64_t fitting_duration(std::uint64_t start_ns, std::uint64_t end_ns) {
  const double start = read_back(start_ns);
  const double end = read_back(end_ns);
  std::uint64_t duration = end_ns - start_ns;
  while (duration > 0 && start + read_back(duration) > end) --duration;
  return duration;
}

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

  // `name` escaped; valid until the next call.
  std::string_view operator()(std::string_view name) {
    std::uint32_t id = follows_[previous_];
    if (id == kNone || !detail::same_text(known_[id].first, name)) {
      id = find(name);
      follows_[previous_] = id;
    }
    previous_ = id + 1;
    return known_[id].second;
  }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  std::uint32_t find(std::string_view name) {
    const auto [at, added] = index_.try_emplace(name, static_cast<std::uint32_t>(known_.size()));
    if (added) {
      known_.emplace_back(name, base::json_escape(name));
      follows_.push_back(kNone);
    }
    return at->second;
  }

  std::vector<std::pair<std::string_view, std::string>> known_;  // raw and escaped
  std::unordered_map<std::string_view, std::uint32_t> index_;
  // The name that followed each name (at 1 + its number) and a tile's
  // start (at 0) the last time; kNone before any has.
  std::vector<std::uint32_t> follows_{kNone};
  std::uint32_t previous_ = 0;
};

}  // namespace

Result<void, TraceError> write_trace(const ProfileReport& report, const TileNames& names, const Sink& sink) {
  if (report.clock_hz == 0) return vrk::err(TraceError{TraceError::Kind::NoClock});
  // Rounded to the nearest nanosecond in integers, so that equal cycles
  // give equal texts and later cycles never earlier ones. A 32-bit cycle
  // times 10^9 stays below 2^62, and half the clock added below 2^64.
  const std::uint64_t clock = report.clock_hz;
  const auto to_ns = [clock](std::uint32_t cycle) {
    return (std::uint64_t{cycle} * 1'000'000'000 + clock / 2) / clock;
  };

  ChunkWriter out(sink, kTraceChunk);
  std::vector<std::uint32_t> tiles;
  tiles.reserve(report.tiles.size());
  for (const auto& tile : report.tiles) tiles.push_back(tile.physical_tile);
  // Profiles mostly list their tiles in order already.
  if (!std::is_sorted(tiles.begin(), tiles.end())) std::sort(tiles.begin(), tiles.end());
  tiles.erase(std::unique(tiles.begin(), tiles.end()), tiles.end());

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
    // The track's name: "tile L (physical P)", "tile -" for a tile the
    // topology does not name.
    out.text(",\"args\":{\"name\":\"tile ");
    if (const auto logical = names.logical(physical)) {
      out.number(*logical);
    } else {
      out.text("-");
    }
    out.text(" (physical ");
    out.number(physical);
    out.text(")\"}},\n{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":");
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
      const std::string_view name = escaped(sample.step.operation);
      if (!out.reserve(kEventRoom + name.size())) break;
      const bool backwards = sample.end_cycle < sample.start_cycle;
      const std::uint64_t start = to_ns(sample.start_cycle);
      const std::uint64_t end = backwards ? start : to_ns(sample.end_cycle);
      const auto kind = static_cast<std::size_t>(sample.step.kind);
      out.text(separator);
      out.text("{\"name\":\"");
      separator = ",\n";
      out.text(name);
      out.text(std::string_view(middle[kind].data(), middle_size[kind]));
      out.write([start](char* at) { return write_microseconds(at, start); });
      out.text(",\"dur\":");
      out.write([duration = fitting_duration(start, end)](char* at) { return write_microseconds(at, duration); });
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
