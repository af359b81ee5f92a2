"""While a listing waits for restic, the host's log window says which restic
step it waits for and how long so far: the scripted stand-in restic plays a
repository of one snapshot and takes its time where a case asks it to."""

import json
import re
import unittest

import harness

ALIAS = "stand"
PASSWORD = "stand-in password"  # the stand-in takes any
SNAPSHOT_ID = "a1b2c3d4" + "5e6f" * 14
FOLDER = "\\%s\\ids\\%s\\docs" % (ALIAS, SNAPSHOT_ID[:8])
SNAPSHOT = {"time": "2024-01-05T11:00:00Z", "tree": "77" * 32, "paths": ["/docs"], "hostname": "h",
            "username": "u", "id": SNAPSHOT_ID, "short_id": SNAPSHOT_ID[:8]}
FOLDER_NODE = {"name": "docs", "type": "dir", "path": "/docs", "mtime": "2024-01-05T10:00:00Z",
               "message_type": "node", "struct_type": "node"}
NODE = {"name": "a.txt", "type": "file", "path": "/docs/a.txt", "size": 5, "mtime": "2024-01-05T10:00:00Z",
        "message_type": "node", "struct_type": "node"}


def stand_in_script(snapshots_ms, ls_ms):
    snapshot_line = json.dumps(dict(SNAPSHOT, message_type="snapshot", struct_type="snapshot"))
    return "\n".join(["only --json version", 'out {"message_type":"version","version":"0.18.0"}',
                      "only snapshots", "sleep %d" % snapshots_ms, "out " + json.dumps([SNAPSHOT]),
                      "only ls --json --no-lock %s /docs" % SNAPSHOT_ID, "sleep %d" % ls_ms,
                      "out " + snapshot_line, "out " + json.dumps(FOLDER_NODE), "out " + json.dumps(NODE)])


class WaitingTest(harness.PluginTestCase):
    def setUp(self):
        super().setUp()
        self.use_stand_in(ALIAS)

    def test_a_slow_step_is_named_with_the_time_so_far(self):
        # The seconds are only checked to grow: a loaded machine may poll late.
        waiting = re.compile(r"^3 \[%s\] Waiting for restic (\w+) \(([^)]*)\) for (.*): (\d+) s so far$" % ALIAS)
        cases = [  # (snapshots ms, ls ms, the slow step, at least this many lines)
            (2500, 0, ("snapshots", "reading the snapshot list"), 1),
            (0, 7000, ("ls", "listing the folder"), 2),
        ]
        for snapshots_ms, ls_ms, step, count in cases:
            with self.subTest(step=step[0]):
                result = self.profile.run("ls", FOLDER, answers=[PASSWORD],
                                          env={"TARNWICK_STAND_IN": stand_in_script(snapshots_ms, ls_ms)})
                self.assertEqual(result.returncode, 0, str(result))
                self.assertEqual([r.name for r in result.records], ["a.txt"])
                log = "\n".join(result.callbacks("log"))
                lines = [waiting.match(line) for line in result.callbacks("log")]
                slow = [(int(m.group(4)), m.group(3)) for m in lines if m and m.groups()[:2] == step]
                self.assertGreaterEqual(len(slow), count, log)
                self.assertEqual({path for _, path in slow}, {FOLDER}, log)
                seconds = [s for s, _ in slow]
                self.assertEqual(seconds, sorted(set(seconds)), log)
                self.assertGreaterEqual(seconds[0], 1, log)

if __name__ == "__main__":
    unittest.main()
