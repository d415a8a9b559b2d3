// Runs the Node.js script of a browser test; see browser.h.
#include "vrk/testing/browser.h"

#include <unistd.h>

#include <optional>
#include <string_view>

#include "vrk/base/environment.h"
#include "vrk/testing/program.h"

namespace vrk::testing {
namespace {

// The exit status with which a browser script says that this machine lacks
// something it needs (the status test tools give a skipped test).
constexpr int kUnavailable = 77;

// Tries the folders of PATH from left to right, as a shell does, and gives the first
// `<folder>/<name>` that this process may execute. An empty folder stands for the current one:
// with PATH=/a::/b and the name node it tries /a/node, ./node and /b/node.
std::optional<std::string> find_on_path(std::string_view name) {
  const base::Environment environment = base::Environment::of_process();
  std::string_view folders = environment.get("PATH").value_or("/usr/bin:/bin");
  while (true) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    std::string candidate = std::string(folder.empty() ? "." : folder) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last folder has no colon after it, and substr has already taken the whole rest. Without
    // this return, npos + 1 would wrap to 0 and the loop would try the same folder forever.
    if (colon == std::string_view::npos) return std::nullopt;
    folders.remove_prefix(colon + 1);
  }
}

}  // namespace

BrowserRun run_browser_script(const std::string& script, const std::vector<std::string>& args,
                              std::chrono::milliseconds give_up) {
  BrowserRun out;
  const auto node = find_on_path("node");
  if (!node) {
    out.status = BrowserRun::Status::Unavailable;
    out.error = "no Node.js: node is not on PATH";
    return out;
  }
  std::vector<std::string> node_args = {script};
  node_args.insert(node_args.end(), args.begin(), args.end());
  const Ran ran = run_program({.path = *node, .args = node_args, .give_up = give_up});
  if (ran.exit_code() == 0) {
    out.status = BrowserRun::Status::Done;
    out.report = ran.out;
  } else {
    // A script ended by a signal has exit code -1, so it counts as Failed; if it wrote nothing to
    // standard error, the text is "node exited with status -1".
    out.status = ran.exit_code() == kUnavailable ? BrowserRun::Status::Unavailable : BrowserRun::Status::Failed;
    out.error = ran.err.empty() ? "node exited with status " + std::to_string(ran.exit_code()) : ran.err;
  }
  return out;
}

bool browser_tests_required() { return base::Environment::of_process().get("BROWSER_TESTS") == "required"; }

}  // namespace vrk::testing
