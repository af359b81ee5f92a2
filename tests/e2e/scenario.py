"""Shared steps of the browsing, copying and versions tests: one repository
alias in a private profile, commands run in one host process, restic's own
view of the fixture read with Linux restic, and the log checks every test ends
with."""

import datetime
import json
import os

import harness
import make_repository

ALIAS = "backups"
RESTIC_RUN = "restic run: "


def restic_json(repository, *args):
    return json.loads(make_repository.restic(repository.path, repository.password, *args, "--json"))


def restic_ls(repository, snapshot_id):
    """The nodes of `restic ls --json` of a snapshot: {path: node}."""
    output = make_repository.restic(repository.path, repository.password, "ls", "--json", snapshot_id)
    nodes = {}
    for line in output.decode().splitlines():
        item = json.loads(line)
        if item.get("message_type") == "node":
            nodes[item["path"]] = item
    return nodes


def host_time(rfc3339):
    """restic's time stamp as the host prints a FILETIME (UTC, 100 ns)."""
    text = rfc3339.replace("Z", "+00:00")
    fraction = "0"
    main, sign, zone = text[:19], text[-6], text[-6:]
    if len(text) > 25 and text[19] == ".":
        fraction = text[20:-6]
    moment = datetime.datetime.fromisoformat(main + zone).astimezone(datetime.timezone.utc)
    digits = (fraction + "0000000")[:7]
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + digits + "Z"


def expected_record(node, name):
    """The record a restic ls node should become (None when it is left out)."""
    if "\\" in name or "/" in name or not name.strip(". "):
        return None
    if node["type"] == "dir":
        return harness.Record("00000011", 0, host_time(node["mtime"]), name)
    return harness.Record("00000001", node.get("size", 0), host_time(node["mtime"]), name)


def expected_tree(nodes, prefix):
    """The records `tree PREFIX` should print for a whole snapshot, by path."""
    records = {}
    hidden = []
    for path, node in sorted(nodes.items()):
        if any(path.startswith(h + "/") for h in hidden):
            continue
        record = expected_record(node, node["name"])
        if record is None:
            hidden.append(path)
            continue
        record.name = prefix + path.replace("/", "\\")
        records[record.name] = record
    return records


class RepositoryProfile:
    """A profile whose INI names the fixture repository as ALIAS."""

    def __init__(self, test, repository, location=None, settings=None):
        self.test = test
        self.repository = repository
        self.profile = test.profile
        self.profile.write_ini(repositories=[(ALIAS, location or repository.location)], settings=settings)

    def run(self, *command, answers=None, **kwargs):
        if answers is None:
            answers = [self.repository.password]
        return self.profile.run(*command, answers=answers, **kwargs)

    def script(self, commands, answers=None, **kwargs):
        """Runs the commands in one host process; returns each one's stdout lines."""
        if answers is None:
            answers = [self.repository.password]
        result, parts = self.profile.run_script(commands, answers=answers, **kwargs)
        self.test.assertEqual(len(parts), len(commands), str(result))
        return result, parts

    def restic_runs(self):
        return [line for line in self.profile.log_lines() if line.startswith(RESTIC_RUN)]

    def assert_password_not_logged(self):
        with open(self.profile.log_path, "rb") as f:
            text = f.read().decode("utf-8", errors="replace")
        self.test.assertNotIn(self.repository.password, text)


quote = harness.quote


def records_of(lines):
    return harness.parse_records("\n".join(lines))
