// Compiled terminfo reader and capability expander. The compiled layout:
//   header: six little-endian int16 (magic, names size, booleans count,
//           numbers count, string offsets count, string table size)
//   names (NUL-terminated, '|'-separated), booleans (one byte each),
//   a pad byte when names + booleans is odd, numbers (int16, or int32 with
//   magic 01036), string offsets (int16 into the table), string table.
// Negative numbers and offsets mean absent or cancelled.
#include "terminfo.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <variant>

#include "vrk/base/file.h"

namespace vrk::harness {

namespace {

// Both magics are octal literals: 0432 is 282 and 01036 is 542.
constexpr int kLegacyMagic = 0432;
constexpr int kWideMagic = 01036;

// Positions in the standard capability order of the ones the harness reads.
constexpr std::pair<int, std::string_view> kNumberCaps[] = {{13, "colors"}};
constexpr std::pair<int, std::string_view> kStringCaps[] = {
    {27, "bold"}, {39, "sgr0"}, {131, "sgr"}, {297, "op"}, {359, "setaf"}, {360, "setab"},
};

// A cursor over the compiled bytes. The reading members do no bounds check, so the caller asks
// has() for the full size first; a position past the end would also make the subtraction in has()
// wrap.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool has(std::size_t n) const { return bytes_.size() - pos_ >= n; }
  std::int32_t i16() {
    const auto lo = static_cast<unsigned char>(bytes_[pos_]);
    const auto hi = static_cast<unsigned char>(bytes_[pos_ + 1]);
    pos_ += 2;
    // The narrowing to int16 restores the sign: bytes FF FF become -1, which the parser takes as
    // absent, and not 65535.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  std::int32_t i32() {
    std::uint32_t value = 0;
    // Each byte is widened to 32 unsigned bits before the shift, as a byte of 0x80 or more shifted
    // by 24 would not fit a signed int.
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<unsigned char>(bytes_[pos_ + i])} << (8 * i);
    pos_ += 4;
    return static_cast<std::int32_t>(value);
  }
  std::string_view take(std::size_t n) {
    const auto piece = bytes_.substr(pos_, n);
    pos_ += n;
    return piece;
  }
  std::size_t pos() const { return pos_; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A padding mark: "$<" digits, an optional fraction, '*' and '/', then '>'.
std::size_t padding_length(std::string_view text, std::size_t at) {
  // 0 means no mark here, and the caller then copies the '$' as ordinary text. For "$<5/>" the
  // result is 5, the whole mark.
  if (text.substr(at, 2) != "$<") return 0;
  std::size_t i = at + 2;
  bool digits = false;
  while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) {
    digits = true;
    ++i;
  }
  while (i < text.size() && (text[i] == '*' || text[i] == '/')) ++i;
  if (!digits || i >= text.size() || text[i] != '>') return 0;
  return i + 1 - at;
}

using Value = std::variant<std::int32_t, std::string>;

// A small stack machine for one capability string: step() handles one % sequence, and operands and
// results pass through stack_. An object serves one expansion, since run() moves the output out
// and %i changes the parameters.
class Expander {
 public:
  Expander(std::string_view cap, std::vector<std::int32_t> params) : cap_(cap) {
    // Parameters beyond the ninth are dropped, and those not given stay 0.
    for (std::size_t i = 0; i < params_.size() && i < params.size(); ++i) params_[i] = params[i];
  }

  Result<std::string, std::string> run() {
    while (pos_ < cap_.size()) {
      const char c = cap_[pos_];
      if (c != '%') {
        // Padding asks for a delay and is not text for the terminal, so it is left out of the
        // result.
        if (const std::size_t pad = padding_length(cap_, pos_)) {
          pos_ += pad;
          continue;
        }
        out_.push_back(c);
        ++pos_;
        continue;
      }
      if (++pos_ >= cap_.size()) return vrk::err(std::string("truncated % sequence"));
      // An empty text means success, so each failure in step() must return a message that is not
      // empty.
      if (auto failure = step(); !failure.empty()) return vrk::err(std::move(failure));
    }
    return std::move(out_);
  }

