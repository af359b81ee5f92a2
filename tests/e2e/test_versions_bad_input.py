"""Versions and properties on answers real restic does not give: the scripted
stand-in restic plays a repository of one snapshot holding /docs/a.txt and
answers `find` with malformed, truncated or unrelated output; "properties" on
paths that are neither a snapshot nor a file."""

import json
import os
import unittest

import harness

ALIAS = "stand"
PASSWORD = "stand-in password"  # the stand-in takes any
SNAPSHOT_ID = "a1b2c3d4" + "5e6f" * 14
OTHER_ID = "0f0e0d0c" + "0b0a" * 14
FOLDER = "\\%s\\ids\\%s" % (ALIAS, SNAPSHOT_ID[:8])
FILE = FOLDER + "\\docs\\a.txt"
MTIME = "2024-01-05T10:00:00Z"
VERSION_NAME = "2024-01-05_10-00-00 (%s) a.txt" % SNAPSHOT_ID[:8]

SNAPSHOT = {"time": "2024-01-05T11:00:00Z", "tree": "77" * 32, "paths": ["/docs"], "hostname": "h",
            "username": "u", "id": SNAPSHOT_ID, "short_id": SNAPSHOT_ID[:8]}
NODE = {"name": "a.txt", "type": "file", "path": "/docs/a.txt", "size": 5, "mtime": MTIME,
        "message_type": "node", "struct_type": "node"}


def match(path="/docs/a.txt", kind="file"):
    return {"path": path, "type": kind, "size": 5, "mtime": MTIME}


def find_answer(*elements):
    return json.dumps([{"matches": matches, "hits": len(matches), "snapshot": snapshot}
                       for snapshot, matches in elements])


GOOD_FIND = find_answer((SNAPSHOT_ID, [match()]))


# What `restic ls` of a path prints after the snapshot line: /docs holds the
# file; asked for the file, restic prints its node; the rest does not exist.
LS_ANSWERS = {"/docs": [NODE], "/docs/a.txt": [NODE], "/docs/missing.txt": [], "/docs/missing.txt/x": [],
              "/docs/a.txt/no such version": [], "/docs/a.txt/" + VERSION_NAME: []}


def stand_in_script(find_output):
    """One script for every run: the version, the snapshot list, `ls` and `find`."""
    snapshot_line = json.dumps(dict(SNAPSHOT, message_type="snapshot", struct_type="snapshot"))
    lines = ["only --json version", 'out {"message_type":"version","version":"0.18.0"}',
             "only snapshots", "out " + json.dumps([SNAPSHOT])]
    for path, nodes in LS_ANSWERS.items():
        lines += ["only ls --json --no-lock %s %s" % (SNAPSHOT_ID, path), "out " + snapshot_line]
        lines += ["out " + json.dumps(n) for n in nodes]
    lines += ["only find", "outraw " + find_output]
    return "\n".join(lines)


class StandInTestCase(harness.PluginTestCase):
    def setUp(self):
        super().setUp()
        self.use_stand_in(ALIAS)
        self.addCleanup(self.assert_password_not_logged)

    def assert_password_not_logged(self):
        if os.path.exists(self.profile.log_path):
            with open(self.profile.log_path, "rb") as f:
                self.assertNotIn(PASSWORD.encode(), f.read())

    def run_host(self, find_output, *command):
        return self.profile.run(*command, answers=[PASSWORD],
                                env={"TARNWICK_STAND_IN": stand_in_script(find_output)})

    def message_boxes(self, result):
        return [r[2:] for r in result.callbacks("request") if r.startswith("8 ")]


class VersionsFolderTest(StandInTestCase):
    def test_find_answers(self):
        failed = ["Tarnwick | [%s] Restic command failed." % ALIAS]
        cases = [
            # (what find printed, what the host prints, message boxes)
            ("fine", GOOD_FIND, None, []),
            ("not JSON", "Fatal: something odd", "error 31\n", failed),
            ("truncated", GOOD_FIND[:len(GOOD_FIND) // 2], "error 31\n", failed),
            ("an object, not an array", json.dumps({"snapshot": SNAPSHOT_ID, "matches": [match()]}),
             "error 31\n", failed),
            ("an element without a snapshot id", find_answer(("not-hex!", [match()])), "error 31\n", failed),
            ("matches not an array", '[{"snapshot":"%s","matches":{}}]' % SNAPSHOT_ID, "error 31\n", failed),
            ("another path only", find_answer((SNAPSHOT_ID, [match("/docs/a.txt.bak"), match("/Docs/a.txt")])),
             "error 3\n", []),
            ("a folder of that path only", find_answer((SNAPSHOT_ID, [match(kind="dir")])), "error 3\n", []),
            ("not in the current snapshot", find_answer((OTHER_ID, [match()])), "error 3\n", []),
            ("nothing found", "[]", "error 3\n", []),
        ]
        for name, output, printed, boxes in cases:
            with self.subTest(name):
                result = self.run_host(output, "ls", FILE)
                if printed is None:
                    self.assertEqual(result.returncode, 0, str(result))
                    self.assertEqual([(r.attributes, r.name, r.size) for r in result.records],
                                     [("00000001", VERSION_NAME, 5)])
                else:
                    self.assertEqual((result.returncode, result.stdout), (1, printed), str(result))
                self.assertEqual(self.message_boxes(result), boxes, str(result))


class PropertiesTest(StandInTestCase):
    def test_paths_that_are_neither_a_snapshot_nor_a_file_show_nothing(self):
        cases = [
            # (path, find output, result, message box starts with)
            (FILE + "\\" + VERSION_NAME, GOOD_FIND, 0,
             VERSION_NAME + " | Version of a.txt\\nModified: 2024-01-05 10:00:00 +0000\\nSize: 5 B\\n"),
            ("\\%s\\hosts\\h" % ALIAS, GOOD_FIND, 0, None),            # a group folder
            ("\\%s\\snapshots.csv" % ALIAS, GOOD_FIND, 0, None),       # a summary file
            (FOLDER + "\\docs\\missing.txt", GOOD_FIND, 0, None),       # nothing there
            (FOLDER + "\\docs\\missing.txt\\x", GOOD_FIND, 0, None),    # below nothing
            (FILE + "\\no such version", GOOD_FIND, 0, None),           # not a version of the file
            (FILE + "\\" + VERSION_NAME, "[{", 1, "Tarnwick | [%s] Restic command failed." % ALIAS),
        ]
        for path, output, code, box in cases:
            with self.subTest(path=path, find=output[:10]):
                result = self.run_host(output, "exec", path, "properties")
                self.assertEqual(result.lines[0], "result %d" % code, str(result))
                boxes = self.message_boxes(result)
                if box is None:
                    self.assertEqual(boxes, [], str(result))
                else:
                    self.assertEqual(len(boxes), 1, str(result))
                    self.assertTrue(boxes[0].startswith(box), boxes[0])
                self.assertNotIn("dialog", result.stderr)


if __name__ == "__main__":
    unittest.main()
