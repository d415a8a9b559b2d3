// Runs a Node.js script of a browser test: one built on the shared module
// crates/vrk-test-support/browser/browser.mjs, which installs the npm
// packages the test pins, starts Debian's Chromium headless and ends with
// its report as one JSON object on standard output (exit 0), or exits 77
// when this machine lacks what the test needs (no Node.js, no Chromium, no
// packages to be had), or 1 when it failed. Any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vrk::testing {

struct BrowserRun {
  enum class Status {
    Done,         // `report` holds the script's JSON report
    Unavailable,  // `error` says what this machine lacks
    Failed,       // `error` holds the script's standard error
  } status = Status::Failed;
  std::string report;
  std::string error;
};

// `node script args...`, with node found on PATH, given `give_up` before it
// is killed; throws std::runtime_error past that limit. The npm packages go
// to BROWSER_TESTS_PACKAGES, or target/npm in the repository.
BrowserRun run_browser_script(const std::string& script, const std::vector<std::string>& args,
                              std::chrono::milliseconds give_up = std::chrono::minutes(10));

// Whether a browser test must run rather than be skipped when this
// machine lacks what it needs: BROWSER_TESTS=required, as CI sets it.
bool browser_tests_required();

}  // namespace vrk::testing
