"""Copying files out of a real repository: snapshot files byte for byte, the
three summary files against restic's own answers, overwriting, a missing
target folder, and a copy cancelled halfway."""

import glob
import json
import os
import random
import shutil
import unittest

import harness
import make_repository
import scenario
from scenario import ALIAS

REPOSITORY = None
EXTRA = None  # the snapshot with an empty and a large file
LARGE_SIZE = 48 * 1024 * 1024


def large_content():
    return random.Random(4711).randbytes(LARGE_SIZE)


def setUpModule():
    global REPOSITORY, EXTRA
    REPOSITORY = harness.FixtureRepository()
    source = os.path.join(REPOSITORY.root, "extra")
    make_repository.write(source, "extra/empty.txt", b"")
    make_repository.write(source, "extra/large.bin", large_content())
    make_repository.restic(REPOSITORY.path, REPOSITORY.password, "backup", "-q", "--host", "gamma",
                           "--time", "2024-06-01 10:00:00", "extra", cwd=source)
    shutil.rmtree(source)
    REPOSITORY.snapshots = make_repository.snapshots(REPOSITORY.path, REPOSITORY.password)
    EXTRA = REPOSITORY.snapshots[-1]


def tearDownModule():
    if REPOSITORY:
        REPOSITORY.cleanup()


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

    def copy_all(self, pairs, flags=None):
        """Copies (remote, local name) pairs in one host process; returns the results."""
        extra = () if flags is None else (str(flags),)
        result, parts = self.repo.script([("get", remote, harness.windows_path(self.local(name)), *extra)
                                          for remote, name in pairs])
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

    def test_missing_target_folder(self):
        local = os.path.join(self.target, "no such folder", "notes.txt")
        result = self.repo.run("get", snapshot_path(REPOSITORY.snapshots[0], make_repository.TOP_FILE),
                               harness.windows_path(local))
        self.assertEqual(result.stdout, "result 4\n", str(result))
        self.assertFalse(os.path.exists(os.path.dirname(local)))

    def test_cancel_during_a_large_copy(self):
        remote = snapshot_path(EXTRA, "extra", "large.bin")
        result = self.repo.run("get", remote, harness.windows_path(self.local("large.bin")),
                               options=["--cancel-at", "50"])
        self.assertEqual(result.stdout, "result 5\n", str(result))
        self.assertTrue(any(not p.startswith(("0 ", "100 ")) for p in result.callbacks("progress")), str(result))
        self.assertEqual(os.listdir(self.target), [])

    def test_cancel_keeps_an_existing_target(self):
        remote = snapshot_path(EXTRA, "extra", "large.bin")
        with open(self.local("large.bin"), "wb") as f:
            f.write(b"the old file")
        result = self.repo.run("get", remote, harness.windows_path(self.local("large.bin")), "1",
                               options=["--cancel-at", "50"])
        self.assertEqual(result.stdout, "result 5\n", str(result))
        self.assertEqual(self.read("large.bin"), b"the old file")
        self.assertEqual(os.listdir(self.target), ["large.bin"])


if __name__ == "__main__":
    unittest.main()
