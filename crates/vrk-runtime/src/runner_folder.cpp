// The runner folder of a program built to be moved; see
// vrk/runtime/runner_folder.h.
#include "vrk/runtime/runner_folder.h"

#include <filesystem>
#include <system_error>

#include "vrk/base/os_error.h"

namespace vrk::e2e {
namespace {

bool has_marker(std::string_view dir) {
  return dir.starts_with(kOriginMarker) && (dir.size() == kOriginMarker.size() || dir[kOriginMarker.size()] == '/');
}

}  // namespace

std::string resolve_runner_dir(std::string_view dir, std::string_view executable) {
  if (!has_marker(dir)) return std::string(dir);
  std::filesystem::path folder = std::filesystem::path(executable).parent_path();
  folder += dir.substr(kOriginMarker.size());
  return folder.lexically_normal().string();
}

Result<std::string, std::string> own_runner_dir(std::string_view dir) {
  if (!has_marker(dir)) return std::string(dir);
  // The kernel's link names the executable itself, whatever argv[0] or the
  // working directory were and however the tree was reached (symbolic links
  // included).
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return vrk::err(
        "VRK_RUNNER_DIR is not set, should be the folder of the runner executables: this program looks "
        "for them beside its executable, and reading /proc/self/exe gives " +
        base::os_error_text(error.value()) + ".");
  }
  return resolve_runner_dir(dir, executable.string());
}

}  // namespace vrk::e2e
