"""The versions of one file across snapshots, copying one of them, and the
snapshot information shown by "properties", on a small repository of one host
whose file changes, and changes back, over five snapshots."""

import json
import os
import shutil
import unittest

import harness
import make_repository
import scenario
from scenario import ALIAS

NAME = "[a] b*.txt"  # glob characters and spaces: the search pattern must escape them
# (content, modification time) per snapshot; the third and fifth repeat earlier versions.
PLAN = [("first\n", 1700000000), ("second, longer\n", 1700100000), ("first\n", 1700000000),
        ("third, the longest\n", 1700200000), ("second, longer\n", 1700100000)]


class Repository(harness.Repository):
    def __init__(self):
        super().__init__(prefix="e2e-versions-")
        source = os.path.join(self.root, "source")
        for day, (content, mtime) in enumerate(PLAN, start=1):
            make_repository.write(source, "docs/" + NAME, content)
            os.utime(os.path.join(source, "docs", NAME), (mtime, mtime))
            make_repository.restic(self.path, self.password, "backup", "-q", "--host", "h", "--tag", "t",
                                   "--time", "2024-01-%02d 08:00:00" % day, "docs", cwd=source)
        shutil.rmtree(source)
        self.snapshots = make_repository.snapshots(self.path, self.password)


REPOSITORY = harness.ModuleFixture(Repository)
setUpModule, tearDownModule = REPOSITORY.set_up, REPOSITORY.tear_down


def expected_versions():
    """(name, size, time) of the distinct versions, oldest first, each named after
    the last snapshot holding it in restic's find answer."""
    answer = json.loads(make_repository.restic(REPOSITORY.path, REPOSITORY.password, "find", "--json",
                                               "--host", "h", "/docs/[[]a] b[*].txt"))
    last = {}
    for element in answer:
        for match in element["matches"]:
            if match["path"] == "/docs/" + NAME:
                last[(match["mtime"], match["size"])] = element["snapshot"]
    versions = []
    for (mtime, size), snapshot in sorted(last.items()):
        t = mtime[:19].replace("T", "_").replace(":", "-")
        versions.append(("%s (%s) %s" % (t, snapshot[:8], NAME), size, scenario.host_time(mtime)))
    return versions


class VersionsTest(harness.PluginTestCase):
    def setUp(self):
        super().setUp()
        self.repo = scenario.RepositoryProfile(self, REPOSITORY)
        self.addCleanup(self.repo.assert_password_not_logged)
        self.file = "\\".join(["", ALIAS, "ids", REPOSITORY.snapshots[-1]["short_id"], "docs", NAME])

    def test_versions_folder_lists_the_distinct_versions(self):
        result = self.repo.run("ls", self.file)
        self.assertEqual(result.returncode, 0, str(result))
        expected = expected_versions()
        self.assertEqual(len(expected), 3)
        self.assertEqual([(r.attributes, r.name, r.size, r.time) for r in result.records],
                         [("00000001",) + v for v in expected])

    def test_copying_a_version(self):
        """After the host listed the versions folder, and with remote information but no versions
        list remembered (restic dump finds no such file, then the versions are looked up)."""
        oldest = expected_versions()[0][0]
        for name, options in (("oldest.txt", []), ("oldest-unlisted.txt", ["--remote-size", "10"])):
            local = os.path.join(self.profile.root, name)
            result = self.repo.run("get", self.file + "\\" + oldest, harness.windows_path(local), options=options)
            self.assertEqual(result.stdout, "result 0\n", str(result))
            with open(local, "rb") as f:
                self.assertEqual(f.read(), PLAN[0][0].encode())

    def test_properties_of_a_snapshot(self):
        snapshot = REPOSITORY.snapshots[1]
        result = self.repo.run("exec", "\\%s\\hosts\\h\\2024-01-02_08-00-00" % ALIAS, "properties")
        self.assertTrue(result.stdout.startswith("result 0\n"), str(result))
        for line in ("Snapshot %s of h" % snapshot["short_id"], "ID: " + snapshot["id"],
                     "Time: 2024-01-02 08:00:00 +0000", "User: " + snapshot["username"], "Tags: t",
                     "Program: " + snapshot["program_version"]):
            self.assertIn(line, result.stderr)


class BackgroundReadingTest(harness.PluginTestCase):
    def test_folders_open_from_the_snapshot_read_in_the_background(self):
        repo = scenario.RepositoryProfile(self, REPOSITORY)
        snapshot = "\\%s\\ids\\%s" % (ALIAS, REPOSITORY.snapshots[0]["short_id"])
        # The host waits for the read's end line, with a deadline generous for a busy machine.
        result, parts = repo.script([("ls", snapshot),
                                     ("wait-log", harness.windows_path(self.profile.log_path), " read: ", "180000"),
                                     ("ls", snapshot + "\\docs"), ("ls", snapshot)])
        self.assertEqual([r.name for r in scenario.records_of(parts[2])], [NAME], str(result))
        log = self.profile.log_lines()
        read = [i for i, line in enumerate(log) if line.startswith("Listing of snapshot ") and " read: " in line]
        self.assertEqual(len(read), 1, log)
        self.assertEqual([line for line in log[read[0]:] if line.startswith(scenario.RESTIC_RUN)], [])


if __name__ == "__main__":
    unittest.main()
