// Host lists, index lists and a job's card indexes as scontrol shows them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vrk/slurm.h"

namespace {

using vrk::slurm::expand_hostlist;
using vrk::slurm::job_gres_indexes;
using vrk::slurm::parse_indexes;

// Fixes the order as well as the names: with two brackets the right one runs fastest, so
// r[1-2]n[1-2] starts r1n1, r1n2. The width of the range's start is kept, which makes 9 come out
// as `09` in node[08-10]. A dash outside brackets is plain text, as in a[1]-x.
TEST(Hostlist, ExpandsBracketsRangesAndPadding) {
  struct Case {
    const char* expression;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"n1", {"n1"}},
      {"n[1-3]", {"n1", "n2", "n3"}},
      {"n[1,3-4],gpu7", {"n1", "n3", "n4", "gpu7"}},
      {"node[08-10]", {"node08", "node09", "node10"}},
      {"r[1-2]n[1-2]", {"r1n1", "r1n2", "r2n1", "r2n2"}},
      {"a[1]-x", {"a1-x"}},
  };
  for (const Case& c : cases) {
    const auto names = expand_hostlist(c.expression);
    // Has to be an ASSERT: on an error there is no list to dereference in the next line.
    ASSERT_TRUE(names.ok()) << c.expression << ": " << names.error();
    EXPECT_EQ(*names, c.names) << c.expression;
  }
}

// Compares whole messages, since they reach the user as they are. The limit on hosts applies to
// the product of the brackets: n[0-999]m[0-999] would be 1000 times 1000, a million names.
TEST(Hostlist, RefusesMalformedLists) {
  struct Case {
    const char* expression;
    const char* error;
  };
  const Case cases[] = {
      {"n[1-3", "`n[1-3` has a `[` that is not closed"},
      {"n1-3]", "`n1-3]` has a `]` that closes nothing"},
      {"n[3-1]", "the range `3-1` in `n[3-1]` runs backwards"},
      {"n[a]", "`a` in `n[a]` is not a number"},
      {"n1,,n2", "`n1,,n2` has an empty name"},
      {"n[0-99999]", "`n[0-99999]` names too many hosts"},
      {"n[0-999]m[0-999]", "`n[0-999]m[0-999]` names too many hosts"},
  };
  for (const Case& c : cases) {
    const auto names = expand_hostlist(c.expression);
    ASSERT_FALSE(names.ok()) << c.expression;
    EXPECT_EQ(names.error(), c.error);
  }
}

// A text that holds no list is an error, not an empty list, so a caller cannot mistake it for a
// job without cards.
TEST(Indexes, ReadsSlurmsLists) {
  EXPECT_EQ(parse_indexes("2").value(), (std::vector<unsigned>{2}));
  EXPECT_EQ(parse_indexes("0-1,3").value(), (std::vector<unsigned>{0, 1, 3}));
  EXPECT_FALSE(parse_indexes("N/A").ok());
  EXPECT_FALSE(parse_indexes("").ok());
}

// What `scontrol -d show job` printed for a job array's task on a four-node
// cluster, and the same job in -o's one line.
constexpr const char* kShownJob = R"(JobId=3 ArrayJobId=1 ArrayTaskId=1 JobName=job.sh
   JobState=RUNNING Reason=None Dependency=(null)
   NodeList=n1
   BatchHost=n1
   NumNodes=1 NumCPUs=1 NumTasks=1 CPUs/Task=1 ReqB:S:C:T=0:0:*:*
   TRES=cpu=1,node=1,billing=1
   JOB_GRES=card:1
     Nodes=n1 CPU_IDs=1 Mem=0 GRES=card:1(IDX:1)
   MinCPUsNode=1 MinMemoryNode=0 MinTmpDiskNode=0
   TresPerNode=gres:card:1
)";

