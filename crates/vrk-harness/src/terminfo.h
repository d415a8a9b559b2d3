// Terminal colour through the terminal's compiled terminfo description:
// finding the description, reading it, expanding parameterised capability
// strings, and the palette the reports colour with. Library code: returns
// errors, never prints. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report.h"
#include "vrk/base/environment.h"
#include "vrk/result.h"

namespace vrk::harness {

// The capabilities the harness uses, read from a description.
struct TermInfo {
  std::vector<std::string> names;  // the terminal's names, primary first
  std::map<std::string, std::int32_t, std::less<>> numbers;
  std::map<std::string, std::string, std::less<>> strings;

  // The colour count: the "colors" number when both "setaf" and "setab"
  // exist, 0 otherwise.
  std::int32_t color_count() const;
};

enum class TermInfoError : std::uint8_t { NotFound, Unreadable, BadMagic, Truncated };

// Reads a compiled description in the legacy (magic 0432) or 32-bit number
// (magic 01036) format. Extended capabilities are ignored.
Result<TermInfo, TermInfoError> parse_terminfo(std::string_view bytes);

// The places a description for `name` is looked for, in order.
struct TermInfoDirs {
  std::optional<std::string> terminfo;       // TERMINFO
  std::optional<std::string> terminfo_dirs;  // TERMINFO_DIRS
  std::optional<std::string> home;           // the user's home directory
};
std::vector<std::string> terminfo_candidates(std::string_view name, const TermInfoDirs& dirs);

// The description for `name` from the first candidate file that exists.
Result<TermInfo, TermInfoError> load_terminfo(std::string_view name, const TermInfoDirs& dirs);

// The built-in description used when none is found and MSYSCON names mintty.
TermInfo msys_terminfo();

// The description of the terminal `env` names: TERM, the lookup places from
// TERMINFO, TERMINFO_DIRS and HOME (else the password database's home
// directory), then the MSYSCON fallback. nullopt when there is none.
std::optional<TermInfo> terminal_from(const base::Environment& env);

// Expands a parameterised capability string with up to nine integer
// parameters (missing ones are 0). Padding marks such as "$<2>" are dropped.
// Fails with a short reason on a malformed string.
Result<std::string, std::string> expand_capability(std::string_view cap, std::vector<std::int32_t> params);

// The colour sequences of a description: set[c] for every colour number below
// its colour count, and the reset sequence (sgr0, else sgr, else op).
Palette palette_for(const TermInfo& info);

}  // namespace vrk::harness
