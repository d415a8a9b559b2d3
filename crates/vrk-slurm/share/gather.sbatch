#!/bin/sh
# Gathers a sharded run (shards.sbatch) once every task of its array has
# ended, however each ended:
#
#   array=$(sbatch --parsable --array=0-15 $VRK_TREE/share/vrk/slurm/shards.sbatch)
#   sbatch --dependency=afterany:$array $VRK_TREE/share/vrk/slurm/gather.sbatch $array
#
# Writes $VRK_SLURM_RESULTS/<array>/hardware.xml, one JUnit document of
# every shard's tests, each named with its node and card (a shard that left
# no report is an error of its own), and prints the failures. Where a
# vrk-lab program is found (the tree's bin/ first, then PATH), it ingests
# the shards' run records into the lab's store (VRK_LAB_DB, or vrk-lab's
# default). Exit status: 0 when every test of every shard passed.
#SBATCH --job-name=vrk-gather
#SBATCH --output=vrk-gather-%j.out

set -u
fail() {
  echo "gather.sbatch: $*" >&2
  exit 2
}

array=${1:-}
case $array in
  '' | *[!0-9]*) fail "which run? sbatch --dependency=afterany:<array job id> gather.sbatch <array job id>" ;;
esac

tree=${VRK_TREE:-}
if [ -z "$tree" ]; then
  suite=$(command -v hardware_e2e) || fail "VRK_TREE is not set and hardware_e2e is not in PATH: export VRK_TREE=<the unpacked tree> before sbatch"
  tree=$(dirname "$(dirname "$(readlink -f "$suite")")")
fi
[ -x "$tree/bin/vrk-slurm" ] || fail "$tree/bin/vrk-slurm is not there: VRK_TREE names the unpacked tree"

results=${VRK_SLURM_RESULTS:-${SLURM_SUBMIT_DIR:-$PWD}/vrk-results}/$array
status=0
"$tree/bin/vrk-slurm" gather -o "$results/hardware.xml" "$results" || status=$?

lab=""
if [ -x "$tree/bin/vrk-lab" ]; then
  lab=$tree/bin/vrk-lab
elif command -v vrk-lab >/dev/null 2>&1; then
  lab=$(command -v vrk-lab)
fi
if [ -n "$lab" ]; then
  set -- "$results"/shard-*/record.jsonl
  if [ -e "$1" ]; then
    "$lab" ingest "$@" || { [ "$status" = 0 ] && status=1; }
  fi
fi
exit "$status"
