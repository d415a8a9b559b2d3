// Helpers of vrk-profile's tests: a strict JSON reader that builds a tree,
// a scratch folder, profiles written to files, runs of the real binary and
// a reader of the PPM pictures the heat map test renders. Single-threaded.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vrk/base/fd.h"
#include "vrk/base/file.h"
#include "vrk/base/process.h"
#include "vrk/package.h"
#include "vrk/package/fixtures.h"
#include "vrk/profile.h"

namespace vrk::profile::testing {

// A JSON value: objects keep their members in order; numbers keep their
// text and their value as a double.
struct Json {
  // Defined below: a member holds a Json, complete only after this.
  struct Member;

  enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
  bool boolean = false;
  double number = 0;
  std::string text;  // a string's decoded bytes, or a number's raw text
  std::vector<Json> items;
  std::vector<Member> members;

  // The member `key`; throws when there is none.
  const Json& operator[](std::string_view key) const;
  bool has(std::string_view key) const;
};

struct Json::Member {
  std::string name;
  Json value;
};

inline const Json& Json::operator[](std::string_view key) const {
  for (const Member& member : members) {
    if (member.name == key) return member.value;
  }
  throw std::runtime_error("no member " + std::string(key));
}

inline bool Json::has(std::string_view key) const {
  for (const Member& member : members) {
    if (member.name == key) return true;
  }
  return false;
}

// Parses one JSON document, surrounding blanks allowed; throws on anything
// that is not strict JSON.
class JsonParser {
 public:
  static Json parse(std::string_view text) {
    JsonParser parser(text);
    Json value = parser.value(0);
    parser.blanks();
    if (parser.pos_ != text.size()) parser.fail("text after the document");
    return value;
  }

 private:
  explicit JsonParser(std::string_view text) : text_(text) {}

  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("invalid JSON at byte " + std::to_string(pos_) + ": " + what);
  }
  void blanks() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool take(char c) {
    blanks();
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!take(c)) fail(std::string("expected ") + c);
  }

  Json value(int depth) {
    if (depth > 64) fail("too deep");
    blanks();
    if (pos_ >= text_.size()) fail("missing value");
    Json out;
    const char c = text_[pos_];
    if (c == '{') {
      out.type = Json::Type::Object;
      ++pos_;
      if (take('}')) return out;
      do {
        blanks();
        std::string key = string();
        expect(':');
        out.members.push_back({std::move(key), value(depth + 1)});
      } while (take(','));
      expect('}');
    } else if (c == '[') {
      out.type = Json::Type::Array;
      ++pos_;
      if (take(']')) return out;
      do {
        out.items.push_back(value(depth + 1));
      } while (take(','));
      expect(']');
    } else if (c == '"') {
      out.type = Json::Type::String;
      out.text = string();
    } else if (text_.substr(pos_).starts_with("true") || text_.substr(pos_).starts_with("false")) {
      out.type = Json::Type::Bool;
      out.boolean = c == 't';
      pos_ += out.boolean ? 4 : 5;
    } else if (text_.substr(pos_).starts_with("null")) {
      pos_ += 4;
    } else {
      out.type = Json::Type::Number;
      out.text = number();
      out.number = std::stod(out.text);
    }
    return out;
  }

  std::string number() {
    const std::size_t start = pos_;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    const auto digits = [&] {
      const std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    const std::size_t int_start = pos_;
    const std::size_t count = digits();
    if (count == 0 || (count > 1 && text_[int_start] == '0')) fail("bad number");
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) fail("bad fraction");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) fail("bad exponent");
    }
    return std::string(text_.substr(start, pos_ - start));
  }

  std::string string() {
    if (pos_ >= text_.size() || text_[pos_] != '"') fail("expected a string");
    ++pos_;
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) fail("raw control byte in a string");
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) break;
      const char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          if (pos_ + 4 > text_.size()) fail("short \\u escape");
          const unsigned code = std::stoul(std::string(text_.substr(pos_, 4)), nullptr, 16);
          pos_ += 4;
          // Only single bytes are escaped by the writers under test.
          if (code >= 0x80) fail("\\u escape above 0x7f");
          out.push_back(static_cast<char>(code));
          break;
        }
        default: fail("bad escape");
      }
    }
    fail("unterminated string");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

inline std::string read_file(const std::filesystem::path& path) {
  auto text = base::read_file(path.string());
  if (!text) throw std::runtime_error("cannot read " + path.string());
  return std::move(text).value();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A new empty folder, removed with everything in it at the end of the test.
class ScratchFolder {
 public:
  ScratchFolder() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vrk-profile-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a scratch folder");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }
  // The names in the folder, sorted.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::filesystem::path path_;
};

// `report` written as a profile file at `path`.
inline void write_profile(const std::filesystem::path& path, const package::ProfileReport& report,
                          std::uint32_t schema_version = 1) {
  package::testing::ProfileFixture fixture(report, schema_version);
  write_file(path, fixture.bytes());
}

// How a program ended and what it wrote.
struct Run {
  int status = -1;  // exit status; -1 when killed
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] the program's path) with its output in files of
// `scratch`; `stdout_path` replaces that file, e.g. with /dev/full.
inline Run run(const std::vector<std::string>& argv, const ScratchFolder& scratch, std::string stdout_path = {}) {
  const std::string out_path = (scratch / ".stdout").string();
  const std::string err_path = (scratch / ".stderr").string();
  const bool own_stdout = stdout_path.empty();
  if (own_stdout) stdout_path = out_path;
  const auto open_output = [](const std::string& path) {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) throw std::runtime_error("cannot open " + path);
    return fd;
  };
  const base::UniqueFd out_fd = open_output(stdout_path);
  const base::UniqueFd err_fd = open_output(err_path);
  const auto status = base::run({.path = argv[0],
                                 .args = {argv.begin() + 1, argv.end()},
                                 .stdout_to = base::Stream::to(out_fd.get()),
                                 .stderr_to = base::Stream::to(err_fd.get())});
  if (!status) throw std::runtime_error("cannot start " + argv[0]);
  Run result;
  result.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  if (own_stdout) result.out = read_file(out_path);
  result.err = read_file(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return result;
}

// The ratio column of a comparison, by figure name.
inline std::map<std::string, std::string> comparison_ratios(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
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
inline Picture render(const std::string& svg, const ScratchFolder& scratch) {
  write_file(scratch / ".render.svg", svg);
  const std::string png = (scratch / ".render.png").string();
  const auto drawn = run({"/usr/bin/rsvg-convert", (scratch / ".render.svg").string(), "-o", png}, scratch);
  if (drawn.status != 0) throw std::runtime_error("rsvg-convert failed: " + drawn.err);
  const auto converted = run({"/usr/bin/pngtopnm", png}, scratch);
  if (converted.status != 0) throw std::runtime_error("pngtopnm failed: " + converted.err);
  std::filesystem::remove(scratch / ".render.svg");
  std::filesystem::remove(png);
  return Picture::from_ppm(converted.out);
}

}  // namespace vrk::profile::testing
