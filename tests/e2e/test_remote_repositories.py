"""Repositories on remote storage through the plug-in, with real restic.exe:
an S3 storage that checks request signatures (the secret key asked through
the host, a refused key asked again) and a REST server behind a password
(its location's user information masked in the log). The servers run on
127.0.0.1 for the time of the test class; see servers.py. User information
full of special characters, in rest:, s3: and unreachable sftp: locations,
never shows in any form: not in the log file, the log window, a message or
the host's output."""

import os
import re
import shutil
import tempfile
import unittest
import urllib.parse

import harness
import make_repository
import servers

PASSWORD = make_repository.DEFAULT_PASSWORD
PLAN = "projects\\plan.txt"


def plan_text(version):
    return ("Plan, draft %d\n" % version + "- step\n" * version).encode()


# User information with & < > " \ % @ : ; a space and non-ASCII letters. Each
# part holds marker words that survive every way restic writes it (JSON- or
# Go-escaped, %-encoded, decoded), so a marker anywhere is a leak.
LOCATION_USER = "Yak5 \u00e4&;"
REST_USER = "Yak5-rest"  # the REST server takes no such user name
LOCATION_PASSWORD = 'Zebra7&<>"\\%@:; \u00c4pfel-\u00df Quokka9'
MARKERS = ("Yak5", "Zebra7", "Quokka9", "pfel")


def user_info(form, user=LOCATION_USER, password=LOCATION_PASSWORD):
    """The user information as typed ("raw": restic cannot parse it) or
    %-encoded as restic accepts it, with upper- or lower-case hex digits."""
    if form == "raw":
        return user + ":" + password
    encoded = urllib.parse.quote(user, safe="&;") + ":" + urllib.parse.quote(password, safe="&;:@")
    return encoded if form == "upper" else re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(), encoded)


class RemoteTestCase(harness.PluginTestCase):
    """A profile whose INI names one remote repository; afterwards the log
    holds none of the secrets."""

    ALIAS = None
    secrets = ()

    def setUp(self):
        super().setUp()
        self.addCleanup(self.assert_secrets_not_logged)

    def assert_secrets_not_logged(self):
        with open(self.profile.log_path, "rb") as f:
            text = f.read().decode("utf-8", errors="replace")
        for secret in (PASSWORD, *self.secrets):
            self.assertNotIn(secret, text)

    def assert_location_secrets_never_shown(self, result):
        """No marker of LOCATION_USER or LOCATION_PASSWORD in the log file, the
        host's output, its log window or any message; each log entry one line."""
        with open(self.profile.log_path, "rb") as f:
            log = f.read().decode("utf-8")
        for where, text in (("log file", log), ("output", result.stdout), ("callbacks", result.stderr)):
            for marker in MARKERS:
                self.assertNotIn(marker, text, where)
        for line in log.split("\r\n")[:-1]:
            self.assertRegex(line, harness.LOG_PREFIX, "a log entry of several lines")

    def script(self, commands, answers, options=()):
        """Runs the commands in one host process; returns the result and each one's stdout lines."""
        result, parts = self.profile.run_script(commands, answers=answers, options=options)
        self.assertEqual(len(parts), len(commands), str(result))
        return result, parts

    def prompts(self, result):
        return [line for line in result.callbacks("request") if line.startswith("2 ")]

    def messages(self, result):
        return [line for line in result.callbacks("request") if line.startswith("8 ")]

    def local(self, name):
        return os.path.join(self.profile.root, name)

    def read(self, name):
        with open(self.local(name), "rb") as f:
            return f.read()


