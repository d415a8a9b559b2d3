// The record's writer and the facts its header needs: a run id, the host,
// the build, the time.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/utsname.h>

#include <cerrno>
#include <chrono>

#include "vrk/base/file.h"
#include "vrk/record.h"

namespace vrk::record {

// Empties a file already at `path`, so the record starts afresh. The folder must exist, since
// O_CREAT makes only the file; a failed open comes back as its errno.
Result<std::unique_ptr<RecordWriter>, int> RecordWriter::create(const std::string& path) {
  // O_APPEND: each line lands after the last even if someone else appends
  // too, and a write is never split around another one.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.valid()) return err(errno);
  return std::unique_ptr<RecordWriter>(new RecordWriter(std::move(fd)));
}

int RecordWriter::write(const Line& line) {
  const std::string text = encode(line);
  // Encoding is done before the lock, so threads queue only for the write itself; the lock keeps
  // one line's bytes together should write_all need several calls.
  const std::lock_guard<std::mutex> lock(mutex_);
  return base::write_all(fd_.get(), text);
}

Result<std::string, int> new_run_id() {
  unsigned char bytes[16];
  std::size_t have = 0;
  // getrandom may give fewer bytes than asked or be interrupted, so the loop carries on from
  // `have` until all 16 are filled.
  while (have < sizeof bytes) {
    const ssize_t got = getrandom(bytes + have, sizeof bytes - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return err(errno);
    }
    have += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (const unsigned char byte : bytes) {
    id += kHex[byte >> 4];
    id += kHex[byte & 0xF];
  }
  return id;
}

Result<std::pair<std::string, HostSource>, int> resolve_host(const base::Environment& env) {
  // An empty variable counts as unset, so the search moves on to the next source.
  if (auto host = env.get(kHostVariable); host && !host->empty()) {
    return std::pair{std::string(*host), HostSource::VrkHost};
  }
  if (auto node = env.get(kSchedulerNodeVariable); node && !node->empty()) {
    return std::pair{std::string(*node), HostSource::Scheduler};
  }
  struct utsname names {};
  if (uname(&names) != 0) return err(errno);
  return std::pair{std::string(names.nodename), HostSource::HostName};
}

Build resolve_build(const base::Environment& env, std::optional<std::string> commit, std::optional<bool> dirty) {
  Build build{.id = "unknown", .commit = std::move(commit), .dirty = dirty};
  // Reads build.commit because `commit` has been moved from. An unknown `dirty` adds no suffix,
  // and the variable below replaces only the id: commit and dirty stay as given.
  if (build.commit) build.id = *build.commit + (dirty.value_or(false) ? "-dirty" : "");
  if (auto id = env.get(kBuildIdVariable); id && !id->empty()) build.id = std::string(*id);
  return build;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace vrk::record
