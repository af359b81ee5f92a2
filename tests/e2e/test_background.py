"""Work the plug-in does on the thread pool, with real restic.exe: whole
snapshots read in the background while the library is unloaded or the user
disconnects, a snapshot larger than SnapshotCacheMB, the snapshot list re-read
after SnapshotListRefreshSeconds, and snapshots of network shares (several
host threads at once: test_background_stress.py).

Every wait for background work polls the log with a deadline (wfx-host's
wait-log), so a slow machine makes a test slower, never wrong."""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
import make_repository
import scenario
from scenario import ALIAS

PASSWORD = "pw"  # short: the stress test hands the host hundreds of answers
ROOT = "\\" + ALIAS
DEADLINE_MS = "180000"
FOLDERS, FILES_PER_FOLDER = 30, 1000  # an index well above 1 MiB


class Repository(harness.Repository):
    """Two snapshots made by Linux restic: "large" (30,000 files in 30
    folders, read in the background for a few seconds) and "small"."""

    def __init__(self):
        super().__init__(PASSWORD, prefix="e2e-background-")
        source = os.path.join(self.root, "source")
        for folder in range(FOLDERS):
            path = os.path.join(source, "large", "folder %02d" % folder)
            os.makedirs(path)
            for number in range(FILES_PER_FOLDER):
                open(os.path.join(path, "report %04d of the quarter.txt" % number), "w").close()
        make_repository.write(source, "small/docs/readme.txt", "small\n")
        make_repository.write(source, "small/more/notes.txt", "notes\n")
        for name in ("large", "small"):
            make_repository.restic(self.path, PASSWORD, "backup", "-q", "--host", name, name, cwd=source)
        shutil.rmtree(source)
        by_host = {s["hostname"]: s for s in make_repository.snapshots(self.path, PASSWORD)}
        self.large, self.small = by_host["large"], by_host["small"]

    def folder(self, snapshot, *parts):
        # Each snapshot holds one folder, named like its host.
        return "\\".join([ROOT, "ids", snapshot["short_id"], snapshot["hostname"], *parts])


REPOSITORY = harness.ModuleFixture(Repository)
setUpModule, tearDownModule = REPOSITORY.set_up, REPOSITORY.tear_down


def indexes(lines, text):
    return [i for i, line in enumerate(lines) if text in line]


def restic_ls_runs(lines):
    return [i for i, line in enumerate(lines) if line.startswith(scenario.RESTIC_RUN) and " ls " in line]


