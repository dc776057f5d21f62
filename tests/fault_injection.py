#!/usr/bin/env python3
"""Kills fy-calattr's process for a granule, or fails the call, at every write-type system call
it makes on a small granule pair, then checks what a reader finds before any rerun and after
one clean rerun. A granule's write-type calls all come from its commit, which runs on one
thread (strace counts calls per thread), so a call is singled out by its granule and its
number among that granule's calls of the same name (strace -P).

Before the rerun: every dataset whose data can be read holds its original data, and each
granule opens, unless the process was killed between two in-place writes of a commit (those
points are counted and listed); a version 3 granule killed while marked as open for writing
must not open at all. Either way the run ends with status 2 and the other granule is
annotated; a failed call (ENOSPC, EIO) leaves the granule it struck exactly as it was.
A kill while one granule's commit ran beside the other granule's work may instead end with
status 0 and both granules done, when the granules' retry in processes of their own gets past
the point of the kill, each granule run again warned of. After the rerun: status 0, both granules byte-identical to those of an
uninterrupted run, readable by h5dump with their original data, and nothing else in their
directory.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

# Every call through which a process changes a file or a directory.
WRITE_CALLS = ["write", "writev", "pwrite64", "pwritev", "pwritev2", "fsync", "fdatasync",
               "sync_file_range", "ftruncate", "truncate", "fallocate", "rename", "renameat",
               "renameat2", "unlink", "unlinkat", "link", "linkat", "symlink", "symlinkat",
               "mkdir", "mkdirat", "msync"]
FAULTS = ["signal=KILL", "error=ENOSPC", "error=EIO"]
GRANULES = {
    "granule_250m.h5": ["EV_250_RefSB_b1", "EV_250_RefSB_b2", "EV_250_RefSB_b3", "EV_250_RefSB_b4"],
    "granule_1000m.h5": ["EV_250_Aggr.1KM_RefSB", "EV_1KM_RefSB"],
}
CALL_LINE = re.compile(r"^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+)")
FD_PATH = re.compile(r"^\d+<([^>]*)>")


def run(args, **kwargs):
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)


class Checker:
    def __init__(self, opts):
        self.opts = opts
        self.failures = []
        env = dict(os.environ)
        # LeakSanitizer cannot run under ptrace; the clean reruns still check for leaks.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        self.traced_env = env

    def fail(self, where, what):
        self.failures.append(f"{where}: {what}")

    def tool(self, directory):
        return [self.opts.tool] + [os.path.join(directory, g) for g in GRANULES]

    def data_dump(self, path, dataset):
        """The dataset's data as h5dump prints it, attributes left out; None when unreadable."""
        r = run([self.opts.h5dump, "-A", "0", "-d", "/" + dataset, path])
        if r.returncode != 0:
            return None
        return r.stdout.split(b"\n", 1)[1]  # the first line names the file

    def opens(self, path):
        return run([self.opts.h5dump, "-H", path]).returncode == 0


