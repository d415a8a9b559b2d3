// The environment snapshot; see vrk/base/environment.h.
#include "vrk/base/environment.h"

// Holds environment variables in a map ordered by name, filled from the running process, a list or
// another map. The with and without_prefix methods edit a copy and return it, so the object they
// are called on stays as it was. The views returned by get and with_prefix point into the map's
// own strings and must not outlive that Environment or a change to it; get_string and entries
// return copies.
extern char** environ;

namespace vrk::base {

Environment Environment::of_process() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // The split is at the first '=', so "A=b=c" gives the name A and the value b=c. emplace keeps
    // the first of two entries with the same name.
    env.variables_.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return env;
}

Environment Environment::of(std::initializer_list<std::pair<std::string_view, std::string_view>> variables) {
  Environment env;
  // Unlike in of_process, a name listed twice ends up with its last value.
  for (const auto& [name, value] : variables) env.variables_.insert_or_assign(std::string(name), value);
  return env;
}

Environment Environment::of(const std::map<std::string, std::string>& variables) {
  Environment env;
  env.variables_.insert(variables.begin(), variables.end());
  return env;
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
  const auto found = variables_.find(name);
  if (found == variables_.end()) return std::nullopt;
  return std::string_view(found->second);
}

std::optional<std::string> Environment::get_string(std::string_view name) const {
  const auto value = get(name);
  if (!value) return std::nullopt;
  return std::string(*value);
}

Environment Environment::with(std::string_view name, std::optional<std::string_view> value) const {
  Environment env = *this;
  // No value removes the name, while an empty string keeps it set with an empty value.
  if (value) {
    env.variables_.insert_or_assign(std::string(name), std::string(*value));
  } else if (const auto found = env.variables_.find(name); found != env.variables_.end()) {
    env.variables_.erase(found);
  }
  return env;
}

Environment Environment::without_prefix(std::string_view prefix) const {
  Environment env = *this;
  std::erase_if(env.variables_, [&](const auto& variable) { return variable.first.starts_with(prefix); });
  return env;
}

std::vector<std::pair<std::string_view, std::string_view>> Environment::with_prefix(std::string_view prefix) const {
  std::vector<std::pair<std::string_view, std::string_view>> found;
  // Names are in order, so those with the prefix are one run from its place.
  for (auto at = variables_.lower_bound(prefix); at != variables_.end() && at->first.starts_with(prefix); ++at) {
    found.emplace_back(at->first, at->second);
  }
  return found;
}

std::vector<std::string> Environment::entries() const {
  std::vector<std::string> entries;
  entries.reserve(variables_.size());
  for (const auto& [name, value] : variables_) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace vrk::base
