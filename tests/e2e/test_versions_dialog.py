"""The versions dialog for real under a display: "properties" on a file of a
snapshot opens it, showing the versions folder as a path inside the plug-in;
"&Copy to clipboard" puts that path on the clipboard, "&Go to folder" sends
the host window its WM_COPYDATA request and closes when the host took it, and
says so in the dialog when the host did not (as a file manager without a
handler answers); "Close" does nothing more. Without a main window, or for a
path holding a control character, "&Go to folder" is disabled. A picture of
the open dialog is saved as artifacts/versions-dialog.png."""

import os
import shutil
import subprocess
import time
import unittest

import harness
import make_repository

ALIAS = "projects"
ROOT_NAME = "Backups"
REMOTE = "\\%s\\snapshots\\latest\\projects\\plan.txt" % ALIAS
SHOWN_PATH = REMOTE + "\\"
GO_REQUEST_PATH = "\\\\\\%s%s\\" % (ROOT_NAME, REMOTE)
# A file whose name holds a carriage return, in an older snapshot of its own.
ODD_HOST, ODD_TIME, ODD_NAME = "odd", "2020-01-01 00:00:00", "a\rb.txt"
ODD_REMOTE = "\\%s\\hosts\\%s\\2020-01-01_00-00-00\\odd\\%s" % (ALIAS, ODD_HOST, ODD_NAME)
TITLE = "Versions of plan.txt"
COPY, GO, CLOSE, STATUS = 1002, 1003, 2, 1004
TYPE_CD = "Type cd and this path in its command line while it shows a folder of the plug-in."
fixture = harness.ModuleFixture(harness.FixtureRepository, layout="demo")
tearDownModule = fixture.tear_down


def setUpModule():
    if not os.environ.get("DISPLAY"):
        raise unittest.SkipTest("the versions dialog needs an X display (DISPLAY is not set)")
    fixture.set_up()
    source = os.path.join(fixture.root, "odd-source")
    os.makedirs(os.path.join(source, "odd"))
    with open(os.path.join(source, "odd", ODD_NAME), "w") as f:
        f.write("odd\n")
    make_repository.restic(fixture.path, fixture.password, "backup", "-q", "--host", ODD_HOST, "--time", ODD_TIME,
                           "odd", cwd=source)


def dialog_controls(result, after_press=None):
    """{control id: (class, text, flags)} from the host's dialog report: as first
    shown, or as reported after the press of `after_press`."""
    controls = {}
    lines = result.stderr.splitlines()
    if after_press is not None:
        lines = lines[lines.index("dialog-pressed %d" % after_press) + 1:]
    for line in lines:
        if line.startswith("dialog-pressed "):
            break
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

    def properties(self, *commands, main_window="--main-window", action="close"):
        options = ["--dialog", action] + ([main_window] if main_window else [])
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
        self.assertEqual(controls[-1][1], "The versions of this file are listed in this folder of the plug-in:")
        self.assertIn(1001, controls)  # its text is read back through the clipboard
        self.assertEqual(controls[STATUS][1], "")
        self.assertEqual({ident: controls[ident][:2] for ident in (GO, COPY, CLOSE)},
                         {GO: ("Button", "&Go to folder"), COPY: ("Button", "&Copy to clipboard"),
                          CLOSE: ("Button", "Close")})
        self.assertEqual(controls[GO][2], {"default", "focus"})
        self.assertEqual(controls[COPY][2], set())

    def test_without_a_main_window_go_is_disabled_and_copy_is_the_default(self):
        controls = dialog_controls(self.properties(main_window=None))
        self.assertEqual(controls[GO][2], {"disabled"})
        self.assertEqual(controls[COPY][2], {"default", "focus"})
        self.assertEqual(controls[STATUS][1], "The file manager gave no window to ask to go there. " + TYPE_CD)

    def test_copy_puts_the_path_on_the_clipboard(self):
        result = self.properties("clipboard", action="press:%d" % COPY)
        self.assertIn("clipboard " + SHOWN_PATH, result.lines, str(result))
        self.assertNotIn("copydata", result.stderr)
        self.assertIn("The folder of the versions copied to the clipboard", self.profile.log_lines())

    def test_go_sends_the_host_window_the_folder(self):
        result = self.properties(action="press:%d" % GO)
        requests = [line for line in result.stderr.splitlines() if line.startswith("copydata ")]
        # BOM, the path in UTF-8, then CR NUL 'S' NUL (NULs and CR printed escaped).
        self.assertEqual(requests, ["copydata 4443 \ufeff" + GO_REQUEST_PATH + "\\r\\0S\\0"], str(result))
        self.assertIn("The file manager took the request to go to the folder of the versions", self.profile.log_lines())

    def test_go_that_the_host_does_not_take_says_so_in_the_dialog(self):
        result = self.properties("clipboard", main_window="--plain-main-window",
                                 action="press:%d,%d" % (GO, COPY))
        requests = [line for line in result.stderr.splitlines() if line.startswith("copydata")]
        self.assertEqual(requests, ["copydata-refused 4443 \ufeff" + GO_REQUEST_PATH + "\\r\\0S\\0"],
                         str(result))
        controls = dialog_controls(result, after_press=GO)
        self.assertEqual(controls[STATUS][1], "The file manager did not take the request to go there. " + TYPE_CD)
        self.assertEqual(controls[GO][2], {"disabled"})
        self.assertEqual(controls[COPY][2], {"default", "focus"})
        # The dialog stayed open: the path can still be copied.
        self.assertIn("clipboard " + SHOWN_PATH, result.lines, str(result))
        self.assertIn("The file manager did not take the request to go to the folder of the versions",
                      self.profile.log_lines())

    def test_a_path_holding_a_control_character_is_never_sent(self):
        options = ["--dialog", "press:%d,%d" % (GO, CLOSE), "--main-window"]
        result = self.profile.run("exec", ODD_REMOTE, "properties", answers=[fixture.password], options=options)
        self.assertIn("result 0", result.lines, str(result))
        self.assertIn("dialog Versions of a\\rb.txt", result.stderr.splitlines(), str(result))
        controls = dialog_controls(result)
        self.assertEqual(controls[GO][2], {"disabled"})
        self.assertEqual(controls[STATUS][1], "This path holds a control character: a request to go there cannot carry it.")
        self.assertNotIn("copydata", result.stderr)

    def test_close_neither_copies_nor_goes(self):
        result = self.properties(action="press:%d" % CLOSE)
        self.assertNotIn("copydata", result.stderr)
        log = self.profile.log_lines()
        self.assertIn("Properties of %s: the folder of its versions named" % REMOTE, log)
        self.assertFalse([line for line in log if "clipboard" in line or "request to go" in line], log)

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
