// The trace in speedscope's own file format: one evented profile per tile,
// whose frames are the operations, shared by every tile, so that the
// flame, the left-heavy and the sandwich views group the samples by
// operation alone.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text.h"
#include "vrk/base/escape.h"
#include "vrk/profile.h"

namespace vrk::profile {
namespace {

using detail::ChunkWriter;
using package::CycleSample;
using package::ProfileReport;

// One sample as the file has it: nanoseconds and its frame.
struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t frame = 0;
};

}  // namespace

Result<void, TraceError> write_speedscope(const ProfileReport& report, const TileNames& names, std::string_view title,
                                          const Sink& sink) {
  if (report.clock_hz == 0) return vrk::err(TraceError{TraceError::Kind::NoClock});
  const std::uint64_t clock = report.clock_hz;
  // Whole nanoseconds, rounded to the nearest: exact in a double, so
  // touching samples touch. A 32-bit cycle times 10^9 stays below 2^62.
  const auto to_ns = [clock](std::uint32_t cycle) {
    return (std::uint64_t{cycle} * 1'000'000'000 + clock / 2) / clock;
  };

  // The entries of each tile together, tiles by physical number, each
  // tile's entries in file order.
  std::vector<std::size_t> order(report.tiles.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return report.tiles[a].physical_tile < report.tiles[b].physical_tile;
  });

  // Frames in the order their operations are first met, and each counted
  // sample's frame, in the order of `order`; the profile's first start and
  // last end, over the samples that do not end before they start, which
  // are left out. A profile has a handful of operations: the few first met
  // are compared in turn before the table is asked.
  std::vector<std::string_view> frames;
  std::unordered_map<std::string_view, std::uint32_t> frame_of;
  const auto frame = [&](std::string_view name) {
    constexpr std::size_t kScanned = 8;
    for (std::size_t i = 0; i < frames.size() && i < kScanned; ++i) {
      if (detail::same_text(frames[i], name)) return static_cast<std::uint32_t>(i);
    }
    const auto [at, added] = frame_of.try_emplace(name, static_cast<std::uint32_t>(frames.size()));
    if (added) frames.push_back(name);
    return at->second;
  };
  std::vector<std::uint32_t> sample_frames;
  std::uint32_t first_cycle = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t last_cycle = 0;
  for (const std::size_t entry : order) {
    for (const CycleSample& sample : report.tiles[entry].samples) {
      if (sample.end_cycle < sample.start_cycle) continue;
      sample_frames.push_back(frame(sample.step.operation));
      first_cycle = std::min(first_cycle, sample.start_cycle);
      last_cycle = std::max(last_cycle, sample.end_cycle);
    }
  }
  // Later cycles never give earlier nanoseconds.
  const std::uint64_t first = frames.empty() ? 0 : to_ns(first_cycle);
  const std::uint64_t last = to_ns(last_cycle);

  ChunkWriter out(sink);
  std::string head = "{\"$schema\":\"https://www.speedscope.app/file-format-schema.json\",\"exporter\":\"vrk-profile\"";
  head += ",\"name\":\"" + base::json_escape(title) + "\",\"activeProfileIndex\":0,\"shared\":{\"frames\":[";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    head += (i == 0 ? "\n{\"name\":\"" : ",\n{\"name\":\"") + base::json_escape(frames[i]) + "\"}";
  }
  head += "]},\"profiles\":[";
  out.append(head);

  std::vector<Span> spans;
  std::vector<const Span*> open;
  std::string_view separator = "\n";
  std::size_t next_frame = 0;
  for (std::size_t i = 0; i < order.size();) {
    const std::uint32_t physical = report.tiles[order[i]].physical_tile;
    spans.clear();
    for (; i < order.size() && report.tiles[order[i]].physical_tile == physical; ++i) {
      for (const CycleSample& sample : report.tiles[order[i]].samples) {
        if (sample.end_cycle < sample.start_cycle) continue;
        spans.push_back({to_ns(sample.start_cycle), to_ns(sample.end_cycle), sample_frames[next_frame++]});
      }
    }
    // By start, the longer of two that start together first, so that one
    // inside another opens after it; a tile's samples mostly are in order.
    const auto earlier = [](const Span& a, const Span& b) {
      return a.start != b.start ? a.start < b.start : a.end > b.end;
    };
    if (!std::is_sorted(spans.begin(), spans.end(), earlier)) std::stable_sort(spans.begin(), spans.end(), earlier);

    if (!out.reserve(ChunkWriter::kRoom)) break;
    out.text(separator);
    separator = ",\n";
    out.text("{\"type\":\"evented\",\"name\":\"row ");
    out.number(row_of(physical));
    out.text(", ");
    write_tile_name(out, names, physical);
    out.text("\",\"unit\":\"nanoseconds\",\"startValue\":");
    out.number(first);
    out.text(",\"endValue\":");
    out.number(last);
    out.text(",\"events\":[");

    // Frames open and close in time order and nest: a sample that starts
    // inside another and ends after it is taken to start where that one
    // ends, so a tile whose samples overlap still reads as one stack.
    bool first_event = true;
    std::uint64_t now = first;
    std::array<char, 24> shown{};  // the text of `shown_at`
    std::uint64_t shown_at = 0;
    std::size_t shown_size = 0;
    // A frame's close and the next one's open mostly share their time,
    // which is then copied rather than written again.
    const auto event = [&](char type, std::uint32_t frame, std::uint64_t at) {
      if (!out.reserve(64)) return;
      out.write([&](char* to) {
        using detail::put;
        if (!first_event) *to++ = ',';
        first_event = false;
        to = put(to, "{\"type\":\"");
        *to++ = type;
        to = put(to, "\",\"frame\":");
        to = detail::write_decimal(to, frame);
        to = put(to, ",\"at\":");
        if (at != shown_at || shown_size == 0) {
          shown_at = at;
          shown_size = static_cast<std::size_t>(detail::write_decimal(shown.data(), at) - shown.data());
        }
        std::memcpy(to, shown.data(), shown.size());
        to += shown_size;
        *to = '}';
        return to + 1;
      });
      out.maybe_flush();
      now = at;
    };
    open.clear();
    for (Span& span : spans) {
      span.start = std::max(span.start, now);
      span.end = std::max(span.end, span.start);
      while (!open.empty() && (open.back()->end <= span.start || open.back()->end < span.end)) {
        const Span& done = *open.back();
        open.pop_back();
        event('C', done.frame, std::max(done.end, now));
        span.start = std::max(span.start, now);
        span.end = std::max(span.end, span.start);
      }
      event('O', span.frame, span.start);
      open.push_back(&span);
    }
    while (!open.empty()) {
      event('C', open.back()->frame, std::max(open.back()->end, now));
      open.pop_back();
    }
    if (!out.reserve(ChunkWriter::kRoom)) break;
    out.text("]}");
    out.maybe_flush();
  }
  if (out.reserve(ChunkWriter::kRoom)) out.text("\n]}\n");
  out.flush();
  if (out.error() != 0) return vrk::err(TraceError{TraceError::Kind::Write, out.error()});
  return {};
}

}  // namespace vrk::profile
