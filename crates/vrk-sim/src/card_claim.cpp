// Card ids and the lock that makes a simulated card refuse a second runner;
// see card_claim.h.
#include "card_claim.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "values.h"
#include "variables.h"
#include "vrk/base/os_error.h"

namespace vrk::sim {

// Reads which card a launch names and claims it through an exclusive lock on a file in a shared
// folder. parse_card checks the id against a set of characters without a slash, which keeps the
// lock's name inside the folder. claim_card does not check the id again; it finds or creates the
// folder, opens the lock file in it and locks that. The descriptor it returns is the claim itself,
// so the caller has to hold on to it.
bool is_card_id(std::string_view id) {
  if (id.empty()) return false;
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-' || c == ':';
    if (!allowed) return false;
  }
  return true;
}

Result<std::optional<std::string>, ConfigError> parse_card(const Environment& env) {
  std::optional<std::string> card = values::lookup(env, variables::kCard);
  // An unset card is no error: the result is then empty.
  if (card && !is_card_id(*card)) {
    return vrk::err(
        values::bad(variables::kCard, *card, "expected a card id of letters, digits, \".\", \"_\", \"-\" and \":\""));
  }
  return card;
}

namespace claim {

std::string describe(const ClaimError& error) {
  const std::string system = error.code == 0 ? std::string() : ": " + base::errno_message(error.code);
  switch (error.kind) {
    case ClaimError::Kind::Busy: return "card " + error.card + " is busy: another runner is using it";
    case ClaimError::Kind::CreateFolder: return "cannot create the card folder " + error.path + system;
    case ClaimError::Kind::OpenFolder: return "cannot open the card folder " + error.path + system;
    case ClaimError::Kind::OpenLock: return "cannot open the lock of card " + error.card + " at " + error.path + system;
    case ClaimError::Kind::Lock: return "cannot lock card " + error.card + " at " + error.path + system;
  }
  return "cannot claim card " + error.card;
}

std::string cards_folder(const Environment& env) {
  if (std::optional<std::string> folder = values::lookup(env, variables::kCardsDir)) return *folder;
  std::string tmp = env.get_string("TMPDIR").value_or("");
  if (tmp.empty()) tmp = "/tmp";
  // "/var/tmp" and "/var/tmp/" thus name the same folder.
  if (tmp.back() != '/') tmp += '/';
  return tmp + "vrk-sim-cards";
}

std::string lock_name(std::string_view card) { return "card-" + std::string(card) + ".lock"; }

Result<base::UniqueFd, ClaimError> claim_card(std::string_view card, const Environment& env) {
  const std::string folder = cards_folder(env);
  auto failed = [&](ClaimError::Kind kind, const std::string& path) {
    // Saved before the strings are built, since allocating may change errno. Call this directly
    // after the failing call.
    const int code = errno;
    return vrk::err(ClaimError{kind, std::string(card), path, code});
  };
  // The folder is shared by every runner of the machine: another may create
  // it at the same moment.
  if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return failed(ClaimError::Kind::CreateFolder, folder);
  // EEXIST above may also mean a plain file, which O_DIRECTORY turns away here.
  const base::UniqueFd directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return failed(ClaimError::Kind::OpenFolder, folder);
  const std::string name = lock_name(card);
  const std::string path = folder + (folder.back() == '/' ? "" : "/") + name;
  // Read-only is enough for flock; O_NOFOLLOW keeps a link planted in the
  // shared folder from making us create or hold a file elsewhere.
  base::UniqueFd lock(openat(directory.get(), name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!lock.valid()) return failed(ClaimError::Kind::OpenLock, path);
  // The lock belongs to this open of the file, so a second claim within the same process is busy
  // too.
  if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return vrk::err(ClaimError{ClaimError::Kind::Busy, std::string(card), path, 0});
    return failed(ClaimError::Kind::Lock, path);
  }
  // The file stays behind on release. Removing it would let one runner lock a new file while
  // another still holds the old one.
  return lock;
}

}  // namespace claim
}  // namespace vrk::sim
