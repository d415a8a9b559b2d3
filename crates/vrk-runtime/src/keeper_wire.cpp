// Frames of the keeper's channel; see keeper_wire.h.
#include "keeper_wire.h"

#include <cstring>

#include "vrk/base/overloaded.h"

namespace vrk::e2e::keeper {
namespace {

// The put_ helpers append raw bytes with no padding or field tags, so the order and width of the
// calls in encode are the format itself; a change there needs the same change in decode.
void put_u32(std::string& out, std::uint32_t value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); }
void put_i32(std::string& out, std::int32_t value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); }
void put_i64(std::string& out, std::int64_t value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); }
// The length goes first, so the text may hold any byte, NUL included; "ab" takes six bytes.
void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

// Reads a body from the front, each read checked against what is left.
class Reader {
 public:
  explicit Reader(std::string_view body) : rest_(body) {}

  // T must be trivially copyable and as wide as what the put_ helper wrote. The bytes are copied
  // out because a field may start at any offset, aligned or not. A failed read consumes nothing.
  template <class T>
  bool number(T& value) {
    if (rest_.size() < sizeof value) return false;
    std::memcpy(&value, rest_.data(), sizeof value);
    rest_.remove_prefix(sizeof value);
    return true;
  }
  // When the text itself is cut short its length is already consumed, so the reader is of no
  // further use after a false; decode gives up at the first one.
  bool text(std::string& value) {
    std::uint32_t size = 0;
    if (!number(size) || rest_.size() < size) return false;
    value.assign(rest_.substr(0, size));
    rest_.remove_prefix(size);
    return true;
  }
  bool texts(std::vector<std::string>& values) {
    std::uint32_t count = 0;
    if (!number(count)) return false;
    // Each text takes at least its length, so a count beyond what is left
    // is refused before anything is reserved.
    if (count > rest_.size() / sizeof(std::uint32_t)) return false;
    values.resize(count);
    for (std::string& value : values) {
      if (!text(value)) return false;
    }
    return true;
  }
  bool done() const { return rest_.empty(); }

 private:
  // A view into the caller's buffer, shrinking from the front; text() copies out of it, so a
  // decoded message does not depend on that buffer.
  std::string_view rest_;
};

}  // namespace

// The body is built first because its length has to precede it. Signal 15 gives nine bytes: the
// length 5, 'K', then the number in four.
std::string encode(const Message& message) {
  std::string body;
  std::visit(base::Overloaded{
                 [&](const Request& request) {
                   body += 'L';
                   put_u32(body, static_cast<std::uint32_t>(request.args.size()));
                   for (const std::string& arg : request.args) put_text(body, arg);
                   put_u32(body, static_cast<std::uint32_t>(request.entries.size()));
                   for (const std::string& entry : request.entries) put_text(body, entry);
                 },
                 [&](const Signal& signal) {
                   body += 'K';
                   put_i32(body, signal.signo);
                 },
                 [&](const Failed& failed) {
                   body += 'F';
                   put_i32(body, failed.error);
                 },
                 [&](const Ended& ended) {
                   body += 'E';
                   put_i32(body, ended.pid);
                   put_i32(body, ended.status);
                   put_i64(body, ended.runner_cpu_ns);
                   put_i64(body, ended.keeper_cpu_ns);
                   put_u32(body, static_cast<std::uint32_t>(ended.leftovers.size()));
                   for (const Leftover& leftover : ended.leftovers) {
                     put_i32(body, leftover.pid);
                     put_text(body, leftover.name);
                   }
                 },
             },
             message);
  std::string frame;
  frame.reserve(sizeof(std::uint32_t) + body.size());
  put_u32(frame, static_cast<std::uint32_t>(body.size()));
  return frame.append(body);
}

// Three outcomes: a message with the bytes it used, an empty Decoded when more bytes are needed,
// or a string saying why the stream is unusable. Bytes after the first frame are left for another
// call.
std::variant<Decoded, std::string> decode(std::string_view buffer) {
  std::uint32_t size = 0;
  if (buffer.size() < sizeof size) return Decoded{};
  std::memcpy(&size, buffer.data(), sizeof size);
  // Checked before completeness, so an oversized frame is refused on its first four bytes instead
  // of being waited for.
  if (size > kMaxFrame) return "frame of " + std::to_string(size) + " bytes";
  // The type byte is read without a further check below, so a body needs at least one byte.
  if (size == 0) return std::string("empty frame");
  // The subtraction cannot wrap, as the length is known to be present. With seven bytes of a
  // nine-byte signal frame, 3 < 5 means wait.
  if (buffer.size() - sizeof size < size) return Decoded{};
  const std::string_view body = buffer.substr(sizeof size, size);
  const std::size_t used = sizeof size + size;
  Reader reader(body.substr(1));
  // Every case ends here once its fields are read, so a body longer than its message is an error
  // rather than silently skipped.
  const auto finish = [&](Message message, const char* what) -> std::variant<Decoded, std::string> {
    if (!reader.done()) return std::string("trailing bytes after a ") + what + " message";
    return Decoded{std::move(message), used};
  };
  switch (body[0]) {
    case 'L': {
      Request request;
      // Empty args are refused too, since argv[0] is the path to start.
      if (!reader.texts(request.args) || !reader.texts(request.entries) || request.args.empty()) {
        return std::string("truncated request");
      }
      return finish(std::move(request), "request");
    }
    case 'K': {
      Signal signal;
      if (!reader.number(signal.signo)) return std::string("truncated signal message");
      return finish(signal, "signal");
    }
    case 'F': {
      Failed failed;
      if (!reader.number(failed.error)) return std::string("truncated failed message");
      return finish(failed, "failed");
    }
    case 'E': {
      Ended ended;
      std::uint32_t count = 0;
      // The pid is read at the width of pid_t, which matches put_i32 where that is 32 bits, as on
      // Linux.
      if (!reader.number(ended.pid) || !reader.number(ended.status) || !reader.number(ended.runner_cpu_ns) ||
          !reader.number(ended.keeper_cpu_ns) || !reader.number(count)) {
        return std::string("truncated ended message");
      }
      // The count is not trusted for a reservation: each round must consume a pid and a name
      // length, so a count too large ends at the first failed read.
      for (std::uint32_t i = 0; i < count; ++i) {
        Leftover leftover;
        if (!reader.number(leftover.pid) || !reader.text(leftover.name)) return std::string("truncated ended message");
        ended.leftovers.push_back(std::move(leftover));
      }
      return finish(std::move(ended), "ended");
    }
    // Through unsigned char, a byte such as 0xFF is reported as 255 and not as a negative number.
    default: return "unknown message type " + std::to_string(static_cast<unsigned char>(body[0]));
  }
}

}  // namespace vrk::e2e::keeper
