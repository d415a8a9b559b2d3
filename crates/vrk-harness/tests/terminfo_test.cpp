/*
 * Checks the terminfo reader from raw bytes to finished colour sequences. compile builds
 * descriptions in memory, parse_terminfo turns them into names, numbers and strings, and
 * expand_capability and palette_for turn those strings into escape sequences. The lookup tests
 * compare candidate paths as plain text, then write files into a scratch folder for load_terminfo
 * to find. The last test compares palettes with tput, so it needs /usr/bin/tput and an installed
 * xterm-256color description.
 */
#include "terminfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "vrk/testing/program.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace vrk::harness {
namespace {

namespace fs = std::filesystem;

// Builds a compiled description: names, `numbers` by index and `strings` by
// index, in the legacy or the 32-bit number format.
std::string compile(const std::string& names, bool wide, const std::map<int, std::int32_t>& numbers,
                    const std::map<int, std::string>& strings, int bool_count = 3) {
  // Writes the low byte first whatever the host's byte order, and drops anything above 16 bits.
  const auto put16 = [](std::string& out, int v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  // The format finds a capability by position, so each count is the highest index plus one: {13,
  // 256} alone gives 14 numbers, of which 0 to 12 are marked absent.
  const int number_count = numbers.empty() ? 0 : numbers.rbegin()->first + 1;
  const int string_count = strings.empty() ? 0 : strings.rbegin()->first + 1;
  std::string table;
  // An index without a string keeps -1, which is written as 0xffff, the format's mark for an
  // absent capability.
  std::vector<int> offsets(static_cast<std::size_t>(string_count), -1);
  for (const auto& [index, text] : strings) {
    // Offsets count from the start of the string table. In kColorStrings, index 39 lands at 0 and
    // index 297 at 8, after seven bytes of text and the closing NUL.
    offsets[static_cast<std::size_t>(index)] = static_cast<int>(table.size());
    table += text;
    table.push_back('\0');
  }
  std::string out;
  // The header is six 16-bit fields, 12 bytes in all. The sizes of the names and of the string
  // table are in bytes, the other three are entry counts.
  put16(out, wide ? 01036 : 0432);
  put16(out, static_cast<int>(names.size() + 1));
  put16(out, bool_count);
  put16(out, number_count);
  put16(out, string_count);
  put16(out, static_cast<int>(table.size()));
  out += names;
  out.push_back('\0');
  out.append(static_cast<std::size_t>(bool_count), '\1');
  // Numbers must start at an even offset. The header is even, so only names and flags matter:
  // "fake|second" gives 11 + 1 + 3 = 15 and gets a pad byte, "fake" gives 8 and gets none.
  if ((names.size() + 1 + static_cast<std::size_t>(bool_count)) % 2 != 0) out.push_back('\0');
  for (int i = 0; i < number_count; ++i) {
    const auto found = numbers.find(i);
    const std::int32_t value = found == numbers.end() ? -1 : found->second;
    put16(out, value & 0xffff);
    // The wide format adds the upper half after the lower one, so an absent -1 becomes four 0xff
    // bytes.
    if (wide) put16(out, (value >> 16) & 0xffff);
  }
  for (const int offset : offsets) put16(out, offset & 0xffff);
  return out + table;
}

// Indexes 39, 359 and 360 are sgr0, setaf and setab. The `$<2>` is a padding delay: parsing keeps
// it, and expansion drops it.
const std::map<int, std::string> kColorStrings = {
    {39, "\x1b[m$<2>"}, {359, "\x1b[3%p1%dm"}, {360, "\x1b[4%p1%dm"}, {297, "\x1b[39;49m"}};

TEST(TermInfoParse, ReadsBothNumberFormats) {
  for (const bool wide : {false, true}) {
    const auto info = parse_terminfo(compile("fake|a fake terminal", wide, {{13, 256}}, kColorStrings));
    ASSERT_TRUE(info.ok()) << wide;
    EXPECT_EQ(info->names, (std::vector<std::string>{"fake", "a fake terminal"}));
    EXPECT_EQ(info->numbers.at("colors"), 256);
    EXPECT_EQ(info->strings.at("setaf"), "\x1b[3%p1%dm");
    EXPECT_EQ(info->strings.at("sgr0"), "\x1b[m$<2>");
    EXPECT_EQ(info->color_count(), 256);
    // sgr has no entry in the fixture, so it must be missing from the map, not present as an empty
    // string.
    EXPECT_FALSE(info->strings.contains("sgr"));
  }
  // Only the 32-bit format holds counts above 32767.
  const auto wide = parse_terminfo(compile("big", true, {{13, 1 << 24}}, kColorStrings, 2));
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(wide->numbers.at("colors"), 1 << 24);
}

// With 359 as the highest index the string table ends before setab at 360. The description still
// claims 8 colours, but the count falls to 0 and the palette stays empty.
TEST(TermInfoParse, ColourCountNeedsBothSetafAndSetab) {
  const auto info = parse_terminfo(compile("half", false, {{13, 8}}, {{359, "\x1b[3%p1%dm"}}));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->color_count(), 0);
  const Palette palette = palette_for(*info);
  for (const auto& sequence : palette.set) EXPECT_EQ(sequence, "");
}

TEST(TermInfoParse, RejectsBadMagicAndTruncation) {
  const std::string good = compile("fake", false, {{13, 8}}, kColorStrings);
  std::string bad_magic = good;
  bad_magic[0] = 0x1b;
  EXPECT_EQ(parse_terminfo(bad_magic).error(), TermInfoError::BadMagic);
  // The cuts fall on section edges: nothing at all, one byte short of the 12-byte header, just
  // before the numbers (12 + 5 for the names + 3 flags = 20), and without the last NUL of the
  // string table.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{11}, std::size_t{20}, good.size() - 1}) {
    const auto parsed = parse_terminfo(good.substr(0, cut));
    ASSERT_FALSE(parsed.ok()) << cut;
    EXPECT_EQ(parsed.error(), TermInfoError::Truncated) << cut;
  }
}

