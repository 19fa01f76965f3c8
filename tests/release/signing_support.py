"""Shared by the tests of signed releases: a throwaway certificate authority and code-signing
key made with openssl, that key inside a SoftHSM2 token, a local RFC 3161 timestamp server
(openssl ts behind http.server on 127.0.0.1), and a watch on every command line and
environment."""

import http.server
import os
import secrets
import subprocess
import tempfile
import threading
import time
from pathlib import Path

SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"


def openssl(*arguments, cwd):
    result = subprocess.run(["openssl", *map(str, arguments)], cwd=cwd, capture_output=True,
                            text=True)
    if result.returncode != 0:
        raise AssertionError(f"openssl {' '.join(map(str, arguments))}:\n{result.stderr}")


EXTENSIONS = {
    "ca": "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n",
    "codesign": "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=codeSigning\n",
    "server": "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=serverAuth\n",
    "tsa": "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
           "extendedKeyUsage=critical,timeStamping\n",
}


def fingerprint(certificate):
    """CERTIFICATE's SHA-256 fingerprint in openssl's form, as a vendor publishes it for
    tools/verify-release --signer."""
    text = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                           certificate], capture_output=True, text=True, check=True).stdout
    return text.strip().split("=", 1)[1]


class Pki:
    """In FOLDER: ca.pem; sign.key, sign.pem and sign.p12 (locked with PASSWORD), the
    code-signing key and certificate; tsa.key and tsa.pem; and whatever make() adds."""

    def __init__(self, folder, password):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.password = password
        for name, text in EXTENSIONS.items():
            (self.folder / f"{name}.ext").write_text(text)
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
                "-out", "ca.pem", "-days", "30", "-subj", "/CN=Vimo Test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.folder)
        self.ca = self.folder / "ca.pem"
        self.make("sign", "codesign", "/CN=Vimo Test Publisher")
        self.make("tsa", "tsa", "/CN=Vimo Test Timestamps")
        self.p12 = self.pkcs12("sign", "sign", password)

    def make(self, name, kind, subject, days=30, key=None):
        """NAME.pem, a certificate of KIND from the CA, for a new key NAME.key or KEY's."""
        key = key or name
        if not (self.folder / f"{key}.key").exists():
            openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                    "-out", f"{key}.key", cwd=self.folder)
        openssl("req", "-new", "-key", f"{key}.key", "-subj", subject, "-out", f"{name}.csr",
                cwd=self.folder)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", str(days), "-extfile", f"{kind}.ext",
                "-out", f"{name}.pem", cwd=self.folder)
        return self.folder / f"{name}.pem"

    def pkcs12(self, name, key, password):
        openssl("pkcs12", "-export", "-inkey", f"{key}.key", "-in", f"{name}.pem",
                "-certfile", "ca.pem", "-out", f"{name}.p12", "-passout", f"pass:{password}",
                cwd=self.folder)
        return self.folder / f"{name}.p12"


class Token:
    """A SoftHSM2 token labelled "vimo" in FOLDER, holding KEY_FILE under the label
    "vimo-sign", locked with PIN. environment() is what a program needs to find it."""

    def __init__(self, folder, key_file, pin):
        self.folder = Path(folder)
        (self.folder / "tokens").mkdir(parents=True, exist_ok=True)
        self.config = self.folder / "softhsm2.conf"
        self.config.write_text(f"directories.tokendir = {self.folder / 'tokens'}\n"
                               "objectstore.backend = file\nlog.level = ERROR\n")
        self.pin = pin
        self.uri = "pkcs11:token=vimo;object=vimo-sign;type=private"
        pkcs8 = self.folder / "key.p8"
        openssl("pkcs8", "-topk8", "-nocrypt", "-in", key_file, "-out", pkcs8, cwd=self.folder)
        for command in (["--init-token", "--free", "--label", "vimo", "--so-pin",
                         secrets.token_hex(8), "--pin", pin],
                        ["--import", str(pkcs8), "--token", "vimo", "--label", "vimo-sign",
                         "--id", "01", "--pin", pin]):
            result = subprocess.run(["softhsm2-util", *command], env=self.environment(),
                                    capture_output=True, text=True)
            if result.returncode != 0:
                raise AssertionError(f"softhsm2-util {command[0]}:\n{result.stderr}")
        pkcs8.unlink()

    def environment(self):
        return {**os.environ, "SOFTHSM2_CONF": str(self.config)}


class TimestampServer:
    """An RFC 3161 timestamp authority on 127.0.0.1 (openssl ts, the TSA certificate of PKI),
    for as long as the with-block lasts. url is its address. Each answer comes DELAY seconds
    after its request, as from a server across the internet; a request of more than a few
    kilobytes (a timestamp query is under one) is refused unread."""

    QUERY_CAP = 16384

    def __init__(self, pki, delay=0.0):
        folder = pki.folder
        (folder / "tsaserial").write_text("01\n")
        self.config = folder / "tsa.cnf"
        self.config.write_text(f"""[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {folder}/tsaserial
crypto_device = builtin
signer_cert = {folder}/tsa.pem
certs = {folder}/ca.pem
signer_key = {folder}/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512, sha1
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
""")
        self.requests = 0
        # openssl ts -reply reads and rewrites the serial file, and two at once clash ("unable
        # to load number from tsaserial"): the server answers on many threads, one reply at a
        # time.
        self.lock = threading.Lock()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = self.headers.get("Content-Length", "")
                if not length.isascii() or not length.isdigit() \
                        or int(length) > server.QUERY_CAP:
                    self.send_error(413)
                    return
                query = self.rfile.read(int(length))
                time.sleep(delay)
                with tempfile.TemporaryDirectory() as scratch, server.lock:
                    (Path(scratch) / "query").write_bytes(query)
                    result = subprocess.run(
                        ["openssl", "ts", "-reply", "-config", str(server.config),
                         "-queryfile", "query", "-out", "reply"], cwd=scratch,
                        capture_output=True)
                    reply = (Path(scratch) / "reply").read_bytes() if result.returncode == 0 else b""
                    server.requests += 1
                self.send_response(200 if reply else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *arguments):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"

    def __enter__(self):
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exception):
        self.httpd.shutdown()
        self.httpd.server_close()