class S3RepositoryTest(RemoteTestCase):
    ALIAS = "s3"

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="e2e-s3-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        cls.server = servers.S3Server()
        cls.addClassCleanup(cls.server.stop)
        cls.snapshots = servers.make_remote_repository(cls.server.location("repo"), cls.server.credentials(),
                                                       os.path.join(cls.root, "work"), PASSWORD)
        cls.secrets = (cls.server.secret_access_key, "wrong-key-1", "wrong-key-2", "wrong-key-3")

    def setUp(self):
        super().setUp()
        self.profile.write_ini(repositories=[(self.ALIAS, self.server.location("repo"))],
                               sections={"Repository: s3": {"aws_access_key_id": self.server.access_key_id}})

    def key_prompt(self, refused=False):
        return "2 s3 - S3 secret access key | %sEnter the S3 secret access key of %s for repository 's3':" % (
            "The storage refused the key. " if refused else "", self.server.access_key_id)

    def test_asked_key_and_password_browse_and_copy(self):
        newest = self.snapshots[-1]
        result, parts = self.script(
            [("ls", "\\s3\\hosts"),
             ("get", "\\s3\\ids\\%s\\%s" % (newest["short_id"], PLAN), harness.windows_path(self.local("plan.txt")))],
            answers=[self.server.secret_access_key, PASSWORD],
            # what the host inherited from elsewhere must not reach restic: any of these would spoil the signing
            options=["--env", "AWS_SECRET_ACCESS_KEY=inherited-key", "--env", "AWS_SESSION_TOKEN=inherited-token",
                     "--env", "RESTIC_PASSWORD=inherited-password"])
        self.assertEqual([r.name for r in harness.parse_records("\n".join(parts[0]))], ["laptop", "workstation"],
                         str(result))
        self.assertEqual(parts[1], ["result 0"], str(result))
        self.assertEqual(self.read("plan.txt"), plan_text(3))
        self.assertEqual(self.prompts(result),
                         [self.key_prompt(), "2 s3 - Restic repository password | "
                                             "Enter password for repository 's3':"])
        log = self.profile.log_lines()
        self.assertIn("  AWS_ACCESS_KEY_ID=<%d characters>" % len(self.server.access_key_id), log)
        self.assertIn("  AWS_SECRET_ACCESS_KEY: %d characters" % len(self.server.secret_access_key), log)

    def test_keys_in_the_user_profile_are_read_only_when_the_section_names_a_profile(self):
        """restic's S3 library falls back on %USERPROFILE%\\.aws\\credentials and the MinIO client's
        %USERPROFILE%\\mc\\config.json when no key is given: keys set up there for some server. For an s3:
        location they are not read, unless the section asks for the AWS file by AWS_PROFILE or
        AWS_SHARED_CREDENTIALS_FILE."""
        home = self.local("home")
        os.makedirs(os.path.join(home, ".aws"))
        os.makedirs(os.path.join(home, "mc"))
        aws_file = os.path.join(home, ".aws", "credentials")
        with open(aws_file, "w") as f:
            f.write("[default]\naws_access_key_id = %s\naws_secret_access_key = %s\n" %
                    (self.server.access_key_id, self.server.secret_access_key))
        with open(os.path.join(home, "mc", "config.json"), "w") as f:
            f.write('{"version": "10", "aliases": {"s3": {"url": "http://127.0.0.1:%d", "accessKey": "%s", '
                    '"secretKey": "%s", "api": "s3v4", "path": "auto"}}}' %
                    (self.server.port, self.server.access_key_id, self.server.secret_access_key))
        cases = [
            ("no key in the section", {}, False),
            ("AWS_PROFILE", {"AWS_PROFILE": "default"}, True),
            ("AWS_SHARED_CREDENTIALS_FILE", {"AWS_SHARED_CREDENTIALS_FILE": harness.windows_path(aws_file)}, True),
        ]
        for what, section, lists in cases:
            with self.subTest(what):
                self.profile.write_ini(repositories=[(self.ALIAS, self.server.location("repo"))],
                                       sections={"Repository: s3": section} if section else None)
                result = self.profile.run("ls", "\\s3\\hosts", answers=[PASSWORD],
                                          options=["--env", "USERPROFILE=" + harness.windows_path(home)])
                if lists:
                    self.assertEqual([r.name for r in result.records], ["laptop", "workstation"], str(result))
                else:
                    self.assertEqual(result.records, [], str(result))
                    self.assertTrue([m for m in self.messages(result) if "no credentials found" in m], str(result))

    def test_refused_key_stops_restic_and_is_asked_again(self):
        result = self.profile.run("ls", "\\s3\\hosts", answers=["wrong-key-1", PASSWORD, self.server.secret_access_key])
        self.assertEqual([r.name for r in result.records], ["laptop", "workstation"], str(result))
        self.assertEqual(self.prompts(result)[::2], [self.key_prompt(), self.key_prompt(refused=True)])
        self.assertEqual(len(self.prompts(result)), 3, str(result))
        self.assertTrue([l for l in result.callbacks("log")
                         if l.startswith("3 [s3] S3 secret key refused by the storage: The storage refused the "
                                         "credentials: ")], str(result))
        log = self.profile.log_lines()
        self.assertTrue([l for l in log if l.startswith("  restic: ") and " returned error, retrying after " in l])
        # restic was ended at its first retry, not left to retry for minutes
        self.assertTrue([l for l in log if l.startswith("  ended after ") and
                         l.endswith(" ms: credentials refused by the storage")], log)

    def test_password_file_with_a_refused_key_asks_only_for_the_key(self):
        password_file = os.path.join(self.profile.root, "pw.txt")
        with open(password_file, "w") as f:
            f.write(PASSWORD + "\n")
        self.profile.write_ini(repositories=[(self.ALIAS, self.server.location("repo"))],
                               sections={"Repository: s3": {"AWS_ACCESS_KEY_ID": self.server.access_key_id,
                                                            "PasswordFile": harness.windows_path(password_file)}})
        result = self.profile.run("repeat", "2", "ls", "\\s3\\hosts",
                                  answers=["wrong-key-1", self.server.secret_access_key])
        self.assertEqual([r.name for r in result.records], ["laptop", "workstation"] * 2, str(result))
        self.assertEqual(self.prompts(result), [self.key_prompt(), self.key_prompt(refused=True)])
        self.assertIn("3 [s3] Credentials accepted", result.callbacks("log"))

    def test_user_information_never_hides_the_refusal_nor_shows(self):
        # A one-letter user name once was masked wherever its letter occurred, spoiling restic's
        # retry lines so that the storage's refusal went unnoticed.
        for name, info in (("one-letter user name", "e"), ("special characters", user_info("lower"))):
            with self.subTest(name):
                location = "s3:http://%s@127.0.0.1:%d/%s/repo" % (info, self.server.port, self.server.BUCKET)
                self.profile.write_ini(repositories=[(self.ALIAS, location)],
                                       sections={"Repository: s3": {"AWS_ACCESS_KEY_ID": self.server.access_key_id}})
                result = self.profile.run("ls", "\\s3\\hosts",
                                          answers=["wrong-key-1", PASSWORD, self.server.secret_access_key])
                self.assertEqual([r.name for r in result.records], ["laptop", "workstation"], str(result))
                self.assertEqual(self.prompts(result)[::2], [self.key_prompt(), self.key_prompt(refused=True)])
                self.assertIn("  repository: s3:http://***@127.0.0.1:%d/%s/repo; password: %d characters" % (
                    self.server.port, self.server.BUCKET, len(PASSWORD)), self.profile.log_lines())
                self.assert_location_secrets_never_shown(result)

    def test_three_refused_keys_report_the_storage_message(self):
        result = self.profile.run("ls", "\\s3\\hosts",
                                  answers=["wrong-key-1", PASSWORD, "wrong-key-2", "wrong-key-3", "unused"])
        self.assertError(result, 5)
        self.assertEqual(len(self.prompts(result)), 4, str(result))
        messages = self.messages(result)
        self.assertEqual(len(messages), 1, str(result))
        self.assertRegex(messages[0], r"^8 .* \| \[s3\] The storage refused the credentials: .*"
                                      r"(SignatureDoesNotMatch|signature we calculated does not match)")