TEST(TermInfoLookup, CandidatesFollowTheSearchOrder) {
  // Each place is tried first under the name's first letter and then under that letter's hex code,
  // 78 for `x`.
  const std::vector<std::string> defaults =
      terminfo_candidates("xterm", TermInfoDirs{std::nullopt, std::nullopt, "/home/u"});
  EXPECT_EQ(defaults, (std::vector<std::string>{
                          "/home/u/.terminfo/x/xterm", "/home/u/.terminfo/78/xterm", "/etc/terminfo/x/xterm",
                          "/etc/terminfo/78/xterm", "/lib/terminfo/x/xterm", "/lib/terminfo/78/xterm",
                          "/usr/share/terminfo/x/xterm", "/usr/share/terminfo/78/xterm",
                          "/boot/system/data/terminfo/x/xterm", "/boot/system/data/terminfo/78/xterm"}));
  // With the first two settings given, the home folder drops out. The empty item between the
  // colons stands for /usr/share/terminfo and keeps its place in the list.
  const std::vector<std::string> listed = terminfo_candidates("vt", TermInfoDirs{"/ti", "/a::/b", "/home/u"});
  EXPECT_EQ(listed,
            (std::vector<std::string>{"/ti/v/vt", "/ti/76/vt", "/a/v/vt", "/a/76/vt", "/usr/share/terminfo/v/vt",
                                      "/usr/share/terminfo/76/vt", "/b/v/vt", "/b/76/vt"}));
}

TEST(TermInfoLookup, FindsTheHexDirectoryFormAndPrefersEarlierPlaces) {
  const vrk::testing::ScratchFolder scratch;
  const fs::path base = scratch.path();
  fs::create_directories(base / "first" / "66");
  fs::create_directories(base / "second" / "f");
  // The temporary stream closes at the end of the statement, so the file is complete before
  // load_terminfo reads it.
  std::ofstream(base / "first" / "66" / "fake", std::ios::binary)
      << compile("fake|first", false, {{13, 8}}, kColorStrings);
  std::ofstream(base / "second" / "f" / "fake", std::ios::binary)
      << compile("fake|second", false, {{13, 8}}, kColorStrings);
  const TermInfoDirs dirs{std::nullopt, (base / "first").string() + ":" + (base / "second").string(), std::nullopt};
  const auto found = load_terminfo("fake", dirs);
  ASSERT_TRUE(found.ok());
  // The second alias tells the two files apart: the hex form in the earlier folder wins over the
  // letter form in the later one.
  EXPECT_EQ(found->names.at(1), "first");
  EXPECT_EQ(load_terminfo("missing", dirs).error(), TermInfoError::NotFound);
}

