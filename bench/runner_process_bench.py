#!/usr/bin/python3
"""The runner under Wine: run_restic around `restic.exe version` against
starting the same program directly, and the line sink's rate on a
200,000-line `ls` output of the stand-in against plain blocking reads of the
same pipe (the win64 build's runner_bench.exe does the timing).

    bench/runner_process_bench.py --build BUILD [--out FILE] [--runs N]

The results are written in Google Benchmark's JSON shape (cpu_time holds the
wall time) for scripts/bench, whose table shows baseline time / own time.
"""

import argparse
import json
import os
import subprocess

import bench_support as bench
from bench_support import harness, row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--out")
    parser.add_argument("--runs", type=int, default=10)
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    program = os.path.join(build, "tests", "stand-in-restic", "runner_bench.exe")
    stand_in = os.path.join(build, "stand-in", "restic.exe")
    for path in (program, stand_in):
        if not os.path.exists(path):
            raise SystemExit("runner_process_bench: %s is missing (build runner_bench and stand_in_restic)" % path)
    os.environ.setdefault("TARNWICK_WFX_HOST", os.path.join(build, "tools", "wfx-host", "wfx-host.exe"))
    os.environ.setdefault("TARNWICK_PLUGIN", program)
    os.environ.setdefault("TARNWICK_WINE", os.environ.get("TARNWICK_WINE64", "/usr/lib/wine/wine64"))
    os.environ.setdefault("TARNWICK_BUILD_DIR", build)
    host = harness.Build.get()
    done = subprocess.run([host.wine, program, harness.windows_path(host.restic_exe), harness.windows_path(stand_in),
                           str(options.runs)], env=host.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=1200)
    lines = [line for line in done.stdout.decode(errors="replace").splitlines() if line.startswith("{")]
    if done.returncode != 0 or not lines:
        raise SystemExit("runner_process_bench: runner_bench failed (%d): %s" % (
            done.returncode, done.stderr.decode(errors="replace")[-2000:]))
    figures = json.loads(lines[-1])
    benchmarks = [
        row("runner_version/run_restic", figures["run_restic_version_ms"]),
        row("runner_version/baseline_direct_start", figures["direct_version_ms"]),
        row("runner_ls_lines/line_sink", figures["sink_ms"], items_per_second=figures["sink_lines_per_s"]),
        row("runner_ls_lines/baseline_blocking_reads", figures["blocking_reader_ms"],
            items_per_second=figures["sink_lines"] * 1000.0 / figures["blocking_reader_ms"]),
    ]
    report = bench.write_results(options.out, benchmarks, runner_bench=figures)
    if not options.out:
        print(json.dumps(report, indent=1))


if __name__ == "__main__":
    main()
