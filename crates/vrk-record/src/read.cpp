// The strict reader of a whole record: each line is read member by member
// into its type, every member of the format required once and nothing else
// allowed, so a record this accepts is one encode() could have written.
#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "json_cursor.h"
#include "vrk/record.h"

namespace vrk::record {
namespace {

// The members of one object as they are read: each name given once, every
// expected one given.
class Members {
 public:
  // `names` is copied: the array behind an initializer list lives only as
  // long as the call.
  Members(JsonCursor& json, std::string_view what, std::initializer_list<std::string_view> names)
      : json_(json), what_(what), count_(std::min(names.size(), names_.size())) {
    // Only the views are copied, so the names themselves must outlive the object, as string
    // literals do. Names past the 16th would be left out and then refused as unknown; the longest
    // list here has 12.
    std::copy_n(names.begin(), count_, names_.begin());
  }

  // The index of the next member among `names`, or -1 at the end of the
  // object (or on an error).
  int next() {
    // False also stands for an error, so missing members are looked for only after a proper
    // closing brace. The first one missing in the order of `names` is reported.
    if (!json_.next_member(name_)) {
      if (!json_.failed()) {
        for (std::size_t i = 0; i < count_; ++i) {
          if ((seen_ & (1ULL << i)) == 0) {
            json_.fail(std::string(what_) + " has no `" + std::string(names_[i]) + "`");
            break;
          }
        }
      }
      return -1;
    }
    // Members are matched by name, not by position, so their order in the text is free. The index
    // returned is the place in `names`, and the callers' case numbers depend on it: changing a
    // list means renumbering its cases.
    for (std::size_t i = 0; i < count_; ++i) {
      if (names_[i] == name_) {
        // Bit i stands for names_[i]: once the member with index 3 is read, bit value 8 is set and
        // a second one fails.
        if ((seen_ & (1ULL << i)) != 0) {
          json_.fail(std::string(what_) + " has `" + name_ + "` twice");
          return -1;
        }
        seen_ |= 1ULL << i;
        return static_cast<int>(i);
      }
    }
    json_.fail(std::string(what_) + " has an unknown member `" + name_ + "`");
    // Returning -1 ends the caller's loop as the closing brace would. The error stays in the
    // cursor, where read_record() finds it.
    return -1;
  }

