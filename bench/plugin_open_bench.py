#!/usr/bin/python3
"""Opening a folder of a snapshot that the plug-in has read in the background,
against `restic ls` of that folder: the real DLL in wfx-host and the real
restic.exe under Wine, in the same run.

    bench/plugin_open_bench.py --build BUILD [--out FILE] [--repeat N]

BUILD is a win64 build folder with Tarnwick.wfx64 and wfx-host; scripts/bench
runs this with its Wine environment and persistent server, and without one this
program starts and stops a server of its own. The host opens
the top of a snapshot of 12 folders x 200 files, waits for the background read
to end, opens folders 1 to 9, then times opening folder 10 N times (`time ls`:
the plug-in's FsFindFirstW/FsFindNextW/FsFindClose and the host copying the
records into a list it keeps from call to call, not their printing) with the
log file on. The opens run on the host's main thread, as a file manager lists
folders from its window's thread; a new thread per open, or a new list per
open, would add Wine's first calls on a thread and the first touch of fresh
heap pages, neither of which is the plug-in's work. Then Tarnwick.ini is rewritten without
LogPath, a user's default, which takes effect at the next call, and the same
host process times folder 10 N times again. The baseline is restic.exe's own
`ls --json` of folder 10, run N times. All are wall-clock times (Wine process
start included for restic, as when the plug-in runs it). The results are
written in Google Benchmark's JSON shape (cpu_time holds the wall time) for
scripts/bench, whose table shows baseline time / own time.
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


def run_host(profile, lines, go, needle, count, repositories):
    """Runs the host script; once the log holds `count` lines `needle`, rewrites
    Tarnwick.ini without LogPath and writes the go file the script waits for."""
    import harness
    script = os.path.join(profile.root, "script.txt")
    with open(script, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")

    def go_once_timed(host_running, _output):
        deadline = time.monotonic() + 900
        while profile.log_lines().count(needle) < count:
            if not host_running() or time.monotonic() > deadline:
                return
            time.sleep(0.05)
        profile.write_ini(repositories=repositories, log_path=None)
        with open(go, "w") as f:
            f.write("go\n")

    return profile.run("script", harness.windows_path(script), answers=[PASSWORD], timeout=900,
                       meanwhile=go_once_timed)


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
    import harness
    import make_repository

    host = harness.Build.get()
    # scripts/bench runs a server for this prefix; run alone, the benchmark starts its own.
    own_server = os.environ.get("WINEPREFIX") != host.env["WINEPREFIX"]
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
        tenth = 'time ls "%s\\folder 10"' % top
        go = os.path.join(root, "go.txt")
        lines = ['ls "%s"' % top,
                 'wait-log "%s" " read: " 600000' % harness.windows_path(profile.log_path)]
        lines += ['ls "%s\\folder %02d"' % (top, n) for n in range(1, 10)]
        lines += [tenth] * options.repeat
        lines += ['wait-log "%s" go 600000' % harness.windows_path(go)]
        lines += [tenth] * options.repeat
        run = run_host(profile, lines, go, "List %s\\folder 10" % top, options.repeat,
                       [(ALIAS, harness.windows_path(path))])
        if run.returncode != 0:
            raise SystemExit("plugin_open_bench: the host failed\n%s" % str(run)[-3000:])
        opened = [float(line.split()[1]) for line in run.lines if line.startswith("time ")]
        listed = [r for r in run.records if r.name.startswith("report ")]
        if len(opened) != 2 * options.repeat or len(listed) != FILES * (9 + 2 * options.repeat):
            raise SystemExit("plugin_open_bench: unexpected host output\n%s" % str(run)[-3000:])
        if [line for line in profile.log_lines() if "restic run: " in line and "folder 10" in line] or \
                [line for line in run.callbacks("log") if "listed by restic" in line and "folder 10" in line]:
            raise SystemExit("plugin_open_bench: folder 10 was listed by restic, not from the index\n%s"
                             % "\n".join(run.callbacks("log")))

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

    benchmarks = [result("plugin_open/tenth_folder_from_background_read", opened[:options.repeat]),
                  result("plugin_open/tenth_folder_no_log", opened[options.repeat:]),
                  result("plugin_open/baseline_restic_ls", baseline)]
    baseline_ms = benchmarks[2]["cpu_time"]
    output = {"context": {"date": time.strftime("%Y-%m-%dT%H:%M:%S%z"), "host_name": os.uname().nodename,
                          "num_cpus": os.cpu_count(), "load_avg": list(os.getloadavg()),
                          "folder_entries": FILES, "snapshot_entries": FOLDERS * (FILES + 1) + 1},
              "benchmarks": benchmarks}
    text = json.dumps(output, indent=1)
    if options.out:
        with open(options.out, "w") as f:
            f.write(text)
    print("restic ls: %.1f ms (median of %d)" % (baseline_ms, options.repeat))
    for row, text in zip(benchmarks, ("tenth folder from the background read", "the same without a log file")):
        print("%s: %.3f ms (median of %d), %.0fx faster"
              % (text, row["cpu_time"], options.repeat, baseline_ms / row["cpu_time"]))


if __name__ == "__main__":
    main()
