// The trace in speedscope's own file format: one evented profile per tile,
// whose frames are the operations, shared by every tile, so that the
// flame, the left-heavy and the sandwich views group the samples by
// operation alone.
#include <algorithm>
#include <cstdint>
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

  // Frames in the order their operations are first met; the profile's
  // first start and last end, over the samples that do not end before they
  // start, which are left out.
  std::vector<std::string_view> frames;
  std::unordered_map<std::string_view, std::uint32_t> frame_of;
  std::uint64_t first = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t last = 0;
  for (const std::size_t entry : order) {
    for (const CycleSample& sample : report.tiles[entry].samples) {
      if (sample.end_cycle < sample.start_cycle) continue;
      if (frame_of.try_emplace(sample.step.operation, static_cast<std::uint32_t>(frames.size())).second) {
        frames.push_back(sample.step.operation);
      }
      first = std::min(first, to_ns(sample.start_cycle));
      last = std::max(last, to_ns(sample.end_cycle));
    }
  }
  if (frames.empty()) first = 0;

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
  for (std::size_t i = 0; i < order.size();) {
    const std::uint32_t physical = report.tiles[order[i]].physical_tile;
    spans.clear();
    for (; i < order.size() && report.tiles[order[i]].physical_tile == physical; ++i) {
      for (const CycleSample& sample : report.tiles[order[i]].samples) {
        if (sample.end_cycle < sample.start_cycle) continue;
        spans.push_back({to_ns(sample.start_cycle), to_ns(sample.end_cycle), frame_of[sample.step.operation]});
      }
    }
    // By start, the longer of two that start together first, so that one
    // inside another opens after it.
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
      return a.start != b.start ? a.start < b.start : a.end > b.end;
    });

    if (!out.reserve(ChunkWriter::kRoom)) break;
    out.text(separator);
    separator = ",\n";
    out.text("{\"type\":\"evented\",\"name\":\"row ");
    out.number(row_of(physical));
    out.text(", tile ");
    if (const auto logical = names.logical(physical)) {
      out.number(*logical);
    } else {
      out.text("-");
    }
    out.text(" (physical ");
    out.number(physical);
    out.text(")\",\"unit\":\"nanoseconds\",\"startValue\":");
    out.number(first);
    out.text(",\"endValue\":");
    out.number(last);
    out.text(",\"events\":[");

    // Frames open and close in time order and nest: a sample that starts
    // inside another and ends after it is taken to start where that one
    // ends, so a tile whose samples overlap still reads as one stack.
    std::string_view comma;
    std::uint64_t now = first;
    const auto event = [&](char type, std::uint32_t frame, std::uint64_t at) {
      if (!out.reserve(64)) return;
      out.text(comma);
      comma = ",";
      out.text(type == 'O' ? "{\"type\":\"O\",\"frame\":" : "{\"type\":\"C\",\"frame\":");
      out.number(frame);
      out.text(",\"at\":");
      out.number(at);
      out.text("}");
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
