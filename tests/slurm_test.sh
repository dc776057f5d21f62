#!/usr/bin/env bash
# Runs the Slurm job array exactly as docs/archives.md gives it, on a real single-node
# cluster that this test starts in a scratch directory (munged, slurmctld and slurmd on
# free loopback ports, job states from the job completion file) and stops again by PID.
# Needs root and Debian's slurm-wlm and munge; skipped without them.
#
#   slurm_test.sh FY_CALATTR_BIN GRANULE_MAKER PAIRS_SCRIPT RECIPES
tool=$1 make_granules=$2 pairs_script=$3 recipes=$4
heading="A cluster: Slurm job array"

# shellcheck source=tests/checks.sh
. "$(dirname "$0")/checks.sh"
[ "$(id -u)" -eq 0 ] || skip "the Slurm daemons of this test run as root; run it as root"
# The daemons live in /usr/sbin, which a user's PATH may leave out.
export PATH="$PATH:/usr/sbin:/sbin"
for program in munged slurmctld slurmd sbatch sinfo python3; do
    command -v "$program" >/dev/null ||
        skip "$program is not installed (Debian: slurm-wlm, slurm-client, munge, python3)"
done
# shellcheck source=tests/archive_lib.sh
. "$(dirname "$0")/archive_lib.sh"

# ---- The cluster ---------------------------------------------------------------------
cluster=$scratch/cluster
mkdir -p "$cluster/state" "$cluster/spool"
daemons=()
teardown() {
    local pid i
    # The daemons that talk to munged go first, munged last.
    for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do
        pid=${daemons[i]}
        kill "$pid" 2>/dev/null || continue
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
        kill -KILL "$pid" 2>/dev/null && echo "daemon $pid did not stop on SIGTERM" >&2
        wait "$pid" 2>/dev/null
    done
    rm -rf "$scratch"
}
trap teardown EXIT
trap 'exit 1' INT TERM HUP      # so that an interrupted test still stops its daemons
start() { # LOGNAME COMMAND...: a daemon in the foreground of a background job
    "${@:2}" >"$cluster/$1.out" 2>&1 &
    daemons+=($!)
}
cluster_log() {
    tail -n 20 "$cluster"/*.out >&2
}

dd if=/dev/urandom of="$cluster/munge.key" bs=1024 count=1 status=none
chmod 400 "$cluster/munge.key"
start munged munged -F --force --socket="$cluster/munge.socket" --key-file="$cluster/munge.key" \
    --pid-file="$cluster/munged.pid" --seed-file="$cluster/munged.seed"

read -r ctld_port slurmd_port < <(python3 -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*[x.getsockname()[1] for x in s])')
host=$(hostname -s)
# 16 CPUs whatever the machine has, so that a whole array of tiny tasks starts at once
# (config_overrides keeps slurmd from draining the node for having fewer).
cat >"$cluster/slurm.conf" <<EOF
ClusterName=calattr
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$cluster/munge.socket
StateSaveLocation=$cluster/state
SlurmdSpoolDir=$cluster/spool
SlurmctldPidFile=$cluster/slurmctld.pid
SlurmdPidFile=$cluster/slurmd.pid
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/filetxt
JobCompLoc=$cluster/jobcomp.txt
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MpiDefault=none
SlurmdParameters=config_overrides
NodeName=calattr-node NodeHostname=$host NodeAddr=127.0.0.1 CPUs=16 State=UNKNOWN
PartitionName=calattr Nodes=calattr-node Default=YES MaxTime=INFINITE State=UP
EOF
# Slurm reads cgroup.conf beside slurm.conf. Its slurmd loads a cgroup plugin even with the
# plugins above, and by default picks it from the file system on /sys/fs/cgroup, refusing to
# start where none is mounted (containers, chroots, many CI machines); this cluster tracks its
# tasks without cgroups. From 24.05 on, CgroupPlugin=disabled says so. Slurm 22.05 (Debian 12)
# takes that value for a plugin's name and fails; its cgroup/v1 plugin, named explicitly,
# looks for no file system when it loads, and the plugins above never ask it for a cgroup.
read -r major minor < <(slurmd -V | sed -n 's/^slurm[^ ]* \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')
[ -n "${minor:-}" ] || { echo "FAIL: no version in slurmd -V: $(slurmd -V 2>&1)" >&2; exit 1; }
if [ $((10#$major * 100 + 10#$minor)) -ge 2405 ]; then
    echo "CgroupPlugin=disabled" >"$cluster/cgroup.conf"
else
    echo "CgroupPlugin=cgroup/v1" >"$cluster/cgroup.conf"
fi
export SLURM_CONF=$cluster/slurm.conf
for _ in $(seq 50); do [ -S "$cluster/munge.socket" ] && break; sleep 0.1; done
start slurmctld slurmctld -D -i
start slurmd slurmd -D -N calattr-node
for _ in $(seq 100); do
    [ "$(sinfo -h -o %t 2>/dev/null)" = idle ] && break
    sleep 0.2
done
if [ "$(sinfo -h -o %t 2>/dev/null)" != idle ]; then
    cluster_log
    echo "FAIL: the single-node cluster did not come up" >&2
    exit 1
fi

# submit DIR COMMAND...: runs a line of the recipe that submits the script in DIR; sets `job`.
submit() {
    local out
    out=$(cd "$1" && bash -c "${*:2}" 2>&1)
    job=${out##*Submitted batch job }
    [[ $job =~ ^[0-9]+$ ]] || { cluster_log; echo "FAIL: $*: $out" >&2; exit 1; }
}
# states JOB TASKS: waits until all TASKS tasks of JOB ended; prints "task STATE" lines.
states() {
    local n
    for _ in $(seq 300); do
        n=$(grep -c "ArrayJobId=$1 " "$cluster/jobcomp.txt" 2>/dev/null)
        [ "${n:-0}" -ge "$2" ] && break
        sleep 0.1
    done
    grep "ArrayJobId=$1 " "$cluster/jobcomp.txt" 2>/dev/null |
        sed -E 's/.*JobState=([A-Z_]+) .*ArrayTaskId=([0-9]+) .*/\2 \1/' | sort -n
}
# expect_states JOB "TASK..." "FAILED...": exactly the FAILED tasks failed, the others
# COMPLETED.
expect_states() {
    local t expected="" got
    for t in $2; do
        if [[ " $3 " == *" $t "* ]]; then expected+="$t FAILED"$'\n'; else expected+="$t COMPLETED"$'\n'; fi
    done
    got=$(states "$1" "$(wc -w <<<"$2")")
    [ "$got" = "${expected%$'\n'}" ] ||
        fail "job $1: tasks ended as $(tr '\n' ',' <<<"$got") not $(tr '\n' ',' <<<"$expected")"
}

