"""The signing password handed over in a file (VIMO_SIGN_PASSWORD_FILE), as a CI job does."""

import os
from unittest import mock

from fixtures import TempTest, write

from vimo_release import cli, runner, signing
from vimo_release.voice import Refused, Voice


class PasswordFile(TempTest):
    def read(self, path, **env):
        with mock.patch.dict(os.environ, {signing.FILE_VARIABLE: str(path), **env}):
            os.environ.pop("VIMO_SIGN_PASSWORD", None)
            cli.forget_secrets()
            self.addCleanup(cli.forget_secrets)
            return signing.read_password(Voice("build-tenants"))

    def test_the_file_gives_the_password_without_one_line_end(self):
        for content, password in [(b"s3cret", b"s3cret"), (b"s3cret\n", b"s3cret"),
                                  (b"s3cret\r\n", b"s3cret"), (b"two\n\n", b"two\n"),
                                  (b" spaced ", b" spaced "), (b"", None), (b"\n", None)]:
            with self.subTest(content=content):
                self.assertEqual(self.read(write(self.tmp / "password", content)), password)

    def test_a_file_that_is_no_regular_file_or_too_long_is_refused(self):
        os.mkfifo(self.tmp / "fifo")
        write(self.tmp / "long", b"x" * (signing.MAX_PASSWORD + 1))
        for name, message in [("fifo", "is a FIFO"), ("missing", "No such file"),
                              ("long", "longer than")]:
            with self.subTest(name), self.assertRaisesRegex(Refused, message):
                self.read(self.tmp / name)


class MissingPassword(TempTest):
    def test_a_key_that_needs_a_password_names_where_none_came_from(self):
        empty = write(self.tmp / "password", b"\n")
        for env, said in [
            ({}, "VIMO_SIGN_PASSWORD is not set, and k.p12 needs a password"),
            ({signing.FILE_VARIABLE: str(empty)},
             f"VIMO_SIGN_PASSWORD_FILE names {empty}, which is empty, and k.p12 needs a "
             "password"),
        ]:
            with self.subTest(env=env), mock.patch.dict(os.environ, env):
                os.environ.pop("VIMO_SIGN_PASSWORD", None)
                if not env:
                    os.environ.pop(signing.FILE_VARIABLE, None)
                cli.forget_secrets()
                self.addCleanup(cli.forget_secrets)
                signer = signing.Signer(signing.Options(pkcs12="k.p12"),
                                        signing.read_password(Voice("build-tenants")),
                                        self.tmp, Voice("build-tenants"))
                self.assertIn(said, signer.failure(runner.Result(1, b"Wrong password", b"")))
