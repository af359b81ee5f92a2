"""Asking for, remembering and forgetting repository passwords with real
restic.exe: three refusals, PasswordTimeoutSeconds with and without
PasswordTimeoutResetOnUse, the forget entry at the root, FsDisconnectW,
passwords at the length limit and beyond it, outside the BMP and with a lone
surrogate, and host threads racing a forget and a disconnect. After every test
the log file holds none of the passwords.

One repository (the demo layout) carries one key per password of these tests
(restic key add), so every password opens the same snapshots."""

import os
import unittest

import harness
import make_repository
import scenario
from scenario import ALIAS

SECOND = "second"  # another alias of the same location: remembered and forgotten on its own
FORGET_ENTRY = "\\🗑 Forget "  # the forget entry is known by this prefix alone
HOSTS = ["laptop", "workstation"]
PLAN = "projects\\plan.txt"

# Every password one of the repository's keys opens. The host hands the plug-in
# a buffer of 512 units, so 511 units is the longest password that can work.
AT_LIMIT = "L" * 509 + "😀"              # 511 UTF-16 units, the last two a surrogate pair
BEYOND_LIMIT = ("0123456789" * 103)[:1023]  # what a user may try: cut by the host to 511 units
EMOJI = "🔑 pässwörd 😀 日本"
# The plug-in hands restic.exe the password as UTF-16, unchanged; restic (Go)
# keeps a lone surrogate as the three bytes ED A0 80 (WTF-8), and so does the
# key made here from the same text.
LONE_SURROGATE = "lone \ud800 surrogate"
TYPED_SURROGATE = "lone \\uD800 surrogate"  # as --answer-escaped writes it
KEYS = [AT_LIMIT, BEYOND_LIMIT, EMOJI, LONE_SURROGATE]

REPOSITORY = harness.ModuleFixture(harness.FixtureRepository, layout="demo")
tearDownModule = REPOSITORY.tear_down


def setUpModule():
    REPOSITORY.set_up()
    for index, password in enumerate(KEYS):
        path = os.path.join(REPOSITORY.root, "key%d.txt" % index)
        with open(path, "wb") as f:
            f.write(password.encode("utf-8", "surrogatepass"))
        make_repository.restic(REPOSITORY.path, REPOSITORY.password, "key", "add", "-q",
                               "--new-password-file", path)


def prompts(result):
    return [r for r in result.callbacks("request") if r.startswith("2 ")]


def host_log(result, kind):
    return [line[2:] for line in result.callbacks("log") if line.startswith("%d " % kind)]


