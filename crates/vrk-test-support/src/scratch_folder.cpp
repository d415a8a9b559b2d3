// The scratch folder; see vrk/testing/scratch_folder.h.
#include "vrk/testing/scratch_folder.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "vrk/base/environment.h"
#include "vrk/base/os_error.h"

namespace vrk::testing {

// Creates a uniquely named folder, keeps its path for building and listing names, and removes the
// whole tree on destruction. mkdtemp replaces the six X's inside `pattern` itself, so the same
// string then becomes path_.
ScratchFolder::ScratchFolder(std::string_view prefix) {
  const std::optional<std::string> tmp = base::Environment::of_process().get_string("TMPDIR");
  std::string pattern = (tmp && !tmp->empty() ? *tmp : std::string("/tmp")) + "/";
  pattern.append(prefix).append("-XXXXXX");
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("create a scratch folder " + pattern + ": " + base::os_error_text(errno));
  }
  path_ = std::move(pattern);
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  // The overload with an error code reports a failed removal there rather than throwing out of the
  // destructor; what could not be removed stays behind.
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchFolder::operator/(std::string_view name) const {
  std::string path = path_;
  path += '/';
  path += name;
  return path;
}

std::vector<std::string> ScratchFolder::names() const { return folder_names(path_); }

std::vector<std::string> folder_names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  // A directory is read in no set order, so sorting lets tests compare the list directly.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vrk::testing
