// The record's lines as JSON: one compact object each, its members always
// in the same order and every member present (null where a value is
// absent), which is what read.cpp and run-record.schema.json require.
#include <cstdio>
#include <ctime>

#include "vrk/base/escape.h"
#include "vrk/base/utf8.h"
#include "vrk/record.h"

namespace vrk::record {
namespace {

// Builds one line of text per record value and converts times to and from the record's text form.
// encode() hands a Line to the encode_line() overload for its type, which fills an Out: the
// constructor opens the object with its type, chained calls append to one string, and done()
// closes it with a line feed. Out does not check nesting, so an encode_line() must pair its own
// inner braces and follow key() or first_key() with one value. The name() overloads supply the
// words for enum values, and format_time_ms() and time_ms() turn milliseconds since 1970 into UTC
// text and back.
class Out {
 public:
  explicit Out(std::string_view type) {
    text_.reserve(256);
    text_ += "{\"type\":\"";
    text_ += type;
    text_ += '"';
  }

  // Puts the comma before the name, which is right because the constructor has already written
  // `type` as the first member. Names go in unescaped, so they must be plain literals.
  Out& key(std::string_view name) {
    text_ += ",\"";
    text_ += name;
    text_ += "\":";
    return *this;
  }
  // For the first member of a nested object: no comma before it.
  Out& first_key(std::string_view name) {
    text_ += '"';
    text_ += name;
    text_ += "\":";
    return *this;
  }
  // Bytes that are not UTF-8 are replaced first: JsonCursor refuses a string holding them, so
  // written as they are they would make the whole record unreadable.
  Out& str(std::string_view value) {
    text_ += '"';
    if (base::is_utf8(value)) {
      text_ += base::json_escape(value);
    } else {
      text_ += base::json_escape(base::lossy_utf8(value));
    }
    text_ += '"';
    return *this;
  }
  // This overload and the next one keep calls unambiguous: a std::string or a literal could
  // otherwise convert equally well to a string_view or to an optional string.
  Out& str(const std::string& value) { return str(std::string_view(value)); }
  Out& str(const char* value) { return str(std::string_view(value)); }
  Out& str(const std::optional<std::string>& value) { return value ? str(*value) : raw("null"); }
  Out& num(std::int64_t value) {
    text_ += std::to_string(value);
    return *this;
  }
  Out& boolean(bool value) { return raw(value ? "true" : "false"); }
  Out& raw(std::string_view text) {
    text_ += text;
    return *this;
  }
  Out& strings(const std::vector<std::string>& values) {
    text_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) text_ += ',';
      str(values[i]);
    }
    text_ += ']';
    return *this;
  }
  // Written as an object in the order of the pairs. Names are not checked for duplicates here, but
  // string_map() in read.cpp refuses a name given twice.
  Out& pairs(const Pairs& values) {
    text_ += '{';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) text_ += ',';
      str(values[i].first);
      text_ += ':';
      str(values[i].second);
    }
    text_ += '}';
    return *this;
  }
  // Moves the text out, so the Out is spent afterwards. The line feed belongs to the line:
  // read_record() treats text without one as cut short.
  std::string done() {
    text_ += "}\n";
    return std::move(text_);
  }

 private:
  std::string text_;
};

std::string encode_line(const Header& h) {
  Out out("header");
  out.key("format").num(kFormatVersion);
  out.key("run").str(h.run_id);
  out.key("host").str(h.host);
  out.key("host_source").str(name(h.host_source));
  out.key("build").raw("{").first_key("id").str(h.build.id);
  out.key("commit").str(h.build.commit);
  out.key("dirty");
  // There is no overload of boolean() for an optional, so the unknown state is written as null by
  // hand.
  if (h.build.dirty) {
    out.boolean(*h.build.dirty);
  } else {
    out.raw("null");
  }
  out.raw("}");
  out.key("program").str(h.program);
  out.key("start").str(h.start);
  out.key("selection").raw("{").first_key("filters").strings(h.selection.filters);
  out.key("skip").strings(h.selection.skip);
  out.key("exact").boolean(h.selection.exact);
  out.key("shard");
  if (h.selection.shard) {
    out.raw("{").first_key("index").num(h.selection.shard->index);
    out.key("total").num(h.selection.shard->total).raw("}");
  } else {
    out.raw("null");
  }
  out.raw("}");
  out.key("settings").pairs(h.settings);
  out.key("cards").strings(h.cards);
  out.key("variables").pairs(h.variables);
  return out.done();
}

