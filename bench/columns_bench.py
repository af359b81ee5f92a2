#!/usr/bin/python3
"""Column values of a folder of 10,000 snapshots: the default column set (time,
host, tags, size, id) read through FsContentGetValueW for every entry of the
snapshots view of bench/make-many-snapshots.py's repository, per value, against
listing the same folder from the cached snapshot list, per record.

    bench/columns_bench.py --build BUILD [--out FILE] [--repeat N]

BUILD is a win64 build folder with Tarnwick.wfx64 and wfx-host. One host
process lists the repository once (restic reads the snapshot list), then
N times times the value calls alone (`time columns`: every column of every
entry, as a file manager fills its list) and N times the cached listing
(`time ls`). Both are wall-clock times inside the host; the rows hold the
median per value and per record in microseconds, in Google Benchmark's JSON
shape for scripts/bench.
"""

import argparse
import os
import sys

import bench_support as bench

HERE = os.path.dirname(os.path.abspath(__file__))
PASSWORD = "bench"
ALIAS = "bench"
SNAPSHOTS = 10000


def made(command):
    import subprocess
    return subprocess.run(command, check=True, stdout=subprocess.PIPE).stdout.decode().strip().splitlines()[-1]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--out")
    parser.add_argument("--repeat", type=int, default=5)
    options = parser.parse_args()
    target = made([sys.executable, "-B", os.path.join(HERE, "make-many-snapshots.py")])
    path = os.path.join(target, "repo")
    with bench.session(options.build) as (_host, root):
        profile = bench.profile(root, [(ALIAS, path)])
        folder = "\\%s\\snapshots" % ALIAS
        lines = ['ls "\\%s"' % ALIAS]
        lines += ['time columns "%s"' % folder] * options.repeat
        lines += ['time ls "%s"' % folder] * options.repeat
        run = bench.run_script(profile, lines, answers=[PASSWORD])
        times = bench.timed(run)
        values = [int(line.split()[1]) for line in run.lines if line.startswith("values ")]
        rows = [line for line in run.lines if line.count("\t") == 5 and line[:4].isdigit()]
        if len(times) != 2 * options.repeat or len(values) != options.repeat or \
                len(rows) < SNAPSHOTS * options.repeat or any(not row.split("\t")[2] for row in rows):
            bench.fail("unexpected host output\n%s" % str(run)[-3000:])
        records = len([r for r in run.records if r.name.startswith("20")]) // options.repeat
    per_value = [t * 1000.0 / v for t, v in zip(times[:options.repeat], values)]
    per_record = [t * 1000.0 / records for t in times[options.repeat:]]
    value_row = bench.median_row("columns/value_of_10000_snapshots_folder", per_value, values=values[0])
    list_row = bench.median_row("columns/value_of_10000_snapshots_folder/baseline_cached_listing_per_record",
                                per_record, records=records)
    for row in (value_row, list_row):
        row["time_unit"] = "us"
    bench.write_results(options.out, [value_row, list_row])
    print("column value: %.2f us (median of %d, %d values each); cached listing: %.2f us a record"
          % (value_row["cpu_time"], options.repeat, values[0], list_row["cpu_time"]))


if __name__ == "__main__":
    main()
