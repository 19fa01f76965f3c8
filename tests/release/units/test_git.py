"""A commit's sources taken by object id: the commit's own tree, whatever replace refs,
attributes or settings the clone holds."""

import os
import subprocess

from fixtures import TempTest, write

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
