// A record as the store's rows, and those rows as CSV; see vrk/lab/rows.h.
#include "vrk/lab/rows.h"

#include "vrk/base/escape.h"

namespace vrk::lab {
namespace {

// Flattens one parsed run record into rows for seven tables, and writes such rows as CSV lines.
// rows_of() leaves out the run's id in the store; append_csv() is given that id and puts it first
// in every line. Lists and pairs that belong to the run as a whole, such as its settings, become
// JSON text in a single column, built by the helpers here. The order of kTables, of its column
// lists and of the calls in append_csv() must stay the same, since nothing checks one against the
// other.
std::string json_text(std::string_view text) { return "\"" + base::json_escape(text) + "\""; }

std::string json_strings(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += json_text(values[i]);
  }
  return out + "]";
}

// The pairs keep their order and are not merged, so a key given twice appears twice in the object.
std::string json_pairs(const record::Pairs& pairs) {
  std::string out = "{";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ',';
    out += json_text(pairs[i].first) + ":" + json_text(pairs[i].second);
  }
  return out + "}";
}

// All four keys are written whatever the selection holds: without a shard the text ends in
// "shard":null, and empty lists are written as [].
std::string selection_json(const record::Selection& s) {
  std::string out = "{\"filters\":" + json_strings(s.filters) + ",\"skip\":" + json_strings(s.skip) +
                    ",\"exact\":" + (s.exact ? "true" : "false") + ",\"shard\":";
  if (s.shard) {
    out += "{\"index\":" + std::to_string(s.shard->index) + ",\"total\":" + std::to_string(s.shard->total) + "}";
  } else {
    out += "null";
  }
  return out + "}";
}

// Builds one CSV line at a time at the end of a string the caller owns, which must outlive this
// object. Null and empty text stay distinct: null leaves nothing between the commas, while empty
// text is written as two quotes.
class Csv {
 public:
  explicit Csv(std::string& out) : out_(out) {}
  Csv& num(std::int64_t value) {
    sep();
    out_ += std::to_string(value);
    return *this;
  }
  Csv& num(const std::optional<std::int64_t>& value) {
    if (!value) return null();
    return num(*value);
  }
  Csv& boolean(const std::optional<bool>& value) {
    if (!value) return null();
    return num(*value ? 1 : 0);
  }
  // Quotes every text, so commas and line breaks inside it need no escape; only a quote is
  // doubled. The text a"b goes out as "a""b".
  Csv& text(std::string_view value) {
    sep();
    out_ += '"';
    for (const char c : value) {
      if (c == '"') out_ += '"';
      out_ += c;
    }
    out_ += '"';
    return *this;
  }
  // Without this overload a std::string argument would be ambiguous, as it converts equally well
  // to a string_view and to an optional.
  Csv& text(const std::string& value) { return text(std::string_view(value)); }
  Csv& text(const std::optional<std::string>& value) {
    if (!value) return null();
    return text(*value);
  }
  // The separator alone makes the empty field: 5, null, 7 is written as 5,,7.
  Csv& null() {
    sep();
    return *this;
  }
  void end() {
    out_ += '\n';
    first_ = true;
  }

 private:
  void sep() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  std::string& out_;
  bool first_ = true;
};

}  // namespace

// Entry i describes the lines in csv[i] of append_csv(). A new column has to be added at the same
// place in both, or the values after it land under the wrong names.
const TableColumns kTables[7] = {
    {"runs",
     "id,run_id,format,host,host_source,build_id,build_commit,build_dirty,program,start_time,start_ms,night,"
     "selection,settings,variables,complete,end_ms,duration_ns,passed,failed,ignored,not_run,filtered_out,"
     "stop_signal"},
    {"run_cards", "run,position,card"},
    {"attempts",
     "run,test,attempt,card,runner,launch,start_ms,end_ms,runner_ns,wait_ns,exit_code,exit_signal,core_dumped,"
     "outcome,message"},
    {"results", "run,test,outcome,duration_ns,attempts,verdict,message"},
    {"gemm", "run,test,attempt,card,tiles,clock_hz,span_cycles,busy_exchange,busy_compute,profile"},
    {"gemm_operations", "run,test,attempt,name,busy_cycles"},
    {"card_events", "run,seq,card,event,time_ms,message"},
};

