"""Repository sections end to end with real restic.exe: the password given as
PasswordFile or PasswordCommand (a small Windows program that prints it, also
from a folder with spaces), a command that fails, and faulty sections that
make only their own repository unusable."""

import os
import shutil
import unittest

import harness
import make_repository

REPOSITORY = harness.ModuleFixture(harness.FixtureRepository, layout="demo")
setUpModule, tearDownModule = REPOSITORY.set_up, REPOSITORY.tear_down
HOSTS = ["laptop", "workstation"]
UNKNOWN_KEY_VALUE = "not-a-key-of-a-section"  # ignored, so never logged either


def print_password_program():
    program = os.environ.get("TARNWICK_PRINT_PASSWORD")
    if not program or not os.path.exists(program):
        raise unittest.SkipTest("run through ctest in a Windows build (print-password.exe)")
    return program


class SectionTestCase(harness.PluginTestCase):
    def setUp(self):
        super().setUp()
        self.addCleanup(self.assert_password_not_logged)
        self.win = harness.windows_path

    def new_profile(self):
        """A fresh profile for the next case of a table (its log checked at once)."""
        self.assert_password_not_logged()
        self.profile = harness.Profile()
        self.addCleanup(self.profile.cleanup)

    def assert_password_not_logged(self):
        if os.path.exists(self.profile.log_path):
            with open(self.profile.log_path, "rb") as f:
                text = f.read()
            for secret in (REPOSITORY.password, UNKNOWN_KEY_VALUE):
                self.assertNotIn(secret.encode(), text)

    def file(self, name, content):
        path = os.path.join(self.profile.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def script(self, commands, answers=()):
        """Runs the commands in one host process; returns the result and each one's stdout lines."""
        result, parts = self.profile.run_script(commands, answers=answers)
        self.assertEqual(len(parts), len(commands), str(result))
        return result, parts


def names(lines):
    return [r.name for r in harness.parse_records("\n".join(lines))]


class PasswordSourceTest(SectionTestCase):
    def program_in_folder_with_spaces(self, password_file_content):
        folder = os.path.join(self.profile.root, "Password Tools")
        os.makedirs(folder)
        program = os.path.join(folder, "print-password.exe")
        shutil.copy(print_password_program(), program)
        if password_file_content is not None:
            self.file(os.path.join("Password Tools", "password.txt"), password_file_content)
        return program

    def test_password_from_file_or_command_needs_no_prompt(self):
        password = REPOSITORY.password.encode()
        cases = [
            # (name, section entries made from the profile folder)
            ("file ending in a line feed", lambda: {"PasswordFile": self.win(self.file("pw.txt", password + b"\n"))}),
            ("file ending in CR LF", lambda: {"passwordfile": self.win(self.file("pw.txt", password + b"\r\n"))}),
            ("quoted program and argument", lambda: {"PasswordCommand": '"%s" "%s"' % (
                self.win(print_password_program()), self.win(self.file("secret store/pw.txt", password)))}),
            ("program path with spaces, unquoted", lambda: {
                "PasswordCommand": self.win(self.program_in_folder_with_spaces(password + b"\n"))}),
        ]
        for name, section in cases:
            with self.subTest(name):
                self.new_profile()
                self.profile.write_ini(repositories=[("repo", REPOSITORY.location)],
                                       sections={"Repository: repo": section()})
                result, parts = self.script([("ls", "\\repo\\hosts"), ("ls", "\\repo\\hosts")])
                self.assertEqual([names(p) for p in parts], [HOSTS, HOSTS], str(result))
                self.assertEqual(result.callbacks("request"), [], str(result))
                self.assertIn("3 [repo] Credentials accepted", result.callbacks("log"))

    def test_failing_password_sources_report_restic_message_without_a_prompt(self):
        cases = [
            # (name, section entries, last error, restic's message shown, a line the log holds)
            ("command that fails", lambda: {"PasswordCommand": self.win(self.program_in_folder_with_spaces(None))},
             31, "Fatal: Resolving password failed: exit status 1", "  stderr: print-password: cannot read "),
            ("file with a wrong password", lambda: {"PasswordFile": self.win(self.file("pw.txt", b"not it\n"))},
             5, "Fatal: wrong password or no key found", "  exit code 12 after "),
        ]
        for name, section, error, shown, logged in cases:
            with self.subTest(name):
                self.new_profile()
                self.profile.write_ini(repositories=[("repo", REPOSITORY.location)],
                                       sections={"Repository: repo": section()})
                result = self.profile.run("ls", "\\repo\\hosts", answers=[REPOSITORY.password])
                self.assertError(result, error)
                self.assertFalse([r for r in result.callbacks("request") if r.startswith("2 ")], str(result))
                messages = [r for r in result.callbacks("request") if r.startswith("8 ")]
                self.assertEqual(len(messages), 1, str(result))
                self.assertIn("| [repo] " + shown, messages[0])
                self.assertTrue([l for l in self.profile.log_lines() if l.startswith(logged)], logged)


class SecretsInSettingsTest(SectionTestCase):
    def test_secrets_in_settings_and_locations_stay_out_of_the_log_and_the_messages(self):
        password_file = self.win(self.file("pw.txt", REPOSITORY.password.encode() + b"\n"))
        self.profile.write_ini(
            repositories=[("repo", REPOSITORY.location),
                          ("cloud", "rclone::s3,provider=AWS,secret_access_key=SECRET-rclone-key:bucket/repo"),
                          ("broken", "rest:http://user:SECRET/pw@127.0.0.1:9/repo")],
            sections={"Repository: repo": {"PasswordCommand": '"%s" "%s"' % (self.win(print_password_program()),
                                                                             password_file),
                                           "RESTIC_AWS_ASSUME_ROLE_EXTERNAL_ID": "SECRET-external-id",
                                           "sftp.command": "plink -pw SECRET-sftp backup@host",
                                           "rclone.args": "serve restic --stdio --s3-secret-access-key SECRET-arg",
                                           "rest.connections": "3"},
                      "Repository: cloud": {"PasswordFile": password_file}})
        result, parts = self.script([("ls", "\\"), ("ls", "\\repo\\hosts"), ("ls", "\\cloud"),
                                     ("ls", "\\broken")])
        self.assertEqual(names(parts[1]), HOSTS, str(result))
        messages = [r for r in result.callbacks("request") if r.startswith("8 ")]
        self.assertEqual(len(messages), 2, str(result))
        # restic names the rclone location as given: its values are masked in what it said
        self.assertIn("| [cloud] Fatal: unable to open repository at rclone::s3,provider=***,"
                      "secret_access_key=***:bucket/repo: ", messages[0])
        self.assertIn("| [broken] broken=rest:http://***@127.0.0.1:9/repo (set in [Repositories] of ", messages[1])
        self.assertIn("%2F %3F %23 %25", messages[1])
        log = self.profile.log_lines()
        self.assertIn("      -o sftp.command=<33 characters, program plink>", log)
        self.assertIn("      -o rest.connections=3", log)
        self.assertIn("      RESTIC_AWS_ASSUME_ROLE_EXTERNAL_ID=<18 characters>", log)
        self.assertTrue([l for l in log if l.startswith("restic run: ") and "-o rclone.args=<54 characters> " in l])
        for text in [str(result)] + log:
            self.assertNotIn("SECRET", text)


class FaultySectionTest(SectionTestCase):
    def test_a_faulty_section_makes_only_its_repository_unusable(self):
        folder = os.path.join(self.profile.root, "a folder")
        os.makedirs(folder)
        good_file = self.win(self.file("pw.txt", REPOSITORY.password.encode() + b"\n"))
        program = self.win(print_password_program())
        long_path = "Z:\\" + "x" * 1100
        cases = [
            # (name, entries of [Repository: bad] in order, extra sections, message detail or None when usable)
            ("unknown key", [("AWS_SECRET_ACCESS_KEY", UNKNOWN_KEY_VALUE), ("PasswordFile", good_file)], {}, None),
            ("section of an alias that is not listed", [("PasswordFile", good_file)],
             {"Repository: ghost": {"PasswordFile": self.win(folder)}}, None),
            ("duplicate key, the good one first", [("PasswordFile", good_file), ("PASSWORDFILE", self.win(folder))],
             {}, None),
            ("duplicate key, a folder first", [("PasswordFile", self.win(folder)), ("passwordfile", good_file)], {},
             "PasswordFile=%s (set in [Repository: bad] of %%s) does not exist or is not a file: %s" %
             (self.win(folder), self.win(folder))),
            ("over-long value", [("PasswordFile", long_path)], {},
             "PasswordFile=%s (set in [Repository: bad] of %%s) is too long." % long_path),
            ("unclosed quote", [("PasswordCommand", '"%s" "%s' % (program, good_file))], {},
             "PasswordCommand=<%d characters, program %s> (set in [Repository: bad] of %%s) has a quote that is "
             "not closed." % (len('"%s" "%s' % (program, good_file)), program)),
            ("control character", [("PasswordFile", good_file), ("AWS_DEFAULT_REGION", "eu\x01central")], {},
             "AWS_DEFAULT_REGION=eu\x01central (set in [Repository: bad] of %s) contains a control character."),
            ("password file and password command", [("PasswordCommand", program), ("PasswordFile", good_file)], {},
             "PasswordFile=%s (set in [Repository: bad] of %%s) is given together with PasswordCommand=<%d "
             "characters, program %s>: restic takes only one of the two. Remove one of them." %
             (good_file, len(program) + 2, program)),
        ]
        for name, entries, extra, detail in cases:
            with self.subTest(name):
                self.new_profile()
                ini = self.win(self.profile.ini_path)
                sections = {"Repository: good": {"PasswordFile": good_file}}
                sections.update(extra)
                self.profile.write_ini(repositories=[("bad", REPOSITORY.location), ("good", REPOSITORY.location)],
                                       sections=sections)
                with open(self.profile.ini_path, "ab") as f:
                    f.write(("\r\n[Repository: bad]\r\n" + "".join("%s=%s\r\n" % e for e in entries)).encode())
                result, parts = self.script([("ls", "\\"), ("ls", "\\bad\\hosts"), ("ls", "\\good\\hosts")])
                self.assertEqual(names(parts[0]), ["bad", "good"], str(result))
                self.assertEqual(names(parts[2]), HOSTS, str(result))
                messages = [r for r in result.callbacks("request") if r.startswith("8 ")]
                if detail is None:
                    self.assertEqual(names(parts[1]), HOSTS, str(result))
                    self.assertEqual(messages, [])
                    continue
                text = (detail % ini)[:511]  # the message field holds 512 units
                self.assertEqual(parts[1], ["error 2"], str(result))
                self.assertEqual(len(messages), 1, str(result))
                self.assertTrue(messages[0].endswith(" | [bad] " + text), (messages[0], text))
                self.assertIn("      unusable: " + text, self.profile.log_lines())


if __name__ == "__main__":
    unittest.main()
