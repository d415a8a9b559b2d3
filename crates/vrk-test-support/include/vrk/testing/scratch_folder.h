// A private folder for one test, removed with everything in it when the
// test is done with it. One thread owns a ScratchFolder; others may use
// the files in it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vrk::testing {

// A new empty folder `<prefix>-XXXXXX` under $TMPDIR (/tmp when unset or
// empty), removed with everything in it by the destructor. Throws
// std::runtime_error when it cannot be created.
class ScratchFolder {
 public:
  explicit ScratchFolder(std::string_view prefix = "vrk-test");
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ScratchFolder(ScratchFolder&&) = delete;
  ScratchFolder& operator=(ScratchFolder&&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` in the folder.
  std::string operator/(std::string_view name) const;
  // The names in the folder, sorted.
  std::vector<std::string> names() const;

 private:
  std::string path_;
};

// The names in `folder`, sorted; throws std::filesystem::filesystem_error
// when it cannot be read.
std::vector<std::string> folder_names(const std::string& folder);

}  // namespace vrk::testing