std::string encode_line(const Attempt& a) {
  Out out("attempt");
  out.key("test").str(a.test);
  out.key("attempt").num(a.attempt);
  out.key("card").str(a.card);
  out.key("runner").str(a.runner);
  out.key("launch").str(a.launch);
  out.key("start").str(a.start);
  out.key("end").str(a.end);
  out.key("runner_ns").num(a.runner_ns);
  out.key("wait_ns").num(a.wait_ns);
  out.key("exit");
  // Three shapes: null when no exit is known, `signal` with `core` after a signal, and `code`
  // alone otherwise. read_attempt() relies on `signal` coming before `core`.
  if (!a.exit) {
    out.raw("null");
  } else if (a.exit->signal) {
    out.raw("{").first_key("signal").num(*a.exit->signal);
    out.key("core").boolean(a.exit->core).raw("}");
  } else {
    out.raw("{").first_key("code").num(a.exit->code.value_or(0)).raw("}");
  }
  out.key("outcome").str(name(a.outcome));
  out.key("message").str(a.message);
  return out.done();
}

std::string encode_line(const TestResult& r) {
  Out out("result");
  out.key("test").str(r.test);
  out.key("outcome").str(name(r.outcome));
  out.key("duration_ns").num(r.duration_ns);
  out.key("attempts").num(r.attempts);
  out.key("verdict");
  if (r.verdict) {
    out.str(name(*r.verdict));
  } else {
    out.raw("null");
  }
  out.key("message").str(r.message);
  return out.done();
}

std::string encode_line(const GemmFigures& g) {
  Out out("gemm");
  out.key("test").str(g.test);
  out.key("attempt").num(g.attempt);
  out.key("card").str(g.card);
  out.key("tiles").num(g.tiles);
  out.key("clock_hz").num(g.clock_hz);
  out.key("span_cycles").num(g.span_cycles);
  out.key("busy").raw("{").first_key("exchange").num(g.busy_exchange);
  out.key("compute").num(g.busy_compute).raw("}");
  out.key("operations").raw("[");
  for (std::size_t i = 0; i < g.operations.size(); ++i) {
    if (i > 0) out.raw(",");
    out.raw("{").first_key("name").str(g.operations[i].name);
    out.key("busy_cycles").num(g.operations[i].busy_cycles).raw("}");
  }
  out.raw("]");
  out.key("profile").str(g.profile);
  return out.done();
}

std::string encode_line(const CardEvent& e) {
  Out out("card");
  out.key("card").str(e.card);
  out.key("event").str("out_of_service");
  out.key("time").str(e.time);
  out.key("message").str(e.message);
  return out.done();
}

std::string encode_line(const End& e) {
  Out out("end");
  out.key("time").str(e.time);
  out.key("duration_ns").num(e.duration_ns);
  out.key("counts").raw("{").first_key("passed").num(e.counts.passed);
  out.key("failed").num(e.counts.failed);
  out.key("ignored").num(e.counts.ignored);
  out.key("not_run").num(e.counts.not_run);
  out.key("filtered_out").num(e.counts.filtered_out).raw("}");
  out.key("stop_signal").str(e.stop_signal);
  return out.done();
}

}  // namespace

