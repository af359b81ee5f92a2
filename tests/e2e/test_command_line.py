"""Lines typed in the file manager's command line while it shows a folder of the
plug-in arrive as "quote LINE" with that folder: `cd PATH` goes to PATH
resolved against it (the host lists the path written back), other commands
are refused. Two listings of the same folder at once (as a file manager asks
right after the password) share one restic run."""

import unittest

import harness
import scenario
from scenario import ALIAS

REPOSITORY = harness.ModuleFixture(harness.FixtureRepository, layout="demo")
setUpModule, tearDownModule = REPOSITORY.set_up, REPOSITORY.tear_down
ROOT = "\\" + ALIAS


class CommandLineTest(harness.PluginTestCase):
    def setUp(self):
        super().setUp()
        self.repo = scenario.RepositoryProfile(self, REPOSITORY, settings={"SnapshotCacheMB": "0"})

    def test_cd_goes_to_the_folder_resolved_against_the_current_one(self):
        latest = ROOT + "\\snapshots\\latest"
        cases = [  # (current folder, typed line, the folder gone to)
            (latest + "\\", "cd projects", latest + "\\projects"),
            (latest + "\\projects\\photos\\", "CD ..\\..\\projects\\.\\photos", latest + "\\projects\\photos"),
            (latest + "\\projects\\", "cd..", latest),
            (latest + "\\projects\\", 'cd "empty folder"', latest + "\\projects\\empty folder"),
            ("\\", "cd /%s/hosts" % ALIAS, ROOT + "\\hosts"),
            (latest + "\\projects\\", "cd \\", "\\"),
        ]
        result, parts = self.repo.script([("cmdline", current, line) for current, line, _ in cases])
        expected_listing = {  # what the folder gone to holds, by name
            latest + "\\projects": ["empty folder", "photos", "plan.txt", "Überblick.md"],
            latest + "\\projects\\photos": ["holiday 2023.jpg"],
            ROOT + "\\hosts": sorted({s["hostname"] for s in REPOSITORY.snapshots}),
        }
        for (current, line, target), lines in zip(cases, parts):
            self.assertEqual(lines[:2], ["result -2", "path " + target], (line, str(result)))
            names = sorted(r.name for r in scenario.records_of(lines))
            if target in expected_listing:
                self.assertEqual(names, expected_listing[target], line)
            elif target in (latest, "\\"):
                self.assertIn("projects" if target == latest else ALIAS, names, line)
            else:
                self.assertEqual(lines[2:], ["error 18"], line)  # an empty folder
        self.assertIn("Command line in %s\\: cd projects: going to %s\\projects" % (latest, latest),
                      self.profile.log_lines())

    def test_other_commands_and_paths_too_long_are_refused(self):
        too_long = "cd " + "x" * 260
        result, parts = self.repo.script([("cmdline", ROOT + "\\", "dir"), ("cmdline", ROOT + "\\", too_long)])
        self.assertEqual(parts, [["result 1"], ["result 1"]], str(result))
        log = self.profile.log_lines()
        self.assertIn("Command line in %s\\: dir: not supported" % ROOT, log)
        self.assertIn("Command line in %s\\: %s: the folder's path is too long" % (ROOT, too_long), log)
        self.assertEqual(self.repo.restic_runs(), [])

    def test_two_listings_of_one_folder_at_once_share_one_restic_run(self):
        folder = ROOT + "\\snapshots\\latest\\projects"
        # The password first (as in the file manager), then the same folder twice at once.
        result, parts = self.repo.script([("ls", ROOT + "\\snapshots"), ("threads", "2", "ls", folder)])
        names = sorted(r.name for r in scenario.records_of(parts[1]))
        self.assertEqual(names, sorted(["empty folder", "photos", "plan.txt", "Überblick.md"] * 2), str(result))
        runs_of_folder = [line for line in self.repo.restic_runs() if " ls " in line and "projects" in line]
        self.assertEqual(len(runs_of_folder), 1, runs_of_folder)
        self.assertEqual(len([line for line in self.profile.log_lines() if "the restic run of another request "
                              "for the same folder gave the listing" in line]), 1)
        self.assertEqual(len(result.callbacks("request")), 1, str(result))


if __name__ == "__main__":
    unittest.main()
