// The build's ctest registration of the suite: every catalogue test is a
// ctest test of its own, found from the built binary's own listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "vrk/runtime/catalogue.h"
#include "vrk/testing/program.h"

namespace {

std::string without_blanks(std::string text) {
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\t'; });
  return text;
}

bool cards_build() { return !std::string(VRK_BUILD_CARDS).empty(); }

// How the build shares the card out: one resource lock, or with cards (make
// build CARDS=...) one card of ctest's resource file for each test.
std::string card_property() {
  if (!cards_build()) return "{\"name\":\"RESOURCE_LOCK\",\"value\":[\"vrk_card\"]},";
  return "{\"name\":\"RESOURCE_GROUPS\",\"value\":[{\"requirements\":[{\".type\":\"cards\",\"slots\":1}]}]},";
}

// With cards, each test is told where the resource file is, so that it
// refuses to run when ctest was not given it and allotted no card.
std::string environment_property() {
  if (!cards_build()) return "";
  return "{\"name\":\"ENVIRONMENT\",\"value\":[\"VRK_CARDS_SPEC=" VRK_BUILD_DIR "/cards.json\"]},";
}

TEST(CtestRegistration, EveryCatalogueTestIsAHardwareTestOfItsOwn) {
  const vrk::testing::Ran ctest = vrk::testing::run_program(
      {.path = VRK_CTEST, .args = {"--test-dir", VRK_BUILD_DIR, "--show-only=json-v1", "-L", "hardware"}});
  EXPECT_EQ(ctest.status, 0) << ctest.err;
  const std::string listing = without_blanks(ctest.out);
  std::size_t registered = 0;
  for (std::size_t at = 0; (at = listing.find("\"name\":\"hardware_e2e/", at)) != std::string::npos; ++at) {
    ++registered;
  }
  EXPECT_EQ(registered, vrk::e2e::catalogue().size());
  for (const vrk::harness::TestEntry& entry : vrk::e2e::catalogue()) {
    const std::string name(entry.name);
    const std::string expected =
        without_blanks("{\"command\":[\"" VRK_SUITE_BINARY "\",\"--exact\",\"" + name + "\"],\"name\":\"hardware_e2e/" +
                       name + "\",\"properties\":[" + environment_property() +
                       "{\"name\":\"LABELS\",\"value\":[\"hardware\"]}," + card_property());
    EXPECT_NE(listing.find(expected), std::string::npos) << name;
  }
}

}  // namespace
