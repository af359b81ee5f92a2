#!/usr/bin/python3
"""Fifty listings of names a file manager asks for while it browses (desktop.ini,
Thumbs.db, autorun.inf, folder.jpg) in the folders of a repository's views,
against one `restic snapshots` run: the real DLL in wfx-host and the real
restic.exe under Wine, in the same run.

    bench/unknown_names_bench.py --build BUILD [--out FILE] [--plugin FILE] [--repeat N]

BUILD is a win64 build folder with Tarnwick.wfx64 and wfx-host; --plugin times
another Tarnwick.wfx64 in the same way (a build from before a change, say).
The host first lists the repository's snapshots (which reads the snapshot list
and remembers the password), then times each of the 50 listings (`time ls`) in
the same process; the row is their sum. Names no snapshot list could hold are
answered without restic; the others (a host or tag folder of that name may
appear) read the list again at most once every few seconds. The baseline is
restic.exe's own `snapshots --json`, run N times (median): what each of those
listings cost when every unknown name read the list again. Wall-clock times,
in Google Benchmark's JSON shape (cpu_time holds the wall time) for scripts/bench.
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

PASSWORD = "bench"
ALIAS = "bench"
NAMES = ["desktop.ini", "Thumbs.db", "autorun.inf", "folder.jpg"]
FOLDERS = ["snapshots", "ids", "hosts\\bench", "tags\\daily", "hosts"]
LISTINGS = 50


def find_file(build, name):
    for folder, _, files in os.walk(build):
        if name in files and "wineprefix" not in folder:
            return os.path.join(folder, name)
    raise SystemExit("unknown_names_bench: %s not found in %s" % (name, build))


def make_repository_with_snapshots(root, make_repository):
    path = os.path.join(root, "repo")
    source = os.path.join(root, "source")
    make_repository.write(source, "bench/a.txt", "a\n")
    make_repository.restic(path, PASSWORD, "init", "-q")
    for day in (1, 2, 3):
        make_repository.restic(path, PASSWORD, "backup", "-q", "--host", "bench", "--tag", "daily",
                               "--time", "2024-03-0%d 09:00:00" % day, "bench", cwd=source)
    shutil.rmtree(source)
    return path


def result(name, time_ms, **extra):
    return dict({"name": name, "run_name": name, "run_type": "iteration", "iterations": 1,
                 "real_time": time_ms, "cpu_time": time_ms, "time_unit": "ms"}, **extra)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--out")
    parser.add_argument("--plugin")
    parser.add_argument("--repeat", type=int, default=5)
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    os.environ.update({
        "TARNWICK_WFX_HOST": find_file(build, "wfx-host.exe"),
        "TARNWICK_PLUGIN": os.path.abspath(options.plugin) if options.plugin else find_file(build, "Tarnwick.wfx64"),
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
    root = tempfile.mkdtemp(prefix="unknown-names-bench-")
    try:
        subprocess.run([host.wine, "cmd.exe", "/c", "exit"], env=host.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        path = make_repository_with_snapshots(root, make_repository)
        profile = harness.Profile(parent=root)
        profile.write_ini(repositories=[(ALIAS, harness.windows_path(path))])
        names = ["\\%s\\%s\\%s" % (ALIAS, FOLDERS[i % len(FOLDERS)], NAMES[i % len(NAMES)]) for i in range(LISTINGS)]
        script = os.path.join(root, "script.txt")
        with open(script, "w", encoding="utf-8") as f:
            f.write('ls "\\%s\\snapshots"\n' % ALIAS)
            f.write("".join('time ls "%s"\n' % name for name in names))
        run = profile.run("script", harness.windows_path(script), answers=[PASSWORD], timeout=900)
        timed = [float(line.split()[1]) for line in run.lines if line.startswith("time ")]
        if len(timed) != LISTINGS or run.lines.count("error 3") != LISTINGS:
            raise SystemExit("unknown_names_bench: unexpected host output\n%s" % str(run)[-3000:])
        reads = len([line for line in profile.log_lines() if line.startswith("restic run: ") and " snapshots " in line])

        env = dict(host.env, RESTIC_PASSWORD=PASSWORD)
        baseline = []
        for _ in range(options.repeat):
            started = time.perf_counter()
            done = subprocess.run([host.wine, host.restic_exe, "--no-cache", "-r", harness.windows_path(path),
                                   "snapshots", "--json", "--no-lock"],
                                  env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=300)
            baseline.append((time.perf_counter() - started) * 1000.0)
            if done.returncode != 0 or len(json.loads(done.stdout)) != 3:
                raise SystemExit("unknown_names_bench: restic snapshots failed: %s"
                                 % done.stderr.decode(errors="replace"))
    finally:
        if server:
            subprocess.run(["wineserver", "-k"], env=host.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
            server.wait(timeout=60)
        shutil.rmtree(root, ignore_errors=True)

    benchmarks = [result("unknown_names/50_listings", sum(timed), snapshot_list_reads=reads - 1,
                         times_ms=[round(t, 1) for t in timed]),
                  result("unknown_names/baseline_restic_snapshots", statistics.median(baseline))]
    output = {"context": {"date": time.strftime("%Y-%m-%dT%H:%M:%S%z"), "host_name": os.uname().nodename,
                          "num_cpus": os.cpu_count(), "load_avg": list(os.getloadavg()),
                          "plugin": os.environ["TARNWICK_PLUGIN"]},
              "benchmarks": benchmarks}
    text = json.dumps(output, indent=1)
    if options.out:
        with open(options.out, "w") as f:
            f.write(text)
    print("50 listings of unknown names: %.1f ms in all, %d snapshot list reads after the first; "
          "restic snapshots: %.1f ms (median of %d)"
          % (benchmarks[0]["cpu_time"], reads - 1, benchmarks[1]["cpu_time"], options.repeat))


if __name__ == "__main__":
    main()
