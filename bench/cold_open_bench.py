#!/usr/bin/python3
"""The cold paths against restic itself, in the same run: the first open of a
folder in a snapshot not read yet, the whole snapshot ready, two opens of one
folder at once, and opening a repository of 10,000 snapshots with its views'
folders. The real DLL in wfx-host and the real restic.exe under Wine.

    bench/cold_open_bench.py --build BUILD [--out FILE] [--plugin FILE] [--repeat N] [--only large|many]

BUILD is a win64 build folder with Tarnwick.wfx64 and wfx-host; --plugin times
another Tarnwick.wfx64 the same way (a build that schedules differently, say).

The large snapshot (bench/make-large-snapshot.sh: 200,000 files, 2,000 folders
of 100) is opened in a new host process each round: the host lists `ids`
(which reads the snapshot list: not timed), then times the first open of one
folder (`first_folder`; the plug-in's listing by restic, and the background
read of the whole snapshot it starts), then waits until the log says the whole
snapshot was read: the first open plus that wait is `whole_snapshot_ready`, from
which every folder opens without restic (a second folder is checked to).
Another host process times two opens of one folder on two threads at once
(`two_opens_at_once`) and checks that restic listed it once. The baselines are
restic.exe's own `ls --json --no-lock` of that folder and of the whole snapshot,
the command lines the plug-in runs, with restic's cache as the plug-in has it;
each round runs them between the plug-in's runs, so that both see the same load.

The repository of 10,000 snapshots (bench/make-many-snapshots.py) is opened in
a new host process each round: the time of listing its root (the views: it
reads the snapshot list) against restic.exe's own `snapshots --json --no-lock`,
then each views folder below it (`views_folder`, the slowest of them and their
median). Wall-clock times (Wine process start included for restic, as when the
plug-in runs it), medians of the rounds, in Google Benchmark's JSON shape for
scripts/bench.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

import bench_support as bench

HERE = os.path.dirname(os.path.abspath(__file__))
PASSWORD = "bench"
ALIAS = "bench"
FIRST = "Project 1000 - \u00dcbersicht"
SECOND = "Project 1500 - \u00dcbersicht"
FOLDER_FILES = 100
SNAPSHOT_ENTRIES = 2000 * (FOLDER_FILES + 1) + 1
MILLION = "/var/cache/tarnwick/bench/million-files" if os.access("/var/cache/tarnwick", os.W_OK) else \
    os.path.join(HERE, "..", "build", "bench", "million-files")
VIEW_FOLDERS = ["snapshots", "ids", "hosts", "hosts\\laptop", "tags", "tags\\daily"]


def made(command):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout.strip().splitlines()[-1]


def restic_argv(host, path, args):
    # Without --no-cache: the plug-in's runs use restic's cache in the same prefix.
    return [host.wine, host.restic_exe, "-r", bench.windows_path(path)] + list(args)


def nodes(done):
    return done.stdout.count(b'"message_type":"node"')


def windows_pipe_time(host, path, args, env):
    """restic.exe's output of `args` read through a Windows pipe with plain
    blocking reads (runner_bench --drain): the floor under Wine for any reader
    of restic's output, since every write into such a pipe goes through the
    Wine server (a Unix pipe, as the plain baseline has, does not)."""
    program = bench.find_file(os.environ["TARNWICK_BUILD_DIR"], "runner_bench.exe")
    command = subprocess.list2cmdline([bench.windows_path(host.restic_exe), "-r", bench.windows_path(path)] + list(args))
    done = subprocess.run([host.wine, program, "--drain", command], env=env, stdout=subprocess.PIPE, timeout=900,
                          check=True)
    result = json.loads(done.stdout)
    if result["lines"] < SNAPSHOT_ENTRIES:
        bench.fail("runner_bench --drain read %d lines" % result["lines"])
    return result["ms"]


def large_rounds(host, root, repeat):
    target = made([os.path.join(HERE, "make-large-snapshot.sh")])
    path = os.path.join(target, "repo")
    with open(os.path.join(target, "snapshot-id")) as f:
        snapshot = f.read().strip()
    env = dict(host.env, RESTIC_PASSWORD=PASSWORD)
    top = "\\%s\\ids\\%s\\large" % (ALIAS, snapshot[:8])
    folder_args = ["ls", "--json", "--no-lock", snapshot, "/large/" + FIRST]
    whole_args = ["ls", "--json", "--no-lock", snapshot]
    bench.time_command(restic_argv(host, path, folder_args), env, 1, lambda done: done.returncode == 0)  # warm-up
    times = {"first": [], "ready": [], "two": [], "folder": [], "whole": [], "whole_windows_pipe": []}
    runs_for_two = []
    for _ in range(repeat):
        times["folder"] += bench.time_command(restic_argv(host, path, folder_args), env, 1,
                                              lambda done: nodes(done) == FOLDER_FILES + 1)

        profile = bench.profile(root, [(ALIAS, path)])
        log = bench.windows_path(profile.log_path)
        run = bench.run_script(profile, ['ls "\\%s\\ids"' % ALIAS,
                                         'time ls "%s\\%s"' % (top, FIRST),
                                         'time wait-log "%s" " read: " 900000' % log,
                                         'ls "%s\\%s"' % (top, SECOND)], answers=[PASSWORD])
        first, waited = bench.timed(run)
        listed = [r for r in run.records if r.name.startswith("report ")]
        if len(listed) != 2 * FOLDER_FILES:
            bench.fail("unexpected host output\n%s" % str(run)[-3000:])
        if [line for line in profile.log_lines() if "restic run: " in line and SECOND in line]:
            bench.fail("the second folder was listed by restic, not from the whole snapshot's read")
        times["first"].append(first)
        times["ready"].append(first + waited)

        times["whole"] += bench.time_command(restic_argv(host, path, whole_args), env, 1,
                                             lambda done: nodes(done) == SNAPSHOT_ENTRIES, timeout=900)
        times["whole_windows_pipe"].append(windows_pipe_time(host, path, whole_args, env))

        profile = bench.profile(root, [(ALIAS, path)])
        log = bench.windows_path(profile.log_path)
        run = bench.run_script(profile, ['ls "\\%s\\ids"' % ALIAS,
                                         'time threads 2 ls "%s\\%s"' % (top, FIRST),
                                         'wait-log "%s" " read: " 900000' % log], answers=[PASSWORD])
        listed = [r for r in run.records if r.name.startswith("report ")]
        if len(listed) != 2 * FOLDER_FILES:
            bench.fail("unexpected host output for two opens\n%s" % str(run)[-3000:])
        times["two"] += bench.timed(run)
        runs_for_two.append(len([line for line in profile.log_lines() if "restic run: " in line and FIRST in line]))
    return [bench.median_row("cold_open/first_folder", times["first"]),
            bench.median_row("cold_open/first_folder/baseline_restic_ls_folder", times["folder"]),
            bench.median_row("cold_open/whole_snapshot_ready", times["ready"], snapshot_entries=SNAPSHOT_ENTRIES),
            bench.median_row("cold_open/whole_snapshot_ready/baseline_restic_ls_whole", times["whole"]),
            bench.median_row("cold_open/whole_snapshot_ready/baseline_restic_ls_whole_windows_pipe",
                             times["whole_windows_pipe"]),
            bench.median_row("cold_open/two_opens_at_once", times["two"], restic_runs=runs_for_two),
            bench.median_row("cold_open/two_opens_at_once/baseline_restic_ls_folder", times["folder"])]


def many_rounds(host, root, repeat):
    target = made([sys.executable, "-B", os.path.join(HERE, "make-many-snapshots.py")])
    path = os.path.join(target, "repo")
    env = dict(host.env, RESTIC_PASSWORD=PASSWORD)
    argv = restic_argv(host, path, ["snapshots", "--json", "--no-lock"])
    check = lambda done: done.returncode == 0 and len(json.loads(done.stdout)) == 10000  # noqa: E731
    bench.time_command(argv, env, 1, check, timeout=900)  # warm-up: restic's cache
    opened, baseline, views = [], [], []
    for _ in range(repeat):
        baseline += bench.time_command(argv, env, 1, check, timeout=900)
        profile = bench.profile(root, [(ALIAS, path)])
        # The first listing of the largest folder, not counted, gives the host's
        # record list its room, as a file manager's list has after a while.
        lines = ['time ls "\\%s"' % ALIAS, 'time ls "\\%s\\snapshots"' % ALIAS]
        lines += ['time ls "\\%s\\%s"' % (ALIAS, view) for view in VIEW_FOLDERS]
        run = bench.run_script(profile, lines, answers=[PASSWORD])
        timed = bench.timed(run)
        if len(timed) != len(lines) or len([r for r in run.records if r.name.startswith("20")]) < 10000:
            bench.fail("unexpected host output for the views\n%s" % str(run)[-3000:])
        opened.append(timed[0])
        views += timed[2:]
    return [bench.median_row("many_snapshots/open_repository", opened, snapshots=10000),
            bench.median_row("many_snapshots/open_repository/baseline_restic_snapshots", baseline),
            bench.row("many_snapshots/views_folder_slowest", max(views), folders=VIEW_FOLDERS,
                      times_ms=[round(t, 2) for t in views]),
            bench.row("many_snapshots/views_folder_median", statistics.median(views))]


def million_rounds(host, root, repeat):
    """The 32-bit plug-in (--build of a win32 build) reads a snapshot of a million
    files in the background within the default SnapshotCacheMB; then folders
    open from it. Memory: the bytes in use in the host process's heaps before the
    first open and after the read."""
    target = made([os.path.join(HERE, "make-large-snapshot.sh"), MILLION,
                   "10000"])
    path = os.path.join(target, "repo")
    with open(os.path.join(target, "snapshot-id")) as f:
        snapshot = f.read().strip()
    top = "\\%s\\ids\\%s\\large" % (ALIAS, snapshot[:8])
    profile = bench.profile(root, [(ALIAS, path)])
    log = bench.windows_path(profile.log_path)
    lines = ['ls "\\%s\\ids"' % ALIAS, "stats", 'time ls "%s\\%s"' % (top, FIRST),
             'time wait-log "%s" " read: " 3600000' % log, "stats"]
    lines += ['time ls "%s\\Project %04d - \u00dcbersicht"' % (top, 7 * n + 2) for n in range(10 * repeat)]
    lines += ["stats"]
    run = bench.run_script(profile, lines, answers=[PASSWORD], timeout=3600)
    timed = bench.timed(run)
    stats = [dict(zip(line.split()[::2], map(int, line.split()[1::2]))) for line in run.lines
             if line.startswith("handles ")]
    read = [line for line in profile.log_lines() if " read: " in line and "Listing of snapshot" in line]
    if len(timed) != 2 + 10 * repeat or len(stats) != 3 or not read or \
            [line for line in profile.log_lines() if "restic run: " in line and "Project 0002" in line]:
        bench.fail("unexpected host output for the million files\n%s\n%s" % (str(run)[-3000:], "\n".join(read)))
    # "Listing of snapshot ID of 'bench' read: N entries, K KiB, T ms"
    words = read[0].split(" read: ")[1].replace(",", "").split()
    entries, kib = int(words[0]), int(words[2])
    # Wine reports no private bytes: the heaps' busy bytes show what the read kept.
    grown = stats[1]["heap-busy"] - stats[0]["heap-busy"]
    return [bench.row("million_files_32bit/whole_snapshot_read", timed[0] + timed[1], entries=entries,
                      bytes_per_entry=kib * 1024.0 / entries, index_kib=kib, heap_bytes_grown=grown,
                      heap_busy_bytes=[s["heap-busy"] for s in stats],
                      working_set_bytes=[s["working-set"] for s in stats], budget_bytes=512 << 20),
            bench.median_row("million_files_32bit/folder_open", timed[2:])]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--out")
    parser.add_argument("--plugin")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--only", choices=["large", "many", "million"])
    options = parser.parse_args()
    rows = []
    with bench.session(options.build, options.plugin) as (host, root):
        if options.only in (None, "large"):
            rows += large_rounds(host, root, options.repeat)
        if options.only in (None, "many"):
            rows += many_rounds(host, root, options.repeat)
        if options.only == "million":
            rows += million_rounds(host, root, options.repeat)
    bench.write_results(options.out, rows, plugin=os.environ["TARNWICK_PLUGIN"])
    for row in rows:
        bases = [r for r in rows if r["name"].startswith(row["name"] + "/baseline")]
        ratios = "".join(" (%.3fx %s)" % (row["cpu_time"] / base["cpu_time"], base["name"].rsplit("/", 1)[1])
                         for base in bases)
        print("%s: %.1f ms, median of %d%s" % (row["name"], row["cpu_time"], row["iterations"], ratios))
    print("load: %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
