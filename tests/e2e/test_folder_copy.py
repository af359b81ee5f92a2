"""Copying a folder tree as the file manager does (its operation's start, the
tree listed, a get per file, its end): the files come from one restic restore,
byte-identical to restic's own restore, whatever their names; and however the
copy ends (cancel, restic killed, no end, the host killed) no staging folder
and no temporary file stays behind."""

import datetime
import glob
import os
import random
import shutil
import signal
import tempfile
import time

import harness
import make_repository
import scenario
from scenario import ALIAS

REPOSITORY = harness.ModuleFixture(harness.Repository)
tearDownModule = REPOSITORY.tear_down
SNAPSHOT = None
BIG_SIZE = 40 * 1024 * 1024
HUGE_SIZE = 128 * 1024 * 1024 + 1  # copied alone, a file this large comes from restic restore

# Names a glob would read ("[1]" matches "1"), that restic's pattern files
# expand ("$HOME"), or that are merely awkward; "a1.txt" is what an unescaped
# "a[1].txt" would match.
TREE = {
    "tree/a[1].txt": b"brackets\n",
    "tree/a1.txt": b"no brackets\n",
    "tree/semi;colon {braces}.txt": b"semicolon and braces\n",
    "tree/x$HOME.txt": b"dollar\n",
    "tree/empty.txt": b"",
    "tree/with spaces/  two leading blanks.txt": b"spaces\n",
    "tree/with spaces/日本語 ファイル.txt": "non-ASCII\n".encode(),
    "tree/sub [x]/b.bin": random.Random(1).randbytes(200 * 1024),
    "tree/sub [x]/{c}.txt": b"c\n",
    "tree/" + "/".join("level %02d folder" % i for i in range(1, 9)) + "/deep file.txt": b"deep\n",
    "big/small 1.txt": b"one\n",
    "big/large.bin": random.Random(2).randbytes(BIG_SIZE),
    "big/small 2.txt": b"two\n",
    "huge/huge [1].bin": random.Random(3).randbytes(HUGE_SIZE),
}


def setUpModule():
    global SNAPSHOT
    repository = REPOSITORY.set_up()
    source = os.path.join(repository.root, "source")
    for relative, content in TREE.items():
        make_repository.write(source, relative, content)
    make_repository.restic(repository.path, repository.password, "backup", "-q", "--host", "alpha", "tree", "big", "huge",
                           cwd=source)
    shutil.rmtree(source)
    SNAPSHOT = make_repository.snapshots(repository.path, repository.password)[-1]


