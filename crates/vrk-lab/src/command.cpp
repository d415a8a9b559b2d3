// vrk-lab's subcommands; see vrk/lab/command.h. Each subcommand is one row
// of kCommands with its usage line and its function.
#include "vrk/lab/command.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

#include "answer_commands.h"
#include "record_files.h"
#include "vrk/base/file.h"
#include "vrk/base/os_error.h"
#include "vrk/lab/store.h"
#include "vrk/record.h"

namespace vrk::lab {
namespace {

// Holds references only, so it must not outlive the lab_command call whose arguments it wraps.
struct Context {
  const base::Environment& env;
  const Sink& out;
  const Sink& err;
};

struct Command {
  std::string_view name;
  std::string_view usage;
  int (*run)(std::span<const std::string> args, Context& context);
};

// Declared ahead because the table needs ingest and the answer functions, while those reach usage,
// which reads the table.
int ingest(std::span<const std::string> args, Context& context);
std::string usage();

// Makes a separate plain function for each name, which fits the table's function pointer where a
// capturing lambda would not.
template <const char* kName>
int answer(std::span<const std::string> args, Context& context) {
  return answer_command(kName, args, context.env, context.out, context.err, usage());
}
// Named arrays, because a string literal cannot be a template argument. The same arrays fill the
// table's name column, so the word matched and the word passed on cannot drift apart.
constexpr char kCards[] = "cards", kTests[] = "tests", kSlow[] = "slow", kOutOfService[] = "out-of-service",
               kPage[] = "page";

constexpr Command kCommands[] = {
    {"ingest", "ingest [--db URL] RECORD...   store run records (files, or folders of *.jsonl files)", ingest},
    {kCards, "cards [ANSWER OPTIONS]        per host and card: failures against its siblings', a verdict",
     answer<kCards>},
    {kTests, "tests [ANSWER OPTIONS]        per test: flaky, broken or stable", answer<kTests>},
    {kSlow, "slow [ANSWER OPTIONS]         the cards slower than their siblings", answer<kSlow>},
    {kOutOfService,
     "out-of-service [ANSWER OPTIONS] [--gres-conf FILE] [--gres NAME]\n"
     "                              the sick cards, VRK_CARDS and gres.conf lines without them",
     answer<kOutOfService>},
    {kPage, "page -o FILE [ANSWER OPTIONS] every answer as one HTML page", answer<kPage>},
};

std::string usage() {
  std::string text = "usage: vrk-lab COMMAND ...\n\ncommands:\n";
  for (const Command& command : kCommands) text += "  " + std::string(command.usage) + "\n";
  text +=
      "\n--db URL: the store, an SQLite file or postgresql://...; without it VRK_LAB_DB, else vrk-lab.sqlite\n"
      "in the current folder.\n"
      "ANSWER OPTIONS: [--db URL] [--since DATE] [--until DATE] (nights YYYY-MM-DD, by default the last 14 days)\n"
      "[--json] [--fail-on sick] (exit 1 when a card is sick or a test broken) [--explain] (print the queries)\n";
  return text;
}

// Returns the exit code so that a caller can report and leave in one statement.
int usage_error(Context& context, const std::string& message) {
  context.err("vrk-lab: " + message + "\n\n" + usage());
  return kUsage;
}

// The options every store command takes, and its other arguments.
struct StoreArgs {
  std::optional<std::string> db;
  std::vector<std::string> operands;
};

// An empty result means the error has already been printed, and the caller has only to return
// kUsage. When --db is repeated, the last one counts.
std::optional<StoreArgs> store_args(std::span<const std::string> args, Context& context) {
  StoreArgs parsed;
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Everything after this is an operand, which allows record files whose names begin with a
    // dash.
    if (options && arg == "--") {
      options = false;
    } else if (options && arg == "--db") {
      if (i + 1 == args.size()) {
        usage_error(context, "--db needs a URL");
        return std::nullopt;
      }
      // Takes the next argument whatever it looks like, and steps over it so that it is not read
      // again as an operand.
      parsed.db = args[++i];
    } else if (options && arg.starts_with("--db=")) {
      // Cuts off the five characters of "--db=", so "--db=lab.sqlite" gives "lab.sqlite".
      parsed.db = arg.substr(5);
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      usage_error(context, "unknown option " + arg);
      return std::nullopt;
    } else {
      parsed.operands.push_back(arg);
    }
  }
  // Catches both "--db=" and an empty separate argument. A missing --db is different: it stays
  // unset and store_url decides.
  if (parsed.db && parsed.db->empty()) {
    usage_error(context, "--db is empty");
    return std::nullopt;
  }
  return parsed;
}

// The record files the operands name: files as given, folders as their
// *.jsonl files in name order. A folder that cannot be read is reported
// and counted in `refused`.
std::vector<std::string> record_files(const std::vector<std::string>& operands, Context& context, int& refused) {
  std::vector<std::string> files;
  for (const std::string& operand : operands) {
    std::error_code error;
    // Also false for a path that does not exist, which then goes on as a file and is reported when
    // it is read.
    if (!std::filesystem::is_directory(operand, error)) {
      files.push_back(operand);
      continue;
    }
    std::vector<std::string> inside;
    // The error_code forms do not throw. A failure part way ends the loop, and the check below
    // then drops the names found so far.
    for (std::filesystem::directory_iterator it(operand, error), end; !error && it != end; it.increment(error)) {
      const std::string name = it->path().filename();
      // Uses its own error code, so that trouble with one entry is not taken for a failure of the
      // whole folder.
      if (std::error_code kind; name.ends_with(".jsonl") && !it->is_directory(kind)) inside.push_back(it->path());
    }
    if (error) {
      context.err("vrk-lab: " + operand + ": " + base::errno_message(error.value()) + "\n");
      ++refused;
      continue;
    }
    // Directory order is unspecified. Sorting inside each folder makes the order repeatable and
    // leaves the operands in the order given.
    std::sort(inside.begin(), inside.end());
    files.insert(files.end(), inside.begin(), inside.end());
  }
  return files;
}

// The threads that read and parse record files ahead of the store.
constexpr std::size_t kReaders = 2;

// Unreadable or malformed records are reported and skipped, while a store error ends the command
// at once. The tag given to the store is the file's index, which lets later results and errors be
// traced back to the file.
int ingest(std::span<const std::string> args, Context& context) {
  const auto parsed = store_args(args, context);
  if (!parsed) return kUsage;
  if (parsed->operands.empty()) return usage_error(context, "ingest needs at least one RECORD");
  int refused = 0;
  const std::vector<std::string> files = record_files(parsed->operands, context, refused);

  auto store = open_store(store_url(parsed->db, context.env));
  if (!store) {
    context.err("vrk-lab: " + store.error().message + "\n");
    return kUsage;
  }
  std::size_t counts[4] = {};  // by Stored
  std::size_t incomplete_new = 0;
  std::vector<bool> incomplete;  // by tag: the file's record has no end
  // The store may report a record after its ingest call has returned, so this depends on the tag
  // alone and not on the loop's current file.
  const Done done = [&](std::size_t tag, Stored stored) {
    // Stored's values serve as indexes, so they must stay within the array's four places.
    ++counts[static_cast<int>(stored)];
    if (stored == Stored::New && incomplete[tag]) ++incomplete_new;
  };
  auto store_failed = [&](const StoreError& error) {
    context.err("vrk-lab: " + (error.tag ? files[*error.tag] + ": " : std::string()) + error.message + "\n");
    return kUsage;
  };
  RecordFiles reads(files, kReaders);
  for (const std::string& file : files) {
    const std::size_t tag = incomplete.size();
    // Added before the read is checked, so refused files take up a tag too and tags stay equal to
    // places in `files`.
    incomplete.push_back(false);
    // Results are paired with `files` by order alone: next must be called exactly once per file,
    // including files that are refused.
    RecordFiles::Read read = reads.next();
    if (const int* error = std::get_if<int>(&read)) {
      context.err("vrk-lab: " + file + ": " + base::errno_message(*error) + "\n");
      ++refused;
      continue;
    }
    if (const auto* error = std::get_if<record::ReadError>(&read)) {
      // The line is printed only when it is above zero, as in "a.jsonl:12: reason"; otherwise the
      // name stands alone.
      context.err("vrk-lab: " + file + (error->line > 0 ? ":" + std::to_string(error->line) : "") + ": " +
                  error->reason + "\n");
      ++refused;
      continue;
    }
    const record::Record& record = std::get<record::Record>(read);
    // Must be set before ingest, which is handed `done` and may call it right away.
    incomplete[tag] = !record.complete();
    if (auto stored = (*store)->ingest(record, tag, done); !stored) return store_failed(stored.error());
  }
  // Records may still be waiting in the store. The counts are final only after this, so the
  // summary has to follow it.
  if (auto flushed = (*store)->flush(done); !flushed) return store_failed(flushed.error());
  context.out("vrk-lab ingest: " + std::to_string(files.size()) + " records: " +
              std::to_string(counts[static_cast<int>(Stored::New)]) + " new (" + std::to_string(incomplete_new) +
              " of them incomplete), " + std::to_string(counts[static_cast<int>(Stored::Completed)]) + " completed, " +
              std::to_string(counts[static_cast<int>(Stored::StillIncomplete)]) + " still incomplete, " +
              std::to_string(counts[static_cast<int>(Stored::Already)]) + " already stored, " +
              std::to_string(refused) + " refused\n");
  // Tells a caller that something was left out, even though the other records were stored.
  return refused > 0 ? kRefused : 0;
}

}  // namespace

int lab_command(const std::vector<std::string>& args, const base::Environment& env, const Sink& out, const Sink& err) {
  Context context{env, out, err};
  if (args.empty()) return usage_error(context, "no command given");
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    // Help that was asked for goes to the normal output with exit code 0; usage_error sends the
    // same text to the error output.
    out(usage());
    return 0;
  }
  for (const Command& command : kCommands) {
    // Drops the subcommand's name, so the functions see only their own arguments.
    if (args[0] == command.name) return command.run(std::span(args).subspan(1), context);
  }
  return usage_error(context, "unknown command " + args[0]);
}

}  // namespace vrk::lab
