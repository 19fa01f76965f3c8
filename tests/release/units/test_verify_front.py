"""tools/verify-release's front: whatever goes wrong on a stranger's data ends in one line."""

import io
from contextlib import redirect_stderr, redirect_stdout
from unittest import mock

from fixtures import TempTest, make_release

from vimo_release import checks, verify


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
