// The claim a runner takes on the card its launch names: one lock file per
// card in a shared folder, locked exclusively for as long as the runner
// lives. Used by the runner frame only, from main.
#pragma once

#include <string>
#include <string_view>

#include "vrk/base/fd.h"
#include "vrk/result.h"
#include "vrk/sim/runner.h"

namespace vrk::sim::claim {

struct ClaimError {
  enum class Kind { Busy, CreateFolder, OpenFolder, OpenLock, Lock };
  Kind kind = Kind::Busy;
  std::string card;
  std::string path;  // the folder or the lock file the failing call was given
  int code = 0;      // its errno; 0 for Busy
};

// "card 2 is busy: another runner is using it", or the failing call, path
// and system message.
std::string describe(const ClaimError& error);

// VRK_SIM_CARDS_DIR, or else vrk-sim-cards in `env`'s TMPDIR or /tmp.
std::string cards_folder(const Environment& env);

// "card-<id>.lock": a plain name inside the folder for every id
// is_card_id accepts, "." and ".." included.
std::string lock_name(std::string_view card);

// Locks `card` (an id is_card_id accepts) for the caller: creates the folder
// (one level) and the lock file when missing, and takes an exclusive flock
// without waiting. The descriptor is close-on-exec; closing it, or the
// process ending, releases the card.
Result<base::UniqueFd, ClaimError> claim_card(std::string_view card, const Environment& env);

}  // namespace vrk::sim::claim
