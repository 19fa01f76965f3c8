"""Authenticode signing (SHA-256) with osslsigncode, for build-tenants: a key and certificate in
a PKCS#12 file, a key in a PKCS#11 token or HSM with its certificate in a file, or a key behind
a signing command (sign_command) with its certificate chain in a file; and RFC 3161 timestamp
servers tried in turn.

The password or PIN comes from the file that VIMO_SIGN_PASSWORD_FILE names, or from
VIMO_SIGN_PASSWORD, and an empty one counts as none (a CI system gives an empty value for a
missing secret): cli.secret, which also starts the tool again without it when it came in the
environment; from then on it is in no environment and on no command line. osslsigncode and
openssl get it through a pipe of their own (-readpass /dev/fd/N, -passin fd:N).
"""

from __future__ import annotations

import os
import re
import shutil
import sys
import threading
import time
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path

from . import cli, reader, runner, sign_command
from .voice import Refused, UsageError, Voice, printable

USAGE = ("[--sign-pkcs12 FILE | --sign-pkcs11-module LIB --sign-pkcs11-key URI --sign-cert "
         "CERT.pem [--sign-pkcs11-jobs N] | --sign-command PROGRAM --sign-cert CHAIN.pem "
         "[--sign-jobs N]] [--timestamp URL]...")
# A CI job hands the password in a file instead (GitLab's File variables): the job's shell
# then holds only the file's name.
FILE_VARIABLE = "VIMO_SIGN_PASSWORD_FILE"
OPTIONS = ("--sign-pkcs12", "--sign-pkcs11-module", "--sign-pkcs11-key", "--sign-cert",
           "--sign-pkcs11-jobs", "--sign-command", "--sign-jobs", "--timestamp")
# A token that fails after the trial signature worked is taken as busy: this many tries in all,
# 1, 2 and 3 s apart. No wait for an answer: a busy token that is slower still fails the run
# with what it said, and the run can be started again.
ATTEMPTS = 4
# A signature takes a second, even with a network HSM; five minutes is a token that answers
# hundreds of times slower. A timestamp server across the internet may retry and queue: ten
# minutes. openssl and the compiler of the throwaway exe answer at once; a minute is a machine
# all but stalled. Each limit ends one program, with a refusal that names it.
SIGN_LIMIT = 300.0
TIMESTAMP_LIMIT = 600.0
OPENSSL_LIMIT = 60.0
MAX_PASSWORD = 4096


MODULE_NAMES = ("SOFTHSM2_CONF",)


def module_names() -> list[str]:
    """The variables a token's module gets: MODULE_NAMES and those VIMO_SIGN_MODULE_ENV lists,
    separated by spaces. A list that names the password, or something that is no name, is
    refused."""
    listed = os.environ.get("VIMO_SIGN_MODULE_ENV", "").split()
    for name in listed:
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]{0,127}", name) or name == runner.SECRET:
            raise Refused(f"VIMO_SIGN_MODULE_ENV names {printable(name)}: it lists the names "
                          f"of variables a token's module reads, never {runner.SECRET}")
    return [*MODULE_NAMES, *listed]


# The password's way in ----------------------------------------------------------------------

def restart_without_password(argv: list[str]) -> None:
    """With VIMO_SIGN_PASSWORD in the environment, starts the tool again without it (and
    without every other secret: cli.without_secret), once the password is found fit."""
    password = os.environb.get(runner.SECRET.encode())
    if password is not None:
        if len(password) > MAX_PASSWORD:
            raise Refused(f"VIMO_SIGN_PASSWORD is longer than {MAX_PASSWORD} bytes: no "
                          "password")
        try:
            password.decode("utf-8")
        except UnicodeDecodeError:
            # None of its bytes is shown, not even where it goes wrong.
            raise Refused("VIMO_SIGN_PASSWORD is not UTF-8 text: give the password or PIN as "
                          "UTF-8") from None
    cli.without_secret(argv)


def read_password(voice: Voice) -> bytes | None:
    """The password or PIN, from the tool's start (VIMO_SIGN_PASSWORD) or the file that
    FILE_VARIABLE names; None when neither gives one."""
    return cli.secret(runner.SECRET)


def no_password() -> str:
    """Why there is no password, in words (the variable unset, or the file named empty)."""
    return cli.missing(runner.SECRET)


def _pipe_holding(secret: bytes) -> int:
    """The read end of a new pipe that holds SECRET and no writer."""
    reader, writer = os.pipe()
    os.write(writer, secret)
    os.close(writer)
    return reader


