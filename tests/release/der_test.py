"""The signature reader against OpenSSL, and under a seeded mutation fuzzer.

From real signatures made here (a throwaway CA, code-signing key and timestamp authority;
osslsigncode signing a small PE, RSA and ECDSA, with an RFC 3161 timestamp and without), a
seeded corpus of mutants:

- Differential: for every mutant the verifier's reader accepts, OpenSSL must read it too and
  read the same thing: its DER encoding again gives the very bytes (so OpenSSL found the same
  structure, field by field, and nothing it would skip or re-encode), the certificates it
  lists are exactly the ones ours accounted for, and the same holds for the timestamp's own
  SignedData. Where the two readers would disagree, ours must refuse.
- Fuzz: stacked mutations, for a time box: nothing but a refusal (authenticode.Bad) comes out
  of the reader, every input is read within a generous CPU-time bound, and the process's peak
  memory stays within a bound; and a few crafted inputs (a megabyte-long object identifier,
  deep nesting, a megabyte of certificates) with them.

VIMO_DER_SEED picks another seed (the one used is printed); VIMO_DER_SECONDS the fuzzer's time
box. Exit 0 when every check holds.
"""

import base64
import hashlib
import os
import random
import re
import resource
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parents[1] / "tools"), str(HERE / "units"), str(HERE)]

import der_tree  # noqa: E402
import signing_support  # noqa: E402
from vimo_release import authenticode  # noqa: E402

SEED = int(os.environ.get("VIMO_DER_SEED", "3501"))
FUZZ_SECONDS = float(os.environ.get("VIMO_DER_SECONDS", "15"))
# Bounds that only a reader gone quadratic or fat would cross, on the busiest machine.
CPU_BOUND = 5.0
MEMORY_BOUND = 100 << 20
DIFFERENTIAL_MUTANTS = 160


def openssl(*arguments, data=None):
    return subprocess.run(["openssl", *map(str, arguments)], input=data, capture_output=True)


def pem_digests(text):
    """The SHA-256 digests of the PEM certificates in TEXT."""
    found = re.findall(rb"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", text, re.S)
    return sorted(hashlib.sha256(base64.b64decode(b"".join(body.split()))).hexdigest().upper()
                  for body in found)


class Made:
    """The real signatures, made once."""
    folder = None
    der = {}

    @classmethod
    def get(cls):
        if cls.folder is None:
            holder = tempfile.TemporaryDirectory(prefix="vimo-der.")
            cls.holder = holder
            folder = cls.folder = Path(holder.name)
            pki = cls.pki = signing_support.Pki(folder / "pki", "der")
            signing_support.openssl("genpkey", "-algorithm", "EC", "-pkeyopt",
                                    "ec_paramgen_curve:P-256", "-out", "ec.key", cwd=pki.folder)
            pki.make("ec", "codesign", "/CN=Vimo Test EC Publisher", key="ec")
            signing_support.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                    "stranger.key", "-out", "stranger.pem", "-days", "2",
                                    "-subj", "/CN=Stranger", cwd=pki.folder)
            with signing_support.TimestampServer(pki) as server:
                for key in ("sign", "ec"):
                    for stamp in ((), ("-ts", server.url)):
                        name = key + ("-ts" if stamp else "")
                        cls.der[name], _ = der_tree.signed(folder, pki.folder / f"{key}.pem",
                                                           pki.folder / f"{key}.key", stamp,
                                                           [pki.ca])
            text = (pki.folder / "stranger.pem").read_bytes()
            body = re.search(rb"-----BEGIN CERTIFICATE-----(.*?)-----END", text, re.S).group(1)
            cls.stranger = base64.b64decode(b"".join(body.split()))
        return cls


# Mutations ---------------------------------------------------------------------------------

def nodes(tree, path=()):
    """Every node of TREE with its path, the root first."""
    yield path, tree
    if isinstance(tree[1], list):
        for index, child in enumerate(tree[1]):
            yield from nodes(child, (*path, index))


