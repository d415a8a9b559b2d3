// vrk-slurm: the suite's side of a Slurm cluster.
//   task-prolog             prints the card settings of the job step it runs in
//   gather [-o FILE] FOLDER merges the JUnit reports of a sharded run's tasks
//   out-of-service [--gres NAME] [--gres-conf FILE] NODE CARD...
//                           takes cards of a node out of its gres.conf
// A failure is one line on standard error; exit status 2 for a usage error
// or a command that could not do its work, 1 for a refusal of the task
// prolog and for a gathered run in which something failed.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrk/base/atomic_file.h"
#include "vrk/base/environment.h"
#include "vrk/base/file.h"
#include "vrk/base/os_error.h"
#include "vrk/base/process.h"
#include "vrk/slurm.h"

namespace {

using vrk::base::Environment;

constexpr int kFailure = 2;
constexpr int kRefused = 1;

constexpr std::string_view kUsage =
    "usage: vrk-slurm task-prolog\n"
    "       vrk-slurm gather [-o FILE] FOLDER\n"
    "       vrk-slurm out-of-service [--gres NAME] [--gres-conf FILE] NODE CARD...\n";

// Returns the exit status along with printing, so that a caller can end with return fail(...). The
// result of the write is dropped, as there is nowhere left to report it.
int fail(const std::string& line) {
  vrk::base::write_all(2, "vrk-slurm: " + line + "\n");
  return kFailure;
}

int usage(const std::string& line) {
  vrk::base::write_all(2, "vrk-slurm: " + line + "\n" + std::string(kUsage));
  return kFailure;
}

// Tells three outcomes apart: the file's text, an empty optional when the file does not exist, and
// an error line for the rest. Just ENOENT counts as absent, so a file that is there but unreadable
// is still reported. It serves the shard folders and, as the read_file source, the task prolog.
vrk::Result<std::optional<std::string>, std::string> read_if_there(const std::string& path) {
  auto text = vrk::base::read_file(path);
  if (text) return std::optional<std::string>(std::move(text).value());
  if (text.error() == ENOENT) return std::optional<std::string>();
  return vrk::err("read " + path + ": " + vrk::base::os_error_text(text.error()));
}

// The program `name` in the folders of PATH, as a shell finds it.
std::optional<std::string> find_in_path(const Environment& env, std::string_view name) {
  // This list stands in when PATH is not set at all.
  const std::string_view path = env.get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  for (const std::string_view folder : vrk::base::split(path, ':')) {
    // An empty element of PATH means the current directory, so it becomes `.` and the candidate
    // reads `./scontrol`.
    std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// What `scontrol -d -o show job <job>` prints, or why it could not be had.
vrk::Result<std::string, std::string> show_job(const Environment& env, std::string_view job) {
  const std::optional<std::string> scontrol = find_in_path(env, "scontrol");
  // Built before the lookup is judged, because every error below starts with it.
  const std::string command = "scontrol -d -o show job " + std::string(job);
  if (!scontrol) return vrk::err(command + ": scontrol is not in PATH");
  auto child = vrk::base::spawn({.path = *scontrol,
                                 .args = {"-d", "-o", "show", "job", std::string(job)},
                                 .stdout_to = vrk::base::Stream::pipe(),
                                 .stderr_to = vrk::base::Stream::pipe()});
  if (!child) return vrk::err(command + ": " + vrk::base::os_error_text(child.error()));
  std::string out;
  std::string err;
  // Both streams are collected in one call. Reading one to its end before the other could hang,
  // with the child blocked on a full pipe that nobody empties.
  const int watched = vrk::base::watch(*child, {.out = [&](std::string_view bytes) { out += bytes; },
                                                .err = [&](std::string_view bytes) { err += bytes; }});
  // The wait comes before either error is looked at, so the child is waited for even when watching
  // it failed.
  auto status = child->wait();
  if (watched != 0) return vrk::err(command + ": " + vrk::base::os_error_text(watched));
  if (!status) return vrk::err(command + ": " + vrk::base::os_error_text(status.error()));
  // Death by a signal counts as failure too, and WEXITSTATUS means something only after WIFEXITED
  // has held.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    // Keeps the message to one line: the first line of what scontrol wrote to standard error.
    // Trailing line ends are gone by now, so an output of bare newlines adds nothing after
    // `failed`.
    return vrk::err(command + " failed" + (err.empty() ? std::string() : ": " + err.substr(0, err.find('\n'))));
  }
  return out;
}

int task_prolog(const Environment& env) {
  // The decision is made in prolog.cpp. It gets its two outside sources as callables, and show_job
  // is run only if the environment alone does not name the cards.
  const auto lines = vrk::slurm::task_prolog(
      env, {.show_job = [&](std::string_view job) { return show_job(env, job); }, .read_file = read_if_there});
  if (lines) {
    // Standard output gets the settings only once all of them are known. Failing to write them is
    // status 2, apart from the refusal's 1.
    if (const int error = vrk::base::write_all(1, *lines); error != 0) {
      return fail("write standard output: " + vrk::base::os_error_text(error));
    }
    return 0;
  }
  const std::string line = "vrk-slurm task-prolog: " + lines.error();
  vrk::base::write_all(2, line + "\n");
  // slurmstepd drops a task prolog's standard error, but prints the lines
  // it is told to print in the task's output, where the job's owner looks.
  if (env.get("SLURM_SCRIPT_CONTEXT") == "prolog_task") vrk::base::write_all(1, "print " + line + "\n");
  return kRefused;
}

// The shard folders (`shard-<index>`) of `folder`, read.
vrk::Result<std::vector<vrk::slurm::ShardFolder>, std::string> shard_folders(const std::string& folder) {
  // Collects the matching names first, then sorts them and reads the files. A single file that
  // exists but cannot be read fails the whole call, so that no shard's results are left out
  // silently.
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return vrk::err("open " + folder + ": " + vrk::base::os_error_text(errno));
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The prefix is 6 characters long, so size 6 means no index follows. `shard-12` is taken;
    // `shard-` and `shard-1a` are passed over.
    if (!name.starts_with("shard-") || name.size() == 6) continue;
    if (!std::all_of(name.begin() + 6, name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // The name is copied because the view points into the directory entry, which the next readdir
    // may overwrite and closedir frees.
    names.emplace_back(name);
  }
  ::closedir(dir);
  // Makes the order independent of readdir's. It compares text, not numbers: `shard-10` comes
  // before `shard-2`.
  std::sort(names.begin(), names.end());
  std::vector<vrk::slurm::ShardFolder> shards;
  for (const std::string& name : names) {
    vrk::slurm::ShardFolder shard;
    shard.path = folder + "/" + name;
    struct stat info {};
    // Something of the right name that is not a folder is skipped, not refused. stat follows
    // links, so a link to a folder counts as one.
    if (::stat(shard.path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    // A missing task or junit.xml is no error here: the optional stays empty and goes on to gather
    // in that state.
    auto task = read_if_there(shard.path + "/task");
    if (!task) return vrk::err(std::move(task).error());
    auto junit = read_if_there(shard.path + "/junit.xml");
    if (!junit) return vrk::err(std::move(junit).error());
    shard.task = std::move(task).value();
    shard.junit = std::move(junit).value();
    shards.push_back(std::move(shard));
  }
  return shards;
}

// Returns 0, or the status of a failure that it has already printed, so callers pass a nonzero
// value straight on.
int write_file(const std::string& path, std::string_view text, unsigned mode = 0666) {
  auto file = vrk::base::AtomicFile::create(path, mode);
  if (!file) return fail("create " + path + ": " + vrk::base::os_error_text(file.error()));
  int error = file->write(text);
  // Commits only after the whole text was written without error; the first error of the two steps
  // is the one reported.
  if (error == 0) error = file->commit();
  if (error != 0) return fail("write " + path + ": " + vrk::base::os_error_text(error));
  return 0;
}

// Options and folder may come in either order. The merged document is written before the report
// and whatever the tests' outcome, so a failing run still leaves its document behind.
int gather(const std::vector<std::string_view>& args) {
  std::optional<std::string> output;
  std::optional<std::string> folder;
  for (std::size_t at = 0; at < args.size(); ++at) {
    if (args[at] == "-o") {
      if (at + 1 == args.size()) return usage("-o needs a file");
      // Steps over the value too, so the loop does not take it for the folder. A repeated -o
      // replaces the earlier one.
      output = std::string(args[++at]);
    } else if (folder) {
      return usage("gather takes one folder");
    } else {
      folder = std::string(args[at]);
    }
  }
  if (!folder) return usage("gather needs the folder of the run's shards");
  auto shards = shard_folders(*folder);
  if (!shards) return fail(shards.error());
  auto gathered = vrk::slurm::gather(*shards);
  if (!gathered) return fail(*folder + ": " + gathered.error());
  if (output) {
    if (const int status = write_file(*output, gathered->document)) return status;
  } else if (const int error = vrk::base::write_all(1, gathered->document); error != 0) {
    return fail("write standard output: " + vrk::base::os_error_text(error));
  }
  std::string report;
  for (const std::string& line : gathered->lines) report += line + "\n";
  // With 10 tests, 1 failed, 0 errors and 2 skipped, 10 - 3 gives 7 passed. The counts are
  // unsigned, so min caps what is subtracted: 5 tests with 6 findings give 0 instead of wrapping
  // round to a huge number.
  const std::size_t passed =
      gathered->tests - std::min(gathered->tests, gathered->failures + gathered->errors + gathered->skipped);
  report += "vrk-slurm gather: " + std::to_string(gathered->tests) + " tests from " + std::to_string(shards->size()) +
            " shard folders: " + std::to_string(passed) + " passed, " + std::to_string(gathered->failures) +
            " failed, " + std::to_string(gathered->errors) + " errors, " + std::to_string(gathered->skipped) +
            " skipped\n";
  // Beside a document on standard output, the findings go to standard error.
  vrk::base::write_all(output ? 1 : 2, report);
  // Status 1 here means that the merge worked but the run did not pass.
  return gathered->passed() ? 0 : kRefused;
}

// Works out the complete new text before touching the file, so an argument or configuration it
// refuses leaves gres.conf as it was. The environment supplies only the default path, which
// --gres-conf overrides.
int out_of_service(const Environment& env, const std::vector<std::string_view>& args) {
  std::string name = "card";
  std::string conf = vrk::slurm::gres_conf_path(env);
  std::vector<std::string_view> rest;
  for (std::size_t at = 0; at < args.size(); ++at) {
    if (args[at] == "--gres" || args[at] == "--gres-conf") {
      if (at + 1 == args.size()) return usage(std::string(args[at]) + " needs a value");
      (args[at] == "--gres" ? name : conf) = std::string(args[at + 1]);
      ++at;
    } else {
      rest.push_back(args[at]);
    }
  }
  if (rest.size() < 2) return usage("out-of-service needs a node and at least one card");
  const std::string node(rest[0]);
  std::vector<unsigned> cards;
  for (std::size_t at = 1; at < rest.size(); ++at) {
    // One argument may be a list: `0-1 3` on the command line gives the cards 0, 1 and 3.
    auto parsed = vrk::slurm::parse_indexes(rest[at]);
    if (!parsed) return usage("card `" + std::string(rest[at]) + "`: " + parsed.error());
    cards.insert(cards.end(), parsed->begin(), parsed->end());
  }
  // Unlike the task prolog, this command needs the file to exist, so it does not go through
  // read_if_there.
  auto text = vrk::base::read_file(conf);
  if (!text) return fail("read " + conf + ": " + vrk::base::os_error_text(text.error()));
  auto without = vrk::slurm::without_cards(*text, node, name, cards);
  if (!without) return fail(conf + ": " + without.error());
  // The new file keeps the old one's permissions.
  struct stat info {};
  // The mask strips the file type from st_mode: 0100640 becomes 0640. If stat fails, 0644 is used.
  const unsigned mode = ::stat(conf.c_str(), &info) == 0 ? (info.st_mode & 07777U) : 0644U;
  if (const int status = write_file(conf, without->text, mode)) return status;
  std::string left;
  for (const unsigned card : without->left) left += (left.empty() ? "" : ", ") + std::to_string(card);
  // With cards 0 and 2 left on n1 this reads `n1 keeps card 0, 2` and `Gres=card:2`; with none
  // left, `n1 keeps no card` and `Gres=card:0`. The edit of slurm.conf and the restarts are only
  // printed, for the administrator to carry out.
  const std::string line = conf + ": " + node + " keeps " + (left.empty() ? "no " + name : name + " " + left) +
                           "; on its NodeName line in slurm.conf: Gres=" + name + ":" +
                           std::to_string(without->left.size()) + ", then restart its slurmd and slurmctld\n";
  vrk::base::write_all(1, line);
  return 0;
}

int run(const std::vector<std::string_view>& args) {
  if (args.empty()) return usage("a command is needed");
  // Needs the check for an empty list above: begin() + 1 would otherwise run past the end.
  const std::vector<std::string_view> rest(args.begin() + 1, args.end());
  const Environment env = Environment::of_process();
  if (args[0] == "task-prolog") {
    if (!rest.empty()) return usage("task-prolog takes no arguments");
    return task_prolog(env);
  }
  if (args[0] == "gather") return gather(rest);
  if (args[0] == "out-of-service") return out_of_service(env, rest);
  // Help that was asked for goes to standard output with status 0, where usage() writes to
  // standard error and returns 2.
  if (args[0] == "--help" || args[0] == "-h") {
    vrk::base::write_all(1, kUsage);
    return 0;
  }
  return usage("unknown command `" + std::string(args[0]) + "`");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string_view>(argv + 1, argv + argc));
  } catch (const std::bad_alloc&) {
    // A fixed text, so that no string has to be put together when memory has just run out.
    vrk::base::write_all(2, "vrk-slurm: out of memory\n");
    return kFailure;
  } catch (const std::exception& error) {
    vrk::base::write_all(2, std::string("vrk-slurm: ") + error.what() + "\n");
    return kFailure;
  }
}
