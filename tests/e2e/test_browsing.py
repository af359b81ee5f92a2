"""Browsing a real repository through the plug-in: the repository folder, the
four views down to snapshots, snapshot contents against restic's own listing,
password prompts, and the failures a user can meet."""

import os
import unittest

import harness
import make_repository
import scenario
from scenario import ALIAS

REPOSITORY = harness.ModuleFixture(harness.FixtureRepository)
setUpModule, tearDownModule = REPOSITORY.set_up, REPOSITORY.tear_down
ROOT = "\\" + ALIAS


def time_name(snapshot):
    return snapshot["time"][:19].replace("T", "_").replace(":", "-")


def latest_names(newest):
    return ["latest", "latest → " + newest["short_id"], "latest → " + time_name(newest)]


class BrowsingTest(harness.PluginTestCase):
    def setUp(self):
        super().setUp()
        self.repo = scenario.RepositoryProfile(self, REPOSITORY)
        self.addCleanup(self.repo.assert_password_not_logged)

    def test_repository_folder_and_views(self):
        snapshots = REPOSITORY.snapshots
        by_host = {}
        for s in snapshots:
            by_host.setdefault(s["hostname"], []).append(s)
        views = ["", "\\hosts", "\\hosts\\alpha", "\\hosts\\beta", "\\ids", "\\snapshots", "\\tags",
                 "\\tags\\important"]
        result, parts = self.repo.script([("ls", ROOT + v) for v in views])
        listed = {v: scenario.records_of(p) for v, p in zip(views, parts)}

        top = listed[""]
        self.assertEqual([(r.attributes, r.name) for r in top],
                         [("00000011", n) for n in ("hosts", "ids", "snapshots", "tags")] +
                         [("00000001", n) for n in ("snapshots.csv", "snapshots.json", "repository_id.txt")],
                         str(result))
        self.assertEqual(top[-1].size, 66)
        newest = max(s["time"] for s in snapshots)
        self.assertEqual(top[0].time, scenario.host_time(newest))

        def names(view):
            return [r.name for r in listed[view]]

        self.assertEqual(names("\\hosts"), ["alpha", "beta"])
        self.assertEqual(names("\\ids"), sorted(s["short_id"] for s in snapshots))
        self.assertEqual(names("\\snapshots"),
                         sorted([time_name(s) for s in snapshots] + latest_names(snapshots[-1])))
        self.assertEqual(names("\\tags"), ["daily", "important", "weekly"])
        self.assertEqual(names("\\tags\\important"), sorted([time_name(snapshots[2])] + latest_names(snapshots[2])))
        for host, group in by_host.items():
            view = "\\hosts\\" + host
            self.assertEqual(names(view), sorted([time_name(s) for s in group] + latest_names(group[-1])))
            for record in listed[view]:
                self.assertEqual(record.attributes, "00000011")
                if record.name.startswith("latest"):
                    self.assertEqual(record.time, scenario.host_time(group[-1]["time"]), record.name)

    def test_every_view_leads_into_the_same_snapshot(self):
        first, newest = REPOSITORY.snapshots[0], REPOSITORY.snapshots[3]  # alpha's newest has data and other
        top = sorted(path.split("/")[1] for path in scenario.restic_ls(REPOSITORY, newest["id"]))
        folders = ["\\ids\\" + newest["short_id"], "\\snapshots\\" + time_name(newest),
                   "\\hosts\\alpha\\" + time_name(newest), "\\hosts\\alpha\\latest",
                   "\\hosts\\alpha\\latest → " + newest["short_id"], "\\tags\\weekly\\latest",
                   "\\ids\\" + first["short_id"]]
        result, parts = self.repo.script([("ls", ROOT + f) for f in folders])
        for folder, lines in zip(folders[:-1], parts):
            self.assertEqual(sorted(r.name for r in scenario.records_of(lines)), sorted(set(top)), folder)
        self.assertEqual(sorted(r.name for r in scenario.records_of(parts[-1])),
                         sorted([make_repository.TOP_FILE, "data"]))

    def test_snapshot_contents_match_restic_ls(self):
        snapshot = REPOSITORY.snapshots[1]
        prefix = ROOT + "\\ids\\" + snapshot["short_id"]
        expected = scenario.expected_tree(scenario.restic_ls(REPOSITORY, snapshot["id"]), prefix)
        result = self.repo.run("tree", prefix, "40")
        self.assertEqual(result.returncode, 0, str(result))
        seen = {r.name: r for r in result.records}
        self.assertEqual(sorted(seen), sorted(expected))
        for name, record in expected.items():
            self.assertEqual(seen[name], record)
        data = prefix + "\\data\\"
        for present in ("docs\\" + make_repository.SPACES_NAME,
                        make_repository.UNICODE_FOLDER + "\\" + make_repository.UNICODE_NAME,
                        "\\".join(make_repository.DEEP_PARTS) + "\\bottom.txt", "empty"):
            self.assertIn(data + present, seen)
        self.assertIn(prefix + "\\" + make_repository.TOP_FILE, seen)
        for hidden in ("back", make_repository.DOTS_NAME):
            self.assertFalse([n for n in seen if n.startswith(data + hidden)], hidden)
        self.assertError(self.repo.run("ls", data + "empty"), 18)

    def test_wrong_password_then_the_right_one(self):
        result = self.repo.run("ls", ROOT + "\\hosts", answers=[REPOSITORY.password + " ", REPOSITORY.password])
        self.assertEqual([r.name for r in result.records], ["alpha", "beta"], str(result))
        prompts = result.callbacks("request")
        self.assertEqual(len(prompts), 2, str(result))
        self.assertIn("Enter password for repository '%s':" % ALIAS, prompts[0])
        self.assertIn("Wrong password. Note: the password you entered ends with a space. "
                      "Enter password for '%s':" % ALIAS, prompts[1])

    def test_cancel_at_the_prompt(self):
        result = self.repo.run("ls", ROOT, answers=["-"])
        self.assertError(result, 1223)
        self.assertEqual(len(result.callbacks("request")), 1, str(result))
        self.assertEqual(self.repo.restic_runs()[1:], [])  # at most the version check

    def test_missing_repository(self):
        missing = os.path.join(REPOSITORY.root, "no such repository")
        self.repo = scenario.RepositoryProfile(self, REPOSITORY, location=harness.windows_path(missing))
        result = self.repo.run("ls", ROOT)
        self.assertError(result, 3)
        messages = [r for r in result.callbacks("request") if r.startswith("8 ")]
        self.assertEqual(len(messages), 1, str(result))
        self.assertRegex(messages[0], "(?i)repository does not exist|unable to open config file", str(result))

    def test_unknown_alias_runs_no_restic(self):
        result = self.repo.run("ls", "\\nosuch\\snapshots")
        self.assertError(result, 3)
        self.assertIn("List \\nosuch\\snapshots: no repository alias 'nosuch' in %s" %
                      harness.windows_path(self.profile.ini_path), self.profile.log_lines())
        self.assertEqual(self.repo.restic_runs(), [])
        self.assertEqual(result.callbacks("request"), [])

    def test_names_no_snapshot_list_holds_run_no_restic(self):
        """A file manager asks for desktop.ini and the like while it browses. Once the snapshot list
        is remembered, names that no list could hold are not found without restic; nor is a path
        with "/" inside a snapshot, whatever the operation (restic would take "/" as a separator)."""
        self.repo = scenario.RepositoryProfile(self, REPOSITORY, settings={"SnapshotListRefreshSeconds": "3600"})
        snapshot = ROOT + "\\ids\\" + REPOSITORY.snapshots[0]["short_id"]
        unknown = [ROOT + "\\snapshots\\desktop.ini", ROOT + "\\ids\\Thumbs.db",
                   ROOT + "\\hosts\\alpha\\autorun.inf", ROOT + "\\tags\\important\\folder.jpg",
                   snapshot + "\\data/docs", snapshot + "\\data/docs/report.txt", snapshot + "\\nosuch/..\\data"]
        local = os.path.join(self.profile.root, "copied")
        commands = [("ls", ROOT + "\\snapshots")] + [("ls", path) for path in unknown]
        commands += [("get", path, harness.windows_path(local)) for path in unknown]
        commands.append(("exec", snapshot + "\\data/docs/report.txt", "properties"))
        # Without remote information the host does not list each parent folder (which runs restic) first.
        result, parts = self.repo.script(commands, options=["--no-remote-info"])
        count = len(unknown)
        self.assertEqual(parts[1:1 + count], [["error 3"]] * count, str(result))
        self.assertEqual(parts[1 + count:1 + 2 * count], [["result 2"]] * count, str(result))
        self.assertEqual(parts[-1][0], "result 0", str(result))
        self.assertNotIn("dialog", result.stderr)
        self.assertFalse(os.path.exists(local))
        runs = self.repo.restic_runs()
        self.assertEqual(len([run for run in runs if " snapshots " in run]), 1, runs)
        self.assertEqual([run for run in runs if any(c in run for c in (" ls ", " dump ", " find "))], [], runs)

    def test_names_a_newer_list_could_hold_wait_for_restic_only_in_a_typed_folder(self):
        """File managers ask for desktop.ini and Thumbs.db in every folder; in the hosts and tags views such a
        name could be a host or tag made after the snapshot list was read. Once that list is 5 s old, such a
        listing still never waits for `restic snapshots`; a folder typed on the command line does."""
        self.repo = scenario.RepositoryProfile(self, REPOSITORY, settings={"SnapshotListRefreshSeconds": "3600"})
        probes = [ROOT + "\\hosts\\desktop.ini", ROOT + "\\tags\\Thumbs.db", ROOT + "\\hosts\\alpha\\desktop.ini"]
        commands = [("ls", ROOT + "\\snapshots"), ("sleep", "5500")] + [("ls", path) for path in probes]
        commands.append(("cmdline", ROOT + "\\hosts", "cd gamma"))
        result, parts = self.repo.script(commands, options=["--no-remote-info"])
        self.assertEqual(parts[2:2 + len(probes)], [["error 3"]] * len(probes), str(result))
        self.assertIn("path " + ROOT + "\\hosts\\gamma", parts[-1], str(result))
        self.assertIn("error 3", parts[-1], str(result))

        # The snapshot runs each listing waited for: those between its "List" line and the next one.
        waited = {}
        listing = None
        for line in self.profile.log_lines():
            if line.startswith("List "):
                listing = line[len("List "):]
                waited.setdefault(listing, 0)
            elif line.startswith(scenario.RESTIC_RUN) and " snapshots " in line and listing:
                waited[listing] += 1
        self.assertEqual(waited.get(ROOT + "\\snapshots"), 1, waited)
        for path in probes:
            self.assertEqual(waited.get(path), 0, (path, waited))
        self.assertEqual(waited.get(ROOT + "\\hosts\\gamma"), 1, waited)

    def test_remembered_password_saves_restic_runs(self):
        self.repo.run("ls", ROOT + "\\snapshots")
        once = len(self.repo.restic_runs())
        os.remove(self.profile.log_path)
        result = self.repo.run("repeat", "2", "ls", ROOT + "\\snapshots")
        self.assertEqual(len(result.callbacks("request")), 1, str(result))
        self.assertEqual(len(result.records), 2 * (len(REPOSITORY.snapshots) + 3))
        self.assertLess(len(self.repo.restic_runs()), 2 * once)


if __name__ == "__main__":
    unittest.main()
