"""The DLL exports exactly its entry points (the fifteen of every plug-in, the
copy operation's status calls, the background flags and the content ones for
columns), undecorated, and imports
system DLLs only (the C++ runtime, libgcc and winpthreads are linked in)."""

import os
import re
import subprocess
import unittest

import harness

EXPORTS = {
    "FsInit", "FsInitW", "FsFindFirst", "FsFindFirstW", "FsFindNext", "FsFindNextW", "FsFindClose",
    "FsGetFile", "FsGetFileW", "FsExecuteFile", "FsExecuteFileW", "FsDisconnect", "FsDisconnectW",
    "FsGetDefRootName", "FsSetDefaultParams", "FsStatusInfo", "FsStatusInfoW", "FsGetBackgroundFlags",
    "FsContentGetSupportedField", "FsContentGetValue", "FsContentGetValueW", "FsContentGetDefaultSortOrder",
    "FsContentGetDefaultView", "FsContentGetDefaultViewW",
}
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "advapi32.dll", "crypt32.dll", "msvcrt.dll", "gdi32.dll", "shell32.dll",
    "comctl32.dll", "ole32.dll", "oleaut32.dll", "shlwapi.dll", "ntdll.dll", "bcrypt.dll", "version.dll",
    "comdlg32.dll", "uxtheme.dll", "dbghelp.dll", "psapi.dll",
}


def objdump(path):
    return subprocess.run(["x86_64-w64-mingw32-objdump", "-p", path], check=True,
                          stdout=subprocess.PIPE).stdout.decode()


def exported_names(dump):
    names, inside = [], False
    for line in dump.splitlines():
        if line.startswith("[Ordinal/Name Pointer] Table"):
            inside = True
        elif inside and not line.strip():
            break
        elif inside:
            match = re.match(r"\s*\[\s*\d+\]\s+(\S+)", line)
            if match:
                names.append(match.group(1))
    return names


class ExportsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.build = harness.Build.get()
        cls.dump = objdump(cls.build.plugin)

    def test_file_name_and_format_match_the_build(self):
        name = os.path.basename(self.build.plugin)
        expected = ("Tarnwick.wfx64", "pei-x86-64") if self.build.bits == 64 else ("Tarnwick.wfx", "pei-i386")
        self.assertEqual(name, expected[0])
        self.assertIn("file format " + expected[1], self.dump)

    def test_exports_are_exactly_the_entry_points(self):
        names = exported_names(self.dump)
        self.assertEqual(sorted(names), sorted(EXPORTS))

    def test_imports_only_system_dlls(self):
        imports = {m.lower() for m in re.findall(r"DLL Name: (\S+)", self.dump)}
        self.assertIn("kernel32.dll", imports)
        others = {m for m in imports if m not in SYSTEM_DLLS and not m.startswith("api-ms-win-")}
        self.assertEqual(others, set())


if __name__ == "__main__":
    unittest.main()
