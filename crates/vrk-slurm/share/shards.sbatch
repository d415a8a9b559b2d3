#!/bin/sh
# The hardware suite as a Slurm job array, one shard of its tests per task:
#
#   export VRK_TREE=/opt/vrk-hardware-e2e
#   sbatch --array=0-15 $VRK_TREE/share/vrk/slurm/shards.sbatch [SUITE ARGUMENTS...]
#
# Each task runs bin/hardware_e2e of the tree VRK_TREE (else the one whose
# hardware_e2e is in PATH) on the cards Slurm gave it, with the shard of the
# array's index (TEST_TOTAL_SHARDS, TEST_SHARD_INDEX), and leaves in
#   $VRK_SLURM_RESULTS/<array job id>/shard-<index>/
# (VRK_SLURM_RESULTS: a folder every node can write; by default vrk-results
# in the folder sbatch was run from) its JUnit report junit.xml, its run
# record record.jsonl (VRK_RUN_RECORD, where the suite writes one) and task,
# what the gathering job needs to know of the task. Ask for more cards per
# task with --gres=card:N. Exit status: the suite's.
#SBATCH --job-name=vrk-hardware
#SBATCH --gres=card:1
#SBATCH --output=vrk-hardware-%A_%a.out

set -u
fail() {
  echo "shards.sbatch: $*" >&2
  exit 2
}

tree=${VRK_TREE:-}
if [ -z "$tree" ]; then
  suite=$(command -v hardware_e2e) || fail "VRK_TREE is not set and hardware_e2e is not in PATH: export VRK_TREE=<the unpacked tree> before sbatch"
  tree=$(dirname "$(dirname "$(readlink -f "$suite")")")
fi
[ -x "$tree/bin/hardware_e2e" ] || fail "$tree/bin/hardware_e2e is not there: VRK_TREE names the unpacked tree"

[ -n "${SLURM_ARRAY_JOB_ID:-}" ] || fail "not a job array: sbatch --array=0-<N-1> shards.sbatch"
count=$SLURM_ARRAY_TASK_COUNT
index=$SLURM_ARRAY_TASK_ID
if [ "$SLURM_ARRAY_TASK_MIN" != 0 ] || [ "${SLURM_ARRAY_TASK_STEP:-1}" != 1 ] ||
  [ "$((SLURM_ARRAY_TASK_MAX + 1))" != "$count" ]; then
  fail "the shards need the array 0-<N-1>, each index once, not $SLURM_ARRAY_TASK_MIN-$SLURM_ARRAY_TASK_MAX in $count tasks"
fi

# The cards of this task; the prolog says why on standard error when it has none.
settings=$("$tree/share/vrk/slurm/task-prolog") || exit 1
eval "$settings"

results=${VRK_SLURM_RESULTS:-${SLURM_SUBMIT_DIR:-$PWD}/vrk-results}/$SLURM_ARRAY_JOB_ID
folder=$results/shard-$index
mkdir -p "$folder" || fail "cannot create $folder"
# A task run again (requeued) starts from nothing.
rm -f "$folder/junit.xml" "$folder/record.jsonl"
now() { date +%s.%N; }
{
  echo "node=$SLURMD_NODENAME"
  echo "cards=$VRK_CARDS"
  echo "shard=$index"
  echo "shards=$count"
  echo "job=$SLURM_JOB_ID"
  echo "array_job=${SLURM_ARRAY_JOB_ID}_$index"
  echo "started=$(now)"
} >"$folder/task.part" && mv "$folder/task.part" "$folder/task" || fail "cannot write $folder/task"

# A stop (scancel, the time limit) reaches the suite too, which reports
# what it ran and ends; only then does this script note how it ended.
trap 'echo "shards.sbatch: stopped" >&2' TERM INT HUP
status=0
TEST_TOTAL_SHARDS=$count TEST_SHARD_INDEX=$index \
  XML_OUTPUT_FILE=$folder/junit.xml VRK_RUN_RECORD=$folder/record.jsonl \
  VRK_TEST_RUNNER_OUTPUT=${VRK_TEST_RUNNER_OUTPUT:-capture} \
  "$tree/bin/hardware_e2e" --show-output "$@" || status=$?

{
  cat "$folder/task"
  echo "status=$status"
  echo "ended=$(now)"
} >"$folder/task.part" && mv "$folder/task.part" "$folder/task"
exit "$status"
