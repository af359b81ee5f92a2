#!/usr/bin/env python3
"""Copying a folder out of a snapshot through the plug-in as the file manager
does (wfx-host copy-folder: the operation's start, the tree listed, one
FsGetFileW per file, its end) against `restic.exe restore` of the same folder,
both under Wine with the same restic.exe, in one run. Two folders: 1,000 files
of 1-20 KB, and a tree of 100 folders of 10 such files. Writes the results in
Google Benchmark's JSON shape, which scripts/bench collects:

    bench/folder_copy_bench.py --build BUILD --out FILE [--repetitions N]

Each repetition is a new host process, so the snapshot is not read yet: the
host lists the snapshot folder first (as the file manager's panel shows it
before the copy; not timed), then the copy is timed. Times are wall-clock
medians and include restic's start and key derivation.
"""

import argparse
import os
import random
import shutil

import bench_support as bench
from bench_support import harness, make_repository

ALIAS = "bench"
NAME = "folder_copy"
FOLDERS = {"flat_1000_files": "flat", "tree_100_folders_of_10": "tree"}


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--repetitions", type=int, default=1)
    return parser.parse_args()


def write_source(root):
    rng = random.Random(4711)
    for i in range(1000):
        make_repository.write(root, "flat/file %04d.txt" % i, rng.randbytes(rng.randint(1024, 20 * 1024)))
    for folder in range(100):
        for i in range(10):
            make_repository.write(root, "tree/folder %03d/file %d.txt" % (folder, i),
                                  rng.randbytes(rng.randint(1024, 20 * 1024)))


def files_below(root):
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                found[os.path.relpath(os.path.join(folder, name), root)] = f.read()
    return found


def main():
    options = parse_arguments()
    with bench.session(options.build) as (host, work):
        repository = os.path.join(work, "repo")
        password = make_repository.DEFAULT_PASSWORD
        make_repository.restic(repository, password, "init", "-q")
        write_source(os.path.join(work, "source"))
        make_repository.restic(repository, password, "backup", "-q", "--host", "bench", "flat", "tree",
                               cwd=os.path.join(work, "source"))
        shutil.rmtree(os.path.join(work, "source"))
        snapshot = make_repository.snapshots(repository, password)[0]
        profile = bench.profile(work, [(ALIAS, repository)], log_path="")  # as installed: no log
        snapshot_folder = "\\%s\\ids\\%s" % (ALIAS, snapshot["short_id"])

        benchmarks = []
        for case, folder in FOLDERS.items():
            plugin_ms, baseline_ms = [], []
            for repetition in range(options.repetitions):
                baseline = os.path.join(work, "baseline")
                local = os.path.join(work, "plugin")
                for path in (baseline, local):
                    shutil.rmtree(path, ignore_errors=True)

                def restic_restore():
                    baseline_ms.extend(bench.time_restic(
                        host, repository, password,
                        ["restore", "--no-lock", "%s:/%s" % (snapshot["id"], folder), "--target",
                         harness.windows_path(baseline)], 1, lambda done: done.returncode == 0))

                def plugin_copy():
                    script = [" ".join(harness.quote(a) for a in command) for command in [
                        ("ls", snapshot_folder),
                        ("time", "copy-folder", snapshot_folder, folder, harness.windows_path(local))]]
                    plugin_ms.append(bench.timed(bench.run_script(profile, script, answers=[password]))[-1])

                # Each first in turn, after a sync: a run finds what the run before wrote being flushed.
                for run in ((restic_restore, plugin_copy) if repetition % 2 == 0 else (plugin_copy, restic_restore)):
                    os.sync()
                    run()
                if files_below(local) != files_below(baseline):
                    bench.fail("the plug-in's copy of %s differs from restic restore's" % folder)
            base = bench.median_row("%s/%s/baseline_restic_restore" % (NAME, case), baseline_ms)
            own = bench.median_row("%s/%s/plugin_copy_folder" % (NAME, case), plugin_ms)
            benchmarks += [base, own]
            print("%s %s: plug-in %.0f ms, restic restore %.0f ms: %.2fx" % (
                NAME, case, own["real_time"], base["real_time"], own["real_time"] / base["real_time"]))
    bench.write_results(options.out, benchmarks, library_build_type="release")


if __name__ == "__main__":
    main()
