// The task prolog's decision: from a job step's environment, its
// allocation and its node's gres.conf to the suite's card settings, or a
// refusal. What it prints is read by slurmstepd (TaskProlog=, srun
// --task-prolog) or by a shell's eval, so every value it prints is made of
// digits, commas and the fixed lock pattern only: nothing to quote.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vrk/slurm.h"

namespace vrk::slurm {
namespace {

// Accepts ASCII letters, digits and underscores whatever the locale, and refuses an empty name.
bool is_plain_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Digits only, with no sign, space or range check: `3` passes, while `3_1` and an empty text do
// not.
bool is_number(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Makes a variable that is set but empty count the same as one that is not set.
std::string value_or_empty(const base::Environment& env, std::string_view name) {
  return std::string(env.get(name).value_or(""));
}

}  // namespace

// VRK_SLURM_GRES_CONF comes first, then the folder of SLURM_CONF: /opt/slurm/slurm.conf leads to
// /opt/slurm/gres.conf. A SLURM_CONF without a slash names no folder and falls through to the
// default.
std::string gres_conf_path(const base::Environment& env) {
  if (std::string named = value_or_empty(env, "VRK_SLURM_GRES_CONF"); !named.empty()) return named;
  const std::string conf = value_or_empty(env, "SLURM_CONF");
  const std::size_t slash = conf.rfind('/');
  if (slash != std::string::npos) return conf.substr(0, slash + 1) + "gres.conf";
  return "/etc/slurm/gres.conf";
}

// Finds the indexes the job holds on this node, reads the cards that gres.conf declares for it,
// and maps the one to the other. Any step that fails ends in an error, so settings are never
// returned in part.
Result<std::string, std::string> task_prolog(const base::Environment& env, const PrologSources& sources) {
  const std::string node = value_or_empty(env, "SLURMD_NODENAME");
  if (node.empty()) return vrk::err(std::string("not in a Slurm job: SLURMD_NODENAME is not set"));
  std::string name = value_or_empty(env, "VRK_SLURM_GRES");
  if (name.empty()) name = "card";
  if (!is_plain_name(name)) {
    return vrk::err("VRK_SLURM_GRES is `" + name + "`: a generic resource's name, such as card or gpu");
  }
  const std::string job = value_or_empty(env, "SLURM_JOB_ID");
  const std::string ask = "ask Slurm for one, e.g. sbatch --gres=" + name + ":1";

  std::vector<unsigned> indexes;
  std::string gpus;
  // Only for gpu are the indexes looked for in the environment. The step's list goes before the
  // job's, since a step may hold fewer than its job.
  if (name == "gpu") {
    gpus = value_or_empty(env, "SLURM_STEP_GPUS");
    if (gpus.empty()) gpus = value_or_empty(env, "SLURM_JOB_GPUS");
  }
  if (!gpus.empty()) {
    auto parsed = parse_indexes(gpus);
    if (!parsed) return vrk::err("SLURM_STEP_GPUS or SLURM_JOB_GPUS: " + std::move(parsed).error());
    indexes = std::move(parsed).value();
  } else {
    // The job id is required only on this path, where Slurm has to be asked about the job.
    if (!is_number(job)) return vrk::err(std::string("not in a Slurm job: SLURM_JOB_ID is not set"));
    auto shown = sources.show_job(job);
    if (!shown) return vrk::err(std::move(shown).error());
    auto held = job_gres_indexes(*shown, job, node, name);
    if (!held) return vrk::err("job " + job + ": " + std::move(held).error());
    indexes = std::move(held).value();
  }
  // A job without cards on this node comes back from job_gres_indexes as an empty list, not as an
  // error, so it has to be refused here.
  if (indexes.empty()) {
    return vrk::err("job " + job + " holds no " + name + " on " + node + ", so no card is its to drive: " + ask);
  }

  const std::string conf_path = gres_conf_path(env);
  auto conf = sources.read_file(conf_path);
  if (!conf) return vrk::err(std::move(conf).error());
  std::vector<unsigned> cards;
  // With no gres.conf the list of cards stays empty, and card_ids is left to accept or refuse the
  // indexes.
  if (conf->has_value()) {
    auto lines = parse_gres_conf(**conf);
    if (!lines) return vrk::err(conf_path + ": " + std::move(lines).error());
    auto declared = node_cards(*lines, node, name);
    if (!declared) return vrk::err(conf_path + ": " + std::move(declared).error());
    cards = std::move(declared).value();
  }
  auto ids = card_ids(indexes, cards);
  if (!ids) return vrk::err("job " + job + " on " + node + ": " + std::move(ids).error() + " in " + conf_path);

  std::string lines = "export VRK_CARDS=";
  // Joins without spaces: the ids 0 and 3 give `VRK_CARDS=0,3`.
  for (std::size_t index = 0; index < ids->size(); ++index) lines += (index == 0 ? "" : ",") + (*ids)[index];
  lines += '\n';
  // A lock pattern that is already set is left alone; an empty one is replaced by the default.
  if (value_or_empty(env, "VRK_DEVICE_LOCK").empty()) {
    lines += "export VRK_DEVICE_LOCK=" + std::string(kDefaultDeviceLock) + '\n';
  }
  return lines;
}

}  // namespace vrk::slurm
