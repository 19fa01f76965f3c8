"""tools/verify-release's front: whatever goes wrong on a stranger's data ends in one line."""

import io
from contextlib import redirect_stderr, redirect_stdout
from unittest import mock

from fixtures import TempTest, make_release

from vimo_release import checks, verify
from vimo_release.voice import Refused


class OneLine(TempTest):
    def test_errors_on_a_strangers_data_end_in_one_line(self):
        dist = make_release(self.tmp / "dist")
        for error, shown in [
            (ValueError("invalid literal for int() with base 10: '\u00b2'"), "cannot be read"),
            (FileNotFoundError(2, "No such file or directory", "Vimo.msi"),
             "No such file or directory: Vimo.msi while the release was read"),
            (MemoryError(), "out of memory"),
        ]:
            with self.subTest(error=type(error).__name__), \
                    mock.patch.object(checks.Verification, "run", side_effect=error), \
                    redirect_stdout(io.StringIO()), redirect_stderr(io.StringIO()) as err:
                status = verify.main(["verify-release", str(dist), "--unsigned",
                                      "--build-root", str(self.tmp / "root")])
            self.assertEqual(status, 1)
            self.assertEqual(len(err.getvalue().splitlines()), 1, err.getvalue())
            self.assertIn(shown, err.getvalue())


class GateOptions(TempTest):
    def test_the_gate_refuses_the_options_it_would_ignore(self):
        dist = make_release(self.tmp / "dist")
        for given, named in [(["--unsigned"], "--unsigned"),
                             (["--build-root", str(self.tmp / "root")], "--build-root"),
                             (["--jobs", "2"], "--jobs"),
                             (["--ca", str(dist / "BUILDINFO")], "--ca"),
                             (["-DVIMO_PUBLISHER=X"], "settings")]:
            with self.subTest(named), self.assertRaises(Refused) as refused:
                verify.checked(verify.parse([str(dist), "--receipts", "r1", "r2", *given]))
            self.assertEqual(str(refused.exception), "--receipts rebuilds nothing and checks "
                             f"no signature of its own: give it without {named}")
        # --signer and --quiet are the gate's own.
        run = verify.checked(verify.parse([str(dist), "--receipts", "r1", "--signer", "AB" * 32,
                                           "--quiet"]))
        self.assertEqual((run.receipts, run.signer, run.quiet), (["r1"], "AB" * 32, True))