Rows rows_of(const record::Record& record) {
  Rows rows;
  const record::Header& h = record.header;
  RunRow& run = rows.run;
  run.run_id = h.run_id;
  run.format = record::kFormatVersion;
  run.host = h.host;
  run.host_source = record::name(h.host_source);
  run.build_id = h.build.id;
  run.build_commit = h.build.commit;
  run.build_dirty = h.build.dirty;
  run.program = h.program;
  run.start_time = h.start;
  // A time that time_ms() gives no value for becomes 0 here and below, not null; the schema
  // declares start_ms NOT NULL.
  run.start_ms = record::time_ms(h.start).value_or(0);
  // The first ten characters of the start as written, with no shift of time zone; a shorter text
  // is taken whole.
  run.night = h.start.substr(0, 10);
  run.selection = selection_json(h.selection);
  run.settings = json_pairs(h.settings);
  run.variables = json_pairs(h.variables);
  // Whether the record has an end decides if the run is complete. The SQLite store fills these
  // fields in later when an incomplete run comes again with its end.
  if (record.end) {
    const record::End& e = *record.end;
    run.complete = true;
    run.end_ms = record::time_ms(e.time).value_or(0);
    run.duration_ns = e.duration_ns;
    run.passed = e.counts.passed;
    run.failed = e.counts.failed;
    run.ignored = e.counts.ignored;
    run.not_run = e.counts.not_run;
    run.filtered_out = e.counts.filtered_out;
    run.stop_signal = e.stop_signal;
  }
  // The position counts from 0 and is part of the table's key, so a card listed twice keeps both
  // lines.
  for (std::size_t i = 0; i < h.cards.size(); ++i) {
    rows.cards.push_back({static_cast<std::int64_t>(i), h.cards[i]});
  }
  rows.attempts.reserve(record.attempts.size());
  for (const record::Attempt& a : record.attempts) {
    AttemptRow row{.test = a.test,
                   .attempt = a.attempt,
                   .card = a.card,
                   .runner = a.runner,
                   .launch = a.launch,
                   .start_ms = record::time_ms(a.start).value_or(0),
                   .end_ms = record::time_ms(a.end).value_or(0),
                   .runner_ns = a.runner_ns,
                   .wait_ns = a.wait_ns,
                   .outcome = std::string(record::name(a.outcome)),
                   .message = a.message};
    if (a.exit) {
      row.exit_code = a.exit->code;
      row.exit_signal = a.exit->signal;
      // Set only when a signal is given, so an attempt that exited with a code has a null here and
      // not false.
      if (a.exit->signal) row.core_dumped = a.exit->core;
    }
    rows.attempts.push_back(std::move(row));
  }
  for (const record::TestResult& r : record.results) {
    rows.results.push_back({.test = r.test,
                            .outcome = std::string(record::name(r.outcome)),
                            .duration_ns = r.duration_ns,
                            .attempts = r.attempts,
                            .verdict = r.verdict ? std::optional(std::string(record::name(*r.verdict))) : std::nullopt,
                            .message = r.message});
  }
  for (const record::GemmFigures& g : record.gemm) {
    rows.gemm.push_back({.test = g.test,
                         .attempt = g.attempt,
                         .card = g.card,
                         .tiles = g.tiles,
                         .clock_hz = g.clock_hz,
                         .span_cycles = g.span_cycles,
                         .busy_exchange = g.busy_exchange,
                         .busy_compute = g.busy_compute,
                         .profile = g.profile});
    // Operations move to a table of their own, each row repeating the test and attempt that lead
    // back to its figures.
    for (const record::Operation& op : g.operations) {
      rows.gemm_operations.push_back({g.test, g.attempt, op.name, op.busy_cycles});
    }
  }
  // The index becomes seq, which with the run is the table's key. The order of events in a record
  // therefore has to hold for a second ingest to match the same lines.
  for (std::size_t i = 0; i < record.card_events.size(); ++i) {
    const record::CardEvent& e = record.card_events[i];
    rows.card_events.push_back(
        {static_cast<std::int64_t>(i), e.card, "out_of_service", record::time_ms(e.time).value_or(0), e.message});
  }
  return rows;
}

// Appends without clearing, so the rows of several runs can gather in the same seven strings.
// `run` must be the id the run has in the store, as the other tables refer to it.
void append_csv(const Rows& rows, std::int64_t run, std::string (&csv)[7]) {
  const RunRow& r = rows.run;
  Csv(csv[0])
      .num(run)
      .text(r.run_id)
      .num(r.format)
      .text(r.host)
      .text(r.host_source)
      .text(r.build_id)
      .text(r.build_commit)
      .boolean(r.build_dirty)
      .text(r.program)
      .text(r.start_time)
      .num(r.start_ms)
      .text(r.night)
      .text(r.selection)
      .text(r.settings)
      .text(r.variables)
      .boolean(r.complete)
      .num(r.end_ms)
      .num(r.duration_ns)
      .num(r.passed)
      .num(r.failed)
      .num(r.ignored)
      .num(r.not_run)
      .num(r.filtered_out)
      .text(r.stop_signal)
      .end();
  // Each temporary Csv starts a fresh line and end() closes it: run 12 with card x at position 0
  // gives 12,0,"x".
  for (const CardRow& c : rows.cards) Csv(csv[1]).num(run).num(c.position).text(c.card).end();
  for (const AttemptRow& a : rows.attempts) {
    Csv(csv[2])
        .num(run)
        .text(a.test)
        .num(a.attempt)
        .text(a.card)
        .text(a.runner)
        .text(a.launch)
        .num(a.start_ms)
        .num(a.end_ms)
        .num(a.runner_ns)
        .num(a.wait_ns)
        .num(a.exit_code)
        .num(a.exit_signal)
        .boolean(a.core_dumped)
        .text(a.outcome)
        .text(a.message)
        .end();
  }
  for (const ResultRow& t : rows.results) {
    Csv(csv[3])
        .num(run)
        .text(t.test)
        .text(t.outcome)
        .num(t.duration_ns)
        .num(t.attempts)
        .text(t.verdict)
        .text(t.message)
        .end();
  }
  for (const GemmRow& g : rows.gemm) {
    Csv(csv[4])
        .num(run)
        .text(g.test)
        .num(g.attempt)
        .text(g.card)
        .num(g.tiles)
        .num(g.clock_hz)
        .num(g.span_cycles)
        .num(g.busy_exchange)
        .num(g.busy_compute)
        .text(g.profile)
        .end();
  }
  for (const GemmOperationRow& o : rows.gemm_operations) {
    Csv(csv[5]).num(run).text(o.test).num(o.attempt).text(o.name).num(o.busy_cycles).end();
  }
  // A run without card events adds no line, so csv[6] can stay empty.
  for (const CardEventRow& e : rows.card_events) {
    Csv(csv[6]).num(run).num(e.seq).text(e.card).text(e.event).num(e.time_ms).text(e.message).end();
  }
}

}  // namespace vrk::lab
