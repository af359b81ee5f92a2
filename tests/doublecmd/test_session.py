"""The plug-in in Double Commander, a file manager nobody here wrote, under Wine
on a private X display: one session walks through what a user does, against a
real repository made by restic, and checks what Double Commander shows and
copies against restic's own view (restic ls, restic restore).

The session: the root; a wrong, then the right password; the repository's
views, the snapshots view's columns (host, tags and size as restic snapshots
--json has them); the root with the forget entry; a snapshot's files (names, sizes and
times as shown); F5 of a file (bytes and time), of a folder tree, and of a
tree of 60 files with the restic runs it took counted; a file's
versions folder; properties of a snapshot and of a file; the forget entry;
disconnect, the prompt that follows, cancelled. Then a second start without
the plug-in configured installs it from the release zip (its pluginst.inf).

Run by ctest (tests/doublecmd/CMakeLists.txt) in the win64 and win32 builds:
64-bit Double Commander with Tarnwick.wfx64, 32-bit with Tarnwick.wfx. Its
files go to <build>/doublecmd-session; a failing step leaves a screenshot
<build>/Testing/Temporary/doublecmd-<step>.png beside ctest's log.
TARNWICK_DOUBLECMD_SHOTS=DIR also keeps screenshots of the main moments there.
"""

import calendar
import filecmp
import getpass
import glob
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import harness  # noqa: E402
import make_repository as mr  # noqa: E402
import scenario  # noqa: E402
from desktop import Display, DoubleCommander, StepFailed, wait_for  # noqa: E402

ALIAS = "Backups"
ROOT = "wfx://Tarnwick/"
PROMPT = "^%s - Restic repository password$" % ALIAS
FORGET_ONE = "\U0001F5D1 Forget 1 Password"
DIR = "<DIR>"


def appears(condition, seconds):
    """Whether condition() turns true within `seconds` (for what must not happen)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return False


def time_name(snapshot):
    return snapshot["time"][:19].replace("T", "_").replace(":", "-")


def shown_time(rfc3339):
    """restic's time stamp as Double Commander shows it here (UTC, seconds)."""
    return scenario.host_time(rfc3339)[:19].replace("T", " ")


# Inside the plug-in Double Commander shows the plug-in's default column set:
# name, extension, then time, host, tags, size and id (FsContentGetDefaultViewW).
PLUGIN_COLUMNS = ["name", "ext", "time", "host", "tags", "size", "id"]


def plugin_row(columns):
    """A row of the plug-in's column set as {column: text}."""
    return dict(zip(PLUGIN_COLUMNS, columns + [""] * len(PLUGIN_COLUMNS)))


def entry(columns):
    """(name, size, time) of a row of shown columns: Double Commander's default
    columns (name, extension, size, date) in a local folder, the plug-in's
    inside it, where a folder shows no size and a time ends in its zone
    (" +0000" for what a listing gave); size is an int or DIR."""
    if len(columns) >= len(PLUGIN_COLUMNS):
        row = plugin_row(columns)
        name, ext, size, date = row["name"], row["ext"], row["size"] or DIR, row["time"][:19]
    else:
        name, ext, size, date = (columns + ["", "", "", ""])[:4]
    if ext:
        name += "." + ext
    if size.strip() != DIR:
        size = int(re.sub(r"\D", "", size) or -1)
    return name, size, date