 private:
  // One % sequence, pos_ at the character after '%'. Returns an error text
  // or an empty string.
  std::string step() {
    const char op = cap_[pos_++];
    switch (op) {
      case '%': out_.push_back('%'); return {};
      case 'c': out_.push_back(static_cast<char>(pop_int())); return {};
      case 's': out_ += pop_string(); return {};
      case 'd':
      case 'o':
      case 'x':
      case 'X': return format(std::string(1, op));
      case ':':
      case '#':
      case ' ':
      case '.':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        // %[[:]flags][width[.precision]][doxXs]
        std::string directive;
        // The ':' is dropped because printf does not know it. It is there to tell a flag from an
        // operator: "%:-5d" formats with "%-5d", while "%-" subtracts.
        if (op != ':') directive.push_back(op);
        // The accepted set has no '*', so printf cannot be made to look for a width argument that
        // format() does not pass.
        while (pos_ < cap_.size() && std::string_view("-+# .0123456789").find(cap_[pos_]) != std::string_view::npos) {
          directive.push_back(cap_[pos_++]);
        }
        if (pos_ >= cap_.size() || std::string_view("doxXs").find(cap_[pos_]) == std::string_view::npos) {
          return "bad format directive";
        }
        directive.push_back(cap_[pos_++]);
        return format(directive);
      }
      case 'p': {
        if (pos_ >= cap_.size() || cap_[pos_] < '1' || cap_[pos_] > '9') return "bad parameter number";
        // Parameters count from 1 in the text and from 0 in the array, so %p1 reads params_[0];
        // '0' was refused above because it would give index -1.
        stack_.emplace_back(params_[static_cast<std::size_t>(cap_[pos_++] - '1')]);
        return {};
      }
      case 'P':
      case 'g': {
        if (pos_ >= cap_.size() || !std::isalpha(static_cast<unsigned char>(cap_[pos_]))) return "bad variable name";
        const char name = cap_[pos_++];
        // Lowercase and uppercase names are separate sets: %Pb stores in dynamic_[1] and %PB in
        // static_[1].
        Value& slot = std::islower(static_cast<unsigned char>(name)) ? dynamic_[static_cast<std::size_t>(name - 'a')]
                                                                     : static_[static_cast<std::size_t>(name - 'A')];
        if (op == 'P') {
          slot = pop();
        } else {
          stack_.push_back(slot);
        }
        return {};
      }
      case '\'': {
        // Both the character and its closing quote must be present. %'a' pushes 97.
        if (pos_ + 1 >= cap_.size() || cap_[pos_ + 1] != '\'') return "bad character constant";
        stack_.emplace_back(static_cast<std::int32_t>(static_cast<unsigned char>(cap_[pos_])));
        pos_ += 2;
        return {};
      }
      case '{': {
        std::int64_t value = 0;
        bool any = false;
        while (pos_ < cap_.size() && std::isdigit(static_cast<unsigned char>(cap_[pos_]))) {
          // Clamping after each digit keeps the next multiplication by ten far inside 64 bits.
          // %{99999999999} pushes 2147483647.
          value = std::min<std::int64_t>(value * 10 + (cap_[pos_++] - '0'), INT32_MAX);
          any = true;
        }
        if (!any || pos_ >= cap_.size() || cap_[pos_] != '}') return "bad integer constant";
        ++pos_;
        stack_.emplace_back(static_cast<std::int32_t>(value));
        return {};
      }
      case 'l': stack_.emplace_back(static_cast<std::int32_t>(pop_string().size())); return {};
      case '+':
      case '-':
      case '*':
      case '/':
      case 'm':
      case '&':
      case '|':
      case '^':
      case '=':
      case '>':
      case '<':
      case 'A':
      case 'O': {
        // The right operand was pushed last and so comes off first: with parameters 7 and 2,
        // "%p1%p2%-" gives 5. Swapping the two pops would break '-', '/', 'm', '<' and '>'.
        const std::int64_t b = pop_int();
        const std::int64_t a = pop_int();
        // The arithmetic is done in 64 bits, where the product of two 32-bit values fits and the
        // lowest int32 divided by -1 is defined. The result is cut back to 32 bits when pushed.
        std::int64_t r = 0;
        switch (op) {
          case '+': r = a + b; break;
          case '-': r = a - b; break;
          case '*': r = a * b; break;
          // A zero divisor yields 0 here and in the remainder below, as an integer division by
          // zero is undefined.
          case '/': r = b == 0 ? 0 : a / b; break;
          case 'm': r = b == 0 ? 0 : a % b; break;
          case '&': r = a & b; break;
          case '|': r = a | b; break;
          case '^': r = a ^ b; break;
          case '=': r = a == b; break;
          case '>': r = a > b; break;
          case '<': r = a < b; break;
          case 'A': r = a != 0 && b != 0; break;
          case 'O': r = a != 0 || b != 0; break;
        }
        stack_.emplace_back(static_cast<std::int32_t>(r));
        return {};
      }
      case '!': stack_.emplace_back(static_cast<std::int32_t>(pop_int() == 0)); return {};
      case '~': stack_.emplace_back(static_cast<std::int32_t>(~pop_int())); return {};
      case 'i':
        // Makes zero-based coordinates one-based. Later %p1 and %p2 see the new values; numbers
        // already on the stack do not change.
        ++params_[0];
        ++params_[1];
        return {};
      case '?':
      // These two do nothing when run; they are marks that skip() looks for.
      case ';': return {};
      case 't':
        // In "%?%p1%{8}%<%t3%e9%;" a parameter of 5 goes on to write 3, and the %e then skips the
        // 9. A parameter of 12 jumps past the %e and writes 9.
        if (pop_int() == 0) skip(true);
        return {};
      // A false %t lands beyond its %e, so running into one means that a branch was taken and the
      // rest up to %; must be passed over.
      case 'e': skip(false); return {};
      default: return std::string("unknown operation %") + op;
    }
  }

