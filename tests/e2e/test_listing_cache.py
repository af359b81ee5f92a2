"""The listing cache with a small SnapshotCacheMB against real restic: two
snapshots whose listings do not fit the budget together, so reading the second
drops the first (with its log line) while the second keeps opening without
restic. (A second listing of a cached snapshot running no restic is shown by
test_versions; results read across a forget are dropped in the native tests.)"""

import os
import re
import shutil
import unittest

import harness
import make_repository
import scenario
from scenario import ALIAS

FOLDERS, FILES = 100, 70  # about 0.6 MiB of listing per snapshot: one fits 1 MiB, two do not


class Repository(harness.Repository):
    def __init__(self):
        super().__init__(prefix="e2e-cache-")
        for top in ("first", "second"):
            source = os.path.join(self.root, "source")
            for folder in range(FOLDERS):
                path = os.path.join(source, top, "folder %03d" % folder)
                os.makedirs(path)
                for number in range(FILES):
                    open(os.path.join(path, "a document of the project, %05d.txt" % number), "wb").close()
            make_repository.restic(self.path, self.password, "backup", "-q", "--host", "h", top, cwd=source)
            shutil.rmtree(source)
        self.snapshots = make_repository.snapshots(self.path, self.password)


REPOSITORY = harness.ModuleFixture(Repository)
setUpModule, tearDownModule = REPOSITORY.set_up, REPOSITORY.tear_down


class ListingCacheTest(harness.PluginTestCase):
    def test_small_budget_drops_the_least_recently_used_snapshot(self):
        repo = scenario.RepositoryProfile(self, REPOSITORY, settings={"SnapshotCacheMB": "1"})
        first, second = REPOSITORY.snapshots
        folder = lambda s, *parts: "\\".join(["", ALIAS, "ids", s["short_id"], *parts])
        log_file = harness.windows_path(self.profile.log_path)
        read_line = "Listing of snapshot %s of '" + ALIAS + "' read: "
        result, parts = repo.script([("ls", folder(first)), ("wait-log", log_file, read_line % first["id"], "120000"),
                                     ("ls", folder(second)), ("wait-log", log_file, read_line % second["id"], "120000"),
                                     ("ls", folder(second, "second", "folder 042"))])
        self.assertEqual(len(scenario.records_of(parts[4])), FILES, str(result))
        log = self.profile.log_lines()
        read = [i for s in (first, second) for i, line in enumerate(log) if re.fullmatch(
            r"Listing of snapshot %s of '%s' read: \d+ entries, \d+ KiB, \d+ ms" % (s["id"], ALIAS), line)]
        self.assertEqual(len(read), 2, log)
        dropped = [line for line in log if line.startswith("Listing of snapshot ") and "dropped" in line]
        self.assertEqual(dropped, ["Listing of snapshot %s of '%s' dropped to make room (%d entries)" % (
            first["id"], ALIAS, 1 + FOLDERS * (FILES + 1))], log)
        later = log[max(read) + 1:]
        self.assertEqual([line for line in later if line.startswith(scenario.RESTIC_RUN)], [],
                         "the snapshot kept opens without restic")


if __name__ == "__main__":
    unittest.main()
