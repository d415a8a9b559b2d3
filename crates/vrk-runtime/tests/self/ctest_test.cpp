// The build's ctest registration of the suite: every catalogue test is a
// ctest test of its own, found from the built binary's own listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "vrk/runtime/catalogue.h"

namespace {

// What `command` printed on standard output; fails the test unless it exits 0.
std::string output_of(const std::string& command) {
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

std::string without_blanks(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\t'; });
  return text;
}

TEST(CtestRegistration, EveryCatalogueTestIsAHardwareTestOfItsOwn) {
  const std::string listing =
      without_blanks(output_of("cd '" VRK_BUILD_DIR "' && '" VRK_CTEST "' --show-only=json-v1 -L hardware"));
  std::size_t registered = 0;
  for (std::size_t at = 0; (at = listing.find("\"name\":\"hardware_e2e/", at)) != std::string::npos; ++at) {
    ++registered;
  }
  EXPECT_EQ(registered, vrk::e2e::catalogue().size());
  for (const vrk::harness::TestEntry& entry : vrk::e2e::catalogue()) {
    const std::string name(entry.name);
    const std::string expected = without_blanks("{\"command\":[\"" VRK_SUITE_BINARY "\",\"--exact\",\"" + name +
                                                "\"],\"name\":\"hardware_e2e/" + name +
                                                "\",\"properties\":[{\"name\":\"LABELS\",\"value\":[\"hardware\"]},"
                                                "{\"name\":\"RESOURCE_LOCK\",\"value\":[\"vrk_card\"]},");
    EXPECT_NE(listing.find(expected), std::string::npos) << name;
  }
}

}  // namespace