// These words are part of the format: the tables in read.cpp spell them again, so a change here
// must be made there too. The return after the switch covers a value outside the enumerators.
std::string_view name(HostSource source) {
  switch (source) {
    case HostSource::VrkHost: return "VRK_HOST";
    case HostSource::Scheduler: return "SLURMD_NODENAME";
    case HostSource::HostName: return "hostname";
  }
  return "hostname";
}

std::string_view name(AttemptOutcome outcome) {
  switch (outcome) {
    case AttemptOutcome::Passed: return "passed";
    case AttemptOutcome::Failed: return "failed";
    case AttemptOutcome::Interrupted: return "interrupted";
  }
  return "failed";
}

std::string_view name(ResultOutcome outcome) {
  switch (outcome) {
    case ResultOutcome::Passed: return "passed";
    case ResultOutcome::Failed: return "failed";
    case ResultOutcome::Ignored: return "ignored";
    case ResultOutcome::NotRun: return "not_run";
  }
  return "failed";
}

std::string_view name(Verdict verdict) {
  switch (verdict) {
    case Verdict::PassedOnAnotherCard: return "passed_on_another_card";
    case Verdict::Flaky: return "flaky";
    case Verdict::FailedOnEveryCard: return "failed_on_every_card";
  }
  return "flaky";
}

// The generic lambda lets overload resolution pick the encode_line() for the alternative held, so
// a new alternative of Line needs an overload of its own.
std::string encode(const Line& line) {
  return std::visit([](const auto& value) { return encode_line(value); }, line);
}

std::string format_time_ms(std::int64_t ms) {
  // Rounds down also before 1970, so that the milliseconds stay within 0 to 999: -1 gives second
  // -1 and 999 ms, where plain division would give second 0 and -1 ms.
  const std::time_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const auto millis = static_cast<int>(ms - static_cast<std::int64_t>(seconds) * 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[96];
  // tm_year counts from 1900 and tm_mon from 0. The widths are minimums: a year above 9999 takes a
  // fifth digit, and time_ms() then refuses the text for its length.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, millis);
  return text;
}

// The inverse of format_time_ms() for the years 1970 to 9999; nullopt for any other shape or for a
// date or time that does not exist.
std::optional<std::int64_t> time_ms(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS.mmmZ
  if (text.size() != 24) return std::nullopt;
  // As long as the length just checked, so the loop stays inside `text`, and number() below meets
  // digits only.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == 'd') {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
    } else if (text[i] != kShape[i]) {
      return std::nullopt;
    }
  }
  auto number = [&](std::size_t at, std::size_t width) {
    std::int64_t value = 0;
    for (std::size_t k = at; k < at + width; ++k) value = value * 10 + (text[k] - '0');
    return value;
  };
  const std::int64_t year = number(0, 4);
  const std::int64_t month = number(5, 2);
  const std::int64_t day = number(8, 2);
  const std::int64_t hour = number(11, 2);
  const std::int64_t minute = number(14, 2);
  const std::int64_t second = number(17, 2);
  const std::int64_t millis = number(20, 3);
  // The month must be known to be 1 to 12 before it indexes kDays. A second of 60 is refused, so
  // leap seconds have no form here.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  // Days since 1970-01-01 of a proleptic Gregorian date.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  // An era is 400 years, or 146097 days, after which the calendar repeats. Years start in March
  // here, so January and February count to the year before.
  const std::int64_t era = y / 400;
  const std::int64_t year_of_era = y - era * 400;
  // Days since 1 March, which puts the leap day last in the year. 1 May has month index 2: (153 *
  // 2 + 2) / 5 = 61, the 31 days of March and 30 of April.
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // Moves day 0 to 1970-01-01. For that date y is 1969, era 4, year_of_era 369, day_of_year 306
  // and day_of_era 135080, and 584388 + 135080 - 719468 = 0.
  const std::int64_t days = era * 146097 + day_of_era - 719468;
  return ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + millis;
}

}  // namespace vrk::record