def fresh_copy(src, dst):
    shutil.rmtree(dst, ignore_errors=True)
    shutil.copytree(src, dst)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def trace_clean_run(checker, pristine, work):
    """The write-type calls of an uninterrupted run, each labelled with its commit step."""
    fresh_copy(pristine, work)
    log = os.path.join(work, "..", "trace.log")
    r = run([checker.opts.strace, "-f", "-y", "-o", log, "-e", "trace=" + ",".join(WRITE_CALLS)]
            + checker.tool(work), env=checker.traced_env)
    if r.returncode != 0:
        sys.exit(f"uninterrupted run under strace failed: {r.stderr.decode(errors='replace')}")
    sizes = {g: os.path.getsize(os.path.join(pristine, g)) for g in GRANULES}
    calls, counts, step = [], {}, {}
    with open(log) as f:
        for line in f:
            m = CALL_LINE.match(line)
            if not m or m.group(1) not in WRITE_CALLS:
                continue
            name, args = m.group(1), m.group(2)
            fd = FD_PATH.match(args)
            # The sanitizers' runtime probes memory by writing to a pipe of its own (on each
            # virtual call it checks); those writes are not the tool's.
            if fd and fd.group(1).startswith("pipe:"):
                continue
            granule = os.path.basename(fd.group(1)) if fd else None
            if granule not in GRANULES:
                continue  # the granule process's notes to its parent, on a pipe: no file changes
            counts[(granule, name)] = counts.get((granule, name), 0) + 1
            label = "other"
            if granule in GRANULES:
                s = step.setdefault(granule, {"pwrites": 0, "in_place": 0, "fsyncs": 0})
                if name == "pwrite64":
                    s["pwrites"] += 1
                    offset = int(args.rsplit(",", 1)[1])
                    if s["pwrites"] == 1:
                        label = "record"
                    elif offset < sizes[granule]:
                        s["in_place"] += 1
                        label = f"in-place write {s['in_place']}"
                    else:
                        label = "write past the old end"
                elif name in ("fsync", "fdatasync"):
                    s["fsyncs"] += 1
                    label = ["sync of the record", "sync of the new blocks and the superblock",
                             "sync of the in-place writes",
                             "sync of the unmarked superblock"][min(s["fsyncs"], 4) - 1]
                else:
                    label = name
            calls.append((name, counts[(granule, name)], granule, label))
    return calls


def marked_open_for_writing(path):
    """A version 3 superblock whose flags say the file is open for writing."""
    head = read(path)[:12]
    return len(head) == 12 and head[8] == 3 and head[11] & 1 != 0


def check_after_fault(checker, where, fault, call, result, work, pristine, clean, pristine_data):
    name, n, granule, label = call
    killed = fault == "signal=KILL"
    # Killed after some in-place writes of a commit and before the rest: the only points where
    # a granule may not open until the next run completes the commit. A version 3 granule is
    # marked as open for writing over that whole stretch, and then must not open at all: no
    # other program may cut its update record off.
    marked = killed and marked_open_for_writing(os.path.join(work, granule))
    mid_in_place = marked or (killed and label.startswith("in-place write") and label != "in-place write 1")
    if marked and checker.opens(os.path.join(work, granule)):
        checker.fail(where, f"{granule} is marked as open for writing, yet it opens")
    unopenable = []
    # A process killed while one granule's commit ran beside the other granule's work has each
    # granule it left unfinished run again in a process of its own. When that retry gets past
    # the point of the kill (a completing open makes other calls than a commit), the run ends
    # with status 0, the struck granule done as the clean run does it, and one warning for each
    # granule run again, saying how its first attempt ended; nothing else is said.
    retried = killed and result.returncode == 0
    if retried:
        lines = result.stderr.splitlines()
        for line in lines:
            if not (line.startswith(b"[WARNING] ") and b": the tool's process was killed by signal 9 (SIGKILL) " in line
                    and line.endswith(b"; a second attempt completed the granule")):
                checker.fail(where, f"status 0, yet a report: {line!r}")
        if not any(line.startswith(b"[WARNING] " + os.path.join(work, granule).encode() + b": ") for line in lines):
            checker.fail(where, f"status 0, yet the retry of {granule} is not told: {result.stderr!r}")
        if read(os.path.join(work, granule)) != read(os.path.join(clean, granule)):
            checker.fail(where, f"status 0, yet {granule} is not annotated")
    else:
        if result.returncode != 2:
            checker.fail(where, f"expected status 2, got {result.returncode}")
        if killed and b"killed by signal 9 (SIGKILL)" not in result.stderr:
            checker.fail(where, f"the killed granule process is not reported: {result.stderr!r}")
    for g, datasets in GRANULES.items():
        path = os.path.join(work, g)
        readable = 0
        for d in datasets:
            data = checker.data_dump(path, d)
            if data is not None:
                readable += 1
                if data != pristine_data[(g, d)]:
                    checker.fail(where, f"{g} {d}: data changed")
        opens = checker.opens(path) and readable == len(datasets)
        if not opens:
            unopenable.append(g)
            if not (mid_in_place and g == granule):
                checker.fail(where, f"{g} cannot be opened or read")
        now = read(path)
        if not killed and g == granule and now != read(os.path.join(pristine, g)):
            checker.fail(where, f"{g} changed although its update failed")
        if g != granule and now != read(os.path.join(clean, g)):
            checker.fail(where, f"{g} not annotated although its update did not fail")
    return mid_in_place, unopenable