TEST(CapabilityExpansion, HandlesTheParameterLanguage) {
  // Three ranges: below 8 gives 3N, below 16 gives 9 and N - 8, so 9 becomes 91, and anything
  // higher gives 38;5;N.
  const char* xterm_setaf = "\x1b[%?%p1%{8}%<%t3%p1%d%e%p1%{16}%<%t9%p1%{8}%-%d%e38;5;%p1%d%;m";
  // Some results need working out: `%i` adds one to both parameters, so 4,9 prints as 5;10; 5 * 4
  // modulo 3 is 2; `%d` on an empty stack prints 0; and only a complete `$<...>` delay is removed,
  // so `$x` stays.
  const struct {
    std::string cap;
    std::vector<std::int32_t> params;
    std::string expected;
  } cases[] = {
      {xterm_setaf, {1}, "\x1b[31m"},
      {xterm_setaf, {9}, "\x1b[91m"},
      {xterm_setaf, {200}, "\x1b[38;5;200m"},
      {"\x1b[%i%p1%d;%p2%dH", {4, 9}, "\x1b[5;10H"},
      {"%p1%02d|%p1%x|%p1%X|%p1%o|%p1%:-4d|", {10}, "10|a|A|12|10  |"},
      {"%p1%c%'A'%c%%", {66}, "BA%"},
      {"%p1%Pa%ga%ga%+%d", {21}, "42"},
      {"%p1%p2%*%{3}%m%d %p1%!%d %p1%~%d", {5, 4}, "2 0 -6"},
      {"%?%p1%p2%A%tboth%eone%;", {1, 0}, "one"},
      {"%?%p1%t%?%p2%tx%ey%;%ez%;", {1, 0}, "y"},
      {"a$<5*/>b$<1.5>c$x", {}, "abc$x"},
      {"%d", {}, "0"},
  };
  for (const auto& c : cases) {
    const auto expanded = expand_capability(c.cap, c.params);
    ASSERT_TRUE(expanded.ok()) << c.cap;
    EXPECT_EQ(expanded.value(), c.expected) << c.cap;
  }
  EXPECT_FALSE(expand_capability("%q", {}).ok());
  // Parameters are numbered from 1, so `%p0` is an error, as is the unknown operator above.
  EXPECT_FALSE(expand_capability("%p0", {}).ok());
  // Fields wider than any output are refused rather than padded in full.
  EXPECT_FALSE(expand_capability("%999999999d", {1}).ok());
  EXPECT_FALSE(expand_capability("%.2000000000d", {1}).ok());
  EXPECT_FALSE(expand_capability("%p1%:-300s", {1}).ok());
  // A width of 254 is still padded in full, while 300 above is refused.
  EXPECT_EQ(expand_capability("%254d", {1}).value().size(), 254u);
}

TEST(TermInfoPalette, DescriptionAskingForAHugeFieldGivesNoReset) {
  // Found by fuzzing: sgr0 = "%999999999d" once stalled the palette for
  // seconds while the C library padded the field.
  const std::string bytes =
      vrk::testing::file_text(std::string(VRK_SOURCE_ROOT) + "/fuzz/regressions/terminfo/wide-format-width");
  ASSERT_FALSE(bytes.empty());
  const auto info = parse_terminfo(bytes);
  ASSERT_TRUE(info.ok());
  // The description itself parses. The refused width shows only when the palette expands sgr0, and
  // leaves the reset empty.
  EXPECT_EQ(palette_for(info.value()).reset, "");
}

TEST(TermInfoPalette, BuiltInDescriptionHasEightColours) {
  const Palette palette = palette_for(msys_terminfo());
  // The palette is indexed by ANSI colour number, so entry 1 ends in 31 and entry 6 in 36.
  EXPECT_EQ(palette.set[1], "\x1b[31m");
  EXPECT_EQ(palette.set[6], "\x1b[36m");
  EXPECT_EQ(palette.reset, "\x1b[0m");
}

// What the terminal database's own tool prints for `term` and `args`.
std::string tput(const std::string& term, std::vector<std::string> args) {
  // Names the terminal explicitly, so the answer does not depend on TERM in the test's
  // environment.
  args.insert(args.begin(), {"-T", term});
  return vrk::testing::run_program({.path = "/usr/bin/tput", .args = std::move(args)}).out;
}

// The real descriptions of this machine, in both compiled formats, give
// the sequences the terminal database's own tool gives.
TEST(TermInfoPalette, MatchesTputForInstalledTerminals) {
  const TermInfoDirs system{std::nullopt, std::nullopt, std::nullopt};
  int compared = 0;
  for (const char* term : {"xterm-256color", "linux", "ansi", "screen", "xterm"}) {
    const auto info = load_terminfo(term, system);
    // A terminal that is not installed is skipped. The checks after the loop keep the test from
    // passing with nothing compared.
    if (!info.ok()) continue;
    const Palette palette = palette_for(*info);
    for (const int color : {1, 2, 3, 6}) {
      EXPECT_EQ(palette.set[color], tput(term, {"setaf", std::to_string(color)})) << term << " colour " << color;
    }
    EXPECT_EQ(palette.reset, tput(term, {"sgr0"})) << term;
    ++compared;
  }
  ASSERT_TRUE(load_terminfo("xterm-256color", system).ok()) << "xterm-256color must be installed";
  EXPECT_GE(compared, 2);
}

}  // namespace
}  // namespace vrk::harness