class CommandLineWatch:
    """Reads every process's command line and environment, over and over, for as long as the
    with-block lasts; seen holds each command line or environment that contains any of
    SECRETS. A program may be started with a secret in its environment, so environments are
    forgiven for GRACE seconds after each call of started()."""

    # A generous grace: the script restarts itself without the secret in its first moments, but
    # on a busy machine those moments can last seconds. A script that kept it would still show,
    # as it runs for minutes.
    def __init__(self, *secrets_, grace=30.0):
        self.secrets = [s.encode() for s in secrets_]
        self.seen = []
        self.rounds = 0
        self.grace = grace
        self.start = time.monotonic()
        self.stop = threading.Event()

    def started(self):
        """A program is being started with a secret in its environment."""
        self.start = time.monotonic()

    def __enter__(self):
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()
        return self

    def read(self, pid, what):
        try:
            with open(f"/proc/{pid}/{what}", "rb") as file:
                return file.read()
        except OSError:
            return b""

    def watch(self):
        while not self.stop.wait(0.005):
            for entry in os.scandir("/proc"):
                if entry.name.isdigit():
                    for what in ("cmdline", "environ"):
                        content = self.read(entry.name, what)
                        if any(s in content for s in self.secrets):
                            late = time.monotonic() - self.start
                            if what == "cmdline" or late > self.grace:
                                command = self.read(entry.name, "cmdline")
                                self.seen.append(f"{what} of {entry.name}, {late:.1f} s in: "
                                                 + command.replace(b"\0", b" ").decode(errors="replace"))
            self.rounds += 1

    def __exit__(self, *exception):
        self.stop.set()
        self.thread.join()


class SigningCommand:
    """A stand-in for a signing service's command, in FOLDER: `path` signs the digest on its
    standard input with a local key (openssl), DELAY seconds late, as a call across the network
    would. What it does comes from its environment, which build-tenants hands it only through
    VIMO_SIGN_COMMAND_ENV (environment() gives both): STANDIN_KEY, the key; STANDIN_MODE: der
    (openssl's own output), raw (a P-256 signature as r||s), fail, crash, hang, junk, throttle
    (exit status 75, always), flaky (75 for every third call), or after-trial:MODE (der for
    the first call, MODE after it); and STANDIN_CREDENTIAL, which it refuses to work without.
    calls() counts the calls it answered."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.path = self.folder / "sign-with-service"
        self.path.write_text(f"""#!/usr/bin/env python3
import os, subprocess, sys, time
digest = sys.stdin.buffer.read()
if os.environ.get("STANDIN_CREDENTIAL") != "credential-of-the-ci-identity":
    sys.exit("the stand-in service: no credential")
if len(digest) != 32:
    sys.exit("the stand-in service: a digest is 32 bytes")
with open("{self.folder}/calls", "a") as calls:
    calls.write("x\\n")
with open("{self.folder}/calls") as calls:
    count = len(calls.read().splitlines())
mode = os.environ.get("STANDIN_MODE", "der")
if mode.startswith("after-trial:"):
    mode = "der" if count == 1 else mode.split(":", 1)[1]
time.sleep(float(os.environ.get("STANDIN_DELAY", "0")))
if mode == "throttle" or (mode == "flaky" and count % 3 == 2):
    sys.stderr.write("connecting\\nThrottlingException: Rate exceeded\\n")
    sys.exit(75)
if mode == "fail":
    sys.stderr.write("AccessDeniedException: not authorized to perform kms:Sign\\n")
    sys.exit(254)
if mode == "crash":
    os.kill(os.getpid(), 11)
if mode == "hang":
    time.sleep(3600)
if mode == "junk":
    sys.stdout.write("<html><body>502 Bad Gateway</body></html>\\n")
    sys.exit(0)
key = os.environ["STANDIN_KEY"]
rsa = b"ASN1 OID" not in subprocess.run(["openssl", "pkey", "-in", key, "-noout", "-text"],
                                        capture_output=True).stdout
signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key,
                            *(["-pkeyopt", "digest:sha256"] if rsa else [])],
                           input=digest, capture_output=True, check=True).stdout
if mode == "raw":
    numbers, at = [], 2
    for _ in range(2):
        size = signature[at + 1]
        numbers.append(int.from_bytes(signature[at + 2:at + 2 + size], "big"))
        at += 2 + size
    signature = b"".join(n.to_bytes(32, "big") for n in numbers)
sys.stdout.buffer.write(signature)
""")
        self.path.chmod(0o755)

    def environment(self, key, mode="der", delay=0.0):
        (self.folder / "calls").unlink(missing_ok=True)
        return {"VIMO_SIGN_COMMAND_ENV": "STANDIN_KEY STANDIN_MODE STANDIN_DELAY "
                                         "STANDIN_CREDENTIAL",
                "STANDIN_KEY": str(key), "STANDIN_MODE": mode, "STANDIN_DELAY": str(delay),
                "STANDIN_CREDENTIAL": "credential-of-the-ci-identity"}

    def calls(self):
        path = self.folder / "calls"
        return len(path.read_text().splitlines()) if path.exists() else 0
