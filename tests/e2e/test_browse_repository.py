"""Browsing a real repository through the host: the views, a snapshot's
folders with awkward names, the versions of a file and copies byte for byte.
One fixture repository (make_repository's full layout) serves every test."""

import glob
import os
import unittest

import harness
import make_repository as mr

ALIAS = "fixture"
FILE_TIME = "2023-06-15T12:00:00.0000000Z"
fixture = harness.ModuleFixture(harness.FixtureRepository)
setUpModule, tearDownModule = fixture.set_up, fixture.tear_down


def short_id(snapshot):
    return snapshot["id"][:8]


def time_name(snapshot):
    return snapshot["time"][:19].replace("T", "_").replace(":", "-")


class BrowseTest(harness.PluginTestCase):
    def setUp(self):
        super().setUp()
        self.profile.write_ini(repositories=[(ALIAS, fixture.location)])

    def run_host(self, *command, **kwargs):
        return self.profile.run(*command, answers=[fixture.password], **kwargs)

    def listing(self, path):
        result = self.run_host("ls", path)
        self.assertEqual(result.returncode, 0, str(result))
        return result.records

    def test_views_and_summary_files(self):
        records = self.listing("\\" + ALIAS)
        self.assertEqual([(r.attributes, r.name) for r in records],
                         [("00000011", "hosts"), ("00000011", "ids"), ("00000011", "snapshots"),
                          ("00000011", "tags"), ("00000001", "snapshots.csv"), ("00000001", "snapshots.json"),
                          ("00000001", "repository_id.txt")])

    def test_password_never_reaches_the_log(self):
        self.listing("\\%s\\hosts" % ALIAS)
        log = "\n".join(self.profile.log_lines())
        self.assertIn("hosts", log)
        self.assertNotIn(fixture.password, log)

    def test_several_host_threads_list_at_once(self):
        result = self.profile.run("ls", "\\%s\\tags" % ALIAS, answers=[fixture.password] * 3,
                                  options=["--threads", "3"])
        self.assertEqual(result.returncode, 0, str(result))
        self.assertEqual([r.name for r in result.records], ["daily", "important", "weekly"] * 3)

    def test_view_folders_group_the_snapshots(self):
        snapshots = fixture.snapshots
        newest = max(snapshots, key=lambda s: s["time"])
        by_time = sorted(time_name(s) for s in snapshots)
        cases = [
            ("hosts", ["alpha", "beta"]),
            ("tags", ["daily", "important", "weekly"]),
            ("ids", sorted(short_id(s) for s in snapshots)),
            ("snapshots", by_time + ["latest", "latest → " + time_name(newest), "latest → " + short_id(newest)]),
        ]
        for view, names in cases:
            with self.subTest(view=view):
                records = self.listing("\\%s\\%s" % (ALIAS, view))
                self.assertEqual(sorted(r.name for r in records), sorted(names))
                self.assertEqual({r.attributes for r in records}, {"00000011"})

    def test_snapshot_folders_keep_awkward_names(self):
        first = "\\%s\\ids\\%s" % (ALIAS, short_id(fixture.snapshots[0]))
        top = self.listing(first)
        self.assertEqual(sorted((r.attributes, r.name) for r in top),
                         [("00000001", mr.TOP_FILE), ("00000011", "data")])
        data = {r.name: r for r in self.listing(first + "\\data")}
        # Windows cannot name a file with a backslash or with dots and spaces only: those are left out.
        self.assertEqual(sorted(data), sorted(["docs", mr.UNICODE_FOLDER, "deep", "empty", "big.bin"]))
        self.assertEqual((data["big.bin"].attributes, data["big.bin"].size, data["big.bin"].time),
                         ("00000001", len(mr.big_content()), FILE_TIME))
        self.assertEqual(data["empty"].attributes, "00000011")
        unicode_folder = self.listing(first + "\\data\\" + mr.UNICODE_FOLDER)
        self.assertEqual([r.name for r in unicode_folder], [mr.UNICODE_NAME])
        docs = sorted(r.name for r in self.listing(first + "\\data\\docs"))
        self.assertEqual(docs, sorted([mr.SPACES_NAME, "report.txt"]))
        self.assertError(self.run_host("ls", first + "\\data\\empty"), 18)

    def test_deep_tree(self):
        root = "\\%s\\ids\\%s\\data\\deep" % (ALIAS, short_id(fixture.snapshots[0]))
        result = self.run_host("tree", root)
        self.assertEqual(result.returncode, 0, str(result))
        bottom = root + "\\" + "\\".join(mr.DEEP_PARTS[1:]) + "\\bottom.txt"
        self.assertEqual(result.records[-1].name, bottom)
        self.assertEqual(len(result.records), len(mr.DEEP_PARTS))

    def test_versions_of_a_file_on_one_host(self):
        # Host alpha backed up versions 1, 2 and 3 of the report; beta's copies are not its versions.
        alpha = [s for s in fixture.snapshots if s["hostname"] == "alpha"]
        path = "\\%s\\ids\\%s\\%s" % (ALIAS, short_id(alpha[-1]), mr.VERSIONED.replace("/", "\\"))
        records = self.listing(path)
        self.assertEqual(sorted(r.size for r in records), sorted(len(mr.report_text(v)) for v in (1, 2, 3)))
        self.assertEqual({r.attributes for r in records}, {"00000001"})
        self.assertTrue(all(r.name.endswith("report.txt") for r in records), records)

    def test_copies_are_byte_for_byte(self):
        first = "\\%s\\ids\\%s" % (ALIAS, short_id(fixture.snapshots[0]))
        cases = [
            ("data\\big.bin", mr.big_content()),
            ("data\\docs\\" + mr.SPACES_NAME, b"spaces in the name\n"),
            ("data\\%s\\%s" % (mr.UNICODE_FOLDER, mr.UNICODE_NAME), b"non-ASCII letters\n"),
            (mr.TOP_FILE, b"A file at the top of the snapshot.\n"),
        ]
        for remote, content in cases:
            with self.subTest(remote=remote):
                local = os.path.join(self.profile.root, remote.rsplit("\\", 1)[-1])
                result = self.run_host("get", first + "\\" + remote, harness.windows_path(local))
                self.assertEqual(result.stdout, "result 0\n", str(result))
                with open(local, "rb") as f:
                    self.assertTrue(f.read() == content, "copied bytes differ")
        self.assertEqual(glob.glob(os.path.join(self.profile.root, "~rp*.tmp")), [])


if __name__ == "__main__":
    unittest.main()
