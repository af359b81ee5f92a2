"""The versions dialog for real under a display: "properties" on a file of a
snapshot opens it; "&Copy to clipboard" puts the versions-folder path on the
clipboard, "&Go to folder" sends the host window its WM_COPYDATA request,
"Close" does nothing more; without a main window "&Go to folder" is disabled.
A picture of the open dialog is saved as artifacts/versions-dialog.png."""

import os
import shutil
import subprocess
import time
import unittest

import harness

ALIAS = "projects"
ROOT_NAME = "Backups"
REMOTE = "\\%s\\snapshots\\latest\\projects\\plan.txt" % ALIAS
VERSIONS_FOLDER = "\\\\\\%s%s\\" % (ROOT_NAME, REMOTE)
TITLE = "Versions of plan.txt"
COPY, GO, CLOSE = 1002, 1003, 2
fixture = None


def setUpModule():
    global fixture
    if not os.environ.get("DISPLAY"):
        raise unittest.SkipTest("the versions dialog needs an X display (DISPLAY is not set)")
    fixture = harness.FixtureRepository(layout="demo")


def tearDownModule():
    if fixture:
        fixture.cleanup()


def dialog_controls(result):
    """{control id: (class, text, flags)} from the host's dialog report."""
    controls = {}
    for line in result.stderr.splitlines():
        if not line.startswith("dialog-control "):
            continue
        _, ident, rest = line.split(" ", 2)
        class_name, _, text = rest.partition(" ")
        flags = set()
        while text.endswith("]") and " [" in text:
            text, _, flag = text.rpartition(" [")
            flags.add(flag[:-1])
        controls[int(ident)] = (class_name, text, flags)
    return controls


class VersionsDialogTest(harness.PluginTestCase):
    def setUp(self):
        super().setUp()
        self.profile.write_ini(repositories=[(ALIAS, fixture.location)], settings={"RootName": ROOT_NAME})

    def properties(self, *commands, main_window=True, action="close"):
        options = ["--dialog", action] + (["--main-window"] if main_window else [])
        script = os.path.join(self.profile.root, "commands.txt")
        with open(script, "w", encoding="utf-8") as f:
            f.write('exec "%s" properties\n' % REMOTE)
            f.writelines(command + "\n" for command in commands)
        result = self.profile.run("script", harness.windows_path(script), answers=[fixture.password],
                                  options=options)
        self.assertIn("result 0", result.lines, str(result))
        self.assertIn("dialog " + TITLE, result.stderr.splitlines(), str(result))
        return result

    def test_the_dialog_shows_the_versions_folder(self):
        controls = dialog_controls(self.properties())
        self.assertEqual(controls[-1][1], "The versions of this file are listed in this folder:")
        self.assertIn(1001, controls)  # its text is read back through the clipboard and the go request
        self.assertEqual({ident: controls[ident][:2] for ident in (GO, COPY, CLOSE)},
                         {GO: ("Button", "&Go to folder"), COPY: ("Button", "&Copy to clipboard"),
                          CLOSE: ("Button", "Close")})
        self.assertEqual(controls[GO][2], {"default", "focus"})
        self.assertEqual(controls[COPY][2], set())

    def test_without_a_main_window_go_is_disabled_and_copy_is_the_default(self):
        controls = dialog_controls(self.properties(main_window=False))
        self.assertEqual(controls[GO][2], {"disabled"})
        self.assertEqual(controls[COPY][2], {"default", "focus"})

    def test_copy_puts_the_path_on_the_clipboard(self):
        result = self.properties("clipboard", action="press:%d" % COPY)
        self.assertIn("clipboard " + VERSIONS_FOLDER, result.lines, str(result))
        self.assertNotIn("copydata", result.stderr)
        self.assertIn("The folder of the versions copied to the clipboard", self.profile.log_lines())

    def test_go_sends_the_host_window_the_folder(self):
        result = self.properties(action="press:%d" % GO)
        requests = [line for line in result.stderr.splitlines() if line.startswith("copydata ")]
        # BOM, the path in UTF-8, then CR NUL 'S' NUL (NULs and CR printed escaped).
        self.assertEqual(requests, ["copydata 4443 \ufeff" + VERSIONS_FOLDER + "\\r\\0S\\0"], str(result))
        self.assertIn("Halvex asked to go to the folder of the versions", self.profile.log_lines())

    def test_close_neither_copies_nor_goes(self):
        result = self.properties(action="press:%d" % CLOSE)
        self.assertNotIn("copydata", result.stderr)
        log = self.profile.log_lines()
        self.assertIn("Properties of %s: the folder of its versions named" % REMOTE, log)
        self.assertFalse([line for line in log if "clipboard" in line or "asked to go" in line], log)

    def test_picture_of_the_open_dialog(self):
        if not shutil.which("import") or not shutil.which("xwininfo"):
            self.skipTest("ImageMagick's import and xwininfo are needed for the picture")
        artifacts = os.path.join(self.profile.build.build_dir, "artifacts")
        os.makedirs(artifacts, exist_ok=True)
        picture = os.path.join(artifacts, "versions-dialog.png")
        build = self.profile.build
        args = [build.wine, build.host, "--env", "APPDATA=" + harness.windows_path(self.profile.appdata),
                "--answer", fixture.password, "--main-window", "--dialog", "keep",
                harness.windows_path(build.plugin), "exec", REMOTE, "properties"]
        host = subprocess.Popen(args, cwd=self.profile.root, env=build.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            # The host reports the dialog once it is visible; the close button is its last control.
            for line in host.stderr:
                if line.decode("utf-8", "replace").startswith("dialog-control %d " % CLOSE):
                    break
            else:
                self.fail("the dialog was not reported")
            time.sleep(1)  # let Wine paint it
            geometry = window_geometry(TITLE)
            crop = ["-crop", geometry] if geometry else []
            subprocess.run(["import", "-window", "root", *crop, "+repage", picture], check=True, timeout=60)
        finally:
            host.kill()
            host.wait()
            host.stderr.close()
        self.assertGreater(os.path.getsize(picture), 0)


def window_geometry(title):
    """WIDTHxHEIGHT+X+Y of the X window with this title (with its frame when it has one), or None."""
    try:
        info = subprocess.run(["xwininfo", "-name", title], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              timeout=30).stdout.decode()
    except subprocess.TimeoutExpired:
        return None
    values = {}
    for line in info.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    try:
        x, y = int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"])
        return "%sx%s+%d+%d" % (values["Width"], values["Height"], x, y)
    except (KeyError, ValueError):
        return None


if __name__ == "__main__":
    unittest.main()