# The options -------------------------------------------------------------------------------

@dataclass
class Options:
    pkcs12: str = ""
    module: str = ""
    key: str = ""
    cert: str = ""
    token_jobs: str = ""
    command: str = ""
    command_jobs: str = ""
    timestamps: list[str] = field(default_factory=list)

    def take(self, argv: list[str], at: int) -> int:
        """Takes the signing option at ARGV[AT]: how many arguments it took, 0 for none."""
        argument = argv[at]
        if argument in OPTIONS:
            if at + 1 >= len(argv):
                raise UsageError(f"{argument} needs a value")
            self._set(argument, argv[at + 1])
            return 2
        name, equals, value = argument.partition("=")
        if equals and name in OPTIONS:
            self._set(name, value)
            return 1
        return 0

    def _set(self, name: str, value: str) -> None:
        if name == "--timestamp":
            self.timestamps.append(value)
        else:
            setattr(self, {"--sign-pkcs12": "pkcs12", "--sign-pkcs11-module": "module",
                           "--sign-pkcs11-key": "key", "--sign-cert": "cert",
                           "--sign-pkcs11-jobs": "token_jobs", "--sign-command": "command",
                           "--sign-jobs": "command_jobs"}[name], value)

    @property
    def enabled(self) -> bool:
        return bool(self.pkcs12 or self.module or self.key or self.cert or self.command)

    @property
    def token(self) -> bool:
        return self.enabled and not self.pkcs12 and not self.command

    @property
    def places(self) -> int:
        """Signatures at once: any number with a key file, --sign-pkcs11-jobs (1) with a
        token, --sign-jobs (16) with a signing command."""
        if self.command:
            return int(self.command_jobs or sign_command.DEFAULT_JOBS)
        return int(self.token_jobs or 1) if self.token else 1 << 16

    def check(self) -> None:
        """The options name one key in one way."""
        if self.pkcs12:
            if self.module or self.key or self.cert or self.command:
                raise Refused("--sign-pkcs12 goes alone: a PKCS#12 file holds its key and "
                              "certificate")
        elif self.command:
            if self.module or self.key:
                raise Refused("--sign-command goes with --sign-cert CHAIN.pem alone: the "
                              "command holds the key")
            if not self.cert:
                raise Refused("a signing command needs --sign-cert CHAIN.pem: its certificate "
                              "first, then the issuers")
        elif self.module or self.key or self.cert:
            for value, needed in ((self.module, "--sign-pkcs11-module LIB"),
                                  (self.key, "--sign-pkcs11-key URI"),
                                  (self.cert, "--sign-cert CERT.pem")):
                if not value:
                    raise Refused(f"a key in a token needs {needed}")
        elif self.timestamps:
            raise Refused("--timestamp needs a key to sign with: --sign-pkcs12, --sign-pkcs11-* "
                          "or --sign-command")
        if self.token_jobs:
            if not self.module:
                raise Refused("--sign-pkcs11-jobs goes with a key in a token (--sign-pkcs11-*)")
            if not re.fullmatch(r"[1-9][0-9]{0,2}", self.token_jobs):
                raise UsageError(f"--sign-pkcs11-jobs {printable(self.token_jobs)} is no "
                                 "number from 1 to 999")
        if self.command_jobs:
            if not self.command:
                raise Refused("--sign-jobs goes with a signing command (--sign-command)")
            if not re.fullmatch(r"[1-9][0-9]{0,2}", self.command_jobs):
                raise UsageError(f"--sign-jobs {printable(self.command_jobs)} is no number "
                                 "from 1 to 999")
        for url in self.timestamps:
            if not re.fullmatch(r"https?://\S+", url):
                raise Refused(f"--timestamp {url} is no http:// or https:// address")
        if self.token:
            module_names()
        if self.command:
            sign_command.command_names()

    def described(self) -> str:
        if self.command:
            return f"the signing command {printable(self.command)}"
        return self.pkcs12 or f"the key {self.key} in {self.module}"


# A signature left untried because another one failed for good (the token's or the
# command's).
NotTried = sign_command.NotTried


# The signer --------------------------------------------------------------------------------

def _words(result: runner.Result) -> str:
    return (result.stdout + result.stderr).decode("utf-8", errors="replace")


