// The json report format. Called on the harness's main thread only.
#include "report.h"

namespace vrk::harness {
namespace {
class JsonFormatter final : public Formatter {
 public:
  explicit JsonFormatter(Output& out) : out_(out) {}
  IoResult run_start(std::size_t, std::optional<std::uint64_t>) override { return out_.flush(); }
  IoResult test_start(const TestEntry&) override { return out_.flush(); }
  IoResult test_timeout(const TestEntry&) override { return out_.flush(); }
  IoResult test_result(const CompletedTest&, const RunState&) override { return out_.flush(); }
  Result<bool, IoError> run_finish(const RunState& state) override { return state.succeeded(); }
 private:
  Output& out_;
};
}  // namespace
std::unique_ptr<Formatter> make_json_formatter(Output& out, const Settings&) { return std::make_unique<JsonFormatter>(out); }
}  // namespace vrk::harness
