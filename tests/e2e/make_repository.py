#!/usr/bin/python3
"""Makes restic repositories from a deterministic tree, with Linux restic.

Used by the end-to-end tests (as a module) and by scripts/demo (as a program):

    make_repository.py [--layout full|demo] [--password TEXT] REPOSITORY WORKDIR

Snapshot ids differ per run (restic makes new keys); read them back with
snapshots(). File contents, modification times, hosts, tags, paths and
snapshot times are fixed.
"""

import argparse
import json
import os
import random
import shutil
import subprocess
import sys

DEFAULT_PASSWORD = "correct horse battery staple"
FILE_TIME = 1686830400  # 2023-06-15T12:00:00Z: the modification time of every file...
DAY = 86400              # ...but a file with versions: version n is n days younger

# Names the plug-in must carry through unharmed.
SPACES_NAME = "name with spaces.txt"
UNICODE_FOLDER = "Ünïcödé ñame"
UNICODE_NAME = "日本語 ファイル.txt"
BACKSLASH_NAME = "back\\slash.txt"
DOTS_NAME = ". . ."
DEEP_PARTS = ["deep"] + ["level%02d" % i for i in range(1, 13)]
VERSIONED = "data/docs/report.txt"
TOP_FILE = "notes.txt"


def restic_program():
    return os.environ.get("TARNWICK_RESTIC") or shutil.which("restic") or "/usr/bin/restic"


def restic_env(repository, password):
    env = dict(os.environ)
    env.update({
        "RESTIC_REPOSITORY": repository,
        "RESTIC_PASSWORD": password,
        "RESTIC_CACHE_DIR": os.path.join(repository, ".cache-unused"),
        "TZ": "UTC",
    })
    env.pop("RESTIC_PASSWORD_FILE", None)
    env.pop("RESTIC_PASSWORD_COMMAND", None)
    return env


def restic(repository, password, *args, cwd=None):
    """Runs Linux restic; returns its standard output (raises on failure)."""
    result = subprocess.run([restic_program(), "--no-cache", *args], cwd=cwd,
                            env=restic_env(repository, password),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise RuntimeError("restic %s failed (%d): %s" % (
            " ".join(args), result.returncode, result.stderr.decode(errors="replace")))
    return result.stdout


def write(root, relative, content):
    path = os.path.join(root, *relative.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content.encode() if isinstance(content, str) else content)


def report_text(version):
    return "Quarterly report, version %d\n%s" % (version, "figures %d\n" % version * (40 * version))


def big_content(size=3 * 1024 * 1024):
    """Incompressible bytes, the same every run (copies take a measurable while)."""
    return random.Random(20240101).randbytes(size)


def fix_times(root, versioned=None, version=0):
    for folder, dirs, files in os.walk(root):
        for name in files + dirs:
            os.utime(os.path.join(folder, name), (FILE_TIME, FILE_TIME), follow_symlinks=False)
    if versioned:
        stamp = FILE_TIME + version * DAY
        os.utime(os.path.join(root, *versioned.split("/")), (stamp, stamp))


def write_full_tree(root, report_version):
    write(root, TOP_FILE, "A file at the top of the snapshot.\n")
    write(root, VERSIONED, report_text(report_version))
    write(root, "data/docs/" + SPACES_NAME, "spaces in the name\n")
    write(root, "data/" + UNICODE_FOLDER + "/" + UNICODE_NAME, "non-ASCII letters\n")
    write(root, "data/" + BACKSLASH_NAME, "a backslash in the name\n")
    write(root, "data/" + DOTS_NAME, "a name of dots and spaces\n")
    write(root, "data/" + "/".join(DEEP_PARTS) + "/bottom.txt", "the bottom of a deep tree\n")
    write(root, "data/big.bin", big_content())
    write(root, "other/readme.txt", "another backed-up path\n")
    os.makedirs(os.path.join(root, "data", "empty"), exist_ok=True)
    fix_times(root, VERSIONED, report_version)


# (host, tags, paths, time, report version) per snapshot, oldest first.
FULL_SNAPSHOTS = [
    ("alpha", ["daily"], ["data", TOP_FILE], "2024-01-01 10:00:00", 1),
    ("alpha", ["daily"], ["data", TOP_FILE], "2024-02-01 10:00:00", 2),
    ("beta", ["weekly", "important"], ["data"], "2024-03-01 10:00:00", 2),
    ("alpha", ["weekly"], ["data", "other"], "2024-04-01 10:00:00", 3),
    ("beta", [], ["other"], "2024-05-01 10:00:00", 3),
]

DEMO_SNAPSHOTS = [
    ("workstation", ["daily"], ["projects"], "2024-03-01 09:00:00", 1),
    ("workstation", ["daily"], ["projects"], "2024-03-02 09:00:00", 2),
    ("laptop", ["weekly"], ["projects"], "2024-03-03 18:30:00", 3),
]


def write_demo_tree(root, version):
    write(root, "projects/plan.txt", "Plan, draft %d\n" % version + "- step\n" * version)
    write(root, "projects/photos/holiday 2023.jpg", random.Random(7).randbytes(200 * 1024))
    write(root, "projects/Überblick.md", "# Überblick\n")
    os.makedirs(os.path.join(root, "projects", "empty folder"), exist_ok=True)
    fix_times(root, "projects/plan.txt", version)


def make_repository(repository, workdir, password=DEFAULT_PASSWORD, layout="full"):
    """Creates the repository (a new folder) and backs up the layout's snapshots.

    Returns the snapshots as restic lists them (oldest first)."""
    source = os.path.join(workdir, "source")
    restic(repository, password, "init", "-q")
    plan = FULL_SNAPSHOTS if layout == "full" else DEMO_SNAPSHOTS
    for host, tags, paths, time, version in plan:
        shutil.rmtree(source, ignore_errors=True)
        os.makedirs(source)
        if layout == "full":
            write_full_tree(source, version)
        else:
            write_demo_tree(source, version)
        tag_args = ["--tag", ",".join(tags)] if tags else []
        restic(repository, password, "backup", "-q", "--host", host, "--time", time,
               *tag_args, *paths, cwd=source)
    shutil.rmtree(source, ignore_errors=True)
    return snapshots(repository, password)


def snapshots(repository, password=DEFAULT_PASSWORD):
    """The snapshots as `restic snapshots --json` gives them, oldest first."""
    return json.loads(restic(repository, password, "snapshots", "--json"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--layout", choices=["full", "demo"], default="full")
    parser.add_argument("--password", default=DEFAULT_PASSWORD)
    parser.add_argument("repository")
    parser.add_argument("workdir")
    options = parser.parse_args()
    os.makedirs(options.workdir, exist_ok=True)
    for snapshot in make_repository(options.repository, options.workdir, options.password, options.layout):
        print("%s  %s  %-12s %s" % (snapshot["short_id"], snapshot["time"][:19], snapshot["hostname"],
                                    ",".join(snapshot.get("tags") or [])))


if __name__ == "__main__":
    sys.exit(main())
