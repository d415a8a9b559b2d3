// Helpers of vrk-profile's tests: profiles written to files, runs of the
// real binary, the comparison's ratio column, and a reader of the PPM
// pictures the heat map test renders. Single-threaded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vrk/package.h"
#include "vrk/package/fixtures.h"
#include "vrk/profile.h"
#include "vrk/testing/json.h"
#include "vrk/testing/program.h"
#include "vrk/testing/scratch_folder.h"
#include "vrk/testing/text.h"

namespace vrk::profile::testing {

using vrk::testing::Json;
using vrk::testing::parse_json;

// `report` written as a profile file at `path`.
inline void write_profile(const std::string& path, const package::ProfileReport& report,
                          std::uint32_t schema_version = 1) {
  package::testing::ProfileFixture fixture(report, schema_version);
  vrk::testing::write_file(path, fixture.bytes());
}

// Runs `argv` (argv[0] the program's path) with both output streams
// collected, or standard output sent to `stdout_to`.
inline vrk::testing::Ran run(const std::vector<std::string>& argv,
                             vrk::testing::Stdout stdout_to = vrk::testing::Stdout::collected()) {
  return vrk::testing::run_program(
      {.path = argv.at(0), .args = {argv.begin() + 1, argv.end()}, .stdout_to = std::move(stdout_to)});
}

// The ratio column of a comparison, by figure name.
inline std::map<std::string, std::string> comparison_ratios(const std::string& text) {
  std::map<std::string, std::string> out;
  for (const std::string& line : vrk::testing::lines_of(text)) {
    if (!line.starts_with("  ")) continue;
    // The name ends where the first column gap begins.
    const std::string row = line.substr(2);
    out[row.substr(0, row.find("  "))] = line.substr(line.rfind(' ') + 1);
  }
  return out;
}

inline std::string tool_path() { return std::string(VRK_BUILD_DIR) + "/vrk-profile"; }

// A binary PPM picture (P6, maxval 255), as pngtopnm writes it.
struct Picture {
  int width = 0;
  int height = 0;
  std::string pixels;  // RGB, row after row

  Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {static_cast<std::uint8_t>(pixels[i]), static_cast<std::uint8_t>(pixels[i + 1]),
            static_cast<std::uint8_t>(pixels[i + 2])};
  }

  static Picture from_ppm(const std::string& bytes) {
    std::istringstream in(bytes);
    std::string magic;
    int maxval = 0;
    Picture picture;
    in >> magic >> picture.width >> picture.height >> maxval;
    in.get();  // the one blank before the pixels
    if (magic != "P6" || maxval != 255 || !in) throw std::runtime_error("not a P6 picture");
    picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height * 3);
    in.read(picture.pixels.data(), static_cast<std::streamsize>(picture.pixels.size()));
    if (!in) throw std::runtime_error("short P6 picture");
    return picture;
  }
};

// `svg` drawn by rsvg-convert and read back through pngtopnm.
inline Picture render(const std::string& svg) {
  const vrk::testing::ScratchFolder scratch;
  vrk::testing::write_file(scratch / "render.svg", svg);
  const std::string png = scratch / "render.png";
  const auto drawn = run({"/usr/bin/rsvg-convert", scratch / "render.svg", "-o", png});
  if (drawn.exit_code() != 0) throw std::runtime_error("rsvg-convert failed: " + drawn.err);
  const auto converted = run({"/usr/bin/pngtopnm", png});
  if (converted.exit_code() != 0) throw std::runtime_error("pngtopnm failed: " + converted.err);
  return Picture::from_ppm(converted.out);
}

}  // namespace vrk::profile::testing