# ---- The archive and the recipe's job --------------------------------------------------
# Twelve pairs in one folder, listed in name order: pairs 3 and 11 are broken, so with the
# recipe's array of 10 tasks exactly tasks 3 and 1 fail.
archive=$scratch/archive
for p in 00 01 02 03 04 05 06 07 08 09 10 11; do good_pair "$archive" "P$p"; done
broken_pair "$archive" P03
broken_pair "$archive" P11
echo "not a granule" >"$archive/P00_GEO1K_MS.HDF"
snapshot "$archive/P03_0250M_MS.HDF" "$archive/P11_0250M_MS.HDF" "$archive/P00_GEO1K_MS.HDF"

jobs=$scratch/jobs
mkdir "$jobs"
recipe_block "$heading" 2 >"$jobs/calattr.sbatch"
[ -s "$jobs/calattr.sbatch" ] || fail "$recipes has no job script under '## $heading'"
out=$(cd "$jobs" && bash -c "$(recipe "$heading" 1 "$archive")" 2>&1)
[ "$out" = 0 ] || fail "listing the pairs printed: $out"
submit_line=$(recipe_block "$heading" 3 | grep '^sbatch ')
submit "$jobs" "$submit_line"
first=$job
expect_states "$first" "$(seq 0 9)" "1 3"
expect_annotated "$archive"/P{00,01,02,04,05,06,07,08,09,10}_{0250M,1000M}_MS.HDF \
    "$archive"/P{03,11}_1000M_MS.HDF
expect_unchanged "$archive/P03_0250M_MS.HDF" "$archive/P11_0250M_MS.HDF" "$archive/P00_GEO1K_MS.HDF"
for t in 1 3; do
    grep -qF "[ERROR] $archive/P$([ $t = 1 ] && echo 11 || echo 03)_0250M_MS.HDF: " \
        "$jobs/calattr-${first}_$t.log" || fail "the log of task $t does not name its failed pair"
done

# ---- The recipe's retry of the failed pairs --------------------------------------------
cp "$reference/fresh_0250M_MS.HDF" "$archive/P03_0250M_MS.HDF"
cp "$reference/fresh_0250M_MS.HDF" "$archive/P11_0250M_MS.HDF"
retry=$(recipe_block "$heading" 4)
submit "$jobs" "${retry//JOBID/$first}"
expect_states "$job" "$(seq 0 9)" ""
[ "$(tr -cd '\0' <"$jobs/retry.list" | wc -c)" -eq 4 ] || fail "the retry list is not the 2 failed pairs"
expect_annotated "$archive"/P*_0250M_MS.HDF "$archive"/P*_1000M_MS.HDF
expect_unchanged "$archive/P00_GEO1K_MS.HDF"

# ---- Any array size covers every pair; a list that is not there fails every task -------
# Pairs that arrived since, listed again and run by an array of 3 tasks numbered from 5.
for p in 12 13 14 15; do good_pair "$archive" "P$p"; done
(cd "$jobs" && bash -c "$(recipe "$heading" 1 "$archive")" >/dev/null 2>&1)
submit "$jobs" "sbatch --array=5-7 calattr.sbatch"
expect_states "$job" "5 6 7" ""
expect_annotated "$archive"/P*_0250M_MS.HDF "$archive"/P*_1000M_MS.HDF

# All four submitted at once: each is a whole array of failing tasks.
declare -A job_of
for case in missing empty odd step; do
    mkdir "$jobs/$case"
    cp "$jobs/calattr.sbatch" "$jobs/$case/"
    case $case in
    empty) : >"$jobs/$case/pairs.list" ;;
    odd) printf '%s\0' "$archive/P00_0250M_MS.HDF" >"$jobs/$case/pairs.list" ;;
    step) cp "$jobs/pairs.list" "$jobs/$case/" ;;
    esac
    if [ $case = step ]; then
        submit "$jobs/$case" "sbatch --array=0-6:2 calattr.sbatch"
    else
        submit "$jobs/$case" "$submit_line"
    fi
    job_of[$case]=$job
done
for case in missing empty odd step; do
    job=${job_of[$case]}
    if [ $case = step ]; then
        expect_states "$job" "0 2 4 6" "0 2 4 6"
        want="the array must be one range"
    else
        expect_states "$job" "$(seq 0 9)" "$(seq -s ' ' 0 9)"
        want="pairs.list: "
    fi
    grep -qF "calattr.sbatch: $want" "$jobs/$case/calattr-${job}_0.log" ||
        fail "$case: the log does not say why: $(cat "$jobs/$case/calattr-${job}_0.log")"
done

finish "Slurm job array"
