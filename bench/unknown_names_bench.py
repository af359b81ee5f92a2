#!/usr/bin/python3
"""Fifty listings of names a file manager asks for while it browses (desktop.ini,
Thumbs.db, autorun.inf, folder.jpg) in the folders of a repository's views,
against one `restic snapshots` run: the real DLL in wfx-host and the real
restic.exe under Wine, in the same run.

    bench/unknown_names_bench.py --build BUILD [--out FILE] [--plugin FILE] [--repeat N]

BUILD is a win64 build folder with Tarnwick.wfx64 and wfx-host; --plugin times
another Tarnwick.wfx64 in the same way (a build from before a change, say).
The host first lists the repository's snapshots (which reads the snapshot list
and remembers the password), waits 5.5 s, then times each of the 50 listings
(`time ls`) in the same process; the row is their sum. Every name is answered
from the remembered list without waiting for restic, also those a newer list
could hold (a host or tag folder of that name); only a folder typed with cd
would read the list again. The baseline is
restic.exe's own `snapshots --json`, run N times (median): what each of those
listings cost when every unknown name read the list again. Wall-clock times,
in Google Benchmark's JSON shape (cpu_time holds the wall time) for scripts/bench.
"""

import argparse
import json
import os
import shutil
import statistics

import bench_support as bench
from bench_support import make_repository

PASSWORD = "bench"
ALIAS = "bench"
NAMES = ["desktop.ini", "Thumbs.db", "autorun.inf", "folder.jpg"]
FOLDERS = ["snapshots", "ids", "hosts\\bench", "tags\\daily", "hosts"]
LISTINGS = 50


def make_repository_with_snapshots(root):
    path = os.path.join(root, "repo")
    source = os.path.join(root, "source")
    make_repository.write(source, "bench/a.txt", "a\n")
    make_repository.restic(path, PASSWORD, "init", "-q")
    for day in (1, 2, 3):
        make_repository.restic(path, PASSWORD, "backup", "-q", "--host", "bench", "--tag", "daily",
                               "--time", "2024-03-0%d 09:00:00" % day, "bench", cwd=source)
    shutil.rmtree(source)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--out")
    parser.add_argument("--plugin")
    parser.add_argument("--repeat", type=int, default=5)
    options = parser.parse_args()
    with bench.session(options.build, options.plugin) as (host, root):
        path = make_repository_with_snapshots(root)
        profile = bench.profile(root, [(ALIAS, path)])
        names = ["\\%s\\%s\\%s" % (ALIAS, FOLDERS[i % len(FOLDERS)], NAMES[i % len(NAMES)]) for i in range(LISTINGS)]
        # The list is 5 s old when the names are asked for: a name it lacks could be a host or tag made since.
        lines = ['ls "\\%s\\snapshots"' % ALIAS, "sleep 5500"] + ['time ls "%s"' % name for name in names]
        run = bench.run_script(profile, lines, succeed=False, answers=[PASSWORD])
        timed = bench.timed(run)
        if len(timed) != LISTINGS or run.lines.count("error 3") != LISTINGS:
            bench.fail("unexpected host output\n%s" % str(run)[-3000:])
        reads = len([line for line in profile.log_lines() if line.startswith("restic run: ") and " snapshots " in line])

        baseline = bench.time_restic(host, path, PASSWORD, ["snapshots", "--json", "--no-lock"], options.repeat,
                                     lambda done: done.returncode == 0 and len(json.loads(done.stdout)) == 3)

    benchmarks = [bench.row("unknown_names/50_listings", sum(timed), snapshot_list_reads=reads - 1,
                            times_ms=[round(t, 1) for t in timed]),
                  bench.row("unknown_names/baseline_restic_snapshots", statistics.median(baseline))]
    bench.write_results(options.out, benchmarks, plugin=os.environ["TARNWICK_PLUGIN"])
    print("50 listings of unknown names: %.1f ms in all, %d snapshot list reads after the first; "
          "restic snapshots: %.1f ms (median of %d)"
          % (benchmarks[0]["cpu_time"], reads - 1, benchmarks[1]["cpu_time"], options.repeat))


if __name__ == "__main__":
    main()
