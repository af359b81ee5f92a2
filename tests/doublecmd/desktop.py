"""A private X display (Xvfb) and Double Commander on it, driven with xdotool.

Every wait polls for something that can be seen: a window title, a line in a
log file, a file, the clipboard. Nothing waits for a fixed time."""

import os
import re
import shutil
import subprocess
import time


class StepFailed(AssertionError):
    pass


def wait_for(what, condition, timeout, interval=0.1):
    """Polls condition() until it returns something true; returns that, or
    raises StepFailed naming `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise StepFailed("gave up after %d s waiting for %s" % (timeout, what))
        time.sleep(interval)


class Display:
    """Xvfb on the first free display number from 150 on (the next one when
    another run took it meanwhile)."""

    def __init__(self, width=1280, height=800):
        for number in range(150, 250):
            if os.path.exists("/tmp/.X%d-lock" % number) or os.path.exists("/tmp/.X11-unix/X%d" % number):
                continue
            self.name = ":%d" % number
            self.process = subprocess.Popen(["Xvfb", self.name, "-screen", "0", "%dx%dx24" % (width, height),
                                             "-nolisten", "tcp"], stdin=subprocess.DEVNULL,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for("Xvfb " + self.name, lambda: os.path.exists("/tmp/.X11-unix/X%d" % number)
                     or self.process.poll() is not None, 20)
            if self.process.poll() is None:
                return
        raise RuntimeError("no X display could be started")

    def env(self):
        return dict(os.environ, DISPLAY=self.name)

    def run(self, *args, check=True):
        result = subprocess.run(list(args), env=self.env(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        if check and result.returncode != 0:
            raise StepFailed("%s failed: %s" % (" ".join(args), result.stderr.decode(errors="replace")))
        return result.stdout.decode("utf-8", errors="replace")

    def windows(self, title_regex):
        """Ids of the visible windows whose title matches."""
        out = self.run("xdotool", "search", "--onlyvisible", "--name", title_regex, check=False)
        return [w for w in out.split() if w.isdigit()]

    def window(self, title_regex):
        found = self.windows(title_regex)
        return found[0] if found else None

    def wait_window(self, title_regex, timeout=60):
        return wait_for("a window titled /%s/" % title_regex, lambda: self.window(title_regex), timeout)

    def wait_no_window(self, title_regex, timeout=60):
        wait_for("no window titled /%s/" % title_regex, lambda: not self.windows(title_regex), timeout)

    def title(self, window):
        return self.run("xdotool", "getwindowname", window, check=False).strip()

    def focus(self, window):
        self.run("xdotool", "windowfocus", "--sync", window)

    def screenshot(self, path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        self.run("import", "-window", "root", path, check=False)

    def clipboard(self):
        # An owner that does not answer (Wine busy) reads as empty: the caller polls again.
        try:
            result = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=self.env(),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    timeout=3)
        except subprocess.TimeoutExpired:
            return ""
        return result.stdout.decode("utf-8", errors="replace") if result.returncode == 0 else ""

    def clear_clipboard(self):
        subprocess.run(["xclip", "-selection", "clipboard", "-i", "/dev/null"], env=self.env(),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


MAIN_TITLE = r"^Double Commander [0-9]"


class DoubleCommander:
    """One Double Commander process on a display, with a minimal configuration:
    sizes in bytes, times as YYYY-MM-DD hh:mm:ss, folder names without brackets, its log in a file, and two
    hot keys of our own (copy the shown columns of the selected files; close
    the plug-in's connection)."""

    COPY_DETAILS = "ctrl+shift+F9"
    DISCONNECT = "ctrl+shift+F11"
    ADD_PLUGIN = "ctrl+shift+F12"   # cm_AddPlugin with the file under the cursor

    def __init__(self, display, wine, exe, env, work, plugins=(), key_delay_ms=40):
        self.display = display
        self.wine = wine
        self.exe = exe
        self.work = work
        self.key_delay = str(key_delay_ms)
        self.config = os.path.join(work, "config")
        self.log_path = os.path.join(work, "doublecmd.log")
        os.makedirs(self.config, exist_ok=True)
        self._write_config(plugins)
        self.env = dict(env, DISPLAY=display.name, TZ="UTC")
        self.process = None
        self.window = None

    def _write_config(self, plugins):
        from harness import windows_path
        entries = "".join(
            "      <WfxPlugin Enabled=\"True\">\n        <Name>%s</Name>\n        <Path>%s</Path>\n"
            "      </WfxPlugin>\n" % (name, windows_path(path)) for name, path in plugins)
        with open(os.path.join(self.config, "doublecmd.xml"), "w", encoding="utf-8") as f:
            f.write("""<?xml version="1.0" encoding="UTF-8"?>
<doublecmd DCVersion="1.1.22" ConfigVersion="15">
  <Configuration Save="False"/>
  <Behaviours>
    <FileSizeFormat>1</FileSizeFormat>
    <DateTimeFormat>yyyy-mm-dd hh:nn:ss</DateTimeFormat>
  </Behaviours>
  <Miscellaneous>
    <DirBrackets>False</DirBrackets>
  </Miscellaneous>
  <Log Enabled="True" Count="0" LogFileWithDateInName="False">
    <FileName>%s</FileName>
    <Options>1023</Options>
  </Log>
  <Plugins>
    <WfxPlugins>
%s    </WfxPlugins>
  </Plugins>
</doublecmd>
""" % (windows_path(self.log_path), entries))
        # A version below its own makes Double Commander add its default keys to these.
        with open(os.path.join(self.config, "shortcuts.scf"), "w", encoding="utf-8") as f:
            f.write("""<?xml version="1.0" encoding="UTF-8"?>
<doublecmd DCVersion="1.1.22">
  <Hotkeys Version="62">
    <Form Name="Main">
      <Hotkey><Shortcut>Ctrl+Shift+F9</Shortcut><Command>cm_CopyFileDetailsToClip</Command></Hotkey>
      <Hotkey><Shortcut>Ctrl+Shift+F11</Shortcut><Command>cm_NetworkDisconnect</Command></Hotkey>
      <Hotkey><Shortcut>Ctrl+Shift+F12</Shortcut><Command>cm_AddPlugin</Command><Param>%p</Param></Hotkey>
    </Form>
  </Hotkeys>
</doublecmd>
""")

    def start(self, left, right, timeout=120):
        from harness import windows_path
        self.output = open(os.path.join(self.work, "wine-output.log"), "wb")
        self.process = subprocess.Popen(
            [self.wine, self.exe, "--no-splash", "--config-dir=" + windows_path(self.config),
             "-L", windows_path(left), "-R", windows_path(right)],
            cwd=os.path.dirname(self.exe), env=self.env, stdin=subprocess.DEVNULL,
            stdout=self.output, stderr=subprocess.STDOUT)
        self.window = self.display.wait_window(MAIN_TITLE, timeout)
        self.display.run("xdotool", "windowmove", "--sync", self.window, "0", "0", check=False)
        self.display.run("xdotool", "windowsize", "--sync", self.window, "1280", "800", check=False)

    def click_exit(self, window):
        """The Exit button: the last of the function key buttons at the
        window's bottom right."""
        geometry = self.display.run("xdotool", "getwindowgeometry", "--shell", window)
        size = dict(line.split("=") for line in geometry.split() if "=" in line)
        self.display.run("xdotool", "mousemove", "--window", window, str(int(size["WIDTH"]) - 60),
                         str(int(size["HEIGHT"]) - 10), "click", "1")

    def running(self):
        return self.process is not None and self.process.poll() is None

    def focus_main(self):
        self.window = self.display.wait_window(MAIN_TITLE, 30)
        self.display.focus(self.window)

    def key(self, *keys, window=None):
        if window:
            self.display.focus(window)
        self.display.run("xdotool", "key", "--clearmodifiers", "--delay", self.key_delay, *keys)

    def type(self, text):
        self.display.run("xdotool", "type", "--clearmodifiers", "--delay", self.key_delay, text)

    def command_line(self, text):
        """Types a command into the command line of the main window and runs it."""
        self.focus_main()
        self.key("shift+F2")
        self.key("ctrl+a", "BackSpace")
        self.type(text)
        self.key("Return")

    def shown_details(self, select_all=True):
        """The columns Double Commander shows for the selected files (all of
        them when select_all, else the one under the cursor), as lists of
        strings, read through the clipboard."""
        self.focus_main()
        self.display.clear_clipboard()
        # Ctrl+A selects all; Ctrl+Num- clears a selection left from before (a key lost under load).
        self.key("ctrl+a" if select_all else "ctrl+KP_Subtract")
        self.key(self.COPY_DETAILS)
        if select_all:
            self.key("ctrl+KP_Subtract")
        text = wait_for("the shown columns on the clipboard", self.display.clipboard, 10)
        return [line.split("\t") for line in text.replace("\r\n", "\n").split("\n") if line]

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", errors="replace")
        except OSError:
            return ""

    def stop(self, timeout=60):
        """A click on the Exit button (Alt+X under Wine without a window
        manager can open the Files menu instead), again when it was lost;
        killed when it does not end. True when it ended by itself."""
        if self.running():
            deadline = time.monotonic() + timeout
            while self.running() and time.monotonic() < deadline:
                window = self.display.window(MAIN_TITLE)
                if window:
                    try:
                        self.display.focus(window)
                        self.key("Escape")
                        self.click_exit(window)
                    except StepFailed:
                        pass
                end = time.monotonic() + 10
                while self.running() and time.monotonic() < end:
                    time.sleep(0.2)
        ended = not self.running()
        if self.running():
            self.process.kill()
        if self.process is not None:
            self.process.wait()
            self.output.close()
        return ended