  // Skips to the end of the current branch: after a false %t to just past
  // its %e or %;, after a taken branch's %e to just past the %;.
  void skip(bool stop_at_else) {
    // Counts the conditionals opened inside the skipped text, so that their %e and %; are not
    // taken for those of the current one. If the text ends first, the expansion simply ends there.
    int depth = 0;
    while (pos_ < cap_.size()) {
      if (cap_[pos_] != '%' || pos_ + 1 >= cap_.size()) {
        ++pos_;
        continue;
      }
      const char op = cap_[pos_ + 1];
      // Stepping over both characters also handles "%%e" rightly: the pair is one literal percent
      // sign, and the 'e' after it is no else.
      pos_ += 2;
      if (op == '?') {
        ++depth;
      } else if (op == ';') {
        if (depth == 0) return;
        --depth;
      } else if (op == 'e' && depth == 0 && stop_at_else) {
        return;
      } else if (op == '\'') {
        // Passes the constant and its closing quote, so that the percent sign in %'%' does not
        // start a sequence. This may move pos_ beyond the end, which the loop conditions of skip()
        // and run() allow for.
        pos_ += 2;
      }
    }
  }

  std::string format(const std::string& directive) {
    const char conv = directive.back();
    std::array<char, 256> buffer{};
    // A field wider or more precise than the buffer would be cut anyway, and
    // the C library pads it in full first: a description asking for a width
    // of a billion would stall the harness for seconds, or exhaust memory.
    std::size_t number = 0;
    // Width and precision are checked one by one, since a character that is no digit resets the
    // number: "10.20d" is seen as 10, then 20. Testing after each digit also keeps the number from
    // overflowing.
    for (const char c : directive) {
      if (c >= '0' && c <= '9') {
        number = number * 10 + static_cast<std::size_t>(c - '0');
        if (number >= buffer.size()) return "bad format directive";
      } else {
        number = 0;
      }
    }
    // The conversion letter decides which type is popped, and it must match what printf reads: a C
    // string for 's', an int for the others.
    const std::string fmt = "%" + directive;
    int written = 0;
    if (conv == 's') {
      const std::string text = pop_string();
      written = std::snprintf(buffer.data(), buffer.size(), fmt.c_str(), text.c_str());
    } else {
      written = std::snprintf(buffer.data(), buffer.size(), fmt.c_str(), static_cast<int>(pop_int()));
    }
    if (written < 0) return "bad format directive";
    // snprintf returns the length the full text would need, which a long string can push past the
    // buffer. At most 255 characters are kept, as the last byte is the terminator.
    out_.append(buffer.data(), std::min<std::size_t>(static_cast<std::size_t>(written), buffer.size() - 1));
    return {};
  }

  // An empty stack yields 0 or "", as terminals' own expanders do.
  Value pop() {
    if (stack_.empty()) return std::int32_t{0};
    Value value = std::move(stack_.back());
    stack_.pop_back();
    return value;
  }
  // A value of the wrong type is popped and counts as 0 here, or as an empty string in pop_string,
  // so a mismatch does not fail the expansion.
  std::int32_t pop_int() {
    const Value value = pop();
    if (const auto* number = std::get_if<std::int32_t>(&value)) return *number;
    return 0;
  }
  std::string pop_string() {
    Value value = pop();
    if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
    return {};
  }

  // A view, so the capability text must outlive the expander.
  std::string_view cap_;
  std::size_t pos_ = 0;
  std::array<std::int32_t, 9> params_{};
  std::vector<Value> stack_;
  // Each slot starts as the integer 0, the variant's first alternative, so reading a variable
  // before it is set pushes 0.
  std::array<Value, 26> static_{};
  std::array<Value, 26> dynamic_{};
  std::string out_;
};

}  // namespace

