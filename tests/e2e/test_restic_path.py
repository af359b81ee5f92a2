"""A ResticPath that cannot be used: relative to the current drive, relative to
the plug-in folder but missing there, a folder, a missing file, or a file that
is not a Windows program. Opening a repository shows why, once, and starts no
program at all (the log has no "restic run:" line)."""

import os
import unittest

import harness


class ResticPathTest(harness.PluginTestCase):
    def test_unusable_restic_paths_are_explained_and_start_nothing(self):
        root = self.profile.root
        folder = os.path.join(root, "a folder")
        os.makedirs(folder)
        text_file = os.path.join(root, "text", "restic.exe")
        os.makedirs(os.path.dirname(text_file))
        with open(text_file, "w") as f:
            f.write("this is not a program\n")
        plugin_folder = harness.windows_path(os.path.dirname(self.profile.build.plugin))
        ini = harness.windows_path(self.profile.ini_path)

        def unresolved(value, detail):
            return "ResticPath=%s (set in %s) %s" % (value, ini, detail)

        missing = harness.windows_path(os.path.join(root, "nowhere", "restic.exe"))
        cases = [
            ("\\tools\\restic.exe", unresolved("\\tools\\restic.exe", "depends on the current drive or folder.")),
            ("C:restic.exe", unresolved("C:restic.exe", "depends on the current drive or folder.")),
            ("no such folder\\restic.exe",
             unresolved("no such folder\\restic.exe", "does not exist or is not a file: %s\\no such folder\\restic.exe"
                        % plugin_folder)),
            (harness.windows_path(folder),
             unresolved(harness.windows_path(folder), "does not exist or is not a file: " +
                        harness.windows_path(folder))),
            (missing, unresolved(missing, "does not exist or is not a file: " + missing)),
            (harness.windows_path(text_file),
             "Cannot start %s: it is not a Windows program." % harness.windows_path(text_file)),
        ]
        for value, shown in cases:
            with self.subTest(value):
                self.profile.write_ini(repositories=[("repo", harness.windows_path(os.path.join(root, "repo")))],
                                       settings={"ResticPath": value})
                if os.path.exists(self.profile.log_path):
                    os.remove(self.profile.log_path)
                result = self.profile.run("ls", "\\repo\\hosts", answers=["any password"])
                self.assertEqual(result.returncode, 1, str(result))
                messages = [r for r in result.callbacks("request") if r.startswith("8 ")]
                self.assertEqual(len(messages), 1, str(result))
                self.assertIn(shown, messages[0])
                log = self.profile.log_lines()
                self.assertTrue(log, "no log written")
                self.assertEqual([line for line in log if line.startswith("restic run:")], [], "\n".join(log))


if __name__ == "__main__":
    unittest.main()
