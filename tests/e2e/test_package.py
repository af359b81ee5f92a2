"""The release zip made by scripts/package from this build's DLLs: what it holds,
the version resource of both plug-ins, and each plug-in loaded from the
unpacked folder in a test host of its own bitness with the sample Tarnwick.ini
beside it (the way install.txt tells a user to install it).

The 32-bit half comes from the win32 build beside this one: $TARNWICK_WIN32_BUILD,
else the folder named like this build with win64 replaced by win32 (scripts/test
builds both as <build root>/win64 and <build root>/win32). Its DLL is loaded in
its own 32-bit wfx-host.exe; without a win32 build the test is skipped.
"""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import zipfile

import harness
import test_exports

SAMPLE_REPOSITORIES = ["Home", "Archive", "Office", "Cloud", "Server"]
# Sample sections that name files no test machine has: unusable until the user edits them.
UNUSABLE_SAMPLES = {"Archive": "PasswordFile=", "Office": "PasswordCommand=", "Server": "PasswordFile="}


def project_version(source_dir):
    with open(os.path.join(source_dir, "CMakeLists.txt")) as f:
        return re.search(r"project\(Tarnwick VERSION (\d+\.\d+\.\d+)", f.read()).group(1)


def win32_build_dir(build):
    given = os.environ.get("TARNWICK_WIN32_BUILD")
    if given:
        return given
    parent, name = os.path.split(os.path.normpath(build.build_dir))
    return os.path.join(parent, name.replace("win64", "win32")) if "win64" in name else None


