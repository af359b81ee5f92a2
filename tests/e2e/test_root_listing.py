"""The plug-in root through the host: repositories from Tarnwick.ini in
configuration order, the reserved forget alias left out, the default root
name, and bad input that must never crash the host."""

import os
import random
import re
import unittest

import harness

RESERVED_LOG = "Repository alias '%s' is reserved for the forget command and not listed"


class RootListingTest(harness.PluginTestCase):
    def test_lists_repositories_in_configuration_order(self):
        aliases = ["Zeta backups", "alpha", "Ünïcödé 日本", "work [old]"]
        self.profile.write_ini(repositories=[(a, "C:\\Backups\\%d" % i) for i, a in enumerate(aliases)])
        result = self.profile.run("ls", "\\")
        self.assertEqual(result.returncode, 0, str(result))
        self.assertEqual(result.records,
                         [harness.Record("00000010", 0, harness.UNKNOWN_TIME, a) for a in aliases])

    def test_reserved_forget_aliases_are_left_out_with_a_log_line(self):
        reserved = ["🗑 Forget old", "🗑 forget x", "🗑 FORGET ALL"]
        listed = ["🗑 Forgetful", "🗑 Forget", "Forget me", "kept"]  # not the ten-unit prefix
        self.profile.write_ini(repositories=[(a, "C:\\r") for a in reserved + listed])
        result = self.profile.run("ls", "\\")
        self.assertEqual(result.returncode, 0, str(result))
        self.assertEqual([r.name for r in result.records], listed)
        log = self.profile.log_lines()
        for alias in reserved:
            self.assertIn(RESERVED_LOG % alias, log)
        for alias in listed:
            self.assertNotIn(RESERVED_LOG % alias, log)

    def test_only_reserved_aliases_list_nothing(self):
        self.profile.write_ini(repositories=[("🗑 forget everything", "C:\\r")])
        self.assertError(self.profile.run("ls", "\\"), 18)
        self.assertIn(RESERVED_LOG % "🗑 forget everything", self.profile.log_lines())

    def test_without_an_ini_file_the_root_is_empty(self):
        self.assertError(self.profile.run("ls", "\\"), 18)

    def test_initialisation_logs_the_banner_with_the_build_bitness(self):
        self.profile.write_ini(repositories=[("a", "C:\\r")])
        self.assertEqual(self.profile.run(options=["--init-only"]).returncode, 0)
        banner = [l for l in self.profile.log_lines() if l.startswith("FsInitW: ")]
        self.assertEqual(len(banner), 1, self.profile.log_lines())
        self.assertRegex(banner[0], r"^FsInitW: Tarnwick 2\.3\.2 \(%d-bit\), plugin directory Z:\\" %
                         self.profile.build.bits)


class DefaultRootNameTest(harness.PluginTestCase):
    def test_default_root_name(self):
        cases = [
            # (INI text or None, defroot arguments, expected name)
            (None, [], "Tarnwick"),
            ("[Settings]\nRootName=My Backups\n", [], "My Backups"),
            ("[Settings]\r\nRootName = \"Quoted name\"\r\n", [], "Quoted name"),
            ("[Settings]\nRootName=bad:name\n", [], "Tarnwick"),
            ("[Settings]\nRootName=My Backups\n", ["1"], ""),
            ("[Settings]\nRootName=My Backups\n", ["9"], "Tarnwick"),  # does not fit: the fallback
        ]
        for ini, args, expected in cases:
            with self.subTest(ini=ini, args=args):
                if ini is None:
                    self.profile.remove_ini()
                else:
                    self.profile.write_ini(ini)
                result = self.profile.run("defroot", *args)
                self.assertEqual((result.returncode, result.stdout), (0, expected + "\n"), str(result))


class BadInputTest(harness.PluginTestCase):
    """Whatever the input, the host gets an answer: never a crash or a hang."""

    def test_binary_ini_file(self):
        self.profile.write_ini(raw=random.Random(1).randbytes(64 * 1024))
        self.assertError(self.profile.run("ls", "\\"), 18)
        self.assertEqual(self.profile.run("defroot").stdout, "Tarnwick\n")

    def test_ini_file_of_ten_megabytes_is_not_read(self):
        head = harness.ini_text(repositories=[("huge", "C:\\r")]).encode()
        self.profile.write_ini(raw=head + b"; padding " * (10 * 1024 * 1024 // 10))
        self.assertError(self.profile.run("ls", "\\"), 18)

    def test_path_of_32000_characters(self):
        self.profile.write_ini(repositories=[("repo", "C:\\r")])
        long_name = "x" * 32000
        local = windows_local(self.profile, "out.bin")
        cases = [
            # (command, what the host must print)
            (("ls", "\\" + long_name), r"error 3\n"),
            (("ls", "\\repo\\snapshots\\" + long_name), r"error \d+\n"),
            (("ls", "\\repo\\" + "\\".join(["snapshots"] * 3200)), r"error \d+\n"),
            (("get", "\\repo\\snapshots\\" + long_name, local), r"result [1-6]\n"),
            (("exec", "\\repo\\snapshots\\" + long_name, "properties"), r"result -?\d+\nremote .*\n"),
        ]
        for command, expected in cases:
            with self.subTest(command=command[0], length=len(command[1])):
                result = self.profile.run(*command)
                self.assertIn(result.returncode, (0, 1), str(result)[:2000])
                self.assertRegex(result.stdout, "^" + expected + "$")
                self.assertFalse(os.path.exists(os.path.join(self.profile.root, "out.bin")))


def windows_local(profile, name):
    return harness.windows_path(os.path.join(profile.root, name))


if __name__ == "__main__":
    unittest.main()
