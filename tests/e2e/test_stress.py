"""Several host threads listing, copying and forgetting the remembered password
at once against real restic for a bounded time: no crash, every copy either
byte for byte or cleanly failed, and no restic process or temporary file left."""

import glob
import os
import re
import shutil
import unittest

import harness
import make_repository
import scenario
from scenario import ALIAS

REPOSITORY = harness.ModuleFixture(harness.FixtureRepository)
setUpModule, tearDownModule = REPOSITORY.set_up, REPOSITORY.tear_down
SECONDS = 60
FORGET_ENTRY = "\\\U0001F5D1 Forget all"


class StressTest(harness.PluginTestCase):
    def write_script(self, name, commands):
        path = os.path.join(self.profile.root, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(" ".join(scenario.quote(a) for a in c) for c in commands) + "\n")
        return harness.windows_path(path)

    def test_listing_copying_and_forgetting_at_once(self):
        # restic runs under a name of its own, so that restic run meanwhile by other tests in the same
        # Wine prefix is not counted at the end.
        restic_name = "restic-stress.exe"
        private = os.path.join(self.profile.root, restic_name)
        shutil.copyfile(harness.Build.get().restic_exe, private)
        repo = scenario.RepositoryProfile(self, REPOSITORY, settings={"ResticPath": harness.windows_path(private)})
        self.addCleanup(repo.assert_password_not_logged)
        first, later = REPOSITORY.snapshots[0], REPOSITORY.snapshots[3]  # both hold data/docs
        snapshot = "\\".join(["", ALIAS, "ids", first["short_id"]])
        target = os.path.join(self.profile.root, "target")
        os.makedirs(target)
        files = {  # what each copying thread copies, and the bytes it must produce
            "big.bin": (snapshot + "\\data\\big.bin", make_repository.big_content()),
            "report.txt": ("\\".join(["", ALIAS, "ids", later["short_id"], "data", "docs", "report.txt"]),
                           make_repository.report_text(3).encode()),
        }
        copiers = []
        for index, (name, (remote, content)) in enumerate(sorted(files.items())):
            reference = os.path.join(self.profile.root, "reference-" + name)
            with open(reference, "wb") as f:
                f.write(content)
            local = harness.windows_path(os.path.join(target, "%d-%s" % (index, name)))
            step = self.write_script("copy%d.txt" % index, [("get", remote, local, "1"),
                                                            ("compare", local, harness.windows_path(reference))])
            copiers.append(self.write_script("copier%d.txt" % index, [("repeat-for", str(SECONDS * 1000), "script", step)]))
        browse = self.write_script("browse.txt", [("ls", snapshot), ("ls", snapshot + "\\data"),
                                                  ("ls", "\\%s\\hosts" % ALIAS), ("ls", "\\%s" % ALIAS),
                                                  ("ls", "\\".join(["", ALIAS, "ids", later["short_id"], "data"]))])
        forget = self.write_script("forget.txt", [("sleep", "5000"), ("exec", FORGET_ENTRY, "open")])
        threads = [self.write_script("browser.txt", [("repeat-for", str(SECONDS * 1000), "script", browse)]),
                   self.write_script("forgetter.txt", [("repeat-for", str(SECONDS * 1000), "script", forget)]),
                   *copiers]
        # After the threads: time for background reads to end, then count restic processes.
        main = self.write_script("main.txt", [("parallel", *threads), ("sleep", "15000"),
                                              ("processes", restic_name)])
        result = repo.run("script", main, answers=[REPOSITORY.password] * 500, timeout=SECONDS + 240)

        self.assertIn(result.returncode, (0, 1), str(result)[-3000:])
        lines = result.lines
        self.assertEqual(lines[-1], "processes 0", str(result)[-3000:])
        results = [line for line in lines if line.startswith("result ")]
        compares = [line for line in lines if line.startswith("compare ")]
        self.assertNotIn("compare different", compares)
        gets = len([line for line in lines if re.fullmatch(r"result \d", line)])
        self.assertGreater(compares.count("compare same"), len(files), "copies went through")
        forgets = [line for line in self.profile.log_lines() if line.startswith("Forget All Passwords: ")]
        self.assertGreater(len(forgets), 3, "the password was forgotten again and again")
        # A copy ends in success or a cancelled prompt (the answers ran out); the forget entry gives -2.
        self.assertEqual([r for r in results if r not in ("result 0", "result 5", "result -2")], [])
        self.assertGreater(gets, 0)
        self.assertEqual(glob.glob(os.path.join(target, "~rp*.tmp")), [])


if __name__ == "__main__":
    unittest.main()
