"""Helpers for the end-to-end tests: the plug-in in wfx-host under Wine, with a
private APPDATA per test and fixture repositories made by Linux restic.

ctest (tests/e2e/CMakeLists.txt) gives each test program its build through the
environment: TARNWICK_WFX_HOST, TARNWICK_PLUGIN, TARNWICK_WINE, TARNWICK_BITS,
TARNWICK_BUILD_DIR and TARNWICK_SOURCE_DIR. The Wine prefix is the build's own,
<build>/wineprefix, or $TARNWICK_WINEPREFIX when set (scripts/test sets it to
the prefix its wineserver runs for), prepared by scripts/wine-env.sh. A
WINEPREFIX in the caller's environment is not used: it is likely the
developer's own prefix.
"""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
from dataclasses import dataclass

import make_repository

UNKNOWN_TIME = "unknown"
LOG_PREFIX = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[pid \d+ tid \d+\] ")


def quote(argument):
    """An argument of a wfx-host script line."""
    if argument and not any(c in argument for c in ' \t"'):
        return argument
    return '"' + argument.replace('"', '""') + '"'


def windows_path(path):
    """A Unix path as Windows programs under Wine see it (drive Z: maps /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Build:
    """The build under test and the Wine environment to run it in (read once)."""

    _instance = None

    def __init__(self):
        env = os.environ
        missing = [n for n in ("TARNWICK_WFX_HOST", "TARNWICK_PLUGIN", "TARNWICK_WINE") if not env.get(n)]
        if missing:
            raise unittest.SkipTest("run through ctest in a Windows build (missing %s)" % ", ".join(missing))
        self.host = env["TARNWICK_WFX_HOST"]
        self.plugin = env["TARNWICK_PLUGIN"]
        self.wine = env["TARNWICK_WINE"]
        self.bits = int(env.get("TARNWICK_BITS", "64"))
        self.build_dir = env.get("TARNWICK_BUILD_DIR", os.path.dirname(os.path.dirname(self.plugin)))
        self.source_dir = env.get("TARNWICK_SOURCE_DIR",
                                  os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
        self.env = self._wine_environment()
        self.restic_exe = self.env.get("TARNWICK_RESTIC_EXE", "/var/cache/tarnwick/restic/restic.exe")
        os.environ.setdefault("TARNWICK_RESTIC", self.env.get("TARNWICK_RESTIC", ""))

    def _wine_environment(self):
        """The environment scripts/wine-env.sh sets up (it also prepares the prefix once)."""
        script = os.path.join(self.source_dir, "scripts", "wine-env.sh")
        prefix = os.environ.get("TARNWICK_WINEPREFIX") or os.path.join(self.build_dir, "wineprefix")
        env = dict(os.environ)
        if os.path.exists(script):
            result = subprocess.run(
                ["bash", "-c", 'source "$0" --prefix "$1" >&2 && env -0', script, prefix],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
            if result.returncode != 0:
                raise RuntimeError("wine-env.sh failed: " + result.stderr.decode(errors="replace"))
            env = dict(item.split("=", 1) for item in result.stdout.decode().split("\0") if "=" in item)
        else:
            env.update({"WINEPREFIX": prefix, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="})
        # Wine turns the Unix command line into UTF-16 with the locale's character set.
        env["LANG"] = env["LC_ALL"] = "C.UTF-8"
        return env

    @classmethod
    def get(cls):
        if cls._instance is None:
            cls._instance = Build()
        return cls._instance


@dataclass
class Record:
    attributes: str  # 8 hex digits, as printed
    size: int
    time: str        # YYYY-MM-DDThh:mm:ss.fffffffZ or "unknown"
    name: str        # the name (ls) or the path (tree)


@dataclass
class Result:
    returncode: int
    stdout: str
    stderr: str

    @property
    def lines(self):
        return self.stdout.splitlines()

    @property
    def records(self):
        return parse_records(self.stdout)

    def callbacks(self, kind):
        """The callback lines of one kind ("log", "request", "progress"), without the kind."""
        prefix = kind + " "
        return [line[len(prefix):] for line in self.stderr.splitlines() if line.startswith(prefix)]

    def __str__(self):
        return "exit %d\n--- stdout\n%s--- stderr\n%s" % (self.returncode, self.stdout, self.stderr)


def parse_records(stdout):
    records = []
    for line in stdout.splitlines():
        fields = line.split("\t", 3)
        if len(fields) != 4 or not re.fullmatch(r"[0-9a-f]{8}", fields[0]):
            continue
        records.append(Record(fields[0], int(fields[1]), fields[2], fields[3]))
    return records


def ini_text(repositories=(), settings=None, log_path=None, sections=None):
    """A Tarnwick.ini: [Settings] entries, [Logging] LogPath (a Windows path),
    [Repositories] (alias, location) pairs in order, and extra sections
    {"Repository: alias": {key: value}}."""
    lines = ["[Settings]"]
    for key, value in (settings or {}).items():
        lines.append("%s=%s" % (key, value))
    if log_path is not None:
        lines += ["", "[Logging]", "LogPath=" + log_path]
    lines += ["", "[Repositories]"]
    lines += ["%s=%s" % (alias, location) for alias, location in repositories]
    for name, entries in (sections or {}).items():
        lines += ["", "[%s]" % name] + ["%s=%s" % item for item in entries.items()]
    return "\r\n".join(lines) + "\r\n"


class Profile:
    """A private APPDATA folder (Morvent\\Tarnwick.ini) and log file for one test."""

    def __init__(self, parent=None):
        self.build = Build.get()
        self.root = tempfile.mkdtemp(prefix="e2e-", dir=parent)
        self.appdata = os.path.join(self.root, "AppData")
        self.ini_path = os.path.join(self.appdata, "Morvent", "Tarnwick.ini")
        self.log_path = os.path.join(self.root, "logs", "tarnwick.log")
        self.answers_given = set()  # what the host typed into prompts: never to be logged

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def write_ini(self, text=None, *, raw=None, **ini_args):
        """Writes Tarnwick.ini: raw bytes, a text (UTF-8), or ini_text(**ini_args).
        Unless a text or bytes are given, the log goes to self.log_path and
        restic.exe to the build's."""
        os.makedirs(os.path.dirname(self.ini_path), exist_ok=True)
        if raw is None:
            if text is None:
                ini_args.setdefault("log_path", windows_path(self.log_path))
                settings = dict(ini_args.pop("settings", None) or {})
                settings.setdefault("ResticPath", windows_path(self.build.restic_exe))
                text = ini_text(settings=settings, **ini_args)
            raw = text.encode("utf-8")
        with open(self.ini_path, "wb") as f:
            f.write(raw)

    def remove_ini(self):
        if os.path.exists(self.ini_path):
            os.remove(self.ini_path)

    def log_lines(self):
        """The log file's messages, each without its time, process and thread prefix."""
        if not os.path.exists(self.log_path):
            return []
        with open(self.log_path, "rb") as f:
            text = f.read().decode("utf-8")
        return [LOG_PREFIX.sub("", line) for line in text.split("\r\n") if line]

    def run_script(self, commands, **kwargs):
        """Runs the commands in one host process; returns the result and each
        command's stdout lines (each command is followed by an "echo --- N" marker)."""
        path = os.path.join(self.root, "script.txt")
        with open(path, "w", encoding="utf-8") as f:
            for index, command in enumerate(commands):
                f.write(" ".join(quote(a) for a in command) + "\necho --- %d\n" % index)
        result = self.run("script", windows_path(path), **kwargs)
        parts, current = [], []
        for line in result.stdout.splitlines():
            if line == "--- %d" % len(parts):
                parts.append(current)
                current = []
            else:
                current.append(line)
        return result, parts

    def run(self, *command, answers=(), options=(), timeout=300, appdata=True, env=None, meanwhile=None):
        """Runs wfx-host with this profile's APPDATA; command is COMMAND ARGS;
        env adds Unix environment variables, which Wine hands to the programs.
        meanwhile, when given, is called once the host started, as
        meanwhile(host_running, output): host_running() tells whether the host
        still runs and output() gives its standard output so far (bytes); the
        timeout counts from its return. Meanwhile self.host_pid is the host's
        process id (to kill it as a crash would)."""
        build = self.build
        args = [build.wine, build.host]
        if appdata:
            args += ["--env", "APPDATA=" + windows_path(self.appdata)]
        self.answers_given.update(answers)
        self.answers_given.update(value for option, value in zip(options, list(options)[1:]) if option == "--answer")
        for answer in answers:
            args += ["--answer", answer]
        args += list(options)
        args += [windows_path(build.plugin), *command]
        # Files, not pipes: every program Wine starts for the host (restic too) inherits the
        # host's Unix standard error, and one stuck in Wine's own start-up would keep a pipe
        # open for ever. The host's end is what counts; its restic gets a short while to go.
        with tempfile.TemporaryFile() as stdout, tempfile.TemporaryFile() as stderr:
            process = subprocess.Popen(args, cwd=self.root, env=dict(build.env, **(env or {})),
                                       stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)
            self.host_pid = process.pid
            try:
                if meanwhile:
                    # pread leaves the offset the host writes at alone.
                    meanwhile(lambda: process.poll() is None,
                              lambda: os.pread(stdout.fileno(), os.fstat(stdout.fileno()).st_size, 0))
                returncode = process.wait(timeout=timeout)
            except BaseException as error:
                process.kill()
                process.wait()
                if isinstance(error, subprocess.TimeoutExpired) and error.cmd is process.args:
                    raise subprocess.TimeoutExpired(args, timeout, read_all(stdout), read_all(stderr)) from None
                raise
            wait_until_released(stderr, CHILDREN_END_WAIT_S)
            return Result(returncode, read_all(stdout).decode("utf-8"),
                          read_all(stderr).decode("utf-8", errors="replace"))