class RestRepositoryTest(RemoteTestCase):
    ALIAS = "rest"
    USER, SECRET = "tarnwick", "rest-secret-42"
    secrets = (SECRET, "wrong-secret-7", "bad secret-8")

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="e2e-rest-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        cls.server = servers.RestServer(cls.root, cls.USER, cls.SECRET)
        cls.addClassCleanup(cls.server.stop)
        cls.snapshots = servers.make_remote_repository(cls.server.location("repo"), {},
                                                       os.path.join(cls.root, "work"), PASSWORD)

    def masked(self, name):
        return "rest:http://***@127.0.0.1:%d/%s" % (self.server.port, name)

    def test_browsing_and_copying_with_the_location_masked_in_the_log(self):
        self.profile.write_ini(repositories=[(self.ALIAS, self.server.location("repo"))])
        first = self.snapshots[0]
        result, parts = self.script(
            [("ls", "\\"), ("ls", "\\rest\\hosts"),
             ("get", "\\rest\\ids\\%s\\%s" % (first["short_id"], PLAN), harness.windows_path(self.local("plan.txt")))],
            answers=[PASSWORD])
        self.assertEqual([r.name for r in harness.parse_records("\n".join(parts[1]))], ["laptop", "workstation"],
                         str(result))
        self.assertEqual(parts[2], ["result 0"], str(result))
        self.assertEqual(self.read("plan.txt"), plan_text(1))
        log = self.profile.log_lines()
        self.assertIn("    rest = " + self.masked("repo"), log)  # the configuration report
        self.assertIn("  repository: %s; password: %d characters" % (self.masked("repo"), len(PASSWORD)), log)

    def test_wrong_server_password_is_reported_without_it(self):
        self.profile.write_ini(repositories=[(self.ALIAS, self.server.location("repo", "wrong-secret-7"))])
        result = self.profile.run("ls", "\\rest\\hosts", answers=[PASSWORD])
        self.assertEqual(result.returncode, 1, str(result))
        messages = self.messages(result)
        self.assertEqual(len(messages), 1, str(result))
        self.assertIn("401", messages[0])
        self.assertNotIn("wrong-secret-7", result.stderr)

    def test_server_credentials_in_the_host_environment_are_not_sent(self):
        # Nothing ties them to this server (the location names it, without user information):
        # restic gets none, and the server refuses.
        self.profile.write_ini(repositories=[(self.ALIAS, "rest:http://127.0.0.1:%d/repo" % self.server.port)])
        result = self.profile.run("ls", "\\rest\\hosts", answers=[PASSWORD],
                                  options=["--env", "RESTIC_REST_USERNAME=" + self.USER,
                                           "--env", "RESTIC_REST_PASSWORD=" + self.SECRET])
        self.assertEqual(result.returncode, 1, str(result))
        messages = self.messages(result)
        self.assertEqual(len(messages), 1, str(result))
        self.assertIn("401", messages[0])

    def test_location_restic_cannot_parse_is_repeated_masked(self):
        # restic quotes a location it cannot parse in its message, secret and all.
        self.profile.write_ini(repositories=[(self.ALIAS, self.server.location("repo", "bad secret-8"))])
        result = self.profile.run("ls", "\\rest\\hosts", answers=[PASSWORD])
        self.assertEqual(result.returncode, 1, str(result))
        messages = self.messages(result)
        self.assertEqual(len(messages), 1, str(result))
        self.assertIn("***@127.0.0.1", messages[0])
        self.assertNotIn("bad secret-8", result.stdout + result.stderr)