class Signer:
    """Signs with OPTIONS and PASSWORD (None: none was given); FOLDER is scratch space."""

    def __init__(self, options: Options, password: bytes | None, folder: Path,
                 voice: Voice) -> None:
        self.options = options
        self.password = password
        self.folder = folder
        self.voice = voice
        self.certificate = Path(options.cert) if options.cert else folder / "certificate.pem"
        self.places = threading.BoundedSemaphore(options.places)
        self.refused_pin = threading.Event()
        self.command = (sign_command.CommandSigner(options.command, options.cert,
                                                   options.places, folder)
                        if options.command else None)

    # -- running osslsigncode and openssl

    def _env(self) -> dict[str, str]:
        # A token's module reads its own variables: SOFTHSM2_CONF, and whatever names
        # VIMO_SIGN_MODULE_ENV lists for another module (a cloud HSM's region, say). Nothing
        # else of the caller's environment reaches osslsigncode.
        if not self.options.token:
            return runner.environment()
        return runner.environment(keep=module_names())

    def _osslsigncode(self, arguments: list[str], limit: float = SIGN_LIMIT,
                      with_password: bool = True) -> runner.Result:
        argv = ["osslsigncode", *arguments]
        fds: list[int] = []
        if with_password and self.password is not None:
            fds.append(_pipe_holding(self.password))
            argv += ["-readpass", f"/dev/fd/{fds[0]}"]
        try:
            return runner.run(argv, limit=limit, env=self._env(), pass_fds=fds)
        finally:
            for fd in fds:
                os.close(fd)

    def _key_arguments(self) -> list[str]:
        o = self.options
        if o.pkcs12:
            return ["-pkcs12", o.pkcs12]
        return ["-pkcs11module", o.module, "-certs", o.cert, "-key", o.key]

    def _timestamp_arguments(self) -> list[str]:
        return [argument for url in self.options.timestamps for argument in ("-ts", url)]

    def _openssl(self, *arguments: str) -> runner.Result:
        return runner.run(["openssl", *arguments], limit=OPENSSL_LIMIT)

    # -- what went wrong

    def failure(self, result: runner.Result) -> str:
        """Why the osslsigncode run of RESULT failed, in words."""
        log = _words(result)
        o = self.options

        def has(*texts: str) -> bool:
            return any(text in log for text in texts)

        if self.password is None and has("Wrong password", "mac verify failure", "PIN",
                                         "Login failed"):
            what = f"{o.pkcs12} needs a password" if o.pkcs12 else "the token needs a PIN"
            return f"{no_password()}, and {what}: put it there"
        if has("Wrong password", "mac verify failure"):
            return f"VIMO_SIGN_PASSWORD does not open {o.pkcs12} (wrong password)"
        if has("Failed to read PKCS#12 file", "BIO_new_file:no such file"):
            return f"{o.pkcs12} cannot be read"
        if has("Failed to parse PKCS#12", "Failed to extract PKCS#12"):
            return f"{o.pkcs12} is no PKCS#12 file"
        if has("PIN incorrect", "PIN_INCORRECT", "Login failed"):
            return "the token refused the PIN in VIMO_SIGN_PASSWORD"
        if has("Unable to load module", "Unable to load PKCS#11 module"):
            return f"{o.module} is no PKCS#11 module that loads"
        if has("private key was not found", "Failed to load private key"):
            return f"the token holds no private key at {o.key}{self._labels_shown()}"
        if o.pkcs12 and has("X509 certificate: (null)"):
            return (f"{o.pkcs12} holds no certificate: a PKCS#12 file for signing holds the key "
                    "and its code-signing certificate")
        if has("consistency of a private key", "key values mismatch"):
            return "the certificate does not belong to the key"
        if has("timestamping failed", "Timestamping failed", "HTTP failure"):
            return f"no timestamp server answered ({' '.join(o.timestamps)})"
        skipped = re.compile(r"^(Failed|Connecting to .*|Engine .* set\.)$")
        lines = [line for line in log.splitlines() if not skipped.match(line)][:3]
        return "osslsigncode says: " + " ".join(lines) + (" " if lines else "")

    def _labels_shown(self) -> str:
        """The tokens and labels the module shows without the PIN, as the end of a message."""
        try:
            result = runner.run([sys.executable, os.fspath(Path(__file__).with_name("pkcs11.py")),
                                 self.options.module], limit=OPENSSL_LIMIT, env=self._env())
        except Refused:
            return ""
        lines = result.text().splitlines()[:8]
        if result.returncode != 0 or not lines:
            return ""
        return f"; the tokens and labels it shows without the PIN are: {'; '.join(lines)}"

    @staticmethod
    def token_words(result: runner.Result) -> str:
        """What the token's module said, on one line."""
        skipped = re.compile(r"^(\s*|Connecting to.*|Engine .* set\.)$")
        lines = [line for line in _words(result).splitlines() if not skipped.match(line)][:4]
        return " ".join(lines).rstrip()

    # -- the certificate

    def check_certificate(self, certificate: Path, what: str) -> None:
        """Readable, valid now, and for code signing if it says what for."""
        path = os.fspath(certificate)
        if self._openssl("x509", "-in", path, "-noout").returncode != 0:
            raise Refused(f"{what} holds no PEM certificate")
        subject = self._openssl("x509", "-in", path, "-noout", "-subject", "-nameopt",
                                "oneline").text().strip().removeprefix("subject=")
        if self._openssl("x509", "-in", path, "-noout", "-checkend", "0").returncode != 0:
            end = self.end_date(certificate)
            raise Refused(f"the certificate of {what} ({subject}) expired on {end}")
        start = self._openssl("x509", "-in", path, "-noout", "-startdate").text().strip()
        start = start.removeprefix("notBefore=")
        try:
            begins = datetime.strptime(start, "%b %d %H:%M:%S %Y %Z").replace(tzinfo=timezone.utc)
        except ValueError:
            begins = None
        if begins is not None and begins > datetime.now(timezone.utc):
            raise Refused(f"the certificate of {what} ({subject}) is valid only from {start}")
        usage = self._openssl("x509", "-in", path, "-noout", "-ext", "extendedKeyUsage")
        if usage.returncode == 0 and usage.text().strip() and "Code Signing" not in usage.text():
            raise Refused(f"the certificate of {what} ({subject}) is not for code signing: its "
                          "extended key usage lacks Code Signing")

    def end_date(self, certificate: Path) -> str:
        text = self._openssl("x509", "-in", os.fspath(certificate), "-noout", "-enddate").text()
        return text.strip().removeprefix("notAfter=")

    def _pkcs12_certificate(self) -> None:
        """The PKCS#12 file's own certificate, into self.certificate."""
        legacies: list[list[str]] = [[], ["-legacy"]]
        for legacy in legacies:
            argv = ["openssl", "pkcs12", "-in", self.options.pkcs12, "-nokeys", "-clcerts",
                    *legacy, "-out", os.fspath(self.certificate)]
            fds: list[int] = []
            if self.password is not None:
                fds.append(_pipe_holding(self.password))
                argv += ["-passin", f"fd:{fds[0]}"]
            else:
                argv += ["-passin", "pass:"]
            try:
                if runner.run(argv, limit=OPENSSL_LIMIT, pass_fds=fds).returncode == 0:
                    return
            finally:
                for fd in fds:
                    os.close(fd)
        raise Refused(f"the certificate in {self.options.pkcs12} cannot be read")

    def fingerprint(self) -> str:
        """The SHA-256 fingerprint of the signing certificate, as openssl prints it (AB:CD:...)."""
        text = self._openssl("x509", "-in", os.fspath(self.certificate), "-noout",
                             "-fingerprint", "-sha256").text().strip()
        return text.split("=", 1)[-1]

    def version(self) -> str:
        """"osslsigncode 2.5", for BUILDINFO."""
        result = runner.run(["osslsigncode", "--version"], limit=OPENSSL_LIMIT)
        first = result.text().splitlines()[:1]
        return first[0].removesuffix(", using:") if first and first[0].endswith(", using:") else ""

    # -- the trial

    def prepare(self) -> None:
        """Signs a throwaway exe with the given key, certificate, password and timestamp
        servers, so that whatever is wrong with them shows before anything is built."""
        o = self.options
        if shutil.which("osslsigncode") is None:
            raise Refused("osslsigncode is not installed")
        if self.command is not None:
            if self.password is not None:
                raise Refused("VIMO_SIGN_PASSWORD goes with a key file or token: a signing "
                              "command gets what it needs in the variables "
                              f"{sign_command.ENV_VARIABLE} names")
            reader.check_named(o.cert, f"--sign-cert {o.cert}")
            self.check_certificate(self.certificate, o.cert)
            self.command.prepare()
        elif o.pkcs12:
            reader.check_named(o.pkcs12, f"--sign-pkcs12 {o.pkcs12}")
            if not os.access(o.pkcs12, os.R_OK):
                raise Refused(f"--sign-pkcs12 {o.pkcs12} cannot be read")
        else:
            reader.check_named(o.module, f"--sign-pkcs11-module {o.module}")
            reader.check_named(o.cert, f"--sign-cert {o.cert}")
            self.check_certificate(self.certificate, o.cert)
        probe = self.folder / "probe.exe"
        compiler = next((cc for cc in ("x86_64-w64-mingw32-gcc-posix", "x86_64-w64-mingw32-gcc")
                         if shutil.which(cc)), None)
        if compiler is None:
            raise Refused("no x86_64-w64-mingw32-gcc to build the throwaway exe with")
        built = runner.run([compiler, "-x", "c", "-", "-nostdlib", "-s", "-Wl,--entry=probe",
                            "-o", os.fspath(probe)], limit=OPENSSL_LIMIT,
                           stdin=b"int probe(void) { return 0; }\n")
        if built.returncode != 0:
            raise Refused("building the throwaway exe to try the key on failed")
        signed = self.folder / "probe-signed.exe"
        if self.command is not None:
            try:
                self.command.sign(probe, signed, "Vimo")
            except runner.Stopped:
                raise
            except Refused as refused:
                raise Refused(f"signing failed before anything was built: {refused}") from None
        else:
            result = self._osslsigncode(["sign", "-h", "sha256", *self._key_arguments(),
                                         "-in", os.fspath(probe), "-out", os.fspath(signed)])
            if result.returncode != 0:
                raise Refused("signing failed before anything was built: "
                              f"{self.failure(result)}")
        if o.timestamps:
            result = self._osslsigncode(
                ["add", "-h", "sha256", *self._timestamp_arguments(), "-in", os.fspath(signed),
                 "-out", os.fspath(self.folder / "probe-stamped.exe")],
                limit=TIMESTAMP_LIMIT, with_password=False)
            if result.returncode != 0:
                raise Refused(f"signing failed before anything was built: {self.failure(result)}")
        if o.pkcs12:
            self._pkcs12_certificate()
            self.check_certificate(self.certificate, o.pkcs12)
        if not o.timestamps:
            self.voice.warn("no --timestamp: the signatures stop being valid when the "
                            f"certificate expires ({self.end_date(self.certificate)})")

    # -- the signatures

    def sign(self, source: Path, target: Path, description: str) -> None:
        """Signs SOURCE into TARGET; DESCRIPTION is the name Windows shows for what was
        signed. A token that fails after the trial signature worked is taken as busy and tried
        again, a few times, a moment later each time; never after a refused PIN, which a token
        counts towards locking itself."""
        if self.command is not None:
            self.command.sign(source, target, description)
            return
        arguments = ["sign", "-h", "sha256", "-n", description, *self._key_arguments(),
                     "-in", os.fspath(source), "-out", os.fspath(target)]
        for attempt in range(1, ATTEMPTS + 1):
            with self.places:
                # Looked at once the place is ours: another signer may have just been refused.
                if self.refused_pin.is_set():
                    raise NotTried(f"signing {source.name} was not tried: the token refused "
                                  "the PIN")
                result = self._osslsigncode(arguments)
                log = _words(result)
                refused = result.returncode != 0 and ("PIN" in log or "Login failed" in log)
                if refused and self.options.token:
                    # Before the place is let go, so that no one waiting for it tries again.
                    self.refused_pin.set()
            if result.returncode == 0:
                return
            target.unlink(missing_ok=True)
            if self.options.pkcs12 or refused:
                raise Refused(f"signing {source.name} failed: {self.failure(result)}")
            if attempt == ATTEMPTS:
                raise Refused(f"signing {source.name} failed {ATTEMPTS} times: the token failed "
                              f"or was busy: {self.token_words(result)}")
            time.sleep(attempt)

    def timestamp(self, file: Path) -> None:
        """Has the signature of FILE timestamped by the first server that answers."""
        stamped = file.with_name(file.name + ".stamped")
        result = self._osslsigncode(["add", "-h", "sha256", *self._timestamp_arguments(),
                                     "-in", os.fspath(file), "-out", os.fspath(stamped)],
                                    limit=TIMESTAMP_LIMIT, with_password=False)
        if result.returncode != 0:
            stamped.unlink(missing_ok=True)
            raise Refused(f"timestamping {file.name} failed: {self.failure(result)}")
        os.replace(stamped, file)