def mutate(data, rng, stranger):
    """DATA changed once, at random: a byte, a cut, or an edit of its tree."""
    if len(data) < 2:
        return data + bytes([rng.randrange(256)])
    kind = rng.randrange(10)
    if kind == 0:
        position = rng.randrange(len(data))
        return data[:position] + bytes([rng.randrange(256)]) + data[position + 1:]
    if kind == 1:
        position = rng.randrange(len(data))
        return data[:position] + bytes([rng.randrange(256)]) + data[position:]
    if kind == 2:
        position = rng.randrange(len(data))
        return data[:position] + data[position + 1:]
    if kind == 3:
        return data[:rng.randrange(len(data))]
    try:
        tree = der_tree.parse(data)
    except (IndexError, AssertionError, ValueError):
        return data[:-1]
    everything = list(nodes(tree))
    structures = [(p, n) for p, n in everything if isinstance(n[1], list)]
    if not structures:
        return data[:-1]
    _, node = rng.choice(everything)
    _, parent = rng.choice(structures)
    if kind == 4 and parent[1]:
        parent[1].append(rng.choice(parent[1]))  # a part twice
    elif kind == 5 and parent[1]:
        parent[1].pop(rng.randrange(len(parent[1])))  # a part left out
    elif kind == 6:
        node.append("long")  # a length in the long form, below 0x80 or not
    elif kind == 7:
        parent[1].insert(rng.randrange(len(parent[1]) + 1), der_tree.parse(stranger))
    elif kind == 8:
        node[0] = rng.choice([0x30, 0x31, 0x02, 0x04, 0x06, 0xA0, 0xA1, 0x05, 0x03, node[0] ^ 0x20])
    elif isinstance(node[1], bytes) and node[1]:
        cut = rng.randrange(len(node[1]))
        node[1] = node[1][:cut] + bytes([rng.randrange(256)]) + node[1][cut + 1:]
    return der_tree.encode(tree)


# What OpenSSL reads --------------------------------------------------------------------------

def timestamp_of(data):
    """The DER of the RFC 3161 timestamp of the signature DATA, if it holds one."""
    tree = der_tree.parse(data)
    signer = der_tree.at(tree, *der_tree.SIGNER)
    timestamp = None
    if len(signer[1]) == 7:
        attribute = signer[1][6][1][0]
        if attribute[1][0][1] == authenticode.der.encoded_oid(authenticode.RFC3161_TIMESTAMP)[2:]:
            timestamp = der_tree.encode(attribute[1][1][1][0])
    return timestamp


def openssl_agrees(data, folder, what, certificates):
    """None when OpenSSL reads DATA (a PKCS#7 SignedData) as ours did, finding exactly the
    CERTIFICATES (SHA-256 digests) ours accounted for; what differs else."""
    path = folder / f"{what}.der"
    path.write_bytes(data)
    again = openssl("pkcs7", "-inform", "DER", "-in", path, "-outform", "DER")
    if again.returncode != 0:
        return f"OpenSSL cannot read the {what}: {again.stderr.decode(errors='replace')[:200]}"
    if again.stdout != data:
        return f"OpenSSL reads the {what} as other bytes (its DER differs)"
    listed = openssl("pkcs7", "-inform", "DER", "-in", path, "-print_certs")
    if listed.returncode != 0:
        return f"OpenSSL lists no certificates of the {what}"
    if pem_digests(listed.stdout) != sorted(certificates):
        return f"OpenSSL finds other certificates in the {what}"
    return None