class BackgroundTestCase(harness.PluginTestCase):
    def setUp(self):
        super().setUp()
        self.build = harness.Build.get()

    def use_repository(self, location=None, settings=None):
        settings = dict(settings or {}, ResticPath=self.private_restic())
        self.repo = scenario.RepositoryProfile(self, REPOSITORY, location=location, settings=settings)

    def private_restic(self):
        """A copy of restic.exe under a name of this test's own, so that counting its processes
        is not disturbed by other tests running at the same time in the same Wine prefix."""
        self.restic_name = "restic-%s.exe" % self._testMethodName[5:25].replace("_", "-")
        path = os.path.join(self.profile.root, self.restic_name)
        if not os.path.exists(path):
            shutil.copyfile(self.build.restic_exe, path)
        return harness.windows_path(path)

    def wait_log(self, text):
        return ("wait-log", harness.windows_path(self.profile.log_path), text, DEADLINE_MS)

    def script(self, commands):
        """Runs the commands in one host process, a password ready for each prompt."""
        return self.repo.script(commands, answers=[PASSWORD] * 8, timeout=600)

    def write_script(self, name, lines):
        path = os.path.join(self.profile.root, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        return harness.windows_path(path)

    def assert_no_restic_left(self):
        result = self.profile.run("wait-processes", self.restic_name, "60000")
        self.assertEqual(result.stdout, "processes 0\n", str(result))


class LifetimeTest(BackgroundTestCase):
    """A read in flight when the library is freed, the host exits, or the user disconnects."""

    def setUp(self):
        super().setUp()
        self.use_repository()

    def test_library_stays_loaded_until_the_read_returns(self):
        large = REPOSITORY.folder(REPOSITORY.large)
        result, parts = self.script([("ls", large), ("unload-wait", DEADLINE_MS), ("ls", large),
                                     ("wait-processes", self.restic_name, "60000")])
        self.assertEqual(len(scenario.records_of(parts[0])), FOLDERS, str(result))
        # Freed while the read ran: still mapped, then gone once the work item returned.
        self.assertEqual(parts[1], ["mapped-after-free 1", "unloaded"], str(result))
        self.assertEqual(len(scenario.records_of(parts[2])), FOLDERS, str(result))
        self.assertEqual(parts[3], ["processes 0"])
        # The read ended under the first load. The second load's read may or may not log its end
        # before the host exits: its restic is gone once wait-processes returns, its work item perhaps not.
        log = self.profile.log_lines()
        read = indexes(log, "Listing of snapshot %s of '%s' read: " % (REPOSITORY.large["id"], ALIAS))
        loads = indexes(log, "FsInitW: ")
        self.assertEqual(len(loads), 2, log)
        self.assertTrue(read and read[0] < loads[1], log)

    def test_host_exit_during_a_read_leaves_no_restic(self):
        # Terminated as the test host does by default, and returning from main with
        # the plug-in loaded, so that its detach runs at process exit as when a file
        # manager exits without unloading its plug-ins. Not the latter in the 32-bit
        # build: under qemu Wine's exit path can outlast the wineserver's patience,
        # which then kills the host (SIGKILL), whatever the plug-in does.
        ways = [()] if self.build.bits == 32 else [(), ("--exit-normally",)]
        for options in ways:
            with self.subTest(options=options):
                started = len(indexes(self.profile.log_lines(), "started in the background"))
                result, _ = self.repo.script([("ls", REPOSITORY.folder(REPOSITORY.large))],
                                             answers=[PASSWORD] * 8, timeout=600, options=options)
                self.assertEqual(result.returncode, 0, str(result))
                self.assertEqual(len(indexes(self.profile.log_lines(), "started in the background")), started + 1)
                self.assert_no_restic_left()

    def test_disconnect_discards_the_read_in_flight(self):
        large = REPOSITORY.folder(REPOSITORY.large)
        first, second = large + "\\folder 01", large + "\\folder 02"
        result, parts = self.script([("ls", large), ("disconnect", "\\"),
                                     self.wait_log("discarded: the repository was forgotten meanwhile"),
                                     ("ls", first), self.wait_log(" read: "), ("ls", second)])
        self.assertEqual(len(scenario.records_of(parts[3])), FILES_PER_FOLDER, str(result))
        self.assertEqual(len(scenario.records_of(parts[5])), FILES_PER_FOLDER, str(result))
        log = self.profile.log_lines()
        discarded = indexes(log, "discarded: the repository was forgotten meanwhile")
        started = indexes(log, "Listing of snapshot %s of '%s' started in the background" %
                          (REPOSITORY.large["id"], ALIAS))
        read = indexes(log, " read: ")
        self.assertEqual((len(discarded), len(started), len(read)), (1, 2, 1), log)
        # The discarded read left nothing behind: the next folder ran restic and a new read.
        self.assertTrue([i for i in restic_ls_runs(log) if discarded[0] < i < started[1]], log)
        self.assertLess(discarded[0], started[1])
        self.assertEqual([i for i in restic_ls_runs(log) if i > read[0]], [], log)
        self.assertEqual(len(result.callbacks("request")), 2, str(result))


class BudgetTest(BackgroundTestCase):
    def test_snapshot_larger_than_the_budget_is_listed_folder_by_folder(self):
        self.use_repository(settings={"SnapshotCacheMB": "1"})
        large = REPOSITORY.folder(REPOSITORY.large)
        folders = [large + "\\folder %02d" % n for n in (3, 4)]
        result, parts = self.script([("ls", large), self.wait_log("not kept: larger than SnapshotCacheMB"),
                                     ("ls", folders[0]), ("ls", folders[1]), ("ls", large)])
        for lines in (parts[2], parts[3]):
            self.assertEqual(len(scenario.records_of(lines)), FILES_PER_FOLDER, str(result))
        self.assertEqual(len(scenario.records_of(parts[4])), FOLDERS)
        log = self.profile.log_lines()
        refused = indexes(log, "Listing of snapshot %s of '%s' not kept: larger than SnapshotCacheMB" %
                          (REPOSITORY.large["id"], ALIAS))
        self.assertEqual(len(refused), 1, log)
        self.assertEqual(len(indexes(log, "started in the background")), 1, log)  # never read again
        self.assertEqual(len([i for i in restic_ls_runs(log) if i > refused[0]]), 3, log)
        self.assertIn("3 [%s] Snapshot %s has more files than SnapshotCacheMB holds; its folders stay listed one "
                      "by one" % (ALIAS, REPOSITORY.large["short_id"]), result.callbacks("log"))


class RefreshTest(BackgroundTestCase):
    def test_new_snapshot_appears_after_the_refresh_interval(self):
        root = tempfile.mkdtemp(prefix="e2e-refresh-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        path = os.path.join(root, "repo")
        shutil.copytree(REPOSITORY.path, path)
        self.use_repository(harness.windows_path(path), settings={"SnapshotListRefreshSeconds": "2"})
        signal = os.path.join(self.profile.root, "signal.txt")
        view = ROOT + "\\hosts"
        lines = ["ls " + view, "echo --- listed",
                 "wait-log %s made %s" % (scenario.quote(harness.windows_path(signal)), DEADLINE_MS),
                 "sleep 2100",  # the one fixed wait: SnapshotListRefreshSeconds must pass
                 "ls " + view,
                 " ".join(scenario.quote(a) for a in self.wait_log("re-read in the background: 3")),
                 "echo --- refreshed", "ls " + view]
        script = os.path.join(self.profile.root, "script.txt")
        with open(script, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        def make_snapshot_once_listed(host_running, output):
            deadline = time.monotonic() + 600
            while b"--- listed\n" not in output() and host_running():
                self.assertLess(time.monotonic(), deadline, "the host did not list the view")
                time.sleep(0.05)
            # A snapshot made by another restic while the host keeps browsing.
            source = os.path.join(root, "source")
            make_repository.write(source, "new/file.txt", "new\n")
            make_repository.restic(path, PASSWORD, "backup", "-q", "--host", "fresh", "new", cwd=source)
            with open(signal, "w") as f:
                f.write("made\n")

        result = self.profile.run("script", harness.windows_path(script), answers=[PASSWORD], timeout=600,
                                  meanwhile=make_snapshot_once_listed)
        before, _, rest = result.stdout.partition("--- listed\n")
        before = before.splitlines()
        self.assertEqual([r.name for r in scenario.records_of(before)], ["large", "small"])
        middle, _, after = rest.partition("--- refreshed\n")
        self.assertEqual([r.name for r in scenario.records_of(middle.splitlines())], ["large", "small"], str(result))
        self.assertEqual([r.name for r in scenario.records_of(after.splitlines())], ["fresh", "large", "small"],
                         str(result))
        log = self.profile.log_lines()
        refreshed = indexes(log, "Snapshots of '%s' re-read in the background: 3" % ALIAS)
        self.assertEqual(len(refreshed), 1, log)
        self.assertEqual(len(indexes(log, "Snapshots of '%s' are re-read in the background" % ALIAS)), 1, log)
        runs = [i for i, line in enumerate(log) if line.startswith(scenario.RESTIC_RUN)]
        self.assertEqual([i for i in runs if i > refreshed[0]], [], log)  # the new list came from the cache
        self.assertIn("3 [%s] Snapshot list re-read in the background: 3 snapshots, " % ALIAS,
                      "\n".join(result.callbacks("log")))


class NetworkShareTest(BackgroundTestCase):
    """A snapshot of two network shares and a drive folder, made by restic.exe
    under Wine, which maps \\\\server\\share to <prefix>/dosdevices/unc/server/share."""

    def setUp(self):
        super().setUp()
        self.root = tempfile.mkdtemp(prefix="e2e-unc-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        unc = os.path.join(self.build.env["WINEPREFIX"], "dosdevices", "unc")
        os.makedirs(unc, exist_ok=True)
        self.server = os.path.join(unc, "nas")
        if os.path.lexists(self.server):
            os.remove(self.server)
        os.symlink(os.path.join(self.root, "nas"), self.server)
        self.addCleanup(os.remove, self.server)
        make_repository.write(self.root, "nas/photos/Holiday/beach.txt", "sand\n")
        make_repository.write(self.root, "nas/docs/readme.txt", "read me\n")
        make_repository.write(self.root, "local/plan.txt", "plan\n")
        self.path = os.path.join(self.root, "repo")
        make_repository.restic(self.path, PASSWORD, "init", "-q")
        env = dict(self.build.env, RESTIC_PASSWORD=PASSWORD)
        backup = subprocess.run(
            [self.build.wine, self.build.restic_exe, "--no-cache", "-r", harness.windows_path(self.path), "backup",
             "--host", "share", "\\\\nas\\photos", "\\\\NAS\\docs", harness.windows_path(os.path.join(self.root, "local"))],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        self.assertEqual(backup.returncode, 0, backup.stderr.decode(errors="replace"))
        self.snapshot = make_repository.snapshots(self.path, PASSWORD)[0]
        self.assertEqual(self.snapshot["paths"][1:], ["\\\\NAS\\docs", "\\\\nas\\photos"])  # restic sorts them
        self.use_repository(harness.windows_path(self.path))

    def test_shares_browse_under_unc(self):
        top = "\\".join([ROOT, "ids", self.snapshot["short_id"]])
        holiday = top + "\\UNC\\NAS\\Photos\\Holiday"
        copy = os.path.join(self.root, "copied.txt")
        result, parts = self.script([
            ("ls", holiday), ("ls", top), ("ls", top + "\\UNC"), ("ls", top + "\\UNC\\nas"),
            ("ls", top + "\\UNC\\nas\\music"),
            ("get", top + "\\UNC\\nas\\photos\\Holiday\\beach.txt", harness.windows_path(copy)),
            self.wait_log(" read: "), ("ls", holiday), ("ls", top + "\\UNC\\nas\\docs")])
        names = [[r.name for r in scenario.records_of(lines)] for lines in parts]
        self.assertEqual(names[0], ["beach.txt"], str(result))
        self.assertEqual(sorted(names[1]), ["UNC", "Z"])
        self.assertEqual(names[2], ["NAS"])  # as the first share line writes the server
        self.assertEqual(names[3], ["docs", "photos"])
        self.assertEqual(parts[4], ["error 3"])  # a share the snapshot does not hold
        self.assertEqual(parts[5], ["result 0"])
        with open(copy) as f:
            self.assertEqual(f.read(), "sand\n")
        self.assertEqual(names[7], ["beach.txt"])
        self.assertEqual(names[8], ["readme.txt"])
        log = self.profile.log_lines()
        runs = [line for line in log if line.startswith(scenario.RESTIC_RUN)]
        # restic gets its own path of the share: the prefix as the snapshot's paths write it.
        self.assertTrue([r for r in runs if " ls " in r and "/\\\\nas\\photos/Holiday" in r], runs)
        self.assertTrue([r for r in runs if " dump " in r and "/\\\\nas\\photos/Holiday/beach.txt" in r], runs)
        read = indexes(log, " read: ")
        self.assertEqual([i for i in restic_ls_runs(log) if i > read[0]], [], log)  # the index serves UNC paths


if __name__ == "__main__":
    unittest.main()