def check_rerun(checker, where, work, clean, pristine_data):
    r = run(checker.tool(work))
    if r.returncode != 0:
        checker.fail(where, f"rerun: status {r.returncode}: {r.stderr.decode(errors='replace')}")
    if sorted(os.listdir(work)) != sorted(GRANULES):
        checker.fail(where, f"rerun: directory holds {sorted(os.listdir(work))}")
    for g, datasets in GRANULES.items():
        path = os.path.join(work, g)
        if read(path) != read(os.path.join(clean, g)):
            checker.fail(where, f"rerun: {g} differs from an uninterrupted run's")
        if run([checker.opts.h5dump, path]).returncode != 0:
            checker.fail(where, f"rerun: h5dump cannot read {g}")
        for d in datasets:
            if checker.data_dump(path, d) != pristine_data[(g, d)]:
                checker.fail(where, f"rerun: {g} {d}: data changed")


def inject_all(checker, fmt, root):
    base = os.path.join(root, fmt)
    pristine, clean, work = (os.path.join(base, d) for d in ("pristine", "clean", "work"))
    shutil.rmtree(base, ignore_errors=True)
    os.makedirs(pristine)
    fmt_flags = ["--latest"] if fmt == "latest" else []
    r = run([checker.opts.make_granules, *fmt_flags, *(os.path.join(pristine, g) for g in GRANULES)])
    if r.returncode != 0:
        sys.exit(f"cannot make granules: {r.stderr.decode(errors='replace')}")
    fresh_copy(pristine, clean)
    r = run(checker.tool(clean))
    if r.returncode != 0:
        sys.exit(f"uninterrupted run failed: {r.stderr.decode(errors='replace')}")
    pristine_data = {(g, d): checker.data_dump(os.path.join(pristine, g), d)
                     for g, ds in GRANULES.items() for d in ds}

    calls = trace_clean_run(checker, pristine, work)
    points, mid_in_place_points = 0, []
    for call in calls:
        name, n, granule, label = call
        for fault in FAULTS:
            where = f"{fmt}: {fault} at {name} #{n} ({granule or 'no granule'}: {label})"
            fresh_copy(pristine, work)
            result = run([checker.opts.strace, "-f", "-o", "/dev/null", "-P", os.path.join(work, granule),
                          "-e", "trace=" + name,
                          "-e", f"inject={name}:{fault}:when={n}"] + checker.tool(work),
                         env=checker.traced_env)
            points += 1
            mid, unopenable = check_after_fault(checker, where, fault, call, result, work,
                                                pristine, clean, pristine_data)
            if mid:
                mid_in_place_points.append((where, unopenable))
            check_rerun(checker, where, work, clean, pristine_data)
    print(f"{fmt}: {len(calls)} write-type calls in an uninterrupted run, "
          f"{points} injection points tried")
    print(f"{fmt}: {len(mid_in_place_points)} kill points inside the in-place step of a commit, "
          f"{sum(1 for _, u in mid_in_place_points if u)} of them left a granule unopenable until rerun")
    for where, unopenable in mid_in_place_points:
        print(f"    {where}: {'unopenable: ' + ', '.join(unopenable) if unopenable else 'opens'}")
    return points


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--tool", required=True)
    p.add_argument("--make-granules", required=True)
    p.add_argument("--strace", required=True)
    p.add_argument("--h5dump", required=True)
    p.add_argument("--workdir", required=True)
    opts = p.parse_args()
    checker = Checker(opts)
    total = sum(inject_all(checker, fmt, opts.workdir) for fmt in ("old", "latest"))
    print(f"{total} injection points tried in all")
    if checker.failures:
        print(f"{len(checker.failures)} problems:")
        for f in checker.failures:
            print("  " + f)
        return 1
    shutil.rmtree(opts.workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
