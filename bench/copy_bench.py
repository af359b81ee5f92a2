#!/usr/bin/env python3
"""Copying a 100 MiB file out of a snapshot through the plug-in (FsGetFileW in
wfx-host) against `restic.exe dump` of the same file redirected to a file, both
under Wine with the same restic.exe, alternating in one run. Writes the results
in Google Benchmark's JSON shape, which scripts/bench collects:

    bench/copy_bench.py --build BUILD --out FILE [--repetitions N]

BUILD is a win64 build folder holding Tarnwick.wfx64 and wfx-host.exe; its
Wine prefix is BUILD/wineprefix (scripts/bench runs a wineserver for it; run
alone, the benchmark starts its own). Times are wall-clock medians: each includes one restic.exe
start and its key derivation. The plug-in's time is the FsGetFileW call alone,
after a listing in the same host process has checked restic and remembered the
password, as when a user browses to a file and copies it.
"""

import argparse
import os
import random
import shutil
import subprocess
import time

import bench_support as bench
from bench_support import harness, make_repository

SIZE = 100 * 1024 * 1024
ALIAS = "bench"
NAME = "copy_100MiB"


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--repetitions", type=int, default=5)
    return parser.parse_args()


def entry(name, times_ms):
    row = bench.median_row("%s/%s" % (NAME, name), times_ms, repetitions=1, times_ms=[round(t, 1) for t in times_ms])
    row["bytes_per_second"] = SIZE / (row["real_time"] / 1000.0)
    return row


def main():
    options = parse_arguments()
    with bench.session(options.build) as (host, work):
        repository = os.path.join(work, "repo")
        password = make_repository.DEFAULT_PASSWORD
        make_repository.restic(repository, password, "init", "-q")
        make_repository.write(os.path.join(work, "source"), "large.bin", random.Random(4711).randbytes(SIZE))
        make_repository.restic(repository, password, "backup", "-q", "--host", "bench", "large.bin",
                               cwd=os.path.join(work, "source"))
        shutil.rmtree(os.path.join(work, "source"))
        snapshot = make_repository.snapshots(repository, password)[0]

        profile = bench.profile(work, [(ALIAS, repository)])
        remote = "\\%s\\ids\\%s\\large.bin" % (ALIAS, snapshot["short_id"])
        local = os.path.join(work, "plugin.bin")
        script = [" ".join(harness.quote(a) for a in command)
                  for command in [("ls", "\\%s\\ids" % ALIAS), ("time", "get", remote, harness.windows_path(local), "1")]]
        restic_env = dict(host.env, RESTIC_REPOSITORY=harness.windows_path(repository), RESTIC_PASSWORD=password)
        baseline_file = os.path.join(work, "dump.bin")

        plugin_ms, baseline_ms = [], []
        for _ in range(options.repetitions):
            # Both write a new file: replacing the last 100 MiB copy frees its blocks (about 0.1 s
            # here), which the plug-in's move would pay inside its time and the baseline's
            # truncation outside it.
            for path in (baseline_file, local):
                if os.path.exists(path):
                    os.remove(path)
            with open(baseline_file, "wb") as out:
                started = time.perf_counter()
                done = subprocess.run([host.wine, host.restic_exe, "dump", "--no-lock", snapshot["id"], "/large.bin"],
                                      env=restic_env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE)
                baseline_ms.append((time.perf_counter() - started) * 1000.0)
            if done.returncode != 0 or os.path.getsize(baseline_file) != SIZE:
                bench.fail("restic dump failed: " + done.stderr.decode(errors="replace"))

            result = bench.run_script(profile, script, answers=[password], options=["--remote-size", str(SIZE)])
            if "result 0" not in result.lines or os.path.getsize(local) != SIZE:
                bench.fail("the plug-in's copy failed:\n" + str(result))
            plugin_ms.append(bench.timed(result)[-1])
            if os.path.exists(profile.log_path):
                os.remove(profile.log_path)  # keep the log from growing across repetitions

        with open(baseline_file, "rb") as a, open(local, "rb") as b:
            if a.read() != b.read():
                bench.fail("the plug-in's copy differs from restic dump's output")

    benchmarks = [entry("baseline_restic_dump", baseline_ms), entry("plugin_FsGetFileW", plugin_ms)]
    slowdown = benchmarks[1]["real_time"] / benchmarks[0]["real_time"]
    bench.write_results(options.out, benchmarks, library_build_type="release", slowdown_against_baseline=slowdown)
    print("%s: plug-in %.0f ms, restic dump %.0f ms (median of %d): %.3fx" % (
        NAME, benchmarks[1]["real_time"], benchmarks[0]["real_time"], options.repetitions, slowdown))


if __name__ == "__main__":
    main()
