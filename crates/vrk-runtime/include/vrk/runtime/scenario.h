// Parameters the hardware tests derive before launching a runner: seeded tile
// draws, the route-coverage tile list, the profile path and the profile
// checks, and what becomes of a profile a failed test keeps. Everything here
// is thread-compatible and, but for the kept profile, pure; failures throw
// through vrk::harness::fail.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "vrk/exchange.h"
#include "vrk/package.h"
#include "vrk/result.h"

namespace vrk::e2e {

// `count` distinct logical tiles of the card drawn with a fresh
// vrk::base::WyRand seeded with `seed`, the generator the runners share.
std::set<std::uint16_t> draw_tiles(std::uint64_t seed, std::size_t count);

// Decimal numbers joined with "," and no blanks.
template <class Range>
std::string tile_list(const Range& tiles) {
  std::string text;
  for (const auto tile : tiles) {
    if (!text.empty()) text += ',';
    text += std::to_string(tile);
  }
  return text;
}

// "0x" and the lower-case hexadecimal digits, without leading zeros.
std::string hex(std::uint64_t value);

// Physical tiles whose low six bits take every value 0..63 and whose row
// takes every value 0..22: all of row 0, then position 17 of rows 1..22.
std::vector<std::uint16_t> endpoint_field_tiles();

// The logical tile of `physical`, found by trying logical tiles 0..1471 in
// order; fails the test when there is none or the topology errs.
std::uint16_t logical_tile_of(const exchange::Topology& topology, std::uint16_t physical,
                              std::source_location where = std::source_location::current());

// The profile path of the GEMM test: `temp_dir`, the value of TMPDIR when it
// is set, whatever it is, or "/tmp" when it is unset, joined with
// "vrk-stack-gemm-profile-<pid>.capnp" by one separator (an empty TMPDIR
// gives the file name alone).
std::string gemm_profile_path(std::optional<std::string_view> temp_dir, long pid);

// Moves the profile at `path`, "<stem>.capnp", to the first free name
// "<stem>-kept-<n>.capnp" (n from 1) in the same folder, never replacing a
// file there (RENAME_NOREPLACE, or a new link where the file system lacks
// it): the new path, or the errno of the failing call.
Result<std::string, int> keep_profile(const std::string& path);

// Says where the GEMM profile stays when the test fails with it written:
// when a failure unwinds the body past this guard (and `enabled`, which is
// runner output being captured) and a file is at `path`, a regular file is
// moved out of the way of later runs by keep_profile (a later suite with the
// same pid, as in a container, would write over it) and "cycle profile kept
// at <where it is now>" goes to the test's captured output.
class KeptProfileNote {
 public:
  KeptProfileNote(std::string path, bool enabled) : path_(std::move(path)), enabled_(enabled) {}
  ~KeptProfileNote();
  KeptProfileNote(const KeptProfileNote&) = delete;
  KeptProfileNote& operator=(const KeptProfileNote&) = delete;

 private:
  std::string path_;
  bool enabled_;
  int failures_ = std::uncaught_exceptions();
};

// VRK_PROFILE_KEEP: the GEMM test's profile moved from `path` into `folder`
// as `name` whatever the test's outcome, instead of being removed. Without a
// folder it does nothing. Ending while a failure unwinds the body, it moves a
// profile the runner left at `path` and says "cycle profile kept at <its
// path>" in the test's output, also when keep() moved it before.
class KeptProfile {
 public:
  KeptProfile(std::optional<std::string> folder, std::string path, std::string_view name);
  ~KeptProfile();
  KeptProfile(const KeptProfile&) = delete;
  KeptProfile& operator=(const KeptProfile&) = delete;

  bool on() const { return folder_.has_value(); }
  // Moves the profile into the folder now (across file systems by a copy
  // that is then removed): its new path; fails the test when it cannot.
  std::string keep(std::source_location where = std::source_location::current());

 private:
  std::optional<std::string> folder_;
  std::string path_;
  std::string kept_;  // the path in the folder
  bool moved_ = false;
  int failures_ = std::uncaught_exceptions();
};

// The name of a kept profile: "gemm-profile-<run>-card-<card>.capnp", without
// the card part for the one card of a host without ids, and with
// "-attempt-<n>" before ".capnp" for the test's second attempt on.
std::string kept_profile_name(std::string_view run_id, const std::optional<std::string>& card, int attempt);

// Moves the file at `from` to `to`, copying it and removing `from` when
// they are on different file systems: 0, or the errno of the failing call.
int move_file(const std::string& from, const std::string& to);

// The checks of the GEMM test, in order; the first that does not hold fails
// the test with its assertion message.
void check_gemm_profile(const package::ProfileReport& profile,
                        std::source_location where = std::source_location::current());

}  // namespace vrk::e2e
