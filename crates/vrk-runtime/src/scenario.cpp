// Derived parameters of the hardware tests; see vrk/runtime/scenario.h.
#include "vrk/runtime/scenario.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>

#include "vrk/base/fd.h"
#include "vrk/base/file.h"
#include "vrk/base/os_error.h"
#include "vrk/base/wyrand.h"
#include "vrk/harness.h"

namespace vrk::e2e {

// The result is a set: a repeated draw adds nothing and the loop draws again, so it may take more
// than `count` draws. `count` must not exceed kTileCount, or the loop could never finish. The
// tiles come out in ascending order, not in the order drawn.
std::set<std::uint16_t> draw_tiles(std::uint64_t seed, std::size_t count) {
  base::WyRand rng(seed);
  std::set<std::uint16_t> tiles;
  while (tiles.size() < count) tiles.insert(rng.range_u16(0, exchange::kTileCount - 1));
  return tiles;
}

std::string hex(std::uint64_t value) {
  // Sixteen digits hold any 64-bit value at four bits each. to_chars writes neither padding nor a
  // final zero, so 255 gives "0xff" and the string is cut at `end`.
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  return "0x" + std::string(digits, end);
}

// Physical tiles: the whole of row 0, which runs through each position, then one tile from each
// further row. That makes kTilesPerRow + kRowCount - 1 tiles in ascending order.
std::vector<std::uint16_t> endpoint_field_tiles() {
  std::vector<std::uint16_t> tiles;
  for (std::uint16_t position = 0; position < exchange::kTilesPerRow; ++position) tiles.push_back(position);
  // Starts at 1 because row 0 is already in the list, position 17 included. Row 2, for example,
  // adds 2 * kTilesPerRow + 17.
  for (std::uint16_t row = 1; row < exchange::kRowCount; ++row) {
    tiles.push_back(static_cast<std::uint16_t>(row * exchange::kTilesPerRow + 17));
  }
  return tiles;
}

// The topology is asked only from logical to physical, so the inverse is found by trying each
// logical tile in turn. Both failures are reported at the caller's place through `where`.
std::uint16_t logical_tile_of(const exchange::Topology& topology, std::uint16_t physical, std::source_location where) {
  for (std::uint16_t logical = 0; logical < exchange::kTileCount; ++logical) {
    auto found = topology.physical(logical);
    if (!found.ok()) harness::fail("look up physical tile: " + exchange::debug_string(found.error()), where);
    if (*found == physical) return logical;
  }
  harness::fail("physical K410 tile must have a logical tile", where);
}

std::string gemm_profile_path(std::optional<std::string_view> temp_dir, long pid) {
  std::string name = "vrk-stack-gemm-profile-" + std::to_string(pid) + ".capnp";
  const std::string_view dir = temp_dir.value_or("/tmp");
  // An empty folder gives a bare name, relative to the working directory, whereas an absent one
  // means /tmp. The test must precede back(), which is undefined on an empty string.
  if (dir.empty()) return name;
  std::string path(dir);
  if (path.back() != '/') path += '/';
  return path + name;
}

// Returns the new path or an errno value. With "/tmp/p.capnp" the first try is
// "/tmp/p-kept-1.capnp", then "-kept-2" if that is taken; after kMostKept taken names it gives up
// with EEXIST.
Result<std::string, int> keep_profile(const std::string& path) {
  // "<stem>-kept-<n>.capnp" beside it, the first n whose name is free: a
  // profile path is "<stem>.capnp" with a decimal pid, so no run's path is
  // ever one of these, and a name already taken is never replaced.
  constexpr std::string_view kSuffix = ".capnp";
  constexpr unsigned kMostKept = 100000;
  const std::string stem = path.ends_with(kSuffix) ? path.substr(0, path.size() - kSuffix.size()) : path;
  for (unsigned n = 1; n <= kMostKept; ++n) {
    std::string kept = stem + "-kept-" + std::to_string(n) + std::string(kSuffix);
    // The check for a free name and the rename are one step in the kernel. Looking first and
    // renaming afterwards would let another process take the name in between.
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return kept;
    if (errno == EEXIST) continue;
    if (errno != EINVAL) return vrk::err(errno);
    // A file system without RENAME_NOREPLACE: a new link is never made over
    // a name either.
    if (link(path.c_str(), kept.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return vrk::err(errno);
    }
    // Both names refer to the same file by now, so removing the old one loses no data.
    unlink(path.c_str());
    return kept;
  }
  return vrk::err(EEXIST);
}

KeptProfileNote::~KeptProfileNote() {
  // Speaks up only while an exception beyond the failures_ count is unwinding the scope and the
  // file exists. Comparing counts, rather than testing for zero, keeps an older exception from
  // being taken for a new one.
  if (!enabled_ || std::uncaught_exceptions() <= failures_ || access(path_.c_str(), F_OK) != 0) return;
  try {
    // A file the runner wrote goes where no later run (a run with the same
    // pid, in a container) writes; a FIFO or a device stays what it is.
    std::string kept = path_;
    struct stat info {};
    // lstat does not follow a symbolic link, so a link is not a regular file here and is left
    // where it is.
    if (lstat(path_.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      // If the move fails, `kept` still holds the original path, and the note stays true.
      if (Result<std::string, int> moved = keep_profile(path_)) kept = std::move(moved).value();
    }
    harness::print("cycle profile kept at " + kept + "\n");
  } catch (...) {
    // Unwinding already: the note is dropped rather than the process ended.
  }
}

// Returns 0 or an errno value, and replaces an existing `to`. Across file systems rename gives
// EXDEV, and the bytes are copied instead; the source is removed only after the whole copy is
// written, so a failed write leaves it in place.
int move_file(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return 0;
  if (errno != EXDEV) return errno;
  const Result<std::string, int> bytes = base::read_file(from);
  if (!bytes) return bytes.error();
  const base::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.valid()) return errno;
  if (const int code = base::write_all(out.get(), *bytes); code != 0) return code;
  if (unlink(from.c_str()) != 0) return errno;
  return 0;
}

// Run "r1" on card "3" at attempt 2 gives "gemm-profile-r1-card-3-attempt-2.capnp". A first
// attempt has no attempt part.
std::string kept_profile_name(std::string_view run_id, const std::optional<std::string>& card, int attempt) {
  std::string name = "gemm-profile-" + std::string(run_id);
  if (card) name += "-card-" + *card;
  if (attempt > 1) name += "-attempt-" + std::to_string(attempt);
  return name + ".capnp";
}

// Without a folder kept_ stays empty and the destructor does nothing, so keep() is meant for an
// object that has one.
KeptProfile::KeptProfile(std::optional<std::string> folder, std::string path, std::string_view name)
    : folder_(std::move(folder)), path_(std::move(path)) {
  if (!folder_) return;
  kept_ = *folder_;
  if (!kept_.empty() && kept_.back() != '/') kept_ += '/';
  kept_ += name;
}

std::string KeptProfile::keep(std::source_location where) {
  // A second call returns the same path without moving anything; by then the file is gone from
  // path_.
  if (!moved_) {
    if (const int code = move_file(path_, kept_); code != 0) {
      harness::fail("keep cycle profile " + path_ + " as " + kept_ + ": " + base::os_error_text(code), where);
    }
    moved_ = true;
  }
  return kept_;
}

// Covers a test that fails before keep() was reached: the profile is moved now, and the note is
// printed only if a move succeeded. On a normal exit without keep() the file stays at path_.
KeptProfile::~KeptProfile() {
  if (!folder_ || std::uncaught_exceptions() <= failures_) return;
  try {
    if (!moved_ && access(path_.c_str(), F_OK) == 0) moved_ = move_file(path_, kept_) == 0;
    if (moved_) harness::print("cycle profile kept at " + kept_ + "\n");
  } catch (...) {
    // Unwinding already: the note is dropped rather than the process ended.
  }
}

void check_gemm_profile(const package::ProfileReport& profile, std::source_location where) {
  using package::ProfileStepKind;
  if (profile.tiles.size() != exchange::kTileCount) {
    harness::fail("assertion `left == right` failed\n  left: " + std::to_string(profile.tiles.size()) +
                      "\n right: " + std::to_string(exchange::kTileCount),
                  where);
  }
  if (!(profile.clock_hz > 0)) harness::fail("assertion failed: profile.clock_hz > 0", where);
  for (const auto& tile : profile.tiles) {
    if (tile.samples.empty()) {
      harness::fail("assertion failed: profile.tiles.iter().all(|tile| !tile.samples.is_empty())", where);
    }
  }
  // One matching sample on one tile is enough, so the exchange step and the compute step may come
  // from different tiles.
  const auto has_step = [&](ProfileStepKind kind) {
    for (const auto& tile : profile.tiles) {
      for (const auto& sample : tile.samples) {
        if (sample.step.kind == kind) return true;
      }
    }
    return false;
  };
  if (!has_step(ProfileStepKind::Exchange)) {
    harness::fail(
        "assertion failed: profile.tiles.iter().any(|tile|\n        {\n            tile.samples.iter().any(|sample|\n"
        "                    sample.step.kind == vrk_package::ProfileStepKind::Exchange)\n        })",
        where);
  }
  if (!has_step(ProfileStepKind::Compute)) {
    harness::fail(
        "assertion failed: profile.tiles.iter().any(|tile|\n        {\n            tile.samples.iter().any(|sample|\n"
        "                    sample.step.kind == vrk_package::ProfileStepKind::Compute)\n        })",
        where);
  }
}

}  // namespace vrk::e2e
