// What the suite's test bodies see: the launch machinery, each test's
// launches, the derived parameters, the libraries they use, and HW(name), the
// one declaration form of a test body. HW makes the body the run() of a
// class name_body derived from TestBody, which gives it device() and the
// suite's settings from the supervisor main owns; it puts the name at column
// 4 of its line and records that line in <name>_line for the catalogue.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "vrk/base/environment.h"
#include "vrk/base/os_error.h"
#include "vrk/exchange.h"
#include "vrk/harness.h"
#include "vrk/package.h"
#include "vrk/runtime/catalogue.h"
#include "vrk/runtime/launch.h"
#include "vrk/runtime/launches.h"
#include "vrk/runtime/retries.h"
#include "vrk/runtime/scenario.h"
#include "vrk/runtime/supervisor.h"

namespace vrk::e2e {

using base::Environment;
using base::os_error_text;
using exchange::debug_string;
using harness::fail;
using harness::TestEntry;
using harness::TestFn;
using harness::TestKind;
using package::debug_string;
using package::ProfileReport;

// The base of every body: what a body reaches of the suite besides free
// functions. Made on the test's thread for one attempt of the body, with the
// test's record of the cards its attempts took.
class TestBody {
 public:
  TestBody(RunnerSupervisor& supervisor, TestCards& cards) : supervisor_(supervisor), cards_(cards) {}

 protected:
  // Takes the device lock (RunnerSupervisor::device): the body's first step.
  [[nodiscard]] DeviceGuard device(std::source_location where = std::source_location::current()) const {
    return supervisor_.device(cards_, where);
  }
  const SuiteSettings& suite_settings() const { return supervisor_.settings(); }
  // The profile at `path` of the attempt holding `device`, kept in
  // VRK_PROFILE_KEEP's folder under the run's id and the card when it is set.
  KeptProfile kept_profile(const DeviceGuard& device, std::string path) const {
    return {supervisor_.settings().profile_keep, std::move(path),
            kept_profile_name(supervisor_.record().run_id(), device.card(), device.attempt())};
  }
  // The run record's line of the GEMM profile read on `device`'s card.
  void record_profile(const DeviceGuard& device, const ProfileReport& profile, std::optional<std::string> kept) const {
    supervisor_.record().gemm_profile(device.card(), profile, std::move(kept));
  }

 private:
  RunnerSupervisor& supervisor_;
  TestCards& cards_;
};

}  // namespace vrk::e2e

#define HW(name)                                         \
  struct name##_body : ::vrk::e2e::TestBody {            \
    using TestBody::TestBody;                            \
    static constexpr std::string_view kName = #name;     \
    void run();                                          \
  };                                                     \
  inline constexpr std::uint32_t name##_line = __LINE__; \
  void name##_body::run()