 private:
  // Shared with the Members of nested objects, so an inner one must run to its end before next()
  // is called on the outer one.
  JsonCursor& json_;
  std::string_view what_;
  // Its size must stay at or below the 64 bits of seen_.
  std::array<std::string_view, 16> names_{};
  std::size_t count_;
  std::string name_;
  std::uint64_t seen_ = 0;
};

// Null and an absent member differ: null gives nullopt here, while a member left out makes
// Members::next() fail.
std::optional<std::string> nullable_string(JsonCursor& json, std::string_view what) {
  if (json.null()) return std::nullopt;
  return json.string(what);
}

// The time stays text in the record; time_ms() is called only to check it, so a date such as 30
// February is refused as well.
std::string time_string(JsonCursor& json, std::string_view what) {
  std::string text = json.string(what);
  if (!json.failed() && !time_ms(text)) {
    json.fail(std::string(what) + " is not a UTC time of the form 2025-03-01T02:00:00.125Z");
  }
  return text;
}

std::string card_string(JsonCursor& json, std::string_view what) {
  std::string text = json.string(what);
  if (!json.failed() && text.empty()) json.fail(std::string(what) + " is empty");
  return text;
}

std::optional<std::string> nullable_card(JsonCursor& json, std::string_view what) {
  if (json.null()) return std::nullopt;
  return card_string(json, what);
}

std::string test_name(JsonCursor& json) {
  std::string text = json.string("`test`");
  if (!json.failed() && text.empty()) json.fail("`test` is empty");
  return text;
}

// `what` names one item, not the list. An item of the wrong type adds an empty string, but
// next_item() then returns false and the line is refused.
std::vector<std::string> string_list(JsonCursor& json, std::string_view what) {
  std::vector<std::string> values;
  if (!json.begin_array()) return values;
  while (json.next_item()) values.push_back(json.string(what));
  return values;
}

// The pairs keep the order of the text; the set serves only to find a name given twice. Members
// cannot be used because the names are not known beforehand.
Pairs string_map(JsonCursor& json, std::string_view what) {
  Pairs values;
  if (!json.begin_object()) return values;
  std::set<std::string, std::less<>> names;
  std::string name;
  while (json.next_member(name)) {
    if (!names.insert(name).second) {
      json.fail(std::string(what) + " has `" + name + "` twice");
      break;
    }
    values.emplace_back(name, json.string(std::string(what) + " `" + name + "`"));
  }
  return values;
}

// The first choice is only a filler on failure, so the value means something only when the cursor
// has not failed. The labels must match those of name() in encode.cpp.
template <class E, std::size_t N>
E enumeration(JsonCursor& json, std::string_view what, const std::pair<std::string_view, E> (&choices)[N]) {
  const std::string text = json.string(what);
  if (json.failed()) return choices[0].second;
  for (const auto& [label, value] : choices) {
    if (text == label) return value;
  }
  json.fail(std::string(what) + " is not one of its values: \"" + text + "\"");
  return choices[0].second;
}

// Zero is the only value refused here beyond what integer() refuses, since negative numbers fail
// there.
std::int64_t positive(JsonCursor& json, std::string_view what) {
  const std::int64_t value = json.integer(what);
  if (!json.failed() && value < 1) json.fail(std::string(what) + " is below 1");
  return value;
}

bool is_run_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Like the other read functions for whole lines, this starts after read_record() has consumed the
// opening brace and `type`. A second `type` is therefore an unknown member. On an error the
// half-filled value is returned and read_record() discards it.
Header read_header(JsonCursor& json) {
  Header h;
  Members members(json, "the header",
                  {"format", "run", "host", "host_source", "build", "program", "start", "selection", "settings",
                   "cards", "variables"});
  for (int m; (m = members.next()) >= 0;) {
    switch (m) {
      case 0: {
        const std::int64_t format = json.integer("`format`");
        // A failure here makes the next members.next() return -1, so what follows `format` in a
        // line of another version is not read.
        if (!json.failed() && format != kFormatVersion) {
          json.fail("record format " + std::to_string(format) + " is not the one this reads (" +
                    std::to_string(kFormatVersion) + ")");
        }
        break;
      }
      case 1:
        h.run_id = json.string("`run`");
        if (!json.failed() && !is_run_id(h.run_id)) json.fail("`run` is not 32 lower-case hex digits");
        break;
      case 2:
        h.host = json.string("`host`");
        if (!json.failed() && h.host.empty()) json.fail("`host` is empty");
        break;
      case 3:
        h.host_source = enumeration<HostSource>(json, "`host_source`",
                                                {{"VRK_HOST", HostSource::VrkHost},
                                                 {"SLURMD_NODENAME", HostSource::Scheduler},
                                                 {"hostname", HostSource::HostName}});
        break;
      case 4: {
        // A value that is no object has already recorded its error, so leaving the switch is
        // enough: the loop ends at the next call.
        if (!json.begin_object()) break;
        Members build(json, "`build`", {"id", "commit", "dirty"});
        for (int b; (b = build.next()) >= 0;) {
          if (b == 0) {
            h.build.id = json.string("`build.id`");
            if (!json.failed() && h.build.id.empty()) json.fail("`build.id` is empty");
          } else if (b == 1) {
            h.build.commit = nullable_string(json, "`build.commit`");
          } else if (!json.null()) {
            h.build.dirty = json.boolean("`build.dirty`");
          }
        }
        break;
      }
      case 5: h.program = json.string("`program`"); break;
      case 6: h.start = time_string(json, "`start`"); break;
      case 7: {
        if (!json.begin_object()) break;
        Members selection(json, "`selection`", {"filters", "skip", "exact", "shard"});
        for (int s; (s = selection.next()) >= 0;) {
          if (s == 0) {
            h.selection.filters = string_list(json, "a filter");
          } else if (s == 1) {
            h.selection.skip = string_list(json, "a skip filter");
          } else if (s == 2) {
            h.selection.exact = json.boolean("`selection.exact`");
          } else if (!json.null() && json.begin_object()) {
            Shard shard;
            Members fields(json, "`selection.shard`", {"index", "total"});
            for (int f; (f = fields.next()) >= 0;) {
              (f == 0 ? shard.index : shard.total) = json.integer(f == 0 ? "`shard.index`" : "`shard.total`");
            }
            // The index counts from 0: a total of 4 allows 0 to 3, and a total of 0 allows none,
            // so it is refused.
            if (!json.failed() && shard.index >= shard.total) json.fail("the shard index is not below the total");
            h.selection.shard = shard;
          }
        }
        break;
      }
      case 8: h.settings = string_map(json, "`settings`"); break;
      case 9: {
        h.cards = string_list(json, "a card");
        // Holds views into the strings of h.cards, which must not change while the set is in use.
        std::set<std::string_view> seen;
        for (const std::string& card : h.cards) {
          if (card.empty()) json.fail("a card id is empty");
          if (!seen.insert(card).second) json.fail("card " + card + " is named twice");
        }
        break;
      }
      default: h.variables = string_map(json, "`variables`"); break;
    }
  }
  return h;
}

// `card`, `runner`, `launch`, `exit` and `message` may be null but not missing. The order of
// `start` and `end` in time is not compared.
Attempt read_attempt(JsonCursor& json) {
  Attempt a;
  Members members(json, "an attempt",
                  {"test", "attempt", "card", "runner", "launch", "start", "end", "runner_ns", "wait_ns", "exit",
                   "outcome", "message"});
  for (int m; (m = members.next()) >= 0;) {
    switch (m) {
      case 0: a.test = test_name(json); break;
      // Attempts are numbered from 1.
      case 1: a.attempt = positive(json, "`attempt`"); break;
      case 2: a.card = nullable_card(json, "`card`"); break;
      case 3: a.runner = nullable_string(json, "`runner`"); break;
      case 4: a.launch = nullable_string(json, "`launch`"); break;
      case 5: a.start = time_string(json, "`start`"); break;
      case 6: a.end = time_string(json, "`end`"); break;
      case 7: a.runner_ns = json.integer("`runner_ns`"); break;
      case 8: a.wait_ns = json.integer("`wait_ns`"); break;
      case 9: {
        // Null leaves `exit` unset; a value that is no object leaves it unset too, but with an
        // error recorded.
        if (json.null() || !json.begin_object()) break;
        Exit exit;
        std::string member;
        // Read by hand rather than through Members, because the members allowed depend on the
        // first: `code` alone, or `signal` followed by `core`. Here, unlike elsewhere, the order
        // counts.
        if (!json.next_member(member)) {
          json.fail("`exit` is empty");
          break;
        }
        if (member == "code") {
          exit.code = json.integer("`exit.code`");
          if (!json.failed() && *exit.code > 255) json.fail("`exit.code` is above 255");
          // The call is needed even when nothing more is expected, since it consumes the closing
          // brace. True means that another member follows.
          if (json.next_member(member)) json.fail("`exit` has a member besides `code`: `" + member + "`");
        } else if (member == "signal") {
          exit.signal = positive(json, "`exit.signal`");
          // If the signal itself was bad, next_member() returns false and this fail() changes
          // nothing, as the first reason is kept.
          if (!json.next_member(member) || member != "core") {
            json.fail("`exit` has no `core` after `signal`");
          } else {
            exit.core = json.boolean("`exit.core`");
            if (json.next_member(member))
              json.fail("`exit` has a member besides `signal` and `core`: `" + member + "`");
          }
        } else {
          json.fail("`exit` has an unknown member `" + member + "`");
        }
        a.exit = exit;
        break;
      }
      case 10:
        a.outcome = enumeration<AttemptOutcome>(json, "`outcome`",
                                                {{"passed", AttemptOutcome::Passed},
                                                 {"failed", AttemptOutcome::Failed},
                                                 {"interrupted", AttemptOutcome::Interrupted}});
        break;
      default: a.message = nullable_string(json, "`message`"); break;
    }
  }
  return a;
}

// One per test: read_record() refuses a second result for the same name.
TestResult read_result(JsonCursor& json) {
  TestResult r;
  Members members(json, "a result", {"test", "outcome", "duration_ns", "attempts", "verdict", "message"});
  for (int m; (m = members.next()) >= 0;) {
    switch (m) {
      case 0: r.test = test_name(json); break;
      case 1:
        r.outcome = enumeration<ResultOutcome>(json, "`outcome`",
                                               {{"passed", ResultOutcome::Passed},
                                                {"failed", ResultOutcome::Failed},
                                                {"ignored", ResultOutcome::Ignored},
                                                {"not_run", ResultOutcome::NotRun}});
        break;
      case 2: r.duration_ns = json.integer("`duration_ns`"); break;
      // May be 0, unlike the number of an attempt.
      case 3: r.attempts = json.integer("`attempts`"); break;
      case 4:
        // Null leaves the verdict unset.
        if (!json.null()) {
          r.verdict = enumeration<Verdict>(json, "`verdict`",
                                           {{"passed_on_another_card", Verdict::PassedOnAnotherCard},
                                            {"flaky", Verdict::Flaky},
                                            {"failed_on_every_card", Verdict::FailedOnEveryCard}});
        }
        break;
      default: r.message = nullable_string(json, "`message`"); break;
    }
  }
  return r;
}

// The figures of one attempt, tied to it by `test` and `attempt`, the pair read_record() uses to
// find duplicates.
GemmFigures read_gemm(JsonCursor& json) {
  GemmFigures g;
  Members members(json, "the GEMM figures",
                  {"test", "attempt", "card", "tiles", "clock_hz", "span_cycles", "busy", "operations", "profile"});
  for (int m; (m = members.next()) >= 0;) {
    switch (m) {
      case 0: g.test = test_name(json); break;
      case 1: g.attempt = positive(json, "`attempt`"); break;
      case 2: g.card = nullable_card(json, "`card`"); break;
      // The figures are checked only as whole numbers from 0 up; how they relate to each other,
      // such as busy cycles to the span, is not compared.
      case 3: g.tiles = json.integer("`tiles`"); break;
      case 4: g.clock_hz = json.integer("`clock_hz`"); break;
      case 5: g.span_cycles = json.integer("`span_cycles`"); break;
      case 6: {
        if (!json.begin_object()) break;
        Members busy(json, "`busy`", {"exchange", "compute"});
        for (int b; (b = busy.next()) >= 0;) {
          (b == 0 ? g.busy_exchange : g.busy_compute) = json.integer(b == 0 ? "`busy.exchange`" : "`busy.compute`");
        }
        break;
      }
      case 7: {
        if (!json.begin_array()) break;
        std::set<std::string, std::less<>> names;
        // Ends at the closing bracket or at an item that is not an object; in the second case
        // begin_object() has recorded the error.
        while (json.next_item() && json.begin_object()) {
          Operation op;
          Members fields(json, "an operation", {"name", "busy_cycles"});
          for (int f; (f = fields.next()) >= 0;) {
            if (f == 0) {
              op.name = json.string("an operation's `name`");
            } else {
              op.busy_cycles = json.integer("`busy_cycles`");
            }
          }
          // The set takes a copy of the name, so this must come before the operation is moved into
          // the list.
          if (!json.failed() && !names.insert(op.name).second) json.fail("operation `" + op.name + "` is given twice");
          g.operations.push_back(std::move(op));
        }
        break;
      }
      default: g.profile = nullable_string(json, "`profile`"); break;
    }
  }
  return g;
}

// `event` has a single allowed word, which encode_line() writes as a constant, so it is checked
// here but not stored.
CardEvent read_card_event(JsonCursor& json) {
  CardEvent e;
  Members members(json, "a card event", {"card", "event", "time", "message"});
  for (int m; (m = members.next()) >= 0;) {
    switch (m) {
      case 0: e.card = card_string(json, "`card`"); break;
      case 1: {
        const std::string event = json.string("`event`");
        if (!json.failed() && event != "out_of_service") json.fail("`event` is not out_of_service: \"" + event + "\"");
        break;
      }
      case 2: e.time = time_string(json, "`time`"); break;
      default: e.message = json.string("`message`"); break;
    }
  }
  return e;
}

// The counts are taken as given and not compared with the result lines read before.
End read_end(JsonCursor& json) {
  End e;
  Members members(json, "the end object", {"time", "duration_ns", "counts", "stop_signal"});
  for (int m; (m = members.next()) >= 0;) {
    switch (m) {
      case 0: e.time = time_string(json, "`time`"); break;
      case 1: e.duration_ns = json.integer("`duration_ns`"); break;
      case 2: {
        if (!json.begin_object()) break;
        Members counts(json, "`counts`", {"passed", "failed", "ignored", "not_run", "filtered_out"});
        // The pointers stand in the same order as the names above, so the index from next() picks
        // the field: 3 is `not_run`. Both lists must change together.
        std::int64_t* fields[] = {&e.counts.passed, &e.counts.failed, &e.counts.ignored, &e.counts.not_run,
                                  &e.counts.filtered_out};
        for (int c; (c = counts.next()) >= 0;) *fields[c] = json.integer("a count");
        break;
      }
      default: e.stop_signal = nullable_string(json, "`stop_signal`"); break;
    }
  }
  return e;
}

}  // namespace

// Goes through the text line by line: the `type` member picks the read function, and the value
// joins the list for its type. The first fault refuses the whole record, with the line's number
// counted from 1. A last line without a line feed is the exception: it sets `cut`, and the lines
// before it are kept. A missing end object is no error either and leaves `end` unset.
Result<Record, ReadError> read_record(std::string_view text) {
  Record record;
  bool have_header = false;
  // A test may have several attempts, so the key is the test with the attempt's number; results
  // below are keyed by the test alone.
  std::set<std::pair<std::string, std::int64_t>> attempts;
  std::set<std::string, std::less<>> results;
  std::set<std::pair<std::string, std::int64_t>> profiles;
  std::size_t number = 0;
  std::string type;
  while (!text.empty()) {
    ++number;
    const std::size_t feed = text.find('\n');
    // Checked before the end object is looked at, so an unfinished piece after the end marks the
    // record as cut instead of refusing it.
    if (feed == std::string_view::npos) {
      // The writer ends every line with its line feed in the same write:
      // a line without one was cut short when the writer died.
      record.cut = true;
      break;
    }
    const std::string_view line = text.substr(0, feed);
    // Moves on before parsing; `line` still views its own bytes, since only the view `text` is
    // shortened.
    text.remove_prefix(feed + 1);
    auto refuse = [&](std::string reason) { return err(ReadError{number, std::move(reason)}); };
    if (record.end) return refuse("a line after the end object");

    // A new cursor for each line, so no position or error carries over.
    JsonCursor json(line);
    if (!json.begin_object()) return refuse(line.empty() ? "an empty line" : "not a JSON object");
    // `type` must come first because it decides which members may follow. The variable holds the
    // member's name here and its value afterwards. For `{}` the cursor has not failed, so the
    // reason is given here.
    if (!json.next_member(type) || type != "type") {
      return refuse(json.failed() ? *json.error() : "the object does not start with its `type`");
    }
    type = json.string("`type`");
    if (json.failed()) return refuse(*json.error());
    // Comes before the choice of a type, so a first line of an unknown type is reported as a
    // missing header.
    if (!have_header && type != "header") return refuse("the record does not start with its header");
    if (type == "header") {
      if (have_header) return refuse("a second header");
      record.header = read_header(json);
      have_header = true;
    } else if (type == "attempt") {
      Attempt a = read_attempt(json);
      // The cursor is checked first: a failed read may leave the test and number unset, and a
      // duplicate found on those would hide the real reason.
      if (!json.failed() && !attempts.emplace(a.test, a.attempt).second) {
        return refuse("attempt " + std::to_string(a.attempt) + " of " + a.test + " is given twice");
      }
      record.attempts.push_back(std::move(a));
    } else if (type == "result") {
      TestResult r = read_result(json);
      if (!json.failed() && !results.insert(r.test).second)
        return refuse("the result of " + r.test + " is given twice");
      record.results.push_back(std::move(r));
    } else if (type == "gemm") {
      GemmFigures g = read_gemm(json);
      if (!json.failed() && !profiles.emplace(g.test, g.attempt).second) {
        return refuse("the GEMM figures of attempt " + std::to_string(g.attempt) + " of " + g.test +
                      " are given twice");
      }
      record.gemm.push_back(std::move(g));
    } else if (type == "card") {
      record.card_events.push_back(read_card_event(json));
    } else if (type == "end") {
      record.end = read_end(json);
    } else {
      return refuse("an unknown type \"" + type + "\"");
    }
    // The read function has consumed the closing brace, so only blanks may remain. After an error
    // this does nothing, and the check below covers both cases.
    json.finish();
    if (json.failed()) return refuse(*json.error());
  }
  if (!have_header) return err(ReadError{number == 0 ? 0 : number, "the record has no header"});
  return record;
}

}  // namespace vrk::record
