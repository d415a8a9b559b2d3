// An immutable snapshot of environment variables. The process's own
// environment is read in one place, of_process(); everything else receives a
// snapshot as a value, so tests hand in theirs. Any thread may read a
// snapshot.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrk::base {

class Environment {
 public:
  // No variables.
  Environment() = default;
  // The process's environment now. An entry without "=" is left out; of a
  // name given twice the first counts, as for getenv.
  static Environment of_process();
  static Environment of(std::initializer_list<std::pair<std::string_view, std::string_view>> variables);
  static Environment of(const std::map<std::string, std::string>& variables);

  // The value of `name`; nullopt when unset (a variable set to the empty
  // text is set).
  std::optional<std::string_view> get(std::string_view name) const;
  // The same, copied, for callers that keep it.
  std::optional<std::string> get_string(std::string_view name) const;

  // A copy with `name` set to `value`, or removed when `value` is nullopt.
  Environment with(std::string_view name, std::optional<std::string_view> value) const;
  // A copy without the variables whose names start with `prefix`.
  Environment without_prefix(std::string_view prefix) const;
  // The variables whose names start with `prefix`, as name and value in
  // name order, viewing this snapshot (valid as long as it is).
  std::vector<std::pair<std::string_view, std::string_view>> with_prefix(std::string_view prefix) const;

  // "NAME=value" entries, for a child's environment block.
  std::vector<std::string> entries() const;
  std::size_t size() const { return variables_.size(); }

 private:
  std::map<std::string, std::string, std::less<>> variables_;
};

}  // namespace vrk::base
