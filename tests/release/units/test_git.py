"""A commit's sources taken by object id: the commit's own tree, whatever replace refs,
attributes or settings the clone holds."""

import os
import subprocess
import sys
import zlib
from unittest import mock

from fixtures import TOOLS, TempTest, write

from vimo_release import git, trust
from vimo_release.voice import Refused


class TakeTree(TempTest):
    def git(self, *arguments):
        env = {**os.environ, "GIT_CONFIG_GLOBAL": "/dev/null", "GIT_CONFIG_NOSYSTEM": "1",
               "GIT_AUTHOR_NAME": "V", "GIT_AUTHOR_EMAIL": "v@example.com",
               "GIT_COMMITTER_NAME": "V", "GIT_COMMITTER_EMAIL": "v@example.com"}
        result = subprocess.run(["git", "-C", str(self.repo), *arguments], env=env,
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def commit(self, message):
        self.git("add", "-A")
        self.git("commit", "-q", "-m", message)
        return self.git("rev-parse", "HEAD")

    def setUp(self):
        super().setUp()
        self.repo = self.tmp / "repo"
        self.repo.mkdir()
        self.git("init", "-q")
        # Names whose order differs between files and folders ("a.b" before "a/"), an
        # executable, and attributes that an archive or a checkout would act on.
        write(self.repo / "a.b", "file\n")
        write(self.repo / "a/inner", "inner\n")
        write(self.repo / "run", "#!/bin/sh\n").chmod(0o755)
        write(self.repo / "version.txt", "$Format:%H$\nline\n")
        write(self.repo / ".gitattributes", "version.txt export-subst eol=crlf\nrun export-ignore\n")
        self.release = self.commit("release")
        self.tree = self.git("rev-parse", "HEAD^{tree}")

    def test_the_commits_own_tree_whatever_replaces_it(self):
        write(self.repo / "a/inner", "a stranger's\n")
        stranger = self.commit("stranger")
        self.git("replace", self.release, stranger)
        self.git("config", "core.autocrlf", "true")
        into = self.tmp / "sources"
        self.assertEqual(git.take_tree(self.repo, self.release, into), self.tree)
        self.assertEqual((into / "a/inner").read_text(), "inner\n")
        self.assertEqual((into / "version.txt").read_bytes(), b"$Format:%H$\nline\n")
        self.assertTrue(os.access(into / "run", os.X_OK))
        self.assertEqual(git.tree_id_of(into, 40), self.tree)

    def test_a_link_or_a_commit_not_there_is_refused(self):
        os.symlink("/etc/passwd", self.repo / "link")
        linked = self.commit("link")
        for commit, words in [(linked, "link, which is no file or folder (mode 120000)"),
                              ("ab" * 20, "is not in")]:
            with self.subTest(words=words):
                with self.assertRaises(Refused) as caught:
                    git.take_tree(self.repo, commit, self.tmp / f"sources-{commit[:4]}")
                self.assertIn(words, str(caught.exception))

    def test_a_graft_or_replace_ref_does_not_put_a_strangers_commit_in_head(self):
        """A stranger's commit beside the release, made to look like HEAD's parent by a graft,
        and HEAD's parent by a replace ref: not in HEAD."""
        self.git("checkout", "-q", "--orphan", "stranger")
        write(self.repo / "a/inner", "a stranger's\n")
        stranger = self.commit("stranger")
        self.git("checkout", "-q", "-f", self.release)
        head = self.release
        grafts = self.repo / ".git/info/grafts"
        for plant in ("graft", "replace"):
            with self.subTest(plant=plant):
                if plant == "graft":
                    write(grafts, f"{head} {stranger}\n")
                else:
                    grafts.unlink()
                    grafted = self.git("commit-tree", self.tree, "-p", stranger, "-m", "release")
                    self.git("replace", head, grafted)
                self.assertEqual(self.git("merge-base", "--is-ancestor", stranger, "HEAD"), "")
                with self.assertRaises(Refused) as caught:
                    trust.trusted_by(self.repo, stranger, trust.Choice())
                self.assertIn(f"commit {stranger} is not in HEAD", str(caught.exception))

    def test_a_full_id_as_trust_ref_is_that_commit_never_a_tag_of_that_name(self):
        """A stranger's commit under a tag named by the release's commit id: --trust-ref with
        that id trusts the release's commit alone, in either case."""
        self.git("checkout", "-q", "--orphan", "stranger")
        write(self.repo / "a/inner", "a stranger's\n")
        stranger = self.commit("stranger")
        self.git("checkout", "-q", "-f", self.release)
        self.git("tag", self.release, stranger)
        self.assertEqual(self.git("rev-parse", f"refs/tags/{self.release}"), stranger)
        for ref in (self.release, self.release.upper()):
            with self.subTest(ref=ref):
                with self.assertRaises(Refused) as caught:
                    trust.trusted_by(self.repo, stranger, trust.Choice(ref=ref))
                self.assertIn(f"commit {stranger} is not in --trust-ref {ref} (the commit of "
                              "that id)", str(caught.exception))
                self.assertEqual(trust.trusted_by(self.repo, self.release, trust.Choice(ref=ref)),
                                 f"in commit {self.release}")


class DoctoredObjects(TakeTree):
    """Objects git hands over without a word: a loose object swapped for a stranger's, trees no
    git makes, and sources larger than any release's."""

    def literal_tree(self, entries):
        """A tree object of ENTRIES (mode, name, id) in the order given, as git never writes."""
        body = b"".join(f"{mode} {name}".encode() + b"\0" + bytes.fromhex(ident)
                        for mode, name, ident in entries)
        result = subprocess.run(["git", "-C", str(self.repo), "hash-object", "-t", "tree", "-w",
                                 "--literally", "--stdin"], input=body, capture_output=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.decode().strip()

    def test_a_loose_commit_swapped_for_a_strangers_is_refused(self):
        write(self.repo / "a/inner", "a stranger's\n")
        stranger = self.commit("stranger")
        content = self.git("cat-file", "commit", stranger).encode() + b"\n"
        loose = self.repo / ".git/objects" / self.release[:2] / self.release[2:]
        loose.chmod(0o644)
        loose.write_bytes(zlib.compress(f"commit {len(content)}\0".encode() + content))
        # git itself hands the stranger's commit over under the release's id.
        self.assertIn(f"parent {self.release}", self.git("cat-file", "commit", self.release))
        into = self.tmp / "sources"
        with self.assertRaisesRegex(Refused, f"object {self.release} .* does not hash to its id"):
            git.take_tree(self.repo, self.release, into)
        self.assertFalse(into.exists())

    def test_trees_that_git_does_not_make_are_refused_by_name(self):
        blob = self.git("rev-parse", "HEAD:a.b")
        folder = self.git("rev-parse", "HEAD:a")
        cases = [
            ("a file twice", [("100644", "same", blob), ("100644", "same", blob)],
             "names same twice"),
            ("a folder and a file alike", [("40000", "a", folder), ("100644", "a", blob)],
             "names a twice"),
            ("a name twice one folder down",
             [("40000", "d", self.literal_tree([("100644", "x", blob), ("100755", "x", blob)]))],
             "names d/x twice"),
            ("entries out of git's order", [("100644", "b", blob), ("100644", "a", blob)],
             "are not its tree"),
        ]
        for title, entries, words in cases:
            with self.subTest(title):
                commit = self.git("commit-tree", self.literal_tree(entries), "-m", title)
                into = self.tmp / f"sources-{commit[:8]}"
                with self.assertRaisesRegex(Refused, words):
                    git.take_tree(self.repo, commit, into)
                if "twice" in words:
                    self.assertFalse(into.exists(), "written before the check")

    def test_a_file_over_the_runners_output_cap_is_read_and_one_over_the_sources_cap_named(self):
        big = self.repo / "data/big.bin"
        big.parent.mkdir()
        with open(big, "wb") as file:
            file.truncate(70 << 20)
        commit = self.commit("a file of 70 MiB")
        into = self.tmp / "sources"
        # In a process of its own: the memory it takes is no other test's peak.
        taken = subprocess.run(
            [sys.executable, "-c", "import sys; from pathlib import Path; "
             "from vimo_release import git; "
             "print(git.take_tree(Path(sys.argv[1]), sys.argv[2], Path(sys.argv[3])))",
             str(self.repo), commit, str(into)], capture_output=True, text=True,
            env={**os.environ, "PYTHONPATH": str(TOOLS)})
        self.assertEqual(taken.returncode, 0, taken.stderr)
        self.assertEqual(taken.stdout.strip(), self.git("rev-parse", "HEAD^{tree}"))
        self.assertEqual((into / "data/big.bin").stat().st_size, 70 << 20)
        with mock.patch.object(git, "TREE_CAP", 64 << 20):
            with self.assertRaisesRegex(Refused, r"more than 64 MB.*largest file: data/big.bin, "
                                                 r"73400320 bytes"):
                git.take_tree(self.repo, commit, self.tmp / "capped")
        self.assertFalse((self.tmp / "capped").exists())
