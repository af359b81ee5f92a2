#!/usr/bin/env python3
"""Copying a 100 MiB file out of a snapshot through the plug-in (FsGetFileW in
wfx-host) against `restic.exe dump` of the same file redirected to a file, both
under Wine with the same restic.exe, alternating in one run; the snapshot has
no background read, so the copy learns what the name is from the host's remote
information alone. Then a 1 GiB file (a repository made once in the bench
cache): `restic.exe dump` into a file, `restic.exe restore ID:/folder --include
/large.bin` (which reads in parallel) and the plug-in, against the faster of the
two. Writes the results in Google Benchmark's JSON shape, which scripts/bench
collects:

    bench/copy_bench.py --build BUILD --out FILE [--repetitions N] [--large-repetitions N]

BUILD is a win64 build folder holding Tarnwick.wfx64 and wfx-host.exe; its
Wine prefix is BUILD/wineprefix (scripts/bench runs a wineserver for it; run
alone, the benchmark starts its own). Times are wall-clock medians: each includes one restic.exe
start and its key derivation. The plug-in's time is the FsGetFileW call alone,
after a listing in the same host process has checked restic and remembered the
password, as when a user browses to a file and copies it.
"""

import argparse
import hashlib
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
LARGE_SIZE = 1024 * 1024 * 1024
LARGE_NAME = "copy_1GiB"
LARGE_CACHE = "/var/cache/tarnwick/bench/large-file" if os.access("/var/cache/tarnwick", os.W_OK) else \
    os.path.join(bench.HERE, "..", "build", "bench", "large-file")


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--large-repetitions", type=int, default=1, help="rounds of the 1 GiB rows (0: none)")
    return parser.parse_args()