// A description that gives a number but lacks either colour sequence counts as having no colours.
// palette_for relies on this before it uses setaf.
std::int32_t TermInfo::color_count() const {
  if (!strings.contains("setaf") || !strings.contains("setab")) return 0;
  const auto colors = numbers.find("colors");
  return colors == numbers.end() ? 0 : colors->second;
}

// The sections have no offsets of their own, so each is read or passed over in file order, after a
// check that it is wholly there. One bad section rejects the entire description.
Result<TermInfo, TermInfoError> parse_terminfo(std::string_view bytes) {
  Reader in(bytes);
  if (!in.has(12)) return vrk::err(TermInfoError::Truncated);
  const std::int32_t magic = in.i16();
  if (magic != kLegacyMagic && magic != kWideMagic) return vrk::err(TermInfoError::BadMagic);
  const std::int32_t names_size = in.i16();
  const std::int32_t bool_count = in.i16();
  const std::int32_t number_count = in.i16();
  const std::int32_t string_count = in.i16();
  const std::int32_t table_size = in.i16();
  // Must come before the casts to size_t, which would turn a negative size into a huge one. Each
  // size is now at most 32767, so the sums and products below cannot overflow.
  if (names_size < 0 || bool_count < 0 || number_count < 0 || string_count < 0 || table_size < 0) {
    return vrk::err(TermInfoError::Truncated);
  }

  TermInfo info;
  if (!in.has(static_cast<std::size_t>(names_size))) return vrk::err(TermInfoError::Truncated);
  std::string_view names = in.take(static_cast<std::size_t>(names_size));
  if (const auto nul = names.find('\0'); nul != std::string_view::npos) names = names.substr(0, nul);
  std::size_t start = 0;
  // The "<=" keeps an empty name after a final bar. "xterm|X11" gives two names, and an empty
  // section gives one empty name.
  while (start <= names.size()) {
    const auto bar = names.find('|', start);
    info.names.emplace_back(names.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }

  if (!in.has(static_cast<std::size_t>(bool_count))) return vrk::err(TermInfoError::Truncated);
  in.take(static_cast<std::size_t>(bool_count));
  // The header's 12 bytes are even, so this parity tells whether the numbers would start at an odd
  // offset. Sizes 25 and 38 add up to 63 and so need the pad byte.
  if ((names_size + bool_count) % 2 != 0) {
    if (!in.has(1)) return vrk::err(TermInfoError::Truncated);
    in.take(1);
  }

  const std::size_t number_width = magic == kWideMagic ? 4 : 2;
  if (!in.has(number_width * static_cast<std::size_t>(number_count))) return vrk::err(TermInfoError::Truncated);
  for (std::int32_t i = 0; i < number_count; ++i) {
    const std::int32_t value = number_width == 4 ? in.i32() : in.i16();
    for (const auto& [index, name] : kNumberCaps) {
      if (index == i && value >= 0) info.numbers.emplace(name, value);
    }
  }

  if (!in.has(2 * static_cast<std::size_t>(string_count))) return vrk::err(TermInfoError::Truncated);
  std::vector<std::int32_t> offsets;
  offsets.reserve(static_cast<std::size_t>(string_count));
  for (std::int32_t i = 0; i < string_count; ++i) offsets.push_back(in.i16());
  if (!in.has(static_cast<std::size_t>(table_size))) return vrk::err(TermInfoError::Truncated);
  const std::string_view table = in.take(static_cast<std::size_t>(table_size));
  for (const auto& [index, name] : kStringCaps) {
    // A short table or a negative offset means the terminal lacks the capability, which is no
    // error. An offset outside the string table, or a string without its NUL, is damage and fails
    // the parse.
    if (index >= string_count || offsets[static_cast<std::size_t>(index)] < 0) continue;
    const auto offset = static_cast<std::size_t>(offsets[static_cast<std::size_t>(index)]);
    if (offset >= table.size()) return vrk::err(TermInfoError::Truncated);
    const auto end = table.find('\0', offset);
    if (end == std::string_view::npos) return vrk::err(TermInfoError::Truncated);
    info.strings.emplace(name, std::string(table.substr(offset, end - offset)));
  }
  return info;
}

// Builds paths in order of preference without touching the file system.
std::vector<std::string> terminfo_candidates(std::string_view name, const TermInfoDirs& dirs) {
  std::vector<std::string> places;
  if (dirs.terminfo) places.push_back(*dirs.terminfo);
  // A set TERMINFO_DIRS replaces the home and system directories instead of adding to them.
  if (dirs.terminfo_dirs) {
    std::string_view list = *dirs.terminfo_dirs;
    while (true) {
      const auto colon = list.find(':');
      const std::string_view dir = list.substr(0, colon);
      // An empty element stands for the system directory: "/a::/b" gives /a, /usr/share/terminfo
      // and /b.
      places.emplace_back(dir.empty() ? std::string_view("/usr/share/terminfo") : dir);
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  } else {
    if (dirs.home) places.push_back(*dirs.home + "/.terminfo");
    for (const char* dir : {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo", "/boot/system/data/terminfo"}) {
      places.emplace_back(dir);
    }
  }

  std::vector<std::string> candidates;
  if (name.empty()) return candidates;
  char hex[3];
  // The cast to unsigned char keeps the result to two digits; a negative char would print as eight
  // and be cut to fit.
  std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(static_cast<unsigned char>(name[0])));
  for (const std::string& dir : places) {
    // Entries lie in a subdirectory named by the first character or by its hex code: x/xterm or
    // 78/xterm.
    candidates.push_back(dir + "/" + name[0] + "/" + std::string(name));
    candidates.push_back(dir + "/" + hex + "/" + std::string(name));
  }
  return candidates;
}

Result<TermInfo, TermInfoError> load_terminfo(std::string_view name, const TermInfoDirs& dirs) {
  for (const std::string& path : terminfo_candidates(name, dirs)) {
    if (!file_exists(path)) continue;
    const auto bytes = base::read_file(path);
    // The first file that exists decides. If it cannot be read or parsed, its error is returned
    // and later candidates are not tried.
    if (!bytes) return vrk::err(TermInfoError::Unreadable);
    return parse_terminfo(*bytes);
  }
  return vrk::err(TermInfoError::NotFound);
}

TermInfo msys_terminfo() {
  TermInfo info;
  info.names = {"cygwin"};
  info.numbers.emplace("colors", 8);
  info.strings.emplace("sgr0", "\x1b[0m");
  info.strings.emplace("bold", "\x1b[1m");
  // For colour 2 this expands to an escape, then "[32m": the 3 is literal, %p1 pushes the colour
  // and %d writes it.
  info.strings.emplace("setaf", "\x1b[3%p1%dm");
  info.strings.emplace("setab", "\x1b[4%p1%dm");
  return info;
}

std::optional<TermInfo> terminal_from(const base::Environment& env) {
  const auto term = env.get("TERM");
  if (!term) return std::nullopt;
  TermInfoDirs dirs{env.get_string("TERMINFO"), env.get_string("TERMINFO_DIRS"), env.get_string("HOME")};
  if (!dirs.home) {
    // HOME unset: the password database still knows the directory.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system names no limit, hence the fallback size.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
      // Copied because pw_dir points into buffer, which is gone after this block.
      dirs.home = std::string(found->pw_dir);
    }
  }
  auto info = load_terminfo(*term, dirs);
  if (info) return std::move(info).value();
  // Tried after any load failure, a damaged file included, and not just when no file was found.
  if (env.get("MSYSCON") == std::optional<std::string_view>("mintty.exe")) return msys_terminfo();
  return std::nullopt;
}

Result<std::string, std::string> expand_capability(std::string_view cap, std::vector<std::int32_t> params) {
  return Expander(cap, std::move(params)).run();
}

Palette palette_for(const TermInfo& info) {
  Palette palette;
  const std::int32_t colors = info.color_count();
  const auto setaf = info.strings.find("setaf");
  // The loop body runs only when colors is above 0, which means that setaf was found; otherwise
  // the iterator may be the end and must not be read. A terminal with 256 colours still fills just
  // eight entries.
  for (std::int32_t color = 0; color < 8 && color < colors; ++color) {
    if (auto sequence = expand_capability(setaf->second, {color})) palette.set[color] = std::move(sequence).value();
  }
  // The first of these that the terminal has is the one used, even if its expansion fails; reset
  // then keeps its default. With no parameters given, sgr sees nine zeros.
  for (const char* name : {"sgr0", "sgr", "op"}) {
    const auto reset = info.strings.find(name);
    if (reset == info.strings.end()) continue;
    if (auto sequence = expand_capability(reset->second, {})) palette.reset = std::move(sequence).value();
    break;
  }
  return palette;
}

}  // namespace vrk::harness
