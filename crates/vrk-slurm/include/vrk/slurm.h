// The suite on a Slurm cluster: what the task prolog, the sharded job and
// the gathering job of share/vrk/slurm/ need from Slurm's texts (host lists,
// a job's card indexes, gres.conf) and from the suite's reports (the JUnit
// files of the shards). Pure functions on texts handed in; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vrk/base/environment.h"
#include "vrk/result.h"

namespace vrk::slurm {

// The names of a Slurm host list such as `n[1-3,7],gpu[01-02]x`, in order:
// each bracket holds numbers and ranges, zero-padded to the width of a
// range's first number; a name may hold several brackets. An error names
// what is malformed (an unclosed bracket, a range that runs backwards, more
// than 65536 names).
Result<std::vector<std::string>, std::string> expand_hostlist(std::string_view expression);

// The indexes of a list such as `0-1,3`, in order, as Slurm writes the ones
// it allocated; an error names what is malformed.
Result<std::vector<unsigned>, std::string> parse_indexes(std::string_view list);

// The indexes of the generic resource `name` that the job `job` holds on
// `node`, read from `scontrol -d show job` (with or without -o): the
// `GRES=` field of each `Nodes=` entry of the record `JobId=<job>` that
// names the node, such as `Nodes=n3 CPU_IDs=0 Mem=0 GRES=card:2(IDX:0,3)`.
// Other records are passed over: for the last task of an array, whose job
// id is the array's, scontrol shows every task. Sorted, each once; empty
// when the job holds none there. An error names a field that cannot be
// read, or a resource of that name held with no indexes (declared without
// files), which cannot say which cards they are.
Result<std::vector<unsigned>, std::string> job_gres_indexes(std::string_view job_text, std::string_view job,
                                                            std::string_view node, std::string_view name);

// One line of gres.conf that declares resources.
struct GresLine {
  std::size_t number = 0;           // its line in the file, from 1
  std::vector<std::string> nodes;   // NodeName's hosts; empty: every node
  std::string name;                 // Name
  std::vector<std::string> files;   // File's paths, expanded
  std::vector<std::string> others;  // its other Key=Value fields as written
};

// The declaring lines of a gres.conf text. Comments (`#` to the end of a
// line), blank lines, continuation lines (a `\` at the end) and lines
// without a Name (AutoDetect, say) are read; keys are taken in any case.
// An error names the line and what is wrong with it (a field that is not
// Key=Value, a malformed host or file list).
Result<std::vector<GresLine>, std::string> parse_gres_conf(std::string_view text);

// The card number a gres.conf file names: the decimal digits that end its
// path (`/dev/vrk3` is card 3), as device files are numbered; nullopt when
// it does not end in one.
std::optional<unsigned> card_of_file(std::string_view path);

// The cards of the resource `name` on `node`, in the order of Slurm's
// indexes: card k is the one index k stands for. Empty when gres.conf
// declares no files for it there (counts only, or found by AutoDetect): the
// indexes are then the cards. The files must name their cards in rising
// order, one card each, so that the order of Slurm and of the file agree;
// an error says which line breaks that.
Result<std::vector<unsigned>, std::string> node_cards(const std::vector<GresLine>& lines, std::string_view node,
                                                      std::string_view name);

// The cards a job holds on a node, as ids for VRK_CARDS: each index through
// `cards` (node_cards), or the index itself when `cards` is empty. An error
// names an index beyond the node's cards.
Result<std::vector<std::string>, std::string> card_ids(const std::vector<unsigned>& indexes,
                                                       const std::vector<unsigned>& cards);

// The lock-file pattern the task prolog gives a job that names none: the
// same files for every job and every user of the host, one per card.
inline constexpr std::string_view kDefaultDeviceLock = "/var/lock/vrk-card-{card}.lock";

// Where the task prolog reads what its environment does not hold.
struct PrologSources {
  // What `scontrol -d -o show job <job>` prints, or why it could not be had.
  std::function<Result<std::string, std::string>(std::string_view job)> show_job;
  // The text of the file at `path`; nullopt when there is no such file, an
  // error saying why one that is there cannot be read.
  std::function<Result<std::optional<std::string>, std::string>(const std::string& path)> read_file;
};

// The gres.conf of the node a job step runs on: VRK_SLURM_GRES_CONF, else
// gres.conf beside SLURM_CONF (which slurmd sets for its jobs, also when the
// configuration came from the controller), else /etc/slurm/gres.conf.
std::string gres_conf_path(const base::Environment& env);

// The task prolog's lines for the job step described by `env`: `export
// VRK_CARDS=<ids>` with the cards it holds on this node (SLURMD_NODENAME),
// then `export VRK_DEVICE_LOCK=...` (kDefaultDeviceLock) unless the
// environment names a lock of its own. The cards are those of the generic
// resource VRK_SLURM_GRES (default `card`): for `gpu`, the indexes of
// SLURM_STEP_GPUS, else SLURM_JOB_GPUS; otherwise, or when neither is set,
// those `show_job` gives for SLURM_JOB_ID; each index through the node's
// gres.conf (node_cards, card_ids). An error, the one line of a refusal,
// when the step holds no card there or its cards cannot be told, so that
// the suite never falls back to a card nobody gave it.
Result<std::string, std::string> task_prolog(const base::Environment& env, const PrologSources& sources);

// gres.conf without some cards of one node.
struct WithoutCards {
  std::string text;            // the whole new file
  std::vector<unsigned> left;  // the node's cards still declared, rising
};

// `text` (a gres.conf) with the cards `cards` of the resource `name` on
// `node` no longer declared: every line that declares files for the node
// and holds one of them is replaced by one line per card it keeps
// (`NodeName=<node> Name=<name> File=<path>` and its other fields, less
// Count), after a copy of itself for its other nodes when it names several.
// Every other line stays byte for byte. An error, and nothing to write,
// when a card is not declared for the node, or a line that holds one names
// no node (it applies to every node, which gres.conf cannot write as "all
// but one").
Result<WithoutCards, std::string> without_cards(std::string_view text, std::string_view node, std::string_view name,
                                                const std::vector<unsigned>& cards);

// What one task of the sharded job left in its folder.
struct ShardFolder {
  std::string path;                  // the folder, for messages
  std::optional<std::string> task;   // its `task` file, when there is one
  std::optional<std::string> junit;  // its `junit.xml`, when there is one
};

// The JUnit documents of the shards as one.
struct Gathered {
  std::string document;  // the merged JUnit document
  std::size_t tests = 0;
  std::size_t failures = 0;
  std::size_t errors = 0;
  std::size_t skipped = 0;
  // One line per failed test (`FAILED <name>: node n3, card 2`) and per
  // problem of the run itself (a shard that left no report, a test run by
  // two shards), in shard order.
  std::vector<std::string> lines;
  // No test failed and every shard reported each of its tests once.
  bool passed() const { return failures == 0 && errors == 0; }
};

// Merges the shards' reports. Each `task` file holds `key=value` lines
// written by the sharded job: `node`, `cards`, `shard`, `shards` and, when
// known, `job`, `array_job`, `started`, `ended` (seconds since the epoch)
// and `status`. The document has one testsuite per shard (its node as
// `hostname`, its node, cards, job and exit status as properties), in
// shard order, holding the shard's test cases as the suite wrote them, each
// given the properties `node` and `card` (the card from the test's
// `card <id>` output line, or the shard's one card) and each failure's
// message starting with `node <node>, card <card>`. A shard whose report is
// missing or unreadable, or that the task files do not account for, is one
// test case with an `error` of its own. An error, and no document, when no
// task file can be read or they disagree on the number of shards.
Result<Gathered, std::string> gather(const std::vector<ShardFolder>& folders);

}  // namespace vrk::slurm
