// A folder of a benchmark's own for the files it writes, removed with what
// it holds when the benchmark is done. The tests have theirs in
// vrk-test-support, which the benchmark tree does not build. Main thread.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace vrk::bench {

// A new empty folder `<name>-XXXXXX` in the temporary folder ($TMPDIR, else
// /tmp). Throws std::runtime_error when it cannot be made.
class ScratchFolder {
 public:
  explicit ScratchFolder(std::string_view name) {
    std::string pattern = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a folder " + pattern);
    path_ = std::move(pattern);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ScratchFolder(ScratchFolder&&) = delete;
  ScratchFolder& operator=(ScratchFolder&&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vrk::bench
