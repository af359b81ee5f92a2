"""Bad input from outside the plug-in: a Tarnwick.ini that is garbage, in an
unexpected encoding or far too large; a repository deleted while the host
browses it; restic.exe replaced by another program while the plug-in is
loaded. Each time the host keeps running, the user gets at most one clear
message per failed operation, and nothing is written but the log."""

import glob
import os
import random
import shutil
import subprocess
import tempfile
import unittest

import harness
import scenario

ALIAS = "backups"
DEADLINE_MS = "180000"


def files_under(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names)


def snapshot_path(repository, snapshot, *parts):
    """The host path of a path below the backed-up projects folder of a demo snapshot."""
    nodes = scenario.restic_ls(repository, snapshot["id"])
    projects = next(p for p, n in nodes.items() if p.endswith("/projects") and n["type"] == "dir")
    return "\\".join(["", ALIAS, "ids", snapshot["short_id"], *projects.strip("/").split("/"), *parts])


def message_boxes(result):
    return [line[2:] for line in result.callbacks("request") if line.startswith("8 ")]


class CorruptIniTest(harness.PluginTestCase):
    def test_root_listing_survives_a_corrupt_ini(self):
        good = harness.ini_text(repositories=[(ALIAS, "C:\\Backups")])
        padding = ("; " + "x" * 97 + "\r\n") * (10 * 1024 * 1024 // 101)
        cases = [
            # (what, file bytes, aliases listed)
            ("binary garbage", random.Random(5).randbytes(64 * 1024), []),
            ("UTF-16 LE with its marker", b"\xff\xfe" + good.encode("utf-16-le"), [ALIAS]),
            # Without a marker the bytes are valid UTF-8 with a NUL after "[", where the text ends.
            ("UTF-16 LE without a marker", good.encode("utf-16-le"), []),
            # Above 4 MiB the file is not read at all: the defaults hold.
            ("10 MB of text", (good + padding).encode(), []),
        ]
        for what, raw, aliases in cases:
            with self.subTest(what):
                self.profile.write_ini(raw=raw)
                before = files_under(self.profile.root)
                result = self.profile.run("ls", "\\")
                if aliases:
                    self.assertEqual(result.returncode, 0, str(result))
                    self.assertEqual([r.name for r in result.records], aliases)
                else:
                    self.assertError(result, 18)  # an empty root, the host still running
                self.assertEqual(message_boxes(result), [])
                self.assertEqual(files_under(self.profile.root), before)


class PausedHostTestCase(harness.PluginTestCase):
    """Runs a script in one host process that stops at "--- paused" until the
    test has changed something outside and written the signal file."""

    def run_paused(self, before, after, change, answers=(), options=()):
        signal = os.path.join(self.profile.root, "signal.txt")
        lines = [" ".join(scenario.quote(a) for a in c) for c in before]
        lines += ["echo --- paused", "wait-log %s go %s" % (scenario.quote(harness.windows_path(signal)), DEADLINE_MS)]
        for index, command in enumerate(after):
            lines += [" ".join(scenario.quote(a) for a in command), "echo --- %d" % index]
        script = os.path.join(self.profile.root, "script.txt")
        with open(script, "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        build = self.profile.build
        args = [build.wine, build.host, "--env", "APPDATA=" + harness.windows_path(self.profile.appdata)]
        for answer in answers:
            args += ["--answer", answer]
        args += list(options) + [harness.windows_path(build.plugin), "script", harness.windows_path(script)]
        errors = tempfile.TemporaryFile()
        self.addCleanup(errors.close)
        process = subprocess.Popen(args, cwd=self.profile.root, env=build.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=errors)
        try:
            first = []
            for line in process.stdout:
                line = line.decode().rstrip("\n")
                if line == "--- paused":
                    break
                first.append(line)
            change()
            with open(signal, "w") as f:
                f.write("go\n")
            rest, _ = process.communicate(timeout=600)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        errors.seek(0)
        result = harness.Result(process.returncode, rest.decode(), errors.read().decode(errors="replace"))
        parts, current = [], []
        for line in result.stdout.splitlines():
            if line == "--- %d" % len(parts):
                parts.append(current)
                current = []
            elif not line.startswith("found "):
                current.append(line)
        # Every command after the pause ran: the host neither crashed nor hung.
        self.assertEqual(len(parts), len(after), str(result))
        return first, parts, result


class DeletedRepositoryTest(PausedHostTestCase):
    def setUp(self):
        super().setUp()
        self.repository = harness.FixtureRepository(layout="demo")
        self.addCleanup(self.repository.cleanup)
        self.profile.write_ini(repositories=[(ALIAS, self.repository.location)])
        self.target = os.path.join(self.profile.root, "target")
        os.makedirs(self.target)

    def snapshot_folder(self, snapshot, *parts):
        return snapshot_path(self.repository, snapshot, *parts)

    def test_repository_deleted_while_browsing(self):
        first, second = self.repository.snapshots[0], self.repository.snapshots[1]
        top = self.snapshot_folder(first)
        target = os.path.join(self.target, "plan.txt")
        read = "of '%s' read:" % ALIAS  # the background reading of the first snapshot ended
        before = [("ls", top), ("wait-log", harness.windows_path(self.profile.log_path), read, DEADLINE_MS)]
        after = [
            ("ls", self.snapshot_folder(first, "photos")),   # the whole snapshot is in the cache
            ("ls", self.snapshot_folder(second, "photos")),  # needs restic
            ("get", self.snapshot_folder(first, "plan.txt"), harness.windows_path(target)),
        ]
        first_lines, parts, result = self.run_paused(
            before, after, lambda: shutil.rmtree(self.repository.path), answers=[self.repository.password])
        self.assertIn("plan.txt", [r.name for r in scenario.records_of(first_lines)])
        self.assertEqual([r.name for r in scenario.records_of(parts[0])], ["holiday 2023.jpg"], str(result))
        self.assertEqual(parts[1], ["error 3"], str(result))
        self.assertEqual(parts[2], ["result 3"], str(result))  # a read error
        boxes = message_boxes(result)
        self.assertEqual(len(boxes), 2, str(result))
        for box in boxes:
            self.assertTrue(box.startswith("Tarnwick | [%s] Fatal: repository does not exist" % ALIAS), box)
        self.assertFalse(os.path.exists(target))
        self.assertEqual(glob.glob(os.path.join(self.target, "~rp*.tmp")), [])


class ReplacedResticTest(PausedHostTestCase):
    def test_restic_replaced_by_another_program(self):
        repository = harness.FixtureRepository(layout="demo")
        self.addCleanup(repository.cleanup)
        private = os.path.join(self.profile.root, "tools", "restic.exe")
        os.makedirs(os.path.dirname(private))
        shutil.copyfile(self.profile.build.restic_exe, private)
        self.profile.write_ini(repositories=[(ALIAS, repository.location)],
                               settings={"ResticPath": harness.windows_path(private)})
        # Another Windows program: it fails on restic's arguments with a message on stderr.
        other = os.environ.get("TARNWICK_PRINT_PASSWORD")
        if not other:
            self.skipTest("print-password.exe is not built")
        target = os.path.join(self.profile.root, "target", "plan.txt")
        os.makedirs(os.path.dirname(target))
        snapshot = repository.snapshots[-1]
        ids = "\\".join(["", ALIAS, "ids"])
        first, parts, result = self.run_paused(
            [("ls", ids)],
            [("ls", snapshot_path(repository, snapshot)),
             ("get", snapshot_path(repository, snapshot, "plan.txt"), harness.windows_path(target))],
            lambda: shutil.copyfile(other, private), answers=[repository.password], options=["--remote-size", "30"])
        self.assertEqual(len(scenario.records_of(first)), len(repository.snapshots), first)
        self.assertEqual(parts[0], ["error 31"], str(result))  # restic failed
        self.assertNotEqual(parts[1], ["result 0"], str(result))
        # One message per operation, with what the program said: the version
        # check learns no version from it, so it lets each operation go ahead
        # and asks again at the next one. The copy fails at the listing of the
        # file's folder, which tells a file from a folder before any dump.
        self.assertEqual(message_boxes(result), ["Tarnwick | [backups] print-password: cannot read ls"] * 2)
        not_known = [l for l in self.profile.log_lines() if l.startswith("Version of ") and "not checked" in l]
        self.assertEqual(len(not_known), 2, self.profile.log_lines())
        self.assertEqual(os.listdir(os.path.dirname(target)), [])


if __name__ == "__main__":
    unittest.main()