def version_info(dll_bytes):
    """The VS_VERSION_INFO resource: (file version, product version, {string name: value})."""
    start = dll_bytes.find("VS_VERSION_INFO\0".encode("utf-16-le")) - 6
    if start < 0:
        raise AssertionError("no version resource")

    def align(offset):
        return (offset + 3) & ~3

    def node(offset):
        length, value_length, is_text = struct.unpack_from("<HHH", dll_bytes, offset)
        end = offset + length
        key_end = offset + 6
        while dll_bytes[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = dll_bytes[offset + 6:key_end].decode("utf-16-le")
        value_at = align(key_end + 2)
        if is_text:
            value = dll_bytes[value_at:end].decode("utf-16-le").split("\0", 1)[0] if value_length else ""
            value_end = value_at + 2 * value_length
        else:
            value = dll_bytes[value_at:value_at + value_length]
            value_end = value_at + value_length
        children, child = [], align(value_end)
        while child < end:
            children.append(node(child))
            child = align(child + struct.unpack_from("<H", dll_bytes, child)[0])
        return key, value, children

    key, fixed, children = node(start)
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if key != "VS_VERSION_INFO" or signature != 0xFEEF04BD:
        raise AssertionError("malformed version resource")

    def dotted(ms, ls):
        return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)

    strings = {}
    for block_key, _, tables in children:
        if block_key == "StringFileInfo":
            for _, _, entries in tables:
                strings.update({name: value for name, value, _ in entries})
    return dotted(file_ms, file_ls), dotted(product_ms, product_ls), strings


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.build = harness.Build.get()
        if cls.build.bits != 64:
            raise unittest.SkipTest("the package is tested in the 64-bit build")
        win32 = win32_build_dir(cls.build)
        cls.wfx32 = os.path.join(win32 or "", "src", "plugin", "Tarnwick.wfx")
        cls.host32 = os.path.join(win32 or "", "tools", "wfx-host", "wfx-host.exe")
        if not win32 or not os.path.isfile(cls.wfx32):
            raise unittest.SkipTest("no win32 build beside this one (set TARNWICK_WIN32_BUILD)")
        cls.version = project_version(cls.build.source_dir)
        cls.work = tempfile.mkdtemp(prefix="e2e-package-")
        result = subprocess.run([os.path.join(cls.build.source_dir, "scripts", "package"),
                                 "--wfx64", cls.build.plugin, "--wfx", cls.wfx32, "--out", cls.work],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        if result.returncode != 0:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise AssertionError("scripts/package failed: " + result.stderr.decode(errors="replace"))
        cls.zip_path = result.stdout.decode().strip().splitlines()[-1]
        cls.unpacked = os.path.join(cls.work, "Tarnwick")
        with zipfile.ZipFile(cls.zip_path) as z:
            cls.names = sorted(z.namelist())
            z.extractall(cls.unpacked)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def read(self, name):
        with open(os.path.join(self.unpacked, name), "rb") as f:
            return f.read()

    def test_zip_holds_both_plugins_the_sample_and_the_install_text(self):
        self.assertEqual(os.path.basename(self.zip_path), "Tarnwick-%s.zip" % self.version)
        self.assertEqual(self.names, ["Tarnwick.ini", "Tarnwick.wfx", "Tarnwick.wfx64", "install.txt", "pluginst.inf"])
        for name in ("Tarnwick.ini", "install.txt", "pluginst.inf"):
            with self.subTest(name=name):
                text = self.read(name)
                self.assertNotIn(b"\n", text.replace(b"\r\n", b""), "every line ends in CR LF")
                self.assertNotIn(b"@VERSION@", text)
        self.assertIn(("Tarnwick %s:" % self.version).encode(), self.read("install.txt"))

    def test_install_file_names_the_plugin_for_the_file_manager(self):
        # What a file manager's plug-in installer reads: the 32-bit name (a 64-bit file
        # manager takes the .wfx64 beside it) and the folder to install into.
        fields = dict(line.split("=", 1) for line in self.read("pluginst.inf").decode().split("\r\n")[1:] if line)
        self.assertEqual(self.read("pluginst.inf").split(b"\r\n")[0], b"[PluginInstall]")
        self.assertEqual({k: fields[k] for k in ("Type", "File", "DefaultDir")},
                         {"Type": "wfx", "File": "Tarnwick.wfx", "DefaultDir": "Tarnwick"})
        self.assertIn(self.version, fields["Description"])

    def test_plugins_carry_version_resource_and_exports(self):
        for name, pe_format in (("Tarnwick.wfx64", "pei-x86-64"), ("Tarnwick.wfx", "pei-i386")):
            with self.subTest(name=name):
                path = os.path.join(self.unpacked, name)
                file_version, product_version, strings = version_info(self.read(name))
                self.assertEqual((file_version, product_version), (self.version + ".0",) * 2)
                self.assertEqual(strings.get("FileVersion"), self.version)
                self.assertEqual(strings.get("ProductVersion"), self.version)
                self.assertEqual(strings.get("ProductName"), "Tarnwick")
                self.assertEqual(strings.get("OriginalFilename"), name)
                self.assertIn("restic", strings.get("FileDescription", ""))
                dump = test_exports.objdump(path)
                self.assertIn("file format " + pe_format, dump)
                self.assertEqual(sorted(test_exports.exported_names(dump)), sorted(test_exports.EXPORTS))

    def run_installed(self, bits, *command, ini=None):
        """Runs the unpacked plug-in of one bitness in its own host, with the
        INI beside it and an APPDATA that holds none."""
        folder = os.path.join(self.work, "installed%d" % bits)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(os.path.join(folder, "AppData"))
        plugin = "Tarnwick.wfx64" if bits == 64 else "Tarnwick.wfx"
        shutil.copy(os.path.join(self.unpacked, plugin), folder)
        with open(os.path.join(folder, "Tarnwick.ini"), "wb") as f:
            f.write(ini if ini is not None else self.read("Tarnwick.ini"))
        if bits == 64:
            args = [self.build.wine, self.build.host]
        else:
            subprocess.run([os.path.join(self.build.source_dir, "scripts", "check-binfmt")],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            args = [self.build.env.get("TARNWICK_WINE32", "wine"), self.host32]
        args += ["--env", "APPDATA=" + harness.windows_path(os.path.join(folder, "AppData")),
                 harness.windows_path(os.path.join(folder, plugin)), *command]
        completed = subprocess.run(args, cwd=folder, env=self.build.env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        return folder, harness.Result(completed.returncode, completed.stdout.decode("utf-8"),
                                      completed.stderr.decode("utf-8", errors="replace"))

    def test_each_plugin_lists_the_sample_repositories_and_reports_the_defaults(self):
        sample = self.read("Tarnwick.ini")
        for bits in (64, 32):
            with self.subTest(bits=bits):
                if bits == 32 and not os.path.isfile(self.host32):
                    self.skipTest("the win32 build has no wfx-host.exe")
                _, result = self.run_installed(bits, "ls", "\\")
                self.assertEqual(result.returncode, 0, str(result))
                self.assertEqual([(r.attributes, r.time, r.name) for r in result.records],
                                 [("00000010", harness.UNKNOWN_TIME, alias) for alias in SAMPLE_REPOSITORIES])
                self.assertEqual(result.callbacks("request"), [], "the sample shows no message at the root")

                # The same file with its LogPath line switched on, for the configuration report.
                log_path = os.path.join(self.work, "report%d.log" % bits)
                logged = sample.replace(b";LogPath=%TEMP%\\Tarnwick\\tarnwick.log",
                                        b"LogPath=" + harness.windows_path(log_path).encode())
                self.assertNotEqual(logged, sample, "the sample shows LogPath commented out")
                _, result = self.run_installed(bits, "ls", "\\", ini=logged)
                self.assertEqual(result.returncode, 0, str(result))
                with open(log_path, "rb") as f:
                    log = [harness.LOG_PREFIX.sub("", line) for line in f.read().decode("utf-8").split("\r\n")]
                self.assert_report_of_sample(log, bits)

    def assert_report_of_sample(self, log, bits):
        start = next(i for i, line in enumerate(log) if line.startswith("Configuration: "))
        self.assertTrue(log[start].endswith("\\Tarnwick.ini"), log[start])
        report = log[start + 1:start + 60]
        self.assertIn("  RootName: Tarnwick; LogPath: ", report[1])
        self.assertEqual(report[2], "  SnapshotTimeFormat: YYYY-MM-DD_hh-mm-ss; SnapshotCacheMB: 512")
        self.assertTrue(report[3].endswith(" (the Windows list separator)"), report[3])
        self.assertEqual(report[4], "  PasswordTimeoutSeconds: 1800; PasswordTimeoutResetOnUse: no; "
                                    "SnapshotListRefreshSeconds: 60; ConnectionLog: yes")
        self.assertEqual(report[5], "  5 repositories:")
        blocks, alias = {}, None
        for line in report[6:]:
            if line.startswith("    ") and not line.startswith("      "):
                alias = line.strip().split(" = ", 1)[0]
                blocks[alias] = []
            elif line.startswith("      ") and alias:
                blocks[alias].append(line.strip())
            else:
                break
        self.assertEqual(list(blocks), SAMPLE_REPOSITORIES)
        for alias, lines in blocks.items():
            unusable = [line for line in lines if line.startswith("unusable: ")]
            if alias in UNUSABLE_SAMPLES:
                self.assertEqual(len(unusable), 1, lines)
                self.assertIn("unusable: " + UNUSABLE_SAMPLES[alias], unusable[0])
                self.assertIn("(set in [Repository: %s] of " % alias, unusable[0])
                self.assertRegex(unusable[0], r"\) (does not exist or is not a file|starts with a program that "
                                              r"does not exist): ", "a missing file, not a syntax error")
            else:
                self.assertEqual(unusable, [], "%s: %s" % (alias, lines))
        self.assertIn("AWS_ACCESS_KEY_ID=<20 characters>", blocks["Cloud"])
        self.assertIn("(AWS_SECRET_ACCESS_KEY is asked for)", blocks["Cloud"])
        self.assertIn("-o s3.storage-class=STANDARD_IA", blocks["Cloud"])
        self.assertIn("-o rest.connections=2", blocks["Server"])


if __name__ == "__main__":
    unittest.main()