def files_below(root):
    """{relative path: content} of every file below root."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


def staging_folders():
    """The plug-in's staging folders in the Wine prefix's temporary folder."""
    prefix = harness.Build.get().env["WINEPREFIX"]
    return glob.glob(os.path.join(prefix, "drive_c", "users", "*", "Temp", "Tarnwick copies", "~twcopy-*"))


def leftovers(root):
    """Staging folders, and temporary files anywhere below root."""
    return staging_folders() + glob.glob(os.path.join(root, "**", "~rp*.tmp"), recursive=True)


def staged(name):
    """Whether a staging folder holds a file of that name."""
    return any(glob.glob(os.path.join(folder, "**", name), recursive=True) for folder in staging_folders())


class FolderCopyTest(harness.PluginTestCase):
    def setUp(self):
        super().setUp()
        self.repo = scenario.RepositoryProfile(self, REPOSITORY)
        self.target = os.path.join(self.profile.root, "target")
        os.makedirs(self.target)
        self.addCleanup(self.repo.assert_password_not_logged)
        self.addCleanup(lambda: self.assertEqual(leftovers(self.target), []))

    def folder(self):
        return "\\".join(["", ALIAS, "ids", SNAPSHOT["short_id"]])

    def copy_folder(self, name, local, *options, **kwargs):
        return ["copy-folder", *options, self.folder(), name, harness.windows_path(local)]

    def reference(self, name):
        """What restic restore itself makes of the folder."""
        root = os.path.join(self.profile.root, "reference")
        make_repository.restic(REPOSITORY.path, REPOSITORY.password, "restore", SNAPSHOT["id"] + ":/" + name,
                               "--target", root)
        return files_below(root)

    def restic_command_words(self):
        """The restic command of each run the log shows ("restore", "dump", "ls", ...)."""
        words = []
        for line in self.repo.restic_runs():
            for word in ("restore", "dump", "ls", "snapshots", "version"):
                if " %s " % word in line:
                    words.append(word)
                    break
        return words

    def test_tree_with_awkward_names_comes_from_one_restore(self):
        local = os.path.join(self.target, "tree")
        result, parts = self.repo.script([self.copy_folder("tree", local)])
        self.assertIn("files 10", parts[0], str(result))
        self.assertEqual([line for line in parts[0] if line.startswith("result ") and not line.startswith("result 0")],
                         [], str(result))
        self.assertEqual(files_below(local), self.reference("tree"))
        words = self.restic_command_words()
        self.assertEqual(words.count("restore"), 1, words)
        self.assertNotIn("dump", words)
        # Eleven folders listed: the copied one by restic ls, its sub-folders from one read of the
        # whole snapshot in the background that this first listing starts.
        self.assertEqual(words.count("ls"), 2, words)

    def test_without_status_calls_each_file_is_copied_alone(self):
        local = os.path.join(self.target, "tree")
        result, parts = self.repo.script([self.copy_folder("tree", local, "--no-status-info")])
        self.assertEqual(files_below(local), self.reference("tree"), str(result))
        words = self.restic_command_words()
        self.assertNotIn("restore", words)
        self.assertEqual(words.count("dump"), 10, words)

    def test_a_copy_without_end_is_cleared_by_the_next_copy(self):
        first, second = os.path.join(self.target, "first"), os.path.join(self.target, "second")
        result, parts = self.repo.script([self.copy_folder("tree", first, "--no-end"),
                                          self.copy_folder("big", second, "--no-end")])
        self.assertEqual(files_below(first), self.reference("tree"), str(result))
        shutil.rmtree(os.path.join(self.profile.root, "reference"))
        self.assertEqual(files_below(second), self.reference("big"), str(result))

    def test_cancel_halfway_ends_the_whole_copy(self):
        local = os.path.join(self.target, "tree")
        result, parts = self.repo.script([self.copy_folder("tree", local, "--cancel-at-file", "5")])
        results = [line for line in parts[0] if line.startswith("result ")]
        self.assertEqual([r.split(" ")[1] for r in results], ["0"] * 4 + ["5"], str(result))
        reference = self.reference("tree")
        copied = files_below(local)
        self.assertEqual(len(copied), 4)
        for path, content in copied.items():
            self.assertEqual(content, reference[path], path)

    def test_cancel_during_the_restore_ends_restic_and_the_copy(self):
        """The first file's progress is the restore's; cancelled there, restic ends at once and
        nothing of the copy stays."""
        self.private_restic("restic-cancelled.exe")
        local = os.path.join(self.target, "big")
        result, parts = self.repo.script([*self.listed_and_read("big"), self.copy_folder("big", local),
                                          ("processes", "restic-cancelled.exe")], options=["--cancel-at", "20"])
        parts = parts[2:]
        results = [line for line in parts[0] if line.startswith("result ")]
        self.assertEqual(results, ["result 5 big\\large.bin"], str(result))
        self.assertEqual(parts[1], ["processes 0"])
        progress = [int(p.split(" ", 1)[0]) for p in result.callbacks("progress") if "large.bin" in p]
        self.assertTrue(any(20 <= p < 100 for p in progress), progress)
        self.assertEqual(files_below(local), {})

    def test_a_disconnect_during_the_restore_keeps_the_password_forgotten(self):
        """Files restored before a disconnect are not handed over without the password: the restore
        ends, the next request asks for it again, and restic checks it with a dump of each file left."""
        local = os.path.join(self.target, "big")
        scripts = {"copy": [self.copy_folder("big", local)],
                   "disconnect": [["wait-progress", "1", "300000"], ["disconnect", "\\"]]}
        paths = []
        for name, lines in scripts.items():
            path = os.path.join(self.profile.root, name + ".txt")
            with open(path, "w", encoding="utf-8") as f:
                f.write("".join(" ".join(harness.quote(a) for a in line) + "\n" for line in lines))
            paths.append(harness.windows_path(path))
        result, parts = self.repo.script([["parallel", *paths]], answers=[REPOSITORY.password] * 2)
        self.assertEqual(files_below(local), self.reference("big"), str(result))
        self.assertEqual(len([r for r in result.callbacks("request") if r.startswith("2 ")]), 2, str(result))
        words = self.restic_command_words()
        self.assertEqual(words.count("restore"), 1, words)
        self.assertIn("dump", words)

    def test_a_target_that_exists_is_asked_for_then_overwritten(self):
        local = os.path.join(self.target, "tree")
        make_repository.write(local, "a1.txt", b"the old file")
        result, parts = self.repo.script([self.copy_folder("tree", local)])
        self.assertIn("result 1 tree\\a1.txt", parts[0], str(result))
        self.assertIn("result 0 tree\\a1.txt", parts[0], str(result))
        self.assertEqual(files_below(local), self.reference("tree"))
        self.assertNotIn("dump", self.restic_command_words())

    def test_two_copies_at_once_each_have_their_batch(self):
        scripts = []
        for name in ("tree", "big"):
            path = os.path.join(self.profile.root, name + ".txt")
            with open(path, "w", encoding="utf-8") as f:
                f.write(" ".join(harness.quote(a) for a in
                                 self.copy_folder(name, os.path.join(self.target, name), "--background")) + "\n")
            scripts.append(harness.windows_path(path))
        # The password is typed once, for the listing that comes first.
        result, parts = self.repo.script([("ls", self.folder()), ["parallel", *scripts]])
        for name in ("tree", "big"):
            self.assertEqual(files_below(os.path.join(self.target, name)), self.reference(name), str(result))
            shutil.rmtree(os.path.join(self.profile.root, "reference"))
        self.assertEqual(self.restic_command_words().count("restore"), 2)

    def test_a_target_on_another_file_system_gets_the_files_copied_over(self):
        """Staged files cannot be moved there: each is copied over, none fetched again."""
        shm = "/dev/shm"
        prefix = harness.Build.get().env["WINEPREFIX"]
        if not os.path.isdir(shm) or os.stat(shm).st_dev == os.stat(prefix).st_dev:
            self.skipTest("no other file system for the target")
        other = tempfile.mkdtemp(prefix="tarnwick-target-", dir=shm)
        self.addCleanup(shutil.rmtree, other, True)
        local = os.path.join(other, "tree")
        result, parts = self.repo.script([self.copy_folder("tree", local)])
        self.assertEqual(files_below(local), self.reference("tree"), str(result))
        words = self.restic_command_words()
        self.assertEqual((words.count("restore"), words.count("dump")), (1, 0), words)
        self.assertEqual(leftovers(other), [])

    def test_a_large_file_copied_alone_comes_from_restic_restore(self):
        """Through a hidden folder beside the target, gone afterwards with its record; its name is
        matched as itself, not as a pattern."""
        local = os.path.join(self.target, "huge.bin")
        remote = self.folder() + "\\huge\\huge [1].bin"
        result, parts = self.repo.script([("get", remote, harness.windows_path(local))])
        self.assertEqual(parts[0], ["result 0"], str(result))
        with open(local, "rb") as f:
            self.assertTrue(f.read() == TREE["huge/huge [1].bin"], "the copy differs")
        node = scenario.restic_ls(REPOSITORY, SNAPSHOT["id"])["/huge/huge [1].bin"]
        mtime = node["mtime"].replace("Z", "+00:00")
        self.assertEqual(int(os.path.getmtime(local)),
                         int(datetime.datetime.fromisoformat(mtime[:19] + mtime[-6:]).timestamp()))
        words = self.restic_command_words()
        self.assertEqual((words.count("restore"), words.count("dump")), (1, 0), words)
        self.assertEqual(glob.glob(os.path.join(self.target, "~twcopy-*")), [])

    def test_a_large_file_copy_cancelled_during_the_restore_ends_restic_and_leaves_nothing(self):
        self.private_restic("restic-huge-cancelled.exe")
        local = os.path.join(self.target, "huge.bin")
        remote = self.folder() + "\\huge\\huge [1].bin"
        result, parts = self.repo.script([*self.listed_and_read("huge"), ("get", remote, harness.windows_path(local)),
                                          ("processes", "restic-huge-cancelled.exe")], options=["--cancel-at", "20"])
        self.assertEqual(parts[2:], [["result 5"], ["processes 0"]], str(result))
        progress = [int(p.split(" ", 1)[0]) for p in result.callbacks("progress")]
        self.assertTrue(any(20 <= p < 100 for p in progress), progress)
        self.assertEqual(os.listdir(self.target), [])

    def test_host_killed_while_restic_restores_a_large_file_the_next_load_removes_its_folder(self):
        remote = self.folder() + "\\huge\\huge [1].bin"
        self.kill_host_then_load_again(
            "restic-huge-killed.exe", lambda: glob.glob(os.path.join(self.target, "~twcopy-*", "huge [[]1].bin")),
            "get", remote, harness.windows_path(os.path.join(self.target, "huge.bin")))
        self.assertEqual(glob.glob(os.path.join(self.target, "~twcopy-*")), [])

    def listed_and_read(self, name):
        """Host commands that list the folder and wait for the snapshot's background read it starts
        (the same restic as a copy's): a test that counts restic processes counts the copy's only."""
        return [("ls", self.folder() + "\\" + name),
                ("wait-log", harness.windows_path(self.profile.log_path), "Listing of snapshot %s" % SNAPSHOT["id"],
                 "120000", "2")]

    def private_restic(self, name):
        """restic under a name of its own, so that only this test's restic is seen and killed."""
        private = os.path.join(self.profile.root, name)
        shutil.copyfile(harness.Build.get().restic_exe, private)
        self.repo = scenario.RepositoryProfile(self, REPOSITORY, settings={"ResticPath": harness.windows_path(private)})

    def test_restic_killed_mid_restore_still_gives_every_file(self):
        """The restore is killed while it writes the large file: the files restic named complete
        are taken, the rest is fetched alone, and the staging folder goes."""
        self.private_restic("restic-killed.exe")
        killed = []

        def kill_restore(host_running, _output):
            deadline = time.monotonic() + 300
            while host_running() and time.monotonic() < deadline and not killed:
                if staged("large.bin"):
                    for pid in harness.processes_named("restic-killed.exe"):
                        os.kill(pid, signal.SIGKILL)
                        killed.append(pid)
                time.sleep(0.02)

        local = os.path.join(self.target, "big")
        result = self.repo.run("copy-folder", self.folder(), "big", harness.windows_path(local), meanwhile=kill_restore)
        self.assertTrue(killed, "restic was not seen writing: " + str(result))
        self.assertEqual(files_below(local), self.reference("big"), str(result))
        self.assertIn("dump", self.restic_command_words())

    def test_host_killed_mid_restore_leaves_a_hidden_folder_that_the_next_load_removes(self):
        self.kill_host_then_load_again("restic-host-killed.exe", lambda: staged("large.bin"),
                                       "copy-folder", self.folder(), "big",
                                       harness.windows_path(os.path.join(self.target, "big")))

    def kill_host_then_load_again(self, restic_name, restic_is_writing, *command):
        """Runs the command under a restic of its own name, kills the host (SIGKILL) once restic
        is seen writing, waits for that restic to end, and loads the plug-in again: nothing stays."""
        self.private_restic(restic_name)
        killed = []

        def kill_host(host_running, _output):
            deadline = time.monotonic() + 300
            while host_running() and time.monotonic() < deadline:
                if restic_is_writing():
                    os.kill(self.profile.host_pid, signal.SIGKILL)
                    killed.append(True)
                    return
                time.sleep(0.02)

        self.repo.run(*command, meanwhile=kill_host)
        self.assertTrue(killed, "restic was not seen writing")
        deadline = time.monotonic() + 60  # the job ends restic once the host is gone
        while harness.processes_named(restic_name) and time.monotonic() < deadline:
            time.sleep(0.1)
        self.repo.run("ls", "\\")  # the next load
        self.assertEqual(leftovers(self.target), [])


if __name__ == "__main__":
    import unittest
    unittest.main()
