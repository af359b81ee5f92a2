"""What the Wine benchmarks (bench/*_bench.py) share: the build's plug-in and
test host, a Wine server and a scratch folder for the run, a profile with its
Tarnwick.ini, host scripts, timed commands and the results in Google
Benchmark's JSON shape (cpu_time holds the wall time) for scripts/bench.

    import bench_support as bench
    with bench.session(options.build) as (host, root):
        path = ...  # a repository made with bench.make_repository
        profile = bench.profile(root, [("bench", path)])
        run = bench.run_script(profile, ['time ls "\\bench\\snapshots"'], answers=["password"])
        baseline = bench.time_restic(host, path, "password", ["snapshots", "--json"], 5)
    bench.write_results(options.out, [bench.median_row("x/baseline", baseline)])

The e2e harness (tests/e2e/harness.py) runs the host; this module only sets it
up the way a benchmark needs.
"""

import contextlib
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

import harness  # noqa: E402  (found through the path above)
import make_repository  # noqa: E402,F401  (for the benchmarks: bench.make_repository)

windows_path = harness.windows_path
NAME = os.path.splitext(os.path.basename(sys.argv[0]))[0]


def fail(message):
    """Ends the benchmark with a message that names it."""
    raise SystemExit("%s: %s" % (NAME, message))


def find_file(build, name):
    """A file of the build (not one in its Wine prefix)."""
    for folder, _, files in os.walk(build):
        if name in files and "wineprefix" not in folder:
            return os.path.join(folder, name)
    fail("%s not found in %s" % (name, build))


def host_environment(build, plugin=None):
    """Points the harness at the win64 build's wfx-host and Tarnwick.wfx64 (or
    at another plug-in file) and returns its harness.Build."""
    build = os.path.abspath(build)
    os.environ.update({
        "TARNWICK_WFX_HOST": find_file(build, "wfx-host.exe"),
        "TARNWICK_PLUGIN": os.path.abspath(plugin) if plugin else find_file(build, "Tarnwick.wfx64"),
        "TARNWICK_WINE": os.environ.get("TARNWICK_WINE64", "/usr/lib/wine/wine64"),
        "TARNWICK_BUILD_DIR": build,
    })
    return harness.Build.get()


def quiet(argv, env, timeout):
    subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=timeout)


@contextlib.contextmanager
def session(build, plugin=None):
    """Yields (host, root): the harness.Build of host_environment() with its Wine
    prefix ready, and a scratch folder, removed afterwards. scripts/bench runs a
    server for the prefix; run alone, the benchmark starts its own for the run,
    so that restic.exe starts in ~0.07 s, as under a running file manager."""
    host = host_environment(build, plugin)
    server = None
    if os.environ.get("WINEPREFIX") != host.env["WINEPREFIX"]:
        server = subprocess.Popen(["wineserver", "-p"], env=host.env, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    root = tempfile.mkdtemp(prefix=NAME.replace("_", "-") + "-")
    try:
        quiet([host.wine, "cmd.exe", "/c", "exit"], host.env, 120)
        yield host, root
    finally:
        if server:
            quiet(["wineserver", "-k"], host.env, 60)
            server.wait(timeout=60)
        shutil.rmtree(root, ignore_errors=True)


def profile(root, repositories, **ini_args):
    """A harness.Profile below root whose Tarnwick.ini names the repositories
    ((alias, Unix path) pairs), logs to profile.log_path and runs the build's
    restic.exe; ini_args go to Profile.write_ini (settings, log_path, ...)."""
    made = harness.Profile(parent=root)
    made.write_ini(repositories=ini_repositories(repositories), **ini_args)
    return made


def ini_repositories(repositories):
    """(alias, Unix path) pairs as Tarnwick.ini names them."""
    return [(alias, windows_path(path)) for alias, path in repositories]


def run_script(profile, lines, succeed=True, timeout=900, **run_args):
    """Runs the host script lines in one host process (Profile.run's answers,
    options, meanwhile ... as run_args) and returns its harness.Result; with
    succeed, a failed command (the host's exit code 1) fails the benchmark."""
    script = os.path.join(profile.root, "script.txt")
    with open(script, "w", encoding="utf-8") as f:
        f.write("".join(line + "\n" for line in lines))
    run = profile.run("script", windows_path(script), timeout=timeout, **run_args)
    if succeed and run.returncode != 0:
        fail("the host failed\n%s" % str(run)[-3000:])
    return run


def timed(run):
    """The times in ms of the script's `time` commands, in order."""
    return [float(line.split()[1]) for line in run.lines if line.startswith("time ")]


def time_command(argv, env, repeat, check, timeout=300):
    """Runs argv `repeat` times and returns each run's wall time in ms (process
    start included). check(done) says whether a run (a CompletedProcess with its
    output) went right; a wrong one fails the benchmark."""
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        done = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)
        times.append((time.perf_counter() - started) * 1000.0)
        if not check(done):
            fail("%s failed (%d): %s" % (" ".join(argv[1:4]), done.returncode, done.stderr.decode(errors="replace")))
    return times


def time_restic(host, repository, password, args, repeat, check):
    """time_command of the build's restic.exe under Wine on a repository (a Unix
    path), without restic's cache: the baseline most benchmarks compare with."""
    argv = [host.wine, host.restic_exe, "--no-cache", "-r", windows_path(repository)] + list(args)
    return time_command(argv, dict(host.env, RESTIC_PASSWORD=password), repeat, check)


def row(name, time_ms, iterations=1, **extra):
    """One benchmark result."""
    return dict({"name": name, "run_name": name, "run_type": "iteration", "iterations": iterations,
                 "real_time": time_ms, "cpu_time": time_ms, "time_unit": "ms"}, **extra)


def median_row(name, times, **extra):
    """The median of repeated times (ms), with their least and greatest."""
    return row(name, statistics.median(times), iterations=len(times), min_ms=min(times), max_ms=max(times), **extra)


def write_results(out, benchmarks, **context):
    """The report of the results (rows) with the machine's context and any more
    of it, written to the file out when given; returns the report."""
    report = {"context": dict({"date": time.strftime("%Y-%m-%dT%H:%M:%S%z"), "host_name": os.uname().nodename,
                               "executable": "bench/%s.py" % NAME, "num_cpus": os.cpu_count(),
                               "load_avg": list(os.getloadavg())}, **context),
              "benchmarks": benchmarks}
    if out:
        with open(out, "w") as f:
            json.dump(report, f, indent=1)
    return report