CHILDREN_END_WAIT_S = 10


def read_all(file):
    file.seek(0)
    return file.read()


def processes_holding(file):
    """The processes other than this one that have the open file among their descriptors."""
    status = os.fstat(file.fileno())
    holders = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        if int(pid) == os.getpid():
            continue
        try:
            for fd in os.listdir("/proc/%s/fd" % pid):
                fd_status = os.stat("/proc/%s/fd/%s" % (pid, fd))
                if (fd_status.st_dev, fd_status.st_ino) == (status.st_dev, status.st_ino):
                    holders.append(int(pid))
                    break
        except OSError:  # ended meanwhile, or not ours to read
            continue
    return holders


def processes_named(name):
    """The Unix processes whose command line holds the name (Wine's processes show the Windows program)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if name.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def wait_until_released(file, seconds):
    """Waits up to `seconds` for the programs the host started to let go of its file."""
    deadline = time.monotonic() + seconds
    while processes_holding(file) and time.monotonic() < deadline:
        time.sleep(0.1)


class Repository:
    """A restic repository in a temporary folder of its own, made by Linux
    restic (`restic init` unless init is false); a test module backs up into it
    what its tests need."""

    def __init__(self, password=make_repository.DEFAULT_PASSWORD, prefix="e2e-repository-", init=True):
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.path = os.path.join(self.root, "repo")
        self.password = password
        Build.get()  # sets TARNWICK_RESTIC from the Wine environment
        if init:
            make_repository.restic(self.path, password, "init", "-q")

    @property
    def location(self):
        return windows_path(self.path)

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class FixtureRepository(Repository):
    """One restic repository per test program, made by Linux restic from the
    deterministic tree of make_repository."""

    def __init__(self, layout="full", password=make_repository.DEFAULT_PASSWORD):
        super().__init__(password, init=False)
        self.snapshots = make_repository.make_repository(self.path, os.path.join(self.root, "work"),
                                                          password, layout)
        self.password_file = os.path.join(self.root, "password.txt")
        with open(self.password_file, "w") as f:
            f.write(password + "\n")


class ModuleFixture:
    """What all tests of a module share, made before the first test and removed
    (its cleanup()) after the last:

        REPOSITORY = harness.ModuleFixture(harness.FixtureRepository, layout="demo")
        setUpModule, tearDownModule = REPOSITORY.set_up, REPOSITORY.tear_down

    It stands for what make(*args, **kwargs) made: REPOSITORY.path is that
    object's path. A module that adds to it calls set_up() in its own
    setUpModule; set_up() returns the object."""

    def __init__(self, make, *args, **kwargs):
        self._make = lambda: make(*args, **kwargs)
        self._made = None

    def set_up(self):
        self._made = self._make()
        return self._made

    def tear_down(self):
        made, self._made = self._made, None
        if made:
            made.cleanup()

    def __getattr__(self, name):  # only for names the fixture itself does not have
        made = self.__dict__.get("_made")
        if made is None:
            raise AttributeError("%s: the module's fixture is not set up (setUpModule)" % name)
        return getattr(made, name)


class PluginTestCase(unittest.TestCase):
    """A test case with a fresh Profile per test (self.profile)."""

    def setUp(self):
        self.profile = Profile()
        self.addCleanup(self.profile.cleanup)
        self.addCleanup(self.assert_no_answer_logged)

    def use_stand_in(self, alias, location="C:\\stand-in repository"):
        """One repository whose restic is the scripted stand-in restic.exe (skips
        the test where the stand-in is not built)."""
        stand_in = os.path.join(self.profile.build.build_dir, "stand-in", "restic.exe")
        if not os.path.exists(stand_in):
            self.skipTest("the stand-in restic.exe is not built")
        self.profile.write_ini(repositories=[(alias, location)], settings={"ResticPath": windows_path(stand_in)})

    def assert_no_answer_logged(self):
        """After every test: the log file holds no password or key the host typed
        (answers of 6 characters or more, so that no ordinary word counts)."""
        if not os.path.exists(self.profile.log_path):
            return
        with open(self.profile.log_path, "rb") as f:
            text = f.read().decode("utf-8", errors="replace")
        for answer in self.profile.answers_given:
            if len(answer) >= 6:
                self.assertNotIn(answer, text, "a typed answer reached the log")

    def assertError(self, result, error):
        """The host printed exactly "error N" and exited with 1."""
        self.assertEqual((result.returncode, result.stdout), (1, "error %d\n" % error), str(result))
