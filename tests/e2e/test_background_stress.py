"""Several host threads browse three repositories for a bounded time while
whole snapshots are read in the background, with disconnects in between: no
crash, no restic left, and the host's handles and heap bytes where they were
(figures from wfx-host's stats)."""

import os
import shutil
import tempfile
import unittest

import harness
import scenario
import test_background as background


def setUpModule():
    background.setUpModule()


def tearDownModule():
    background.tearDownModule()


class StressTest(background.BackgroundTestCase):
    SECONDS = 60

    def test_threads_browse_three_repositories_with_disconnects(self):
        root = tempfile.mkdtemp(prefix="e2e-stress-")
        self.addCleanup(shutil.rmtree, root, ignore_errors=True)
        aliases = ["one", "two", "three"]
        repositories = []
        for alias in aliases:
            shutil.copytree(background.REPOSITORY.path, os.path.join(root, alias))
            repositories.append((alias, harness.windows_path(os.path.join(root, alias))))
        self.profile.write_ini(repositories=repositories, settings={"ResticPath": self.private_restic()})
        large, small = background.REPOSITORY.large["short_id"], background.REPOSITORY.small["short_id"]
        # A round: each repository's small snapshot (read in the background at once), one
        # folder of the large one in the first (a longer read), then a disconnect.
        round_lines = ['ls "\\\\one\\ids\\%s\\large\\folder 07"' % large]
        for alias in aliases:
            round_lines += ['ls "\\\\%s\\ids\\%s\\small"' % (alias, small),
                            'ls "\\\\%s\\ids\\%s\\small\\docs"' % (alias, small)]
        round_lines.append("disconnect \\")
        stress = self.write_script("stress.txt", round_lines)
        # A first round settles what the process keeps for good (thread-pool threads, heap).
        # Work items end a moment after their restic: each figure is the least of five samples.
        samples = ["repeat 5 script " + scenario.quote(self.write_script("sample.txt", ["sleep 300", "stats"]))]
        main = ["script " + scenario.quote(stress), "wait-processes %s 120000" % self.restic_name, *samples,
                "threads 3 repeat-for %d script %s" % (self.SECONDS * 1000, scenario.quote(stress)),
                "disconnect \\", "wait-processes %s 120000" % self.restic_name, *samples]
        result = self.profile.run("script", self.write_script("main.txt", main), answers=[background.PASSWORD] * 600,
                                  timeout=900)
        self.assertEqual(result.returncode, 0, str(result)[-3000:])
        stats = [line.split() for line in result.lines if line.startswith("handles ")]
        self.assertEqual(len(stats), 10, str(result)[-3000:])
        stats = [{k: int(v) for k, v in zip(s[::2], s[1::2])} for s in stats]
        before, after = ({k: min(s[k] for s in part) for k in part[0]} for part in (stats[:5], stats[5:]))
        print("stress: rounds %s, before %s, after %s" % (
            [line for line in result.lines if line.startswith("rounds")], before, after))
        self.assertLessEqual(after["handles"], before["handles"] + 16, (before, after))
        self.assertLess(after["heap-busy"], before["heap-busy"] + (1 << 20), (before, after))
        self.assertNotIn("error", result.stdout)
        self.assertEqual([line for line in result.lines if line.startswith("processes ")], ["processes 0"] * 2)
        self.assert_no_restic_left()


if __name__ == "__main__":
    unittest.main()
