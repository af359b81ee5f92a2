"""The file manager's environment does not change what a repository shows:
restic variables in the host's environment that filter snapshots or make
restic fail are not inherited by restic.exe, while the cache folder is. One
fixture repository (make_repository's full layout: snapshots of two hosts)."""

import os
import unittest

import harness
import scenario

ALIAS = "fixture"
fixture = harness.ModuleFixture(harness.FixtureRepository)
setUpModule, tearDownModule = fixture.set_up, fixture.tear_down


class InheritedEnvironmentTest(harness.PluginTestCase):
    def setUp(self):
        super().setUp()
        self.profile.write_ini(repositories=[(ALIAS, fixture.location)])

    def browse(self, variable):
        """Lists the hosts and ids views with `variable` (NAME=VALUE) in the host's environment."""
        result, parts = self.profile.run_script([("ls", "\\%s\\hosts" % ALIAS), ("ls", "\\%s\\ids" % ALIAS)],
                                                answers=[fixture.password], options=["--env", variable])
        self.assertEqual(result.returncode, 0, str(result))
        return result, [[r.name for r in scenario.records_of(part)] for part in parts]

    def test_variables_that_would_filter_or_break_the_listing_are_left_out(self):
        hosts = sorted({s["hostname"] for s in fixture.snapshots})
        ids = [s["short_id"] for s in fixture.snapshots]
        self.assertEqual(len(hosts), 2)
        missing = harness.windows_path(os.path.join(self.profile.root, "no-such-client.pem"))
        cases = [
            "RESTIC_HOST=" + hosts[0],         # snapshots would list one host only
            "restic_host=" + hosts[1],         # Windows names ignore letter case
            "RESTIC_FEATURES=no-such-feature",  # restic would refuse to start
            "RESTIC_COMPRESSION=no-such-mode",  # "invalid compression mode"
            "RESTIC_TLS_CLIENT_CERT=" + missing,  # a client certificate for some other server
        ]
        for variable in cases:
            with self.subTest(variable=variable):
                result, (listed_hosts, listed_ids) = self.browse(variable)
                self.assertEqual(listed_hosts, hosts, str(result))
                self.assertEqual(sorted(listed_ids), sorted(ids), str(result))
                self.assertEqual(result.callbacks("request")[1:], [], "only the password prompt")

    def test_the_cache_folder_is_inherited(self):
        cache = os.path.join(self.profile.root, "restic cache")
        result, (listed_hosts, _) = self.browse("RESTIC_CACHE_DIR=" + harness.windows_path(cache))
        self.assertEqual(len(listed_hosts), 2, str(result))
        self.assertTrue(os.path.isdir(cache) and os.listdir(cache), "restic keeps its cache in RESTIC_CACHE_DIR")


if __name__ == "__main__":
    unittest.main()
