#!/usr/bin/python3
"""Makes, once, a restic repository holding 10,000 small snapshots over several
hosts and tags, the repository cold_open_bench.py opens. Prints its folder.

    bench/make-many-snapshots.py [folder]

The folder defaults to /var/cache/tarnwick/bench/many-snapshots when
/var/cache/tarnwick is writable, else build/bench/many-snapshots. The password
is "bench". restic makes the repository and its first snapshot (`backup` with
--time, --host and --tag); the others share that snapshot's tree and are
written here as restic writes a snapshot (the JSON, encrypted with the
repository's master key: AES-256-CTR and Poly1305-AES, named by the SHA-256 of
the file), since 10,000 `restic backup` runs take hours on a small machine
(each one derives the key again). `restic snapshots` then checks them all.
"""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

from cryptography.hazmat.primitives import poly1305
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

COUNT = 10000
PASSWORD = "bench"
HOSTS = ["office-pc", "laptop", "server", "nas", "workstation"]
TAGS = ["daily", "weekly", "monthly", "manual"]


def default_folder():
    if os.access("/var/cache/tarnwick", os.W_OK):
        return "/var/cache/tarnwick/bench/many-snapshots"
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench", "many-snapshots")


def restic(repository, *args, cwd=None):
    env = dict(os.environ, RESTIC_REPOSITORY=repository, RESTIC_PASSWORD=PASSWORD)
    return subprocess.run(["restic", *args], env=env, cwd=cwd, check=True, stdout=subprocess.PIPE).stdout


def aes_ctr(key, iv, data):
    coder = Cipher(algorithms.AES(key), modes.CTR(iv)).encryptor()
    return coder.update(data) + coder.finalize()


def mac(k, r, nonce, data):
    block = Cipher(algorithms.AES(k), modes.ECB()).encryptor()
    s = block.update(nonce) + block.finalize()
    return poly1305.Poly1305.generate_tag(r + s, data)


def open_sealed(encryption, k, r, sealed):
    nonce, ciphertext, tag = sealed[:16], sealed[16:-16], sealed[-16:]
    if mac(k, r, nonce, ciphertext) != tag:
        raise SystemExit("make-many-snapshots: the MAC does not match (wrong password?)")
    return aes_ctr(encryption, nonce, ciphertext)


def seal(encryption, k, r, plaintext):
    nonce = os.urandom(16)
    ciphertext = aes_ctr(encryption, nonce, plaintext)
    return nonce + ciphertext + mac(k, r, nonce, ciphertext)


def master_key(repository):
    keys = os.path.join(repository, "keys")
    with open(os.path.join(keys, os.listdir(keys)[0])) as f:
        key = json.load(f)
    user = hashlib.scrypt(PASSWORD.encode(), salt=base64.b64decode(key["salt"]), n=key["N"], r=key["r"],
                          p=key["p"], maxmem=1 << 30, dklen=64)
    data = json.loads(open_sealed(user[:32], user[32:48], user[48:], base64.b64decode(key["data"])))
    return (base64.b64decode(data["encrypt"]), base64.b64decode(data["mac"]["k"]),
            base64.b64decode(data["mac"]["r"]))


def main():
    target = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else default_folder())
    repository = os.path.join(target, "repo")
    if os.path.exists(os.path.join(target, "done")):
        print(target)
        return
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(target)
    with tempfile.TemporaryDirectory() as work:
        os.makedirs(os.path.join(work, "data"))
        with open(os.path.join(work, "data", "notes.txt"), "w") as f:
            f.write("notes\n")
        restic(repository, "init", "--quiet")
        restic(repository, "backup", "--quiet", "--host", HOSTS[0], "--tag", TAGS[0], "--time",
               "2020-01-01 00:00:00", "data", cwd=work)
    first = json.loads(restic(repository, "snapshots", "--json"))[0]
    encryption, k, r = master_key(repository)
    for number in range(1, COUNT):
        hours = number * 7  # about eight years of snapshots, every seven hours
        snapshot = {"time": "%04d-%02d-%02dT%02d:%02d:00Z" % (2020 + hours // 8760, 1 + hours % 8760 // 730 % 12,
                                                               1 + hours % 730 // 26 % 28, hours % 24, number % 60),
                    "tree": first["tree"], "paths": first["paths"], "hostname": HOSTS[number % len(HOSTS)],
                    "username": first.get("username", ""), "tags": [TAGS[number % len(TAGS)]],
                    "program_version": first.get("program_version", "restic 0.18.0")}
        sealed = seal(encryption, k, r, json.dumps(snapshot).encode())
        with open(os.path.join(repository, "snapshots", hashlib.sha256(sealed).hexdigest()), "wb") as f:
            f.write(sealed)
    listed = json.loads(restic(repository, "snapshots", "--json", "--no-lock"))
    if len(listed) != COUNT:
        raise SystemExit("make-many-snapshots: restic lists %d snapshots, not %d" % (len(listed), COUNT))
    with open(os.path.join(target, "done"), "w") as f:
        f.write("%d\n" % COUNT)
    print(target)


if __name__ == "__main__":
    main()