class Differential(unittest.TestCase):
    def test_what_ours_accepts_openssl_reads_the_same(self):
        made = Made.get()
        rng = random.Random(SEED)
        print(f"seed {SEED}", flush=True)
        accepted = refused = 0
        disagreements = []
        names = sorted(made.der)
        for number in range(DIFFERENTIAL_MUTANTS + len(names)):
            name = names[number % len(names)]
            data = made.der[name]
            if number >= len(names):
                for _ in range(rng.choice((1, 1, 2))):
                    data = mutate(data, rng, made.stranger)
            try:
                signer = authenticode.check(data)
            except authenticode.Bad:
                refused += 1
                continue
            accepted += 1
            said = openssl_agrees(data, made.folder, "signature", signer.certificates)
            if said is None:
                timestamp = timestamp_of(data)
                if (timestamp is not None) != signer.timestamped:
                    said = "ours and the tree disagree on the timestamp"
                elif timestamp is not None:
                    said = openssl_agrees(timestamp, made.folder, "timestamp",
                                          signer.timestamp_certificates)
            if said is not None:
                disagreements.append(f"mutant {number} of {name}: {said}")
        print(f"{accepted} accepted and read alike by OpenSSL, {refused} refused", flush=True)
        self.assertEqual(disagreements, [], "\n".join(disagreements))
        self.assertGreater(accepted, len(names))  # the originals and some mutants
        self.assertGreater(refused, DIFFERENTIAL_MUTANTS // 3)


def many_certificates(data, copies):
    """DATA with each certificate it carries COPIES times over."""
    tree = der_tree.parse(data)
    carried = der_tree.at(tree, *der_tree.CERTIFICATES)
    carried[1] = carried[1] * copies
    return der_tree.encode(tree)


def deep(levels):
    """LEVELS structures, each the one part of the one around it."""
    data = b"\x30\x00"
    for _ in range(levels):
        data = b"\x30" + der_tree.length_of(len(data)) + data
    return data


class Fuzz(unittest.TestCase):
    def checked(self, data, failures, label):
        started = time.process_time()
        try:
            authenticode.check(data)
        except authenticode.Bad as bad:
            if "\n" in str(bad):
                failures.append(f"{label}: a refusal of more than one line")
        except Exception as error:  # noqa: BLE001 - what the fuzzer is for
            failures.append(f"{label}: {type(error).__name__}: {error}"[:300])
        spent = time.process_time() - started
        if spent > CPU_BOUND:
            failures.append(f"{label}: {spent:.1f} s of CPU time")

    def test_nothing_but_a_refusal_in_bounded_time_and_memory(self):
        made = Made.get()
        rng = random.Random(SEED + 1)
        failures = []
        base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss << 10
        crafted = {
            # Where the reader takes the signature's content type, and a signer's attribute.
            "an object identifier of a megabyte": der_tree.encode(
                [0x30, [[0x06, b"\xff" * ((1 << 20) - 32) + b"\x01"], [0xA0, []]]]),
            "an object identifier of many arcs": der_tree.encode(
                [0x30, [[0x06, b"\x01" * ((1 << 20) - 32)], [0xA0, []]]]),
            "deep nesting": deep(3000),
            "a megabyte of empty certificates": made.der["sign"][:4] + b"\x30\x00" * 500000,
            "five hundred copies of each certificate": many_certificates(made.der["sign"], 500),
            "an empty certificate set": b"\x30\x00",
            "nothing": b"",
        }
        for label, data in crafted.items():
            self.checked(data, failures, label)
        count = 0
        deadline = time.monotonic() + FUZZ_SECONDS
        names = sorted(made.der)
        while time.monotonic() < deadline:
            data = made.der[names[count % len(names)]]
            for _ in range(rng.randrange(1, 5)):
                data = mutate(data, rng, made.stranger)
            self.checked(data, failures, f"input {count} (seed {SEED + 1})")
            count += 1
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss << 10
        print(f"{count} mutated signatures read, seed {SEED + 1}; peak memory grew by "
              f"{(peak - base) >> 20} MB", flush=True)
        self.assertEqual(failures[:20], [])
        self.assertLess(peak - base, MEMORY_BOUND)


if __name__ == "__main__":
    unittest.main()