// A node or a resource that the record does not mention gives success with an empty list. The task
// prolog relies on this to word its own refusal.
TEST(JobGres, FindsTheIndexesOfTheNode) {
  EXPECT_EQ(job_gres_indexes(kShownJob, "3", "n1", "card").value(), (std::vector<unsigned>{1}));
  EXPECT_EQ(job_gres_indexes(kShownJob, "3", "n2", "card").value(), (std::vector<unsigned>{}));
  EXPECT_EQ(job_gres_indexes(kShownJob, "3", "n1", "gpu").value(), (std::vector<unsigned>{}));

  // Here the job's total, JOB_GRES=card:3, stands before the nodes' own entries and must not be
  // read as one of them. A GRES= belongs to the Nodes= before it: n2 holds cards 0 and 3, n3 holds
  // card 2. The comma inside `(IDX:0,3)` does not end an entry, and `gpu:a100:1`, which carries a
  // type, is still found as gpu.
  const char* one_line =
      "JobId=9 JobName=x NodeList=n[2-3] JOB_GRES=card:3,gpu:1 Nodes=n2 CPU_IDs=0-1 Mem=0 "
      "GRES=card:2(IDX:0,3),gpu:a100:1(IDX:0) Nodes=n3 CPU_IDs=0 Mem=0 GRES=card:1(IDX:2) Features=(null)\n";
  EXPECT_EQ(job_gres_indexes(one_line, "9", "n2", "card").value(), (std::vector<unsigned>{0, 3}));
  EXPECT_EQ(job_gres_indexes(one_line, "9", "n3", "card").value(), (std::vector<unsigned>{2}));
  EXPECT_EQ(job_gres_indexes(one_line, "9", "n2", "gpu").value(), (std::vector<unsigned>{0}));

  // Nodes given as a host list share one entry.
  EXPECT_EQ(job_gres_indexes("JobId=4 Nodes=n[1-2] CPU_IDs=0 GRES=card:2(IDX:1-2)", "4", "n2", "card").value(),
            (std::vector<unsigned>{1, 2}));
}

// The last task of an array has the array's job id, and scontrol shows the
// array's every task for it: only its own record counts.
TEST(JobGres, TakesOnlyTheJobsOwnRecord) {
  // All three records carry ArrayJobId=11, so matching on that field would mix up their cards. The
  // id 11 must pick the second record, with card 3, by its JobId alone.
  const char* array =
      "JobId=12 ArrayJobId=11 ArrayTaskId=1 JobState=RUNNING NodeList=n1 Nodes=n1 CPU_IDs=0 Mem=0 "
      "GRES=card:1(IDX:0)\n"
      "JobId=11 ArrayJobId=11 ArrayTaskId=2 JobState=RUNNING NodeList=n1 Nodes=n1 CPU_IDs=1 Mem=0 "
      "GRES=card:1(IDX:3)\n"
      "JobId=13 ArrayJobId=11 ArrayTaskId=0 JobState=RUNNING NodeList=n1 Nodes=n1 CPU_IDs=2 Mem=0 "
      "GRES=card:1(IDX:1)\n";
  EXPECT_EQ(job_gres_indexes(array, "11", "n1", "card").value(), (std::vector<unsigned>{3}));
  EXPECT_EQ(job_gres_indexes(array, "13", "n1", "card").value(), (std::vector<unsigned>{1}));
  // The id is compared whole: 1 is a prefix of 11, 12 and 13 but matches none of them.
  EXPECT_EQ(job_gres_indexes(array, "1", "n1", "card").value(), (std::vector<unsigned>{}));
}

// The job does hold a card here, but which one is unknown. An empty list would wrongly say that it
// holds none, so this has to be an error that tells how to declare the cards.
TEST(JobGres, RefusesCardsWithoutIndexes) {
  // Cards declared with Count and Flags=CountOnly have none.
  const auto held = job_gres_indexes("JobId=5 Nodes=n1 CPU_IDs=0 Mem=0 GRES=card:1", "5", "n1", "card");
  ASSERT_FALSE(held.ok());
  EXPECT_EQ(held.error(),
            "the job holds `card:1` on n1 with no indexes: declare the cards with File= in gres.conf, without "
            "Flags=CountOnly");
  // A host list in Nodes= that cannot be read is an error as well, because it leaves open whether
  // the entry is the node's.
  EXPECT_FALSE(job_gres_indexes("JobId=5 Nodes=n[1 GRES=card:1(IDX:0)", "5", "n1", "card").ok());
}

}  // namespace
