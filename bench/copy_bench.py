#!/usr/bin/env python3
"""Copying a 100 MiB file out of a snapshot through the plug-in (FsGetFileW in
wfx-host) against `restic.exe dump` of the same file redirected to a file, both
under Wine with the same restic.exe, alternating in one run. Writes the results
in Google Benchmark's JSON shape, which scripts/bench collects:

    bench/copy_bench.py --build BUILD --out FILE [--repetitions N]

BUILD is a win64 build folder holding Tarnwick.wfx64 and wfx-host.exe; its
Wine prefix is BUILD/wineprefix (start a persistent wineserver for it first, as
scripts/bench does). Times are wall-clock medians: each includes one restic.exe
start and its key derivation. The plug-in's time is the FsGetFileW call alone,
after a listing in the same host process has checked restic and remembered the
password, as when a user browses to a file and copies it.
"""

import argparse
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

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
    median = statistics.median(times_ms)
    return {"name": "%s/%s" % (NAME, name), "run_name": "%s/%s" % (NAME, name), "run_type": "iteration",
            "repetitions": 1, "iterations": len(times_ms), "real_time": median, "cpu_time": median,
            "time_unit": "ms", "bytes_per_second": SIZE / (median / 1000.0),
            "times_ms": [round(t, 1) for t in times_ms]}


def main():
    options = parse_arguments()
    build = os.path.abspath(options.build)
    os.environ.update({
        "TARNWICK_WFX_HOST": os.path.join(build, "tools", "wfx-host", "wfx-host.exe"),
        "TARNWICK_PLUGIN": os.path.join(build, "src", "plugin", "Tarnwick.wfx64"),
        "TARNWICK_WINE": os.environ.get("TARNWICK_WINE64", "/usr/lib/wine/wine64"),
        "TARNWICK_BITS": "64", "TARNWICK_BUILD_DIR": build, "TARNWICK_SOURCE_DIR": ROOT,
    })
    import harness
    import make_repository

    wine = harness.Build.get()
    work = tempfile.mkdtemp(prefix="copy-bench-")
    try:
        repository = os.path.join(work, "repo")
        password = make_repository.DEFAULT_PASSWORD
        make_repository.restic(repository, password, "init", "-q")
        make_repository.write(os.path.join(work, "source"), "large.bin", random.Random(4711).randbytes(SIZE))
        make_repository.restic(repository, password, "backup", "-q", "--host", "bench", "large.bin",
                               cwd=os.path.join(work, "source"))
        shutil.rmtree(os.path.join(work, "source"))
        snapshot = make_repository.snapshots(repository, password)[0]

        profile = harness.Profile(parent=work)
        profile.write_ini(repositories=[(ALIAS, harness.windows_path(repository))])
        remote = "\\%s\\ids\\%s\\large.bin" % (ALIAS, snapshot["short_id"])
        local = os.path.join(work, "plugin.bin")
        restic_env = dict(wine.env, RESTIC_REPOSITORY=harness.windows_path(repository), RESTIC_PASSWORD=password)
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
                done = subprocess.run([wine.wine, wine.restic_exe, "dump", "--no-lock", snapshot["id"], "/large.bin"],
                                      env=restic_env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE)
                baseline_ms.append((time.perf_counter() - started) * 1000.0)
            if done.returncode != 0 or os.path.getsize(baseline_file) != SIZE:
                raise RuntimeError("restic dump failed: " + done.stderr.decode(errors="replace"))

            result = profile.run("script", write_script(work, [("ls", "\\%s\\ids" % ALIAS),
                                                               ("time", "get", remote, harness.windows_path(local),
                                                                "1")]),
                                 answers=[password], options=["--remote-size", str(SIZE)])
            lines = result.lines
            if "result 0" not in lines or os.path.getsize(local) != SIZE:
                raise RuntimeError("the plug-in's copy failed:\n" + str(result))
            plugin_ms.append(float([l for l in lines if l.startswith("time ")][-1].split()[1]))
            if os.path.exists(profile.log_path):
                os.remove(profile.log_path)  # keep the log from growing across repetitions

        with open(baseline_file, "rb") as a, open(local, "rb") as b:
            if a.read() != b.read():
                raise RuntimeError("the plug-in's copy differs from restic dump's output")
        benchmarks = [entry("baseline_restic_dump", baseline_ms), entry("plugin_FsGetFileW", plugin_ms)]
        slowdown = benchmarks[1]["real_time"] / benchmarks[0]["real_time"]
        report = {
            "context": {"date": time.strftime("%Y-%m-%dT%H:%M:%S%z"), "host_name": socket.gethostname(),
                        "executable": "bench/copy_bench.py", "num_cpus": os.cpu_count(),
                        "load_avg": list(os.getloadavg()), "library_build_type": "release"},
            "benchmarks": benchmarks,
            "slowdown_against_baseline": slowdown,
        }
        with open(options.out, "w") as f:
            json.dump(report, f, indent=1)
        print("%s: plug-in %.0f ms, restic dump %.0f ms (median of %d): %.3fx" % (
            NAME, benchmarks[1]["real_time"], benchmarks[0]["real_time"], options.repetitions, slowdown))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def write_script(folder, commands):
    import harness
    import scenario
    path = os.path.join(folder, "script.txt")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(" ".join(scenario.quote(a) for a in c) for c in commands) + "\n")
    return harness.windows_path(path)


if __name__ == "__main__":
    sys.exit(main())