class CredentialsTest(harness.PluginTestCase):
    def setUp(self):
        super().setUp()
        self.repo = scenario.RepositoryProfile(self, REPOSITORY)
        self.addCleanup(self.assert_no_password_logged)
        self.snapshot = "\\%s\\ids\\%s" % (ALIAS, REPOSITORY.snapshots[0]["short_id"])

    def configure(self, settings=None, aliases=(ALIAS,)):
        self.profile.write_ini(repositories=[(a, REPOSITORY.location) for a in aliases], settings=settings)

    def assert_no_password_logged(self):
        if not os.path.exists(self.profile.log_path):
            return
        with open(self.profile.log_path, "rb") as f:
            text = f.read().decode("utf-8", errors="replace")
        for password in [REPOSITORY.password, BEYOND_LIMIT[:511]] + KEYS:
            self.assertNotIn(password, text)

    def test_three_wrong_passwords(self):
        result, parts = self.repo.script([("ls", "\\%s\\hosts" % ALIAS), ("ls", "\\")],
                                         answers=["wrong 1", "wrong 2 ", "wrong 3"])
        self.assertEqual(parts[0], ["error 5"], str(result))
        asked = prompts(result)
        self.assertEqual(len(asked), 3, str(result))
        self.assertIn("Enter password for repository '%s':" % ALIAS, asked[0])
        self.assertIn("Wrong password. Enter password for '%s':" % ALIAS, asked[1])
        self.assertIn("Wrong password. Note: the password you entered ends with a space. "
                      "Enter password for '%s':" % ALIAS, asked[2])
        shown = [r for r in result.callbacks("request") if r.startswith("8 ")]
        self.assertEqual(len(shown), 1, str(result))
        self.assertRegex(shown[0], r"^8 Tarnwick \| \[%s\] (Wrong repository password\.|.*wrong password)" % ALIAS)
        self.assertEqual(host_log(result, 3).count("[%s] Password refused by restic" % ALIAS), 3, str(result))
        # Nothing is remembered: the root has no forget entry.
        self.assertEqual([r.name for r in scenario.records_of(parts[1])], [ALIAS])

    def test_password_timeout(self):
        # The password is remembered for 5 s; the three listings are 3 s apart.
        commands = [("ls", "\\%s\\hosts" % ALIAS), ("sleep", "3000"), ("ls", "\\%s\\hosts" % ALIAS),
                    ("sleep", "3000"), ("ls", "\\%s\\hosts" % ALIAS)]
        for reset_on_use, asked in ((0, 2), (1, 1)):
            with self.subTest(reset_on_use=reset_on_use):
                self.configure({"PasswordTimeoutSeconds": 5, "PasswordTimeoutResetOnUse": reset_on_use})
                if os.path.exists(self.profile.log_path):
                    os.remove(self.profile.log_path)
                result, parts = self.repo.script(commands, answers=[REPOSITORY.password] * 2)
                self.assertEqual([[r.name for r in scenario.records_of(parts[i])] for i in (0, 2, 4)],
                                 [HOSTS] * 3, str(result))
                self.assertEqual(len(prompts(result)), asked, str(result))
                expired = "Cached password for '%s' forgotten: PasswordTimeoutSeconds (5 s) elapsed" % ALIAS
                self.assertEqual(expired in self.profile.log_lines(), not reset_on_use)

    def test_forget_entry_at_the_root(self):
        result, parts = self.repo.script([
            ("ls", "\\%s\\hosts" % ALIAS), ("ls", "\\"), ("exec", FORGET_ENTRY + "1 Password", "open"),
            ("ls", "\\"), ("ls", "\\%s\\hosts" % ALIAS)], answers=[REPOSITORY.password] * 2)
        self.assertEqual([r.name for r in scenario.records_of(parts[1])], ["🗑 Forget 1 Password", ALIAS])
        self.assertEqual(scenario.records_of(parts[1])[0].attributes, "00000080")
        self.assertEqual(parts[2], ["result -2", "remote \\"])
        self.assertIn("8 Tarnwick | Forgot 1 remembered repository password.", result.callbacks("request"))
        self.assertIn("Forget All Passwords: 1 cached password(s) wiped", self.profile.log_lines())
        self.assertEqual([r.name for r in scenario.records_of(parts[3])], [ALIAS])
        self.assertEqual([r.name for r in scenario.records_of(parts[4])], HOSTS)
        self.assertEqual(len(prompts(result)), 2, str(result))  # asked again after the forget

    def test_disconnect_forgets_everything(self):
        self.configure(aliases=(ALIAS, SECOND))
        result, parts = self.repo.script([
            ("ls", "\\%s\\hosts" % ALIAS), ("ls", "\\%s\\hosts" % SECOND), ("disconnect", "\\"),
            ("disconnect", "\\"), ("ls", "\\"), ("ls", "\\%s\\hosts" % ALIAS)],
            answers=[REPOSITORY.password] * 3)
        self.assertEqual((parts[2], parts[3]), (["result 1"], ["result 1"]))
        self.assertEqual([r.name for r in scenario.records_of(parts[4])], [ALIAS, SECOND])
        self.assertEqual([r.name for r in scenario.records_of(parts[5])], HOSTS)
        self.assertEqual(len(prompts(result)), 3, str(result))
        # The second disconnect finds no connection and does nothing.
        self.assertEqual(host_log(result, 1), ["CONNECT \\"] * 2, str(result))
        self.assertEqual(host_log(result, 2), ["DISCONNECT \\"], str(result))
        self.assertEqual([l for l in self.profile.log_lines() if l.startswith("Disconnect ")],
                         ["Disconnect \\: 2 cached password(s) and the cached listings forgotten"])

    def test_passwords_at_the_length_limit_and_outside_the_bmp_round_trip(self):
        # The copy runs restic dump with the password recalled from the cache:
        # a password changed on its way through the cache would fail it.
        local = os.path.join(self.profile.root, "plan.txt")
        commands = [("ls", "\\%s\\hosts" % ALIAS), ("get", self.snapshot + "\\" + PLAN, harness.windows_path(local)),
                    ("ls", "\\")]
        for answer in (AT_LIMIT, EMOJI, TYPED_SURROGATE):
            with self.subTest(password=answer[:20]):
                if os.path.exists(local):
                    os.remove(local)
                result, parts = self.repo.script(commands, answers=[], options=["--answer-escaped", answer])
                self.assertEqual([r.name for r in scenario.records_of(parts[0])], HOSTS, str(result)[:3000])
                self.assertEqual(parts[1], ["result 0"], str(result)[:3000])
                with open(local, "rb") as f:
                    self.assertEqual(f.read(), b"Plan, draft 1\n- step\n")
                self.assertEqual(len(prompts(result)), 1, str(result)[:3000])
                self.assertEqual([r.name for r in scenario.records_of(parts[2])], ["🗑 Forget 1 Password", ALIAS])

    def test_password_beyond_the_length_limit_is_refused_and_not_remembered(self):
        # The host cuts the answer to the 511 units the buffer holds: restic refuses that.
        result, parts = self.repo.script([("ls", "\\%s\\hosts" % ALIAS), ("ls", "\\")],
                                         answers=[BEYOND_LIMIT] * 3)
        self.assertEqual(parts[0], ["error 5"], str(result)[:3000])
        self.assertEqual(len(prompts(result)), 3, str(result)[:3000])
        self.assertIn("Password prompt for '%s' (retry): 511 characters entered" % ALIAS, self.profile.log_lines())
        self.assertEqual([r.name for r in scenario.records_of(parts[1])], [ALIAS])

    def test_threads_race_a_forget_and_a_disconnect(self):
        self.configure(aliases=(ALIAS, SECOND))
        scripts = {
            "same-a": ["repeat 6 ls \\%s\\hosts" % ALIAS, "ls \\%s\\snapshots" % ALIAS],
            "same-b": ["repeat 6 ls \\%s\\hosts" % ALIAS],
            "other": ["repeat 6 ls \\%s\\hosts" % SECOND],
            "forget": ["sleep 1000", 'exec "%severything" open' % FORGET_ENTRY, "sleep 1000",
                       "disconnect \\", "disconnect \\", "sleep 1000", 'exec "%severything" open' % FORGET_ENTRY],
        }
        paths = []
        for name, lines in scripts.items():
            path = os.path.join(self.profile.root, name + ".txt")
            with open(path, "w", encoding="utf-8") as f:
                f.write("\n".join(lines) + "\n")
            paths.append(harness.windows_path(path))
        result, parts = self.repo.script([["parallel"] + paths, ("disconnect", "\\"), ("ls", "\\")],
                                         answers=[REPOSITORY.password] * 40)
        self.assertEqual(result.returncode, 0, str(result))
        hosts = [line for line in parts[0] if line.endswith("\t" + HOSTS[0]) or line.endswith("\t" + HOSTS[1])]
        self.assertEqual(len(hosts), 2 * 18, str(result))
        # Every connection was announced once and closed once.
        connects, disconnects = host_log(result, 1), host_log(result, 2)
        self.assertGreaterEqual(len(connects), 1, str(result))
        self.assertEqual(len(connects), len(disconnects), str(result))
        self.assertEqual(len([l for l in self.profile.log_lines() if l.startswith("Disconnect \\:")]),
                         len(disconnects))
        self.assertEqual([r.name for r in scenario.records_of(parts[2])], [ALIAS, SECOND])

    def test_threads_announce_the_connection_once(self):
        self.configure(aliases=(ALIAS, SECOND))
        script = os.path.join(self.profile.root, "threads.txt")
        with open(script, "w", encoding="utf-8") as f:
            f.write("ls \\%s\\hosts\nls \\%s\\hosts\n" % (ALIAS, SECOND))
        result = self.profile.run("script", harness.windows_path(script), answers=[REPOSITORY.password] * 8,
                                  options=["--threads", "4"])
        self.assertEqual(result.returncode, 0, str(result))
        self.assertEqual(len(result.records), 2 * 4 * 2, str(result))
        self.assertEqual(host_log(result, 1), ["CONNECT \\"], str(result))
        for line in result.callbacks("log"):
            for password in [REPOSITORY.password] + KEYS:
                self.assertNotIn(password, line)


if __name__ == "__main__":
    unittest.main()
