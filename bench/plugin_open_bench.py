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
import os
import shutil
import time

import bench_support as bench
from bench_support import make_repository, windows_path

FOLDERS, FILES = 12, 200
PASSWORD = "bench"
ALIAS = "bench"


def make_snapshot(root):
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


def run_host(profile, lines, go, needle, count, repositories):
    """Runs the host script; once the log holds `count` lines `needle`, rewrites
    Tarnwick.ini without LogPath and writes the go file the script waits for."""
    def go_once_timed(host_running, _output):
        deadline = time.monotonic() + 900
        while profile.log_lines().count(needle) < count:
            if not host_running() or time.monotonic() > deadline:
                return
            time.sleep(0.05)
        profile.write_ini(repositories=bench.ini_repositories(repositories), log_path=None)
        with open(go, "w") as f:
            f.write("go\n")

    return bench.run_script(profile, lines, answers=[PASSWORD], meanwhile=go_once_timed)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--out")
    parser.add_argument("--repeat", type=int, default=10)
    options = parser.parse_args()
    with bench.session(options.build) as (host, root):
        path, snapshot = make_snapshot(root)
        repositories = [(ALIAS, path)]
        profile = bench.profile(root, repositories)
        top = "\\%s\\ids\\%s\\bench" % (ALIAS, snapshot["short_id"])
        tenth = 'time ls "%s\\folder 10"' % top
        go = os.path.join(root, "go.txt")
        lines = ['ls "%s"' % top,
                 'wait-log "%s" " read: " 600000' % windows_path(profile.log_path)]
        lines += ['ls "%s\\folder %02d"' % (top, n) for n in range(1, 10)]
        lines += [tenth] * options.repeat
        lines += ['wait-log "%s" go 600000' % windows_path(go)]
        lines += [tenth] * options.repeat
        run = run_host(profile, lines, go, "List %s\\folder 10" % top, options.repeat, repositories)
        opened = bench.timed(run)
        listed = [r for r in run.records if r.name.startswith("report ")]
        if len(opened) != 2 * options.repeat or len(listed) != FILES * (9 + 2 * options.repeat):
            bench.fail("unexpected host output\n%s" % str(run)[-3000:])
        if [line for line in profile.log_lines() if "restic run: " in line and "folder 10" in line] or \
                [line for line in run.callbacks("log") if "listed by restic" in line and "folder 10" in line]:
            bench.fail("folder 10 was listed by restic, not from the index\n%s" % "\n".join(run.callbacks("log")))

        baseline = bench.time_restic(
            host, path, PASSWORD, ["ls", "--json", snapshot["id"], "/bench/folder 10"], options.repeat,
            lambda done: done.returncode == 0 and done.stdout.count(b'"message_type":"node"') == FILES + 1)

    benchmarks = [bench.median_row("plugin_open/tenth_folder_from_background_read", opened[:options.repeat]),
                  bench.median_row("plugin_open/tenth_folder_no_log", opened[options.repeat:]),
                  bench.median_row("plugin_open/baseline_restic_ls", baseline)]
    baseline_ms = benchmarks[2]["cpu_time"]
    bench.write_results(options.out, benchmarks, folder_entries=FILES, snapshot_entries=FOLDERS * (FILES + 1) + 1)
    print("restic ls: %.1f ms (median of %d)" % (baseline_ms, options.repeat))
    for row, text in zip(benchmarks, ("tenth folder from the background read", "the same without a log file")):
        print("%s: %.3f ms (median of %d), %.0fx faster"
              % (text, row["cpu_time"], options.repeat, baseline_ms / row["cpu_time"]))


if __name__ == "__main__":
    main()