def large_repository():
    """A repository holding one 1 GiB file of random bytes (folder/large.bin), made once per
    machine in the bench cache (it takes minutes): (repository, snapshot id)."""
    repository = os.path.join(LARGE_CACHE, "repo")
    done = os.path.join(LARGE_CACHE, "snapshot-id")
    if not os.path.exists(done):
        shutil.rmtree(LARGE_CACHE, ignore_errors=True)
        source = os.path.join(LARGE_CACHE, "source", "folder")
        os.makedirs(source)
        generator = random.Random(1024)
        with open(os.path.join(source, "large.bin"), "wb") as f:
            for _ in range(LARGE_SIZE // (64 * 1024 * 1024)):
                f.write(generator.randbytes(64 * 1024 * 1024))
        password = make_repository.DEFAULT_PASSWORD
        make_repository.restic(repository, password, "init", "-q")
        make_repository.restic(repository, password, "backup", "-q", "--host", "bench", "folder",
                               cwd=os.path.dirname(source))
        shutil.rmtree(os.path.dirname(source))
        with open(done, "w") as f:
            f.write(make_repository.snapshots(repository, password)[0]["id"])
    with open(done) as f:
        return repository, f.read().strip()


def entry(name, times_ms, group=NAME, size=SIZE):
    row = bench.median_row("%s/%s" % (group, name), times_ms, repetitions=1, times_ms=[round(t, 1) for t in times_ms])
    row["bytes_per_second"] = size / (row["real_time"] / 1000.0)
    return row


def timed_restic(host, env, args, stdout=subprocess.DEVNULL):
    """One restic.exe run under Wine: its wall time in ms (fails the benchmark when restic fails)."""
    started = time.perf_counter()
    done = subprocess.run([host.wine, host.restic_exe] + args, env=env, stdin=subprocess.DEVNULL, stdout=stdout,
                          stderr=subprocess.PIPE)
    elapsed = (time.perf_counter() - started) * 1000.0
    if done.returncode != 0:
        bench.fail("restic %s failed: %s" % (args[0], done.stderr.decode(errors="replace")))
    return elapsed


def digest(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def large_rows(host, work, rounds):
    """The 1 GiB rows: restic dump, restic restore, the faster of them (the baseline) and the plug-in."""
    repository, snapshot = large_repository()
    password = make_repository.DEFAULT_PASSWORD
    restic_env = dict(host.env, RESTIC_REPOSITORY=harness.windows_path(repository), RESTIC_PASSWORD=password)
    profile = bench.profile(work, [(ALIAS, repository)])
    local = os.path.join(work, "plugin-large.bin")
    dumped = os.path.join(work, "dump-large.bin")
    restored = os.path.join(work, "restored")
    script = [" ".join(harness.quote(a) for a in command)
              for command in [("ls", "\\%s\\ids" % ALIAS),
                              ("time", "get", "\\%s\\ids\\%s\\folder\\large.bin" % (ALIAS, snapshot[:8]),
                               harness.windows_path(local), "1")]]
    times = {"restic_dump": [], "restic_restore": [], "plugin_FsGetFileW": []}

    def plugin():
        result = bench.run_script(profile, script, answers=[password], options=["--remote-size", str(LARGE_SIZE)],
                                  timeout=3600)
        if "result 0" not in result.lines:
            bench.fail("the plug-in's 1 GiB copy failed:\n" + str(result))
        if os.path.exists(profile.log_path):
            os.remove(profile.log_path)
        return bench.timed(result)[-1]

    def dump():
        with open(dumped, "wb") as out:
            return timed_restic(host, restic_env, ["dump", "--no-lock", snapshot, "/folder/large.bin"], out)

    def restore():
        return timed_restic(host, restic_env, ["restore", "--no-lock", snapshot + ":/folder", "--include",
                                               "/large.bin", "--target", harness.windows_path(restored)])

    runs = [("restic_dump", dump), ("restic_restore", restore), ("plugin_FsGetFileW", plugin)]
    for round_number in range(rounds):
        for path in (dumped, local):
            if os.path.exists(path):
                os.remove(path)
        shutil.rmtree(restored, ignore_errors=True)
        # Each round in another order: a run finds what the runs before it wrote still being flushed.
        for name, run in runs[round_number % 3:] + runs[:round_number % 3]:
            os.sync()
            times[name].append(run())
        sums = {digest(p) for p in (dumped, local, os.path.join(restored, "large.bin"))}
        if len(sums) != 1:
            bench.fail("the 1 GiB copies differ")
    for path in (dumped, local):
        os.remove(path)
    shutil.rmtree(restored, ignore_errors=True)
    rows = [entry(name, t, LARGE_NAME, LARGE_SIZE) for name, t in times.items()]
    faster = min(rows[:2], key=lambda r: r["real_time"])
    baseline = entry("baseline_faster_of_dump_and_restore", times[faster["name"].split("/")[-1]], LARGE_NAME,
                     LARGE_SIZE)
    baseline["note"] = faster["name"].split("/")[-1]
    return [baseline] + rows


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

        large = large_rows(host, work, options.large_repetitions) if options.large_repetitions > 0 else []

    benchmarks = [entry("baseline_restic_dump", baseline_ms), entry("plugin_FsGetFileW", plugin_ms)] + large
    slowdown = benchmarks[1]["real_time"] / benchmarks[0]["real_time"]
    bench.write_results(options.out, benchmarks, library_build_type="release", slowdown_against_baseline=slowdown)
    print("%s: plug-in %.0f ms, restic dump %.0f ms (median of %d): %.3fx" % (
        NAME, benchmarks[1]["real_time"], benchmarks[0]["real_time"], options.repetitions, slowdown))
    for row in large:
        print("%s: %.0f ms%s" % (row["name"], row["real_time"], " (%s)" % row["note"] if "note" in row else ""))
    if large:
        print("%s: plug-in %.3fx the faster of dump and restore" % (
            LARGE_NAME, large[3]["real_time"] / large[0]["real_time"]))


if __name__ == "__main__":
    main()
