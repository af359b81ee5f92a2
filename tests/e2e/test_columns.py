"""The columns a file manager shows for the plug-in's entries, read through the
content exports from a real repository: the default column set of the
snapshots view against `restic snapshots --json`, a snapshot's fields, the
repository folder's, and no restic run for any value."""

import unittest

import harness
import scenario
from scenario import ALIAS

REPOSITORY = harness.ModuleFixture(harness.FixtureRepository)
setUpModule, tearDownModule = REPOSITORY.set_up, REPOSITORY.tear_down
ROOT = "\\" + ALIAS


def time_name(snapshot):
    return snapshot["time"][:19].replace("T", "_").replace(":", "-")


def time_with_zone(rfc3339):
    """restic's time as the Time column shows it: as written, seconds and zone."""
    zone = "+00:00" if rfc3339.endswith("Z") else rfc3339[-6:]
    return rfc3339[:10] + " " + rfc3339[11:19] + " " + zone.replace(":", "")


def listed_time(rfc3339):
    """A listed time in the Time column: the instant in UTC."""
    return scenario.host_time(rfc3339)[:19].replace("T", " ") + " +0000"


class ColumnsTest(harness.PluginTestCase):
    def setUp(self):
        super().setUp()
        self.repo = scenario.RepositoryProfile(self, REPOSITORY)
        self.addCleanup(self.repo.assert_password_not_logged)

    def test_snapshots_view_columns_match_restic(self):
        snapshots = REPOSITORY.snapshots
        newest = snapshots[-1]
        result, parts = self.repo.script([("columns", ROOT + "\\snapshots"),
                                          ("fields", ROOT + "\\ids\\" + newest["short_id"]),
                                          ("fields", ROOT)])
        rows = [line.split("\t") for line in parts[0]]
        self.assertEqual(rows[0], ["Name", "Time", "Host", "Tags", "Size", "Id"], str(result))
        by_name = {row[0]: row[1:] for row in rows[1:]}

        def expected(s):
            summary = s.get("summary")
            return [time_with_zone(s["time"]), s["hostname"], ", ".join(s.get("tags") or []),
                    str(summary["total_bytes_processed"]) if summary else "", s["short_id"]]

        for s in snapshots:
            self.assertEqual(by_name[time_name(s)], expected(s), time_name(s))
        for name in ("latest", "latest → " + newest["short_id"], "latest → " + time_name(newest)):
            self.assertEqual(by_name[name], expected(newest), name)

        fields = dict(line.split(": ", 1) for line in parts[1])
        self.assertEqual(fields["Id"], newest["id"])
        self.assertEqual(fields["Date"], scenario.host_time(newest["time"])[:19].replace("T", " ") + " UTC")
        self.assertEqual(fields["Paths"], ", ".join(newest["paths"]))
        self.assertEqual(fields["Program version"], newest.get("program_version", ""))
        if newest.get("parent"):
            self.assertEqual(fields["Parent"], newest["parent"])
        repository = dict(line.split(": ", 1) for line in parts[2])
        self.assertEqual(repository["Snapshot count"], str(len(snapshots)))
        self.assertEqual(repository["Location"], REPOSITORY.location)
        # The version check and the listing ran restic; no value did.
        runs = self.repo.restic_runs()
        self.assertEqual([run.split('" ', 1)[1] for run in runs], ["--json version", "snapshots --json --no-lock"],
                         "\n".join(runs))
    def test_snapshot_folder_columns_right_after_its_listing(self):
        """A file manager asks for the columns right after listing, before the
        snapshot's background read is done: sizes and times come from the listing."""
        newest = REPOSITORY.snapshots[-1]
        top = {path[1:]: node for path, node in scenario.restic_ls(REPOSITORY, newest["id"]).items()
               if path.count("/") == 1}
        result, parts = self.repo.script([("columns", ROOT + "\\ids\\" + newest["short_id"])])
        rows = {row[0]: row[1:] for row in (line.split("\t") for line in parts[0][1:])}
        expected = {}
        for name, node in top.items():
            record = scenario.expected_record(node, name)
            if record is None:
                continue
            size = "" if node["type"] == "dir" else str(node.get("size", 0))
            expected[name] = [listed_time(node["mtime"]), "", "", size, ""]
        self.assertEqual(rows, expected, str(result))


if __name__ == "__main__":
    unittest.main()