class Session(unittest.TestCase):
    in_plugin = False

    @classmethod
    def setUpClass(cls):
        cls.bits = int(os.environ.get("TARNWICK_BITS", "64"))
        cls.exe = os.environ.get("TARNWICK_DOUBLECMD")
        if not cls.exe or not os.path.isfile(cls.exe):
            raise AssertionError("Double Commander is not built (%s); scripts/setup builds it" % cls.exe)
        build_dir = os.environ["TARNWICK_BUILD_DIR"]
        cls.work = os.path.join(build_dir, "doublecmd-session")
        cls.shots_on_failure = os.path.join(build_dir, "Testing", "Temporary")
        cls.shots = os.environ.get("TARNWICK_DOUBLECMD_SHOTS")
        shutil.rmtree(cls.work, ignore_errors=True)
        os.makedirs(cls.work)
        for old in glob.glob(os.path.join(cls.shots_on_failure, "doublecmd-*.png")):
            os.remove(old)
        # A Wine prefix and server of its own: Double Commander's windows stay off the
        # display and the server the other tests share.
        os.environ["TARNWICK_WINEPREFIX"] = os.path.join(cls.work, "wineprefix")
        cls.build = harness.Build.get()
        cls.link_symbol_font()
        cls.display = Display()
        cls.repository = harness.FixtureRepository()
        cls.out = os.path.join(cls.work, "out")
        os.makedirs(cls.out)
        cls.plugin_log = os.path.join(cls.work, "tarnwick.log")
        plugin = os.path.join(cls.work, "plugin", os.path.basename(cls.build.plugin))
        os.makedirs(os.path.dirname(plugin))
        shutil.copy(cls.build.plugin, plugin)
        cls.write_ini()
        cls.dc = DoubleCommander(cls.display, cls.build.wine, cls.exe, cls.build.env,
                                 os.path.join(cls.work, "session"), plugins=[("Tarnwick", plugin)],
                                 key_delay_ms=40 if cls.bits == 64 else 80)
        cls.add_tree_snapshot()
        # Copy and browse in the snapshot of host alpha with data and other.
        cls.snapshot = next(s for s in cls.repository.snapshots if s["time"].startswith("2024-04-01"))
        cls.snapshot_path = ROOT + ALIAS + "/snapshots/" + time_name(cls.snapshot)
        cls.nodes = scenario.restic_ls(cls.repository, cls.snapshot["id"])

    @classmethod
    def add_tree_snapshot(cls):
        """An older snapshot of host alpha, tag daily (the views keep their
        names), holding a tree of 60 files for F5 of a whole folder."""
        source = os.path.join(cls.work, "tree-source")
        for folder in range(6):
            for number in range(10):
                mr.write(source, "many/folder %d/file %d.txt" % (folder, number),
                         ("folder %d, file %d\n" % (folder, number)) * (number + 1))
        mr.restic(cls.repository.path, cls.repository.password, "backup", "-q", "--host", "alpha", "--tag", "daily",
                  "--time", "2023-12-01 10:00:00", "many", cwd=source)
        shutil.rmtree(source)
        cls.repository.snapshots = mr.snapshots(cls.repository.path, cls.repository.password)
        cls.tree_snapshot = next(s for s in cls.repository.snapshots if s["time"].startswith("2023-12-01"))

    @classmethod
    def link_symbol_font(cls):
        """Lets Wine draw characters its fonts lack, such as the forget entry's
        wastebasket, with Symbola (fonts-symbola), for the screenshots."""
        faces = ("Tahoma", "MS Shell Dlg", "MS Shell Dlg 2", "Segoe UI", "Microsoft Sans Serif")
        path = os.path.join(cls.work, "fontlink.reg")
        with open(path, "w", encoding="utf-16") as f:
            f.write("Windows Registry Editor Version 5.00\r\n\r\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontLink\\SystemLink]\r\n"
                    + "".join('"%s"=hex(7):%s\r\n' % (face, multi_sz_hex("Symbola_hint.ttf,Symbola"))
                              for face in faces))
        subprocess.run([cls.build.wine, "regedit", "/S", harness.windows_path(path)], env=cls.build.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)

    @classmethod
    def write_ini(cls):
        appdata = os.path.join(os.environ["TARNWICK_WINEPREFIX"], "drive_c", "users", getpass.getuser(),
                               "AppData", "Roaming", "Morvent")
        os.makedirs(appdata, exist_ok=True)
        with open(os.path.join(appdata, "Tarnwick.ini"), "w", encoding="utf-8") as f:
            f.write(harness.ini_text(repositories=[(ALIAS, cls.repository.location)],
                                     settings={"ResticPath": harness.windows_path(cls.build.restic_exe)},
                                     log_path=harness.windows_path(cls.plugin_log)))

    @classmethod
    def tearDownClass(cls):
        for name in ("dc", "dc_install"):
            dc = getattr(cls, name, None)
            if dc:
                dc.stop()
        server = shutil.which("wineserver") or "/usr/lib/wine/wineserver64"
        subprocess.run([server, "-k"], env=cls.build.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        cls.display.stop()
        cls.repository.cleanup()

    # --- the session ---------------------------------------------------------------------------

    def test_session(self):
        self.step("start", self.start)
        self.step("root", self.root_lists_the_repository)
        self.step("password-wrong-then-right", self.wrong_then_right_password)
        self.step("views", self.views)
        self.step("root-with-forget-entry", self.root_with_forget_entry)
        self.step("snapshot-files", self.snapshot_files)
        self.step("copy-file", self.copy_file)
        self.step("copy-folder", self.copy_folder)
        self.step("copy-tree-counting-restic-runs", self.copy_tree)
        self.step("versions-folder", self.versions_folder)
        self.step("snapshot-properties", self.snapshot_properties)
        self.step("file-properties", self.file_properties)
        self.step("forget-entry", self.forget_entry)
        self.step("disconnect-and-cancelled-prompt", self.disconnect_then_cancel)
        self.step("exit", lambda: self.assertTrue(self.dc.stop(), "Double Commander did not end"))
        self.step("install-from-zip", self.install_from_zip)

    def step(self, name, action):
        started = time.monotonic()
        try:
            action()
        except BaseException:
            shot = os.path.join(self.shots_on_failure, "doublecmd-%s.png" % name)
            self.display.screenshot(shot)
            print("step %s failed after %.1f s; screenshot %s; logs in %s"
                  % (name, time.monotonic() - started, shot, self.work), flush=True)
            raise
        print("%-36s %6.1f s" % (name, time.monotonic() - started), flush=True)

    def keep_shot(self, name):
        if self.shots:
            self.display.screenshot(os.path.join(self.shots, "doublecmd-%d-%s.png" % (self.bits, name)))

    # --- helpers -------------------------------------------------------------------------------

    def plugin_log_lines(self):
        try:
            with open(self.plugin_log, "rb") as f:
                text = f.read().decode("utf-8", errors="replace")
        except OSError:
            return []
        return [harness.LOG_PREFIX.sub("", line) for line in text.split("\r\n") if line]

    def wait_log(self, text, count=1, timeout=60):
        wait_for("%d plug-in log line(s) starting %r" % (count, text),
                 lambda: sum(line.startswith(text) for line in self.plugin_log_lines()) >= count, timeout)

    def wait_listing(self, expected, timeout=90, dc=None):
        """Waits until the panel shows exactly `expected`, {name: (size, time) or
        size or None}: None checks the name only, a size alone name and size.
        Returns the shown entries {name: (size, time)}."""
        dc = dc or self.dc
        last = []

        def matches():
            nonlocal last
            try:
                rows = dc.shown_details()
            except StepFailed:
                return None
            last = rows
            shown = {}
            for row in rows:
                name, size, date = entry(row)
                shown[name] = (size, date)
            if set(shown) != set(expected):
                return None
            for name, want in expected.items():
                if want is None:
                    continue
                got = shown[name] if isinstance(want, tuple) else shown[name][0]
                if got != want:
                    return None
            return shown

        try:
            return wait_for("the listing %s" % sorted(expected), matches, timeout, interval=0.3)
        except StepFailed as error:
            raise StepFailed("%s; last shown: %s" % (error, last)) from None

    def cursor_to(self, name, keys, dc=None):
        """Moves the cursor with `keys` and checks that it is on `name`."""
        dc = dc or self.dc
        dc.focus_main()
        dc.key(*keys)
        names = []
        for _ in range(3):  # a selection whose clearing key was lost shows more than one row
            names = [entry(r)[0] for r in dc.shown_details(select_all=False)]
            if len(names) == 1:
                break
        self.assertEqual(names, [name], "the cursor is not where the step expects")

    def go(self, path):
        """cd in the command line. From a local folder Double Commander opens
        wfx://Tarnwick/...; inside the plug-in it hands the command to the
        plug-in, which takes a plain path in its own tree."""
        if self.in_plugin and path.startswith(ROOT):
            path = "/" + path[len(ROOT):]
        self.dc.command_line("cd " + path)

    def answer_prompt(self, text, shot=None):
        window = self.display.wait_window(PROMPT, 90)
        self.dc.display.focus(window)
        self.dc.type(text)
        if shot:
            self.keep_shot(shot)  # the dialog is drawn once it shows what was typed
        self.dc.key("Return")

    def repository_views(self):
        return {"hosts": DIR, "ids": DIR, "snapshots": DIR, "tags": DIR,
                "snapshots.csv": None, "snapshots.json": None, "repository_id.txt": None}

    def snapshots_view(self):
        snapshots = self.repository.snapshots
        newest = max(snapshots, key=lambda s: s["time"])
        return [time_name(s) for s in snapshots] + [
            "latest", "latest → " + time_name(newest), "latest → " + newest["id"][:8]]

    def snapshot_by_name(self):
        """The snapshot each entry of the snapshots view leads to."""
        snapshots = self.repository.snapshots
        newest = max(snapshots, key=lambda s: s["time"])
        entries = {time_name(s): s for s in snapshots}
        for name in ("latest", "latest → " + time_name(newest), "latest → " + newest["id"][:8]):
            entries[name] = newest
        return entries

    @staticmethod
    def snapshot_size(snapshot):
        """The Size column of a snapshot entry: what restic's summary recorded."""
        summary = snapshot.get("summary")
        return summary["total_bytes_processed"] if summary else DIR

    def expected_children(self, folder):
        """The entries restic ls gives for the direct children of /folder,
        as the plug-in shows them {name: (size or DIR, time)}."""
        children = {}
        for path, node in self.nodes.items():
            if os.path.dirname(path) != "/" + folder:
                continue
            if scenario.expected_record(node, node["name"]) is None:
                continue
            size = DIR if node["type"] == "dir" else node.get("size", 0)
            children[node["name"]] = (size, shown_time(node["mtime"]))
        return children

    # --- steps ---------------------------------------------------------------------------------

    def start(self):
        self.dc.start(self.out, self.out, timeout=120 if self.bits == 64 else 240)

    def root_lists_the_repository(self):
        self.go(ROOT)
        self.wait_listing({ALIAS: DIR})
        type(self).in_plugin = True

    def wrong_then_right_password(self):
        self.go(ROOT + ALIAS)
        self.answer_prompt("not the password", shot="password-prompt")
        # The first answer is logged once restic refused it; a prompt after that is the second.
        self.wait_log("Password prompt for '%s': 16 characters entered" % ALIAS)
        self.answer_prompt(self.repository.password)
        self.wait_log("Password prompt for '%s' (retry): %d characters entered"
                      % (ALIAS, len(self.repository.password)))
        self.wait_listing(self.repository_views())

    def views(self):
        snapshots = self.repository.snapshots
        cases = [
            ("hosts", ["alpha", "beta"]),
            ("tags", ["daily", "important", "weekly"]),
            ("ids", [s["id"][:8] for s in snapshots]),
            ("snapshots", self.snapshots_view()),
        ]
        by_id = {s["id"][:8]: s for s in snapshots}
        for view, names in cases:
            with self.subTest(view=view):
                self.go(ROOT + ALIAS + "/" + view)
                if view == "ids":
                    self.wait_listing({name: self.snapshot_size(by_id[name]) for name in names})
                elif view == "snapshots":
                    self.wait_listing({name: self.snapshot_size(s) for name, s in self.snapshot_by_name().items()})
                    self.snapshot_columns()
                    self.keep_shot("snapshots-view")
                else:
                    self.wait_listing({name: DIR for name in names})

    def snapshot_columns(self):
        """The default columns of the snapshots view show each snapshot's host,
        tags and size as `restic snapshots --json` has them."""
        expected = self.snapshot_by_name()
        rows = {}
        for columns in self.dc.shown_details():
            row = plugin_row(columns)
            rows[row["name"]] = row
        self.assertEqual(set(rows), set(expected), rows)
        for name, snapshot in expected.items():
            row = rows[name]
            size = snapshot.get("summary", {}).get("total_bytes_processed")
            self.assertEqual((row["host"], row["tags"], row["size"], row["id"]),
                             (snapshot["hostname"], ", ".join(snapshot.get("tags") or []),
                              "" if size is None else str(size), snapshot["id"][:8]), name)
            self.assertEqual(row["time"][:19], snapshot["time"][:19].replace("T", " "), name)  # as written

    def root_with_forget_entry(self):
        self.go(ROOT)
        self.wait_listing({ALIAS: DIR, FORGET_ONE: None})
        self.keep_shot("root")

    def snapshot_files(self):
        # The first open in this snapshot runs restic: Double Commander waits
        # for it and should wait for nothing else (printed, not asserted).
        started = time.monotonic()
        self.go(self.snapshot_path + "/data")
        self.wait_listing(self.expected_children("data"))
        shown = time.monotonic() - started
        runs = [line for line in self.plugin_log_lines() if line.startswith("restic run: ") and ' ls ' in line
                and line.endswith('"/data"')]
        print("first open of a snapshot folder: shown after %.1f s (typing the cd included); restic ls of it ran %d "
              "time(s)" % (shown, len(runs)), flush=True)

    def copy_file(self):
        big = self.nodes["/data/big.bin"]
        self.cursor_to("big.bin", ["End"])
        self.dc.key("F5")
        self.dc.key("Return", window=self.display.wait_window("^Copy file", 30))
        target = os.path.join(self.out, "big.bin")
        expected_time = calendar.timegm(time.strptime(shown_time(big["mtime"]), "%Y-%m-%d %H:%M:%S"))

        def copied():
            return (os.path.isfile(target) and os.path.getsize(target) == big["size"]
                    and int(os.path.getmtime(target)) == expected_time)

        progress_seen = False
        deadline = time.monotonic() + 120
        while not copied():
            if not progress_seen and self.display.window("Copying"):
                progress_seen = True
                self.keep_shot("copy-in-progress")
            if time.monotonic() > deadline:
                raise StepFailed("big.bin was not copied whole with its time (%s)"
                                 % (os.stat(target) if os.path.exists(target) else "missing"))
            time.sleep(0.1)
        with open(target, "rb") as f:
            self.assertTrue(f.read() == mr.big_content(), "the copy of big.bin differs")
        self.display.wait_no_window("Copying", 60)

    def copy_folder(self):
        self.go(self.snapshot_path)
        self.wait_listing({"data": DIR, "other": DIR})
        self.cursor_to("data", ["Home", "Down"])
        reference = os.path.join(self.work, "restored")
        mr.restic(self.repository.path, self.repository.password, "restore", "-q", self.snapshot["id"],
                  "--target", reference, "--include", "/data")
        expected = {}
        for folder, _, files in os.walk(os.path.join(reference, "data")):
            for name in files:
                relative = os.path.relpath(os.path.join(folder, name), reference)
                if "\\" in name or not name.strip(". "):
                    continue  # names Windows cannot have: the plug-in leaves them out
                expected[relative] = os.path.join(folder, name)
        self.dc.key("F5")
        self.dc.key("Return", window=self.display.wait_window("^Copy file", 30))

        def all_copied():
            return all(os.path.isfile(os.path.join(self.out, r)) and
                       os.path.getsize(os.path.join(self.out, r)) == os.path.getsize(p)
                       for r, p in expected.items())

        wait_for("every file of data copied", all_copied, 180, interval=0.2)
        self.display.wait_no_window("Copying", 60)
        copied = {os.path.relpath(os.path.join(folder, name), self.out)
                  for folder, _, files in os.walk(os.path.join(self.out, "data")) for name in files}
        self.assertEqual(copied, set(expected))
        for relative, source in expected.items():
            self.assertTrue(filecmp.cmp(source, os.path.join(self.out, relative), shallow=False),
                            relative + " differs")
        self.keep_shot("copied")

    def copy_tree(self):
        """F5 of a folder of 60 files in 6 folders, in a snapshot not opened yet: restic runs
        at most three times for that snapshot (its listing, its read in the background, one
        restore), and the files are restic restore's."""
        runs_before = sum(line.startswith("restic run: ") for line in self.plugin_log_lines())
        self.go(ROOT + ALIAS + "/snapshots/" + time_name(self.tree_snapshot))
        self.wait_listing({"many": DIR})
        self.cursor_to("many", ["Home", "Down"])
        reference = os.path.join(self.work, "restored-tree")
        mr.restic(self.repository.path, self.repository.password, "restore", "-q",
                  self.tree_snapshot["id"] + ":/many", "--target", reference)
        expected = {os.path.relpath(os.path.join(folder, name), reference): os.path.join(folder, name)
                    for folder, _, files in os.walk(reference) for name in files}
        self.dc.key("F5")
        self.dc.key("Return", window=self.display.wait_window("^Copy file", 30))
        copied_root = os.path.join(self.out, "many")
        wait_for("every file of many copied",
                 lambda: all(os.path.isfile(os.path.join(copied_root, r)) for r in expected), 180, interval=0.2)
        self.display.wait_no_window("Copying", 60)
        for relative, source in expected.items():
            self.assertTrue(filecmp.cmp(source, os.path.join(copied_root, relative), shallow=False),
                            relative + " differs")
        runs = [line for line in self.plugin_log_lines() if line.startswith("restic run: ")][runs_before:]
        runs = [line for line in runs if self.tree_snapshot["id"] in line]  # not a refresh of the snapshot list
        commands = [line.split('" ', 1)[1].split(" ", 1)[0] for line in runs]
        print("F5 of a tree of %d files: restic ran %d time(s): %s" % (len(expected), len(runs), ", ".join(commands)),
              flush=True)
        self.assertGreaterEqual(len(expected), 50)
        self.assertLessEqual(len(runs), 3, commands)
        self.assertEqual(commands.count("restore"), 1, commands)

    def versions_folder(self):
        self.go(self.snapshot_path + "/data/docs/report.txt")
        self.wait_report_versions()

    def wait_report_versions(self):
        alpha_versions = (1, 2, 3)  # host alpha backed up these versions of the report
        expected_sizes = sorted(len(mr.report_text(v)) for v in alpha_versions)
        expected_times = sorted(shown_time_of(mr.FILE_TIME + v * mr.DAY) for v in alpha_versions)

        def versions():
            try:
                rows = [entry(r) for r in self.dc.shown_details()]
            except StepFailed:
                return None
            ok = (len(rows) == 3 and all(name.endswith(" report.txt") for name, _, _ in rows)
                  and sorted(size for _, size, _ in rows) == expected_sizes
                  and sorted(date for _, _, date in rows) == expected_times)
            return rows if ok else None

        wait_for("the three versions of report.txt", versions, 90, interval=0.3)

    def snapshot_properties(self):
        name = time_name(self.snapshot)
        self.go(ROOT + ALIAS + "/snapshots")
        self.wait_listing({n: self.snapshot_size(s) for n, s in self.snapshot_by_name().items()})
        names = sorted(time_name(s) for s in self.repository.snapshots)  # the folders above "latest"
        self.cursor_to(name, ["Home"] + ["Down"] * (names.index(name) + 1))
        self.dc.key("alt+Return")
        window = self.display.wait_window("^%s$" % name, 60)
        self.keep_shot("snapshot-properties")
        self.dc.key("Return", window=window)
        self.display.wait_no_window("^%s$" % name, 30)

    def file_properties(self):
        self.go(self.snapshot_path + "/data/docs")
        self.wait_listing({mr.SPACES_NAME: None, "report.txt": None})
        self.cursor_to("report.txt", ["End"])
        self.dc.key("alt+Return")
        title = "^Versions of report.txt$"
        window = self.display.wait_window(title, 60)
        self.keep_shot("versions-dialog")
        remote = "\\%s\\snapshots\\%s\\data\\docs\\report.txt" % (ALIAS, time_name(self.snapshot))
        self.wait_log("Properties of %s: the folder of its versions named" % remote)
        # "Go to folder" is the default button. Double Commander has no handler
        # for the request (and ignores a path written back after properties):
        # the dialog stays open, says so and makes "Copy to clipboard" the default.
        self.display.clear_clipboard()
        self.dc.key("Return", window=window)
        self.wait_log("The file manager did not take the request to go to the folder of the versions")
        self.assertTrue(self.display.windows(title), "the dialog closed although the request was not taken")
        self.dc.key("Return", window=window)
        self.display.wait_no_window(title, 30)
        self.wait_log("The folder of the versions copied to the clipboard")
        path = wait_for("the versions folder on the clipboard", lambda: self.display.clipboard().strip(), 30)
        self.assertEqual(path, remote + "\\")
        # What the dialog tells the user to do instead: cd and that path in the command line.
        self.dc.command_line("cd " + path)
        self.wait_report_versions()

    def forget_entry(self):
        self.go(ROOT)
        self.wait_listing({ALIAS: DIR, FORGET_ONE: None})
        self.cursor_to(FORGET_ONE, ["End"])
        self.dc.key("Return")
        window = self.display.wait_window("^Tarnwick$", 60)
        self.dc.key("Return", window=window)
        self.wait_log("Forget All Passwords: 1 cached password(s) wiped")
        self.display.wait_no_window("^Tarnwick$", 30)
        self.wait_listing({ALIAS: DIR})

    def disconnect_then_cancel(self):
        # Open again (the password was forgotten), disconnect at the root, open: asked again.
        self.go(ROOT + ALIAS)
        self.answer_prompt(self.repository.password)
        self.wait_listing(self.repository_views())
        self.go(ROOT)
        self.wait_listing({ALIAS: DIR, FORGET_ONE: None})
        self.dc.focus_main()
        self.dc.key(DoubleCommander.DISCONNECT)
        self.wait_log("Disconnect \\: 1 cached password(s) and the cached listings forgotten")
        type(self).in_plugin = False  # Double Commander shows the local folder it came from
        self.go(ROOT + ALIAS)
        window = self.display.wait_window(PROMPT, 90)
        self.dc.key("Escape", window=window)
        self.wait_log("Password prompt for '%s': cancelled" % ALIAS)
        self.display.wait_no_window(PROMPT, 30)
        # A cancelled prompt connects nothing, so Double Commander does not
        # refresh the panel and ask again at once.
        self.assertFalse(appears(lambda: self.display.windows(PROMPT), 3), "asked again right after the cancel")
        self.dc.focus_main()  # still there and answering

    def install_from_zip(self):
        zip_path = self.release_zip()
        if zip_path is None:
            print("install-from-zip: no build of the other bitness beside this one to package; not run")
            return
        with zipfile.ZipFile(zip_path) as z:
            self.assertIn("pluginst.inf", z.namelist())
        dist = os.path.dirname(zip_path)
        dc = DoubleCommander(self.display, self.build.wine, self.exe, self.build.env,
                             os.path.join(self.work, "install"), key_delay_ms=self.dc.key_delay)
        type(self).dc_install = dc
        dc.start(dist, self.out, timeout=120 if self.bits == 64 else 240)
        zip_name = os.path.basename(zip_path)
        self.cursor_to(zip_name, ["End"], dc=dc)
        dc.key(DoubleCommander.ADD_PLUGIN)
        options = self.display.wait_window("^Options", 60)
        installed = wait_for("the plug-in unpacked into Double Commander's plug-in folder", lambda: glob.glob(
            os.path.join(os.environ["TARNWICK_WINEPREFIX"], "drive_c", "users", "*", "AppData", "*", "doublecmd",
                         "plugins", "wfx", "Tarnwick", os.path.basename(self.build.plugin))), 60)
        self.keep_shot("installed")
        dc.key("Return", window=options)
        self.display.wait_no_window("^Options", 30)
        dc.command_line("cd " + ROOT)
        self.wait_listing({ALIAS: DIR}, dc=dc)
        # Wine names the prefix's drive_c C:, so the folder is compared from Double Commander's own on.
        folder = "\\doublecmd\\plugins\\wfx\\Tarnwick"
        self.assertTrue(any(line.startswith("FsInitW: Tarnwick ") and line.endswith(folder)
                            for line in self.plugin_log_lines()),
                        "the installed plug-in (in %s) did not start" % folder)
        dc.stop()

    def release_zip(self):
        """scripts/package with this build's plug-in and the other bitness's
        from the build beside this one (as scripts/test builds them)."""
        parent, name = os.path.split(os.path.normpath(self.build.build_dir))
        mine, other = ("win64", "win32") if self.bits == 64 else ("win32", "win64")
        other_dir = os.path.join(parent, name.replace(mine, other)) if mine in name else None
        other_plugin = os.path.join(other_dir or "", "src", "plugin",
                                    "Tarnwick.wfx" if self.bits == 64 else "Tarnwick.wfx64")
        if not other_dir or not os.path.isfile(other_plugin):
            return None
        wfx64, wfx = (self.build.plugin, other_plugin) if self.bits == 64 else (other_plugin, self.build.plugin)
        dist = os.path.join(self.work, "dist")
        result = subprocess.run([os.path.join(self.build.source_dir, "scripts", "package"),
                                 "--wfx64", wfx64, "--wfx", wfx, "--out", dist],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return result.stdout.decode().strip().splitlines()[-1]


def multi_sz_hex(*values):
    data = "".join(v + "\0" for v in values).encode("utf-16-le") + b"\0\0"
    return ",".join("%02x" % b for b in data)


def shown_time_of(unix_time):
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(unix_time))


if __name__ == "__main__":
    unittest.main()
