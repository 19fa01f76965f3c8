"""Which certificate signed a part of a release, in words a person can act on: its subject,
serial number and expiry, read from the part's first exe with osslsigncode and openssl (each
under the time limit of a program reading a stranger's file)."""

from __future__ import annotations

import re
import shutil
from typing import TYPE_CHECKING

from . import runner
from .voice import Refused, printable

if TYPE_CHECKING:
    from .merge import Part

class Overdue(Refused):
    """A program reading the signature ran over its time limit: the merge stops."""


PEM = re.compile(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", re.S)


def _run(argv: list[str], what: str, stdin: bytes | None = None) -> runner.Result:
    try:
        return runner.run(argv, limit=runner.tool_limit(), stdin=stdin)
    except runner.TimedOut as error:
        raise Overdue(f"{error.program} did not finish reading {what} within "
                      f"{error.limit:.0f} s and was ended: look at that file, or give "
                      "VIMO_TOOL_TIME_LIMIT more seconds") from None


def certificate_of(part: Part) -> str:
    """Subject, serial number and expiry of the certificate that signed PART, read from its
    first exe; or why that cannot be read. A program that runs over its time limit is a
    refusal that names it."""
    fingerprint = part.key("certificate")
    if fingerprint is None:
        return "none"
    exes = [f"{name}.exe" for name in part.launchers()]
    if not exes:
        return f"fingerprint {printable(fingerprint)}"
    scratch = runner.scratch_folder("merge-release")
    shown = part.top.name_of(exes[0])
    unreadable = f"fingerprint {printable(fingerprint)} (its details cannot be read from {exes[0]})"
    try:
        exe, pem = scratch / "signed.exe", scratch / "signature.pem"
        part.top.copy(exes[0], exe)
        extracted = _run(["osslsigncode", "extract-signature", "-pem", "-in", str(exe),
                          "-out", str(pem)], f"the signature of {shown}")
        if extracted.returncode != 0:
            return unreadable
        chain = _run(["openssl", "pkcs7", "-print_certs", "-in", str(pem)],
                     f"the signature of {shown}")
        if chain.returncode != 0:
            return unreadable
        for certificate in PEM.findall(chain.text()):
            result = _run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-subject",
                           "-serial", "-enddate", "-nameopt", "RFC2253"],
                          f"a certificate of {shown}", stdin=certificate.encode())
            fields = dict(line.split("=", 1) for line in result.text().splitlines() if "=" in line)
            if fields.get("sha256 Fingerprint", "").upper() == fingerprint:
                return (f"subject {fields.get('subject', '?')}, serial {fields.get('serial', '?')}, "
                        f"expires {fields.get('notAfter', '?')}")
    except Overdue:
        raise
    except Refused:
        return unreadable
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        runner.keep(scratch)  # removed already: nothing left for the end
    return f"fingerprint {printable(fingerprint)} (not among the certificates in {exes[0]})"
