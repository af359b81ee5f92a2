"""Copying files out of a real repository: snapshot files byte for byte (up to
100 MiB), the three summary files against restic's own answers, overwriting,
targets Windows cannot write, remote names that are no file, and a copy
cancelled halfway."""

import glob
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import time
import unittest

import harness
import make_repository
import scenario
from scenario import ALIAS

REPOSITORY = harness.ModuleFixture(harness.FixtureRepository)
tearDownModule = REPOSITORY.tear_down
EXTRA = None  # the snapshot with an empty and a large file
LARGE_SIZE = 100 * 1024 * 1024  # below the size from which a file comes from restic restore
LARGE_DIGEST = None


def large_content():
    """Incompressible, so that restic stores (and dump streams) all 100 MiB."""
    return random.Random(4711).randbytes(LARGE_SIZE)


def digest_of(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def setUpModule():
    global EXTRA, LARGE_DIGEST
    repository = REPOSITORY.set_up()
    source = os.path.join(repository.root, "extra")
    make_repository.write(source, "extra/empty.txt", b"")
    content = large_content()
    LARGE_DIGEST = hashlib.sha256(content).hexdigest()
    make_repository.write(source, "extra/large.bin", content)
    del content
    make_repository.restic(repository.path, repository.password, "backup", "-q", "--host", "gamma",
                           "--time", "2024-06-01 10:00:00", "extra", cwd=source)
    shutil.rmtree(source)
    repository.snapshots = make_repository.snapshots(repository.path, repository.password)
    EXTRA = repository.snapshots[-1]


def temporary_sizes(folder):
    """The sizes of the temporary files in the folder (one may go while it is looked at)."""
    sizes = []
    for path in glob.glob(os.path.join(folder, "~rp*.tmp")):
        try:
            sizes.append(os.path.getsize(path))
        except OSError:
            pass
    return sizes


def snapshot_path(snapshot, *parts):
    return "\\".join(["", ALIAS, "ids", snapshot["short_id"], *parts])


class CopyingTest(harness.PluginTestCase):
    def setUp(self):
        super().setUp()
        self.repo = scenario.RepositoryProfile(self, REPOSITORY)
        self.target = os.path.join(self.profile.root, "target")
        os.makedirs(self.target)
        self.addCleanup(self.repo.assert_password_not_logged)
        self.addCleanup(self.assert_no_temporary_files)

    def assert_no_temporary_files(self):
        self.assertEqual(glob.glob(os.path.join(self.target, "~rp*.tmp")), [])

    def local(self, name):
        return os.path.join(self.target, name)

    def read(self, name):
        with open(self.local(name), "rb") as f:
            return f.read()

    def copy_all(self, items, flags=None, process_check=None, **kwargs):
        """Copies (remote, local name[, flags]) items in one host process; returns each one's result.
        With process_check (a program name) the host then counts its processes still running."""
        commands = []
        for remote, name, *own_flags in items:
            given = own_flags[0] if own_flags else flags
            commands.append(("get", remote, harness.windows_path(self.local(name)),
                             *(() if given is None else (str(given),))))
        if process_check:
            commands.append(("processes", process_check))
        result, parts = self.repo.script(commands, **kwargs)
        return result, [" ".join(p) for p in parts]

    def test_files_are_copied_byte_for_byte(self):
        first = REPOSITORY.snapshots[0]
        cases = [
            # (path in the snapshot, local name, content)
            ((make_repository.TOP_FILE,), "notes.txt", b"A file at the top of the snapshot.\n"),
            (("data", "docs", make_repository.SPACES_NAME), "spaces.txt", b"spaces in the name\n"),
            (("data", make_repository.UNICODE_FOLDER, make_repository.UNICODE_NAME), "日本語 コピー.txt",
             "non-ASCII letters\n".encode()),
            (("data", "docs", "report.txt"), "report.txt", make_repository.report_text(1).encode()),
            (("data", "big.bin"), "big.bin", make_repository.big_content()),
        ]
        pairs = [(snapshot_path(first, *parts), name) for parts, name, _ in cases]
        pairs.append((snapshot_path(EXTRA, "extra", "empty.txt"), "empty.txt"))
        result, outputs = self.copy_all(pairs)
        self.assertEqual(outputs, ["result 0"] * len(pairs), str(result))
        for (_, name, content) in cases:
            self.assertEqual(self.read(name), content, name)
        self.assertEqual(self.read("empty.txt"), b"")

    def test_overwrite_is_refused_then_allowed(self):
        remote = snapshot_path(REPOSITORY.snapshots[0], make_repository.TOP_FILE)
        with open(self.local("notes.txt"), "wb") as f:
            f.write(b"keep me")
        result = self.repo.run("get", remote, harness.windows_path(self.local("notes.txt")))
        self.assertEqual(result.stdout, "result 1\n", str(result))
        self.assertEqual(self.read("notes.txt"), b"keep me")
        self.assertEqual([r for r in self.repo.restic_runs() if " dump " in r], [])  # only the host's listing
        result = self.repo.run("get", remote, harness.windows_path(self.local("notes.txt")), "1")
        self.assertEqual(result.stdout, "result 0\n", str(result))
        self.assertEqual(self.read("notes.txt"), b"A file at the top of the snapshot.\n")

    def test_summary_files_match_restic(self):
        root = "\\" + ALIAS + "\\"
        result, outputs = self.copy_all([(root + n, n) for n in
                                         ("snapshots.csv", "snapshots.json", "repository_id.txt")])
        self.assertEqual(outputs, ["result 0"] * 3, str(result))
        snapshots = scenario.restic_json(REPOSITORY, "snapshots")
        self.assertEqual(json.loads(self.read("snapshots.json")), snapshots)
        config = scenario.restic_json(REPOSITORY, "cat", "config")
        self.assertEqual(self.read("repository_id.txt"), config["id"].encode() + b"\r\n")
        csv = self.read("snapshots.csv").decode("utf-8")
        self.assertTrue(csv.startswith("\ufeffshort ID"), csv[:40])
        rows = csv.split("\r\n")
        self.assertEqual(rows[-1], "")
        self.assertEqual(len(rows), len(snapshots) + 2)
        for snapshot in snapshots:
            self.assertEqual(len([r for r in rows if r.endswith(snapshot["id"])]), 1, snapshot["id"])

    def test_large_file_is_copied_byte_for_byte(self):
        result = self.repo.run("get", snapshot_path(EXTRA, "extra", "large.bin"),
                               harness.windows_path(self.local("large.bin")))
        self.assertEqual(result.stdout, "result 0\n", str(result))
        self.assertEqual(os.path.getsize(self.local("large.bin")), LARGE_SIZE)
        self.assertEqual(digest_of(self.local("large.bin")), LARGE_DIGEST)

    def cancel_large_copy(self, *flags):
        """Cancels the 100 MiB copy at 50 percent; restic must be gone right after. It runs under a
        name of its own, so that restic run meanwhile by other tests in the same Wine prefix is not counted."""
        restic_name = "restic-cancel.exe"
        private = os.path.join(self.profile.root, restic_name)
        shutil.copyfile(harness.Build.get().restic_exe, private)
        self.repo = scenario.RepositoryProfile(self, REPOSITORY, settings={"ResticPath": harness.windows_path(private)})
        remote = snapshot_path(EXTRA, "extra", "large.bin")
        # The size is handed over as the host would, without a listing that starts a background read.
        result, outputs = self.copy_all([(remote, "large.bin")], flags=flags[0] if flags else None,
                                        process_check=restic_name, options=["--cancel-at", "50",
                                                                     "--remote-size", str(LARGE_SIZE)])
        self.assertEqual(outputs, ["result 5", "processes 0"], str(result))
        progress = [int(p.split(" ", 1)[0]) for p in result.callbacks("progress")]
        self.assertTrue(any(40 <= p < 100 for p in progress), progress)
        self.assertNotIn(100, progress)
        return result

    def test_cancel_halfway_through_a_large_copy(self):
        self.cancel_large_copy()
        self.assertEqual(os.listdir(self.target), [])

    def test_cancel_keeps_an_existing_target(self):
        with open(self.local("large.bin"), "wb") as f:
            f.write(b"the old file")
        self.cancel_large_copy(1)
        self.assertEqual(self.read("large.bin"), b"the old file")
        self.assertEqual(os.listdir(self.target), ["large.bin"])

    def test_a_disconnect_or_forget_during_a_copy_is_not_undone_by_its_end(self):
        """The password typed for a copy is not remembered when, at half of the copy, the host
        disconnects or the user opens the forget entry: the copy ends, and the next listing asks again."""
        remote = snapshot_path(EXTRA, "extra", "large.bin")
        local = harness.windows_path(self.local("large.bin"))
        cases = [("disconnect", ["disconnect", "\\"]),
                 ("forget entry", ["exec", "\\🗑 Forget everything", "open"])]
        for name, step in cases:
            with self.subTest(name):
                if os.path.exists(self.local("large.bin")):
                    os.remove(self.local("large.bin"))
                scripts = {"copy": [["get", remote, local]], "forget": [["wait-progress", "50", "300000"], step]}
                paths = []
                for script, lines in scripts.items():
                    path = os.path.join(self.profile.root, script + ".txt")
                    with open(path, "w", encoding="utf-8") as f:
                        f.write("".join(" ".join(harness.quote(a) for a in line) + "\n" for line in lines))
                    paths.append(harness.windows_path(path))
                # The size is handed over as the host would, so that no listing comes first.
                result, parts = self.repo.script([["parallel", *paths], ("ls", "\\"), ("ls", "\\%s\\hosts" % ALIAS)],
                                                 answers=[REPOSITORY.password] * 2,
                                                 options=["--remote-size", str(LARGE_SIZE)])
                self.assertIn("result 0", parts[0], str(result))
                self.assertEqual(digest_of(self.local("large.bin")), LARGE_DIGEST)
                self.assertEqual([r.name for r in scenario.records_of(parts[1])], [ALIAS], str(result))
                self.assertEqual(sorted({r.name for r in scenario.records_of(parts[2])}), ["alpha", "beta", "gamma"])
                self.assertEqual(len([r for r in result.callbacks("request") if r.startswith("2 ")]), 2, str(result))
                self.assertIn("Credentials for '%s' not remembered: they were forgotten while restic ran with them"
                              % ALIAS, self.profile.log_lines())

    def test_host_killed_mid_copy_leaves_nothing_behind(self):
        """A host killed as a crash would (SIGKILL) while restic writes the 100 MiB file: the old
        target stays, and the temporary file goes with its last handle, restic's, once the job ends
        restic. restic runs under a name of its own, so that only this host's restic is waited for."""
        restic_name = "restic-killed.exe"
        private = os.path.join(self.profile.root, restic_name)
        shutil.copyfile(harness.Build.get().restic_exe, private)
        self.repo = scenario.RepositoryProfile(self, REPOSITORY, settings={"ResticPath": harness.windows_path(private)})
        remote = snapshot_path(EXTRA, "extra", "large.bin")
        for percent, old in [(10, None), (90, b"the old file")]:
            with self.subTest(percent=percent):
                if old is not None:
                    with open(self.local("large.bin"), "wb") as f:
                        f.write(old)
                killed_at = []

                def kill_at_percent(host_running, _output):
                    deadline = time.monotonic() + 600
                    while host_running() and time.monotonic() < deadline:
                        written = temporary_sizes(self.target)
                        if written and written[0] >= LARGE_SIZE * percent // 100:
                            os.kill(self.profile.host_pid, signal.SIGKILL)
                            killed_at.append(written[0])
                            return
                        time.sleep(0.01)

                result = self.repo.run("get", remote, harness.windows_path(self.local("large.bin")), "1",
                                       options=["--remote-size", str(LARGE_SIZE)], meanwhile=kill_at_percent)
                self.assertEqual(len(killed_at), 1, str(result))
                self.assertLess(killed_at[0], LARGE_SIZE, "the copy was complete before the kill")
                deadline = time.monotonic() + 60  # the wineserver ends restic, then the file goes
                while ((temporary_sizes(self.target) or harness.processes_named(restic_name))
                       and time.monotonic() < deadline):
                    time.sleep(0.1)
                self.assertEqual(harness.processes_named(restic_name), [])
                self.assertEqual(os.listdir(self.target), [] if old is None else ["large.bin"])
                if old is not None:
                    self.assertEqual(self.read("large.bin"), old)

    def test_targets_that_cannot_be_written(self):
        """Wine ignores a folder's read-only attribute, so the read-only folder is an immutable one
        (writes fail there even for root); a read-only file is what Wine itself refuses to replace."""
        remote = snapshot_path(REPOSITORY.snapshots[0], make_repository.TOP_FILE)
        content = b"A file at the top of the snapshot.\n"
        locked = os.path.join(self.target, "locked")
        os.makedirs(locked)
        with open(os.path.join(locked, "notes.txt"), "wb") as f:
            f.write(b"old notes")
        subprocess.run(["chattr", "+i", locked], check=True)
        self.addCleanup(subprocess.run, ["chattr", "-i", locked])
        read_only = self.local("read-only.txt")
        with open(read_only, "wb") as f:
            f.write(b"read-only")
        os.chmod(read_only, 0o444)
        os.makedirs(self.local("a folder"))
        cases = [
            # (local name, flags, result, content afterwards: None for a folder)
            (os.path.join("locked", "new.txt"), 0, "result 4", None),
            (os.path.join("locked", "notes.txt"), 1, "result 4", b"old notes"),
            ("read-only.txt", 0, "result 1", None),  # refused before restic runs; replaced next
            ("read-only.txt", 1, "result 0", content),
            ("a folder", 1, "result 4", None),
        ]
        result, outputs = self.copy_all([(remote, name, flags) for name, flags, _, _ in cases])
        self.assertEqual(outputs, [expected for _, _, expected, _ in cases], str(result))
        self.assertEqual(result.callbacks("request")[1:], [], "no message beyond the password prompt")
        for name, _, _, after in cases:
            if after is not None:
                self.assertEqual(self.read(name), after, name)
        self.assertEqual(sorted(os.listdir(locked)), ["notes.txt"])
        self.assertTrue(os.path.isdir(self.local("a folder")))
        self.assertEqual(os.listdir(self.local("a folder")), [])
        self.assertTrue(os.stat(read_only).st_mode & 0o200, "the new file does not keep the read-only attribute")
        self.assertEqual(glob.glob(os.path.join(locked, "~rp*.tmp")), [])

    def test_full_disk_is_a_write_error(self):
        """restic writes the temporary file itself: when the disk fills up, restic's failed write
        is the host's write error, without a message, and the old target stays as it was."""
        full = self.local("full")
        os.makedirs(full)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", full]).returncode != 0:
            self.skipTest("a small tmpfs cannot be mounted here")
        self.addCleanup(subprocess.run, ["umount", full])
        with open(os.path.join(full, "big.bin"), "wb") as f:
            f.write(b"the old file")
        remote = snapshot_path(REPOSITORY.snapshots[0], "data", "big.bin")  # 3 MiB
        result = self.repo.run("get", remote, harness.windows_path(os.path.join(full, "big.bin")), "1")
        self.assertEqual(result.stdout, "result 4\n", str(result))
        self.assertEqual(result.callbacks("request")[1:], [], "no message beyond the password prompt")
        self.assertEqual(os.listdir(full), ["big.bin"])
        with open(os.path.join(full, "big.bin"), "rb") as f:
            self.assertEqual(f.read(), b"the old file")

    def test_a_listed_file_is_copied_with_restic_dump_alone(self):
        """With the host's remote information and no background read to ask, a copy runs restic dump
        and nothing more; a folder the host took for a file (an empty one too) is refused after its
        parent is listed, and a name restic cannot find is looked for in its parent."""
        first = REPOSITORY.snapshots[0]
        cases = [
            # (path in the snapshot, local name, result, restic commands the copy runs)
            (("data", "docs", "report.txt"), "report.txt", 0, ["dump"]),
            (("data", "empty"), "empty", 6, ["dump", "ls"]),
            (("data", "docs"), "docs", 6, ["dump", "ls"]),
            (("data", "docs", "nothing.txt"), "nothing.txt", 2, ["dump", "ls"]),
        ]
        for parts, name, expected, commands in cases:
            with self.subTest(name=name):
                before = len(self.repo.restic_runs())
                result = self.repo.run("get", snapshot_path(first, *parts), harness.windows_path(self.local(name)),
                                       options=["--remote-size", "10"])
                self.assertEqual(result.stdout, "result %d\n" % expected, str(result))
                ran = [word for line in self.repo.restic_runs()[before:] for word in line.split()
                       if word in ("dump", "ls", "find")]
                self.assertEqual(ran, commands, str(result))
        self.assertEqual(self.read("report.txt"), make_repository.report_text(1).encode())
        self.assertEqual(sorted(os.listdir(self.target)), ["report.txt"])

    def test_bad_remote_and_local_names(self):
        """Each case gives its file result, writes nothing but into the target folder, and leaves the
        file beside the target as it was."""
        first = REPOSITORY.snapshots[0]
        snapshot = snapshot_path(first)
        top = snapshot_path(first, make_repository.TOP_FILE)
        beside = os.path.join(self.profile.root, "beside.txt")
        with open(beside, "wb") as f:
            f.write(b"keep")
        with open(self.local("existing.txt"), "wb") as f:
            f.write(b"keep too")
        cases = [
            # (remote, local name, host options, result)
            (snapshot_path(first, "data"), "data", [], 6),          # a folder, as the host's listing shows it
            ("\%s\hosts" % ALIAS, "hosts", [], 6),                 # a view folder
            # Folders the host took for files, or passed without remote information: never a tar archive.
            (snapshot_path(first, "data"), "data", ["--remote-size", "10"], 6),
            (snapshot_path(first, "data", "docs"), "docs", ["--no-remote-info"], 6),
            (snapshot, "snapshot", ["--remote-size", "10"], 6),
            ("\%s\hosts" % ALIAS, "hosts", ["--no-remote-info"], 6),
            (snapshot_path(first, "data", "..", make_repository.TOP_FILE), "dots.txt", ["--remote-size", "10"], 2),
            (snapshot_path(first, ".", make_repository.TOP_FILE), "dot.txt", ["--remote-size", "10"], 2),
            (snapshot_path(first, "data", "..", "..", "..", "..", "snapshots.csv"), "up.csv",
             ["--remote-size", "10"], 2),
            # "/" is no separator inside a snapshot, so neither ".." nor a real file is reached through it.
            (snapshot_path(first, "nosuch/../" + make_repository.TOP_FILE), "slash-dots.txt", ["--no-remote-info"], 2),
            (snapshot_path(first, "data/docs", "report.txt"), "slash.txt", ["--remote-size", "10"], 2),
            (snapshot_path(first, "data", "docs/report.txt"), "slash-name.txt", ["--no-remote-info"], 2),
            (top, "x" * 300 + ".txt", [], 4),                        # longer than a file name can be
            (top, os.path.join("no such folder", "notes.txt"), [], 4),
            (top, os.path.join("..", "beside.txt"), [], 1),          # exists, no overwrite
        ]
        for remote, name, options, expected in cases:
            with self.subTest(remote=remote, local=name[:40]):
                result = self.repo.run("get", remote, harness.windows_path(self.local(name)), options=options)
                self.assertEqual(result.stdout, "result %d\n" % expected, str(result))
                self.assertEqual(result.callbacks("request")[1:], [], "only the password prompt")
        self.assertEqual(sorted(os.listdir(self.target)), ["existing.txt"])
        self.assertEqual(self.read("existing.txt"), b"keep too")
        self.assertEqual(sorted(os.listdir(self.profile.root)),
                         sorted(["AppData", "beside.txt", "logs", "target"]))
        with open(beside, "rb") as f:
            self.assertEqual(f.read(), b"keep")

if __name__ == "__main__":
    unittest.main()
