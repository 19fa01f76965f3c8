"""The Authenticode signatures of a release's exes and packages, checked by osslsigncode and,
for the exes when a CA is given, once more by sbverify: a second, independent implementation
of the same check. (sbverify reads PE images only, so a package's signature is osslsigncode's
alone; it also takes one certificate a run, so each certificate of the --ca file is tried.)

A signature that fails is told apart in words: the file was changed after it was signed, it
carries none, it is damaged, or it is intact but leads to no root the verifier trusts (which
is no tampering: the vendor's chain is missing, and --ca passes it).
"""

from __future__ import annotations

import base64
import re
from dataclasses import dataclass
from pathlib import Path

from . import authenticode, reader, runner
from .voice import Refused

UNTRUSTED = ("Certificate not found in local repository", "unable to get local issuer certificate",
             "self-signed certificate in certificate chain", "self signed certificate in certificate chain",
             "certificate verify error")
PEM = re.compile(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n?", re.S)
CA_CAP = 1 << 20


@dataclass
class Verdict:
    ok: bool
    detail: str  # ", timestamped" when ok; what is wrong otherwise


def _field(output: str, label: str) -> str | None:
    found = re.search(rf"^{re.escape(label)}\s*:\s*(\S+)", output, re.M)
    return found.group(1) if found else None


def signer(output: str) -> str | None:
    """"CN=..., issued by CN=..." of the signer that osslsigncode's verify names."""
    section = output.split("Signer's certificate:", 1)
    if len(section) < 2:
        return None
    subject = re.search(r"Subject:\s*(.*)", section[1])
    issuer = re.search(r"Issuer\s*:\s*(.*)", section[1])
    if not subject or not issuer:
        return None
    return f"{subject.group(1).strip().lstrip('/')}, issued by {issuer.group(1).strip().lstrip('/')}"


def problem(output: str, ca: Path | None) -> str:
    """Why osslsigncode's verify failed, in words. A file changed after signing no longer
    matches the digest in its signature, and an exe's checksum no longer matches its headers;
    a change to an exe's certificate table hides the signature from the verifier altogether."""
    current = _field(output, "Current PE checksum")
    calculated = _field(output, "Calculated PE checksum")
    if ("MISMATCH" in output or (current and current != calculated)
            or "signature not at the end of the file" in output):
        return "its signature does not verify: the file was changed after it was signed"
    if "No signature found" in output:
        return "its signature does not verify: it carries no signature (BUILDINFO says the release is signed)"
    if re.search(r"Unrecognized DOS file type|Corrupt PE file|unsupported input file type", output):
        return ("its signature does not verify: it is damaged: no longer a Windows program or "
                "package that can be read")
    if any(words in output for words in UNTRUSTED):
        who = signer(output)
        among = f"the certificates of --ca {ca}" if ca else "this machine's trusted certificates"
        return (f"its signature is intact, but no trusted root was found for its signer"
                f"{f' ({who})' if who else ''} among {among}: pass the vendor's certificate chain "
                "(a PEM file of the issuing certificates) with --ca FILE")
    found = re.search(r"Error: .*|[Cc]ertificate [a-z ]*", output)
    return f"its signature does not verify: {found.group(0) if found else 'osslsigncode gives no reason'}"


def verify(file: Path, ca: Path | None, limit: float) -> Verdict:
    """osslsigncode's verdict on FILE's signature, against CA (else the system's roots)."""
    arguments = ["-CAfile", str(ca), "-TSA-CAfile", str(ca)] if ca else []
    try:
        result = runner.run(["osslsigncode", "verify", *arguments, "-in", str(file)], limit=limit)
    except Refused as refused:
        if "did not finish" in str(refused):
            return Verdict(False, f"osslsigncode did not finish checking its signature in {limit:.0f} s")
        raise
    output = result.stdout.decode("utf-8", "replace") + result.stderr.decode("utf-8", "replace")
    if result.returncode == 0:
        stamped = "Timestamp Server Signature verification: ok" in output
        return Verdict(True, ", timestamped" if stamped else "")
    return Verdict(False, problem(output, ca))


def certificates(ca: Path) -> list[str]:
    """The PEM certificates of the --ca file, each on its own."""
    text = reader.read_named(ca, CA_CAP, "a file of PEM certificates").decode("ascii", "replace")
    return PEM.findall(text)


def chain(ca: Path) -> frozenset[str]:
    """The SHA-256 digests of the --ca file's certificates, for authenticode.check: the only
    issuers a signature may carry beside its signer's certificate."""
    found = []
    for pem in certificates(ca):
        body = "".join(pem.strip().splitlines()[1:-1])
        try:
            found.append(base64.b64decode(body, validate=True))
        except ValueError:
            raise Refused(f"--ca {ca} holds a certificate that is no base64") from None
    return authenticode.chain_of(found)


def second_check(file: Path, ca: Path, scratch: Path, limit: float) -> str | None:
    """None when sbverify finds FILE's signature good against a certificate of CA; what it
    says otherwise."""
    said = "no certificate in the --ca file"
    for index, pem in enumerate(certificates(ca)):
        one = scratch / f"ca-{index}.pem"
        one.write_text(pem)
        try:
            result = runner.run(["sbverify", "--cert", str(one), str(file)], limit=limit)
        except Refused as refused:
            return str(refused)
        if result.returncode == 0:
            return None
        said = result.last_words(1) or "it gives no reason"
    return said