class LocationSecretsTest(RemoteTestCase):
    """A REST server whose user name and password hold every special
    character, reached through locations restic accepts or that the plug-in
    refuses because restic cannot parse them, beside s3: and sftp: locations
    that restic cannot reach."""

    secrets = MARKERS

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="e2e-secrets-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        cls.server = servers.RestServer(cls.root, REST_USER, LOCATION_PASSWORD)
        cls.addClassCleanup(cls.server.stop)
        cls.snapshots = servers.make_remote_repository(cls.rest("upper"), {}, os.path.join(cls.root, "work"),
                                                       PASSWORD)

    @classmethod
    def rest(cls, form, password=LOCATION_PASSWORD):
        return "rest:http://%s@127.0.0.1:%d/repo" % (user_info(form, REST_USER, password), cls.server.port)

    def test_user_information_never_shows_in_any_form(self):
        cases = [
            # (alias, location, what the listing gives, a text its message holds)
            ("rest-upper", self.rest("upper"), ["laptop", "workstation"], None),
            ("rest-lower", self.rest("lower"), ["laptop", "workstation"], None),
            ("rest-wrong", self.rest("upper", LOCATION_PASSWORD + "x"), ["error 31"],
             "\nrest:http://***@127.0.0.1:%d/repo/" % self.server.port),
            # user information restic cannot read is refused before restic runs
            ("rest-raw", self.rest("raw"), ["error 2"],
             "rest-raw=rest:http://***@127.0.0.1:%d/repo (set in [Repositories] of " % self.server.port),
            ("s3-lower", "s3:http://%s@127.0.0.1:9/bucket" % user_info("lower"), ["error 31"],
             "Fatal: unable to open repository at s3:http://***@127.0.0.1:9/bucket: "),
            ("s3-raw", "s3:http://%s@127.0.0.1:9/bucket" % user_info("raw"), ["error 2"],
             "s3-raw=s3:http://***@127.0.0.1:9/bucket (set in [Repositories] of "),
            ("sftp-upper", "sftp://%s@127.0.0.1:9//repo" % user_info("upper"), ["error 31"],
             "sftp://***@127.0.0.1:9//repo"),
            ("sftp-raw", "sftp://%s@127.0.0.1:9//repo" % user_info("raw"), ["error 2"],
             "sftp-raw=sftp://***@127.0.0.1:9//repo (set in [Repositories] of "),
        ]
        self.profile.write_ini(repositories=[(alias, location) for alias, location, _, _ in cases])
        result, parts = self.script([("ls", "\\%s\\hosts" % alias) for alias, _, _, _ in cases],
                                    answers=[PASSWORD] * len(cases))
        messages = [m.split(" | ", 1)[1] for m in self.messages(result)]
        log = self.profile.log_lines()
        for (alias, _, listed, shown), lines in zip(cases, parts):
            with self.subTest(alias):
                if shown is None:
                    self.assertEqual([r.name for r in harness.parse_records("\n".join(lines))], listed, str(result))
                    continue
                self.assertEqual(lines, listed, str(result))
                own = [m for m in messages if m.startswith("[%s] " % alias)]
                self.assertEqual(len(own), 1, str(result))
                self.assertIn(shown, own[0].replace("\\n", "\n"))  # the host writes a line break as \n
                # so does the log file, in one entry
                self.assertIn("Error shown to the user: " + own[0], log)
        self.assert_location_secrets_never_shown(result)


if __name__ == "__main__":
    unittest.main()
