#!/usr/bin/python3
"""Opening a folder of a snapshot that the plug-in has read in the background,
against `restic ls` of that folder: the real DLL in wfx-host and the real
restic.exe under Wine, in the same run.

    bench/plugin_open_bench.py --build BUILD [--out FILE] [--repeat N]

BUILD is a win64 build folder with Tarnwick.wfx64 and wfx-host; scripts/bench
runs this with its Wine environment and persistent server, and without one this
program starts and stops a server of its own. The host opens
the top of a snapshot of 12 folders x 200 files, waits for the background read
to end, opens folders 1 to 9, then times opening folder 10 N times (`time`
around `ls`, the records kept in memory by `threads 1` so that printing them
is not counted). The baseline is restic.exe's own `ls --json` of folder 10,
run N times. Both are wall-clock times (Wine process start included for
restic, as when the plug-in runs it). The results are written in Google
Benchmark's JSON shape (cpu_time holds the wall time) for scripts/bench, whose
table shows baseline time / own time.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

FOLDERS, FILES = 12, 200
PASSWORD = "bench"
ALIAS = "bench"


def find_file(build, name):
    for folder, _, files in os.walk(build):
        if name in files and "wineprefix" not in folder:
            return os.path.join(folder, name)
    raise SystemExit("plugin_open_bench: %s not found in %s" % (name, build))


def make_snapshot(root, make_repository):
    path = os.path.join(root, "repo")
    source = os.path.join(root, "source")
    for folder in range(1, FOLDERS + 1):
        target = os.path.join(source, "bench", "folder %02d" % folder)
        os.makedirs(target)
        for number in range(FILES):
            with open(os.path.join(target, "report %03d.txt" % number), "w") as f:
                f.write("%d\n" % number)
    make_repository.restic(path, PASSWORD, "init", "-q")
    make_repository.restic(path, PASSWORD, "backup", "-q", "--host", "bench", "bench", cwd=source)
    shutil.rmtree(source)
    return path, make_repository.snapshots(path, PASSWORD)[0]


def result(name, times_ms):
    median = statistics.median(times_ms)
    return {"name": name, "run_name": name, "run_type": "iteration", "iterations": len(times_ms),
            "real_time": median, "cpu_time": median, "time_unit": "ms",
            "min_ms": min(times_ms), "max_ms": max(times_ms)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--out")
    parser.add_argument("--repeat", type=int, default=10)
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    os.environ.update({
        "TARNWICK_WFX_HOST": find_file(build, "wfx-host.exe"),
        "TARNWICK_PLUGIN": find_file(build, "Tarnwick.wfx64"),
        "TARNWICK_WINE": os.environ.get("TARNWICK_WINE64", "/usr/lib/wine/wine64"),
        "TARNWICK_BUILD_DIR": build,
    })
    own_server = not os.environ.get("WINEPREFIX")
    import harness
    import make_repository

    host = harness.Build.get()
    server = None
    if own_server:  # restic.exe then starts in ~0.07 s, as under a running file manager
        server = subprocess.Popen(["wineserver", "-p"], env=host.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    root = tempfile.mkdtemp(prefix="plugin-open-bench-")
    try:
        subprocess.run([host.wine, "cmd.exe", "/c", "exit"], env=host.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        path, snapshot = make_snapshot(root, make_repository)
        profile = harness.Profile(parent=root)
        profile.write_ini(repositories=[(ALIAS, harness.windows_path(path))])
        top = "\\%s\\ids\\%s\\bench" % (ALIAS, snapshot["short_id"])
        lines = ['ls "%s"' % top,
                 'wait-log "%s" " read: " 600000' % harness.windows_path(profile.log_path)]
        lines += ['ls "%s\\folder %02d"' % (top, n) for n in range(1, 10)]
        lines += ['threads 1 time ls "%s\\folder 10"' % top] * options.repeat
        script = os.path.join(root, "script.txt")
        with open(script, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        run = profile.run("script", harness.windows_path(script), answers=[PASSWORD], timeout=900)
        if run.returncode != 0:
            raise SystemExit("plugin_open_bench: the host failed\n%s" % str(run)[-3000:])
        opened = [float(line.split()[1]) for line in run.lines if line.startswith("time ")]
        listed = [r for r in run.records if r.name.startswith("report ")]
        if len(opened) != options.repeat or len(listed) != FILES * (9 + options.repeat):
            raise SystemExit("plugin_open_bench: unexpected host output\n%s" % str(run)[-3000:])
        if [line for line in profile.log_lines() if "restic run: " in line and "folder 10" in line]:
            raise SystemExit("plugin_open_bench: folder 10 was listed by restic, not from the index")

        env = dict(host.env, RESTIC_PASSWORD=PASSWORD)
        baseline = []
        for _ in range(options.repeat):
            started = time.perf_counter()
            done = subprocess.run([host.wine, host.restic_exe, "--no-cache", "-r", harness.windows_path(path), "ls",
                                   "--json", snapshot["id"], "/bench/folder 10"],
                                  env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=300)
            baseline.append((time.perf_counter() - started) * 1000.0)
            if done.returncode != 0 or done.stdout.count(b'"message_type":"node"') != FILES + 1:
                raise SystemExit("plugin_open_bench: restic ls failed: %s" % done.stderr.decode(errors="replace"))
    finally:
        if server:
            subprocess.run(["wineserver", "-k"], env=host.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            server.wait(timeout=60)
        shutil.rmtree(root, ignore_errors=True)

    benchmarks = [result("plugin_open/tenth_folder_from_background_read", opened),
                  result("plugin_open/baseline_restic_ls", baseline)]
    ratio = benchmarks[1]["cpu_time"] / benchmarks[0]["cpu_time"]
    output = {"context": {"date": time.strftime("%Y-%m-%dT%H:%M:%S%z"), "host_name": os.uname().nodename,
                          "num_cpus": os.cpu_count(), "load_avg": list(os.getloadavg()),
                          "folder_entries": FILES, "snapshot_entries": FOLDERS * (FILES + 1) + 1},
              "benchmarks": benchmarks}
    text = json.dumps(output, indent=1)
    if options.out:
        with open(options.out, "w") as f:
            f.write(text)
    print("tenth folder from the background read: %.3f ms (median of %d), restic ls: %.1f ms, %.0fx faster"
          % (benchmarks[0]["cpu_time"], len(opened), benchmarks[1]["cpu_time"], ratio))


if __name__ == "__main__":
    main()
