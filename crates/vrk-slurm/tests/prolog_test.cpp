// The task prolog's decision, from a job step's environment, what scontrol
// says of its job and its node's gres.conf. On a live cluster in
// cluster_test.cpp.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vrk/slurm.h"

namespace {

using vrk::base::Environment;
using vrk::slurm::gres_conf_path;
using vrk::slurm::PrologSources;
using vrk::slurm::task_prolog;

// Sources that answer from fixed texts and note what was asked.
struct Answers {
  // The default job holds two cards, at indexes 1 and 2 of n3, and no gpu. A test that gets gpu
  // numbers while this text stands must have them from the environment.
  std::string job = "JobId=42 Nodes=n3 CPU_IDs=0 Mem=0 GRES=card:2(IDX:1-2)";
  std::optional<std::string> gres_conf;
  // Both sources append here, so the list shows the order of the questions as well as which were
  // asked.
  std::vector<std::string> asked;

  // The lambdas hold a pointer to this object, so it must outlive the sources and stay where it
  // is. They read the members when called, so a test may set job and gres_conf up to that moment.
  PrologSources sources() {
    return {.show_job = [this](std::string_view id) -> vrk::Result<std::string, std::string> {
              asked.push_back("job " + std::string(id));
              return job;
            },
            .read_file = [this](const std::string& path) -> vrk::Result<std::optional<std::string>, std::string> {
              asked.push_back(path);
              // An unset gres_conf is returned as a success without text, not as an error.
              return gres_conf;
            }};
  }
};

TEST(TaskProlog, GivesTheCardsSlurmAllocated) {
  struct Case {
    const char* name = nullptr;
    Environment env;
    std::optional<std::string> gres_conf;
    const char* lines = nullptr;
  };
  // The same allocation, IDX:1-2, gives 1,2 without a gres.conf and 2,3 with files 0, 2 and 3,
  // where positions 1 and 2 hold cards 2 and 3. The lock line is written only when the environment
  // has no VRK_DEVICE_LOCK. For gpu, the step's 3 wins over the job's 0,3, and the last case
  // succeeds without SLURM_JOB_ID because the variable already answers.
  const Case cases[] = {
      {"indexes are the cards", Environment::of({{"SLURMD_NODENAME", "n3"}, {"SLURM_JOB_ID", "42"}}), std::nullopt,
       "export VRK_CARDS=1,2\nexport VRK_DEVICE_LOCK=/var/lock/vrk-card-{card}.lock\n"},
      {"through the node's files, with a lock of the job's own",
       Environment::of({{"SLURMD_NODENAME", "n3"}, {"SLURM_JOB_ID", "42"}, {"VRK_DEVICE_LOCK", "/l/{card}"}}),
       "NodeName=n3 Name=card File=/dev/vrk0\nNodeName=n3 Name=card File=/dev/vrk2\n"
       "NodeName=n3 Name=card File=/dev/vrk3\n",
       "export VRK_CARDS=2,3\n"},
      {"gpu from the step's variable",
       Environment::of({{"SLURMD_NODENAME", "n3"},
                        {"SLURM_JOB_ID", "42"},
                        {"VRK_SLURM_GRES", "gpu"},
                        {"SLURM_STEP_GPUS", "3"},
                        {"SLURM_JOB_GPUS", "0,3"}}),
       std::nullopt, "export VRK_CARDS=3\nexport VRK_DEVICE_LOCK=/var/lock/vrk-card-{card}.lock\n"},
      {"gpu from the batch step's variable",
       Environment::of({{"SLURMD_NODENAME", "n3"},
                        {"VRK_SLURM_GRES", "gpu"},
                        {"SLURM_JOB_GPUS", "0,3"},
                        {"VRK_DEVICE_LOCK", "/l"}}),
       std::nullopt, "export VRK_CARDS=0,3\n"},
  };
  // Each case gets its own Answers, with the default job text left in place.
  for (const Case& c : cases) {
    Answers answers;
    answers.gres_conf = c.gres_conf;
    const auto lines = task_prolog(c.env, answers.sources());
    ASSERT_TRUE(lines.ok()) << c.name << ": " << lines.error();
    EXPECT_EQ(*lines, c.lines) << c.name;
  }
}

TEST(TaskProlog, RefusesAStepWithoutItsCards) {
  struct Case {
    const char* name = nullptr;
    Environment env;
    std::string job;
    std::optional<std::string> gres_conf;
    const char* error = nullptr;
  };
  // VRK_SLURM_GRES is not set here, so the cases that use this environment ask for the resource
  // named card.
  const Environment in_job = Environment::of({{"SLURMD_NODENAME", "n3"}, {"SLURM_JOB_ID", "42"}});
  // Holding a card on n2 counts as holding none on n3. A job number alone is not enough to be in a
  // job: the node's name is required. With one declared card the only valid index is 0, so index 1
  // is refused, and the error adds the path of the gres.conf that was consulted. A resource name
  // with a semicolon is refused by its form, with an error that does not mention the job.
  const Case cases[] = {
      {"no card", in_job, "JobId=42 Nodes=n3 CPU_IDs=0 Mem=0", std::nullopt,
       "job 42 holds no card on n3, so no card is its to drive: ask Slurm for one, e.g. sbatch --gres=card:1"},
      {"cards on another node", in_job, "JobId=42 Nodes=n2 CPU_IDs=0 Mem=0 GRES=card:1(IDX:0)", std::nullopt,
       "job 42 holds no card on n3, so no card is its to drive: ask Slurm for one, e.g. sbatch --gres=card:1"},
      {"a gpu job given no gpu",
       Environment::of({{"SLURMD_NODENAME", "n3"}, {"SLURM_JOB_ID", "42"}, {"VRK_SLURM_GRES", "gpu"}}),
       "JobId=42 Nodes=n3 CPU_IDs=0 Mem=0", std::nullopt,
       "job 42 holds no gpu on n3, so no card is its to drive: ask Slurm for one, e.g. sbatch --gres=gpu:1"},
      {"not in a job", Environment::of({{"SLURM_JOB_ID", "42"}}), "", std::nullopt,
       "not in a Slurm job: SLURMD_NODENAME is not set"},
      {"an index gres.conf does not declare", in_job, "JobId=42 Nodes=n3 GRES=card:1(IDX:1)",
       "NodeName=n3 Name=card File=/dev/vrk0\n",
       "job 42 on n3: Slurm gave card index 1, but gres.conf declares 1 cards for the node in /etc/slurm/gres.conf"},
      {"a resource name to paste nowhere",
       Environment::of({{"SLURMD_NODENAME", "n3"}, {"SLURM_JOB_ID", "42"}, {"VRK_SLURM_GRES", "card;rm"}}), "",
       std::nullopt, "VRK_SLURM_GRES is `card;rm`: a generic resource's name, such as card or gpu"},
  };
  for (const Case& c : cases) {
    Answers answers;
    answers.job = c.job;
    answers.gres_conf = c.gres_conf;
    const auto lines = task_prolog(c.env, answers.sources());
    // If a case is wrongly accepted, the message shows the export lines it produced.
    ASSERT_FALSE(lines.ok()) << c.name << ": " << *lines;
    EXPECT_EQ(lines.error(), c.error) << c.name;
  }
}

TEST(TaskProlog, AsksScontrolOnlyWithoutTheGpuVariablesAndReadsTheNodesGresConf) {
  Answers answers;
  ASSERT_TRUE(task_prolog(Environment::of({{"SLURMD_NODENAME", "n3"},
                                           {"SLURM_JOB_ID", "42"},
                                           {"SLURM_CONF", "/run/slurm/conf/slurm.conf"}}),
                          answers.sources())
                  .ok());
  // The job is asked about first, then the file is read. Its path is gres.conf in the folder of
  // SLURM_CONF, not the default folder.
  EXPECT_EQ(answers.asked, (std::vector<std::string>{"job 42", "/run/slurm/conf/gres.conf"}));

  // Without this the second check would still see the first call's two entries.
  answers.asked.clear();
  ASSERT_TRUE(
      task_prolog(
          Environment::of(
              {{"SLURMD_NODENAME", "n3"}, {"SLURM_JOB_ID", "42"}, {"VRK_SLURM_GRES", "gpu"}, {"SLURM_JOB_GPUS", "1"}}),
          answers.sources())
          .ok());
  // SLURM_JOB_GPUS answers for the job, so no job question is noted, but gres.conf is still read,
  // at the default path because SLURM_CONF is unset.
  EXPECT_EQ(answers.asked, (std::vector<std::string>{"/etc/slurm/gres.conf"}));

  // VRK_SLURM_GRES_CONF names the file itself and wins over the folder taken from SLURM_CONF.
  EXPECT_EQ(gres_conf_path(Environment::of({{"VRK_SLURM_GRES_CONF", "/x/g.conf"}, {"SLURM_CONF", "/y/s.conf"}})),
            "/x/g.conf");
}

}  // namespace
