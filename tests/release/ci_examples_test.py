#!/usr/bin/env python3
"""The CI examples of examples/ci/, checked offline with tools made for their engines:

    ci_examples_test.py github    the GitHub Actions workflow against the engine's schema
    ci_examples_test.py gitlab    the GitLab CI pipeline run end to end by gitlab-ci-local

The GitLab pipeline runs as it is, in gitlab-ci-local's shell mode with artefact isolation
(each job in a copy of the commit's files; artefacts carried between jobs by rsync, which
breaks hard links as an upload and download does), on a committed copy of the sources: two
shards of a release of three launchers, signed with a test key whose password comes in as the
engine's secret, the merge, the verify by a rebuild, and then the child pipeline that the merge
writes, one job and one artefact per bundle.

tools/install-ci-tools installs the tools from npm into build/ci-tools/; where npm cannot reach
its registry the test is skipped (exit code 77).
"""

import os
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

import release_support as support
import signing_support as signing

SKIPPED = 77
EXAMPLES = support.SOURCE_DIR / "examples/ci"
TENANTS = ["dorun", "globex"]
LAUNCHERS = ["Vimo", *(f"Vimo-{slug}" for slug in TENANTS)]


def ci_tools():
    """The folder of the CI tools' programs; exits with SKIPPED where npm is unreachable."""
    result = support.run([support.SOURCE_DIR / "tools/install-ci-tools"])
    if result.returncode == 2:
        print(f"skipped: {result.stderr.strip()}")
        sys.exit(SKIPPED)
    if result.returncode != 0:
        raise SystemExit(f"tools/install-ci-tools failed:\n{support.output_of(result)}")
    return Path(result.stdout.strip())


def committed_copy(folder):
    """A Git repository in FOLDER holding the sources as one commit."""
    def not_sources(parent, names):
        top = Path(parent) == support.SOURCE_DIR
        return [name for name in names
                if (top and name in (".git", "build", "dist"))
                or (Path(parent, name) / "CMakeCache.txt").exists()]

    shutil.copytree(support.SOURCE_DIR, folder, symlinks=True, ignore=not_sources)
    environment = {**os.environ, "GIT_AUTHOR_NAME": "Vimo", "GIT_AUTHOR_EMAIL": "vimo@example.com",
                   "GIT_COMMITTER_NAME": "Vimo", "GIT_COMMITTER_EMAIL": "vimo@example.com"}
    for command in (["init", "-q"], ["add", "-A"], ["commit", "-q", "-m", "Release"]):
        subprocess.run(["git", "-c", "init.defaultBranch=main", *command], cwd=folder,
                       env=environment, check=True, capture_output=True)
    # What gitlab-ci-local keeps in the folder it runs in.
    with open(folder / ".git/info/exclude", "a") as exclude:
        exclude.write("/.gitlab-ci-local/\n")
    return folder


class GitHubActions(unittest.TestCase):
    def test_workflow_meets_the_engines_schema(self):
        validator = ci_tools() / "action-validator"
        workflow = EXAMPLES / "github-release.yml"
        result = support.run([validator, workflow])
        self.assertEqual(result.returncode, 0, support.output_of(result))
        # The validator does check: a misspelt key of the same file is refused.
        broken = support.fresh_work_dir() / "broken.yml"
        broken.write_text(workflow.read_text().replace("runs-on:", "runs_on:", 1))
        result = support.run([validator, broken])
        self.assertNotEqual(result.returncode, 0, support.output_of(result))
        self.assertIn("runs_on", result.stdout + result.stderr)


class GitLabCi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runner = ci_tools() / "gitlab-ci-local"
        work = support.fresh_work_dir()
        cls.repo = committed_copy(work / "repo")
        # The list and the key lie outside the checkout, where the engine writes its File
        # variables.
        tenants = work / "tenants.txt"
        tenants.write_text("".join(f"{slug}\n" for slug in TENANTS))
        cls.password = password = "Pw-" + os.urandom(9).hex()
        pki = signing.Pki(work / "pki", password)
        cls.pipeline = cls.run_pipeline(
            "examples/ci/gitlab-ci.yml",
            f"VIMO_TENANTS={tenants}", f"VIMO_SIGN_PKCS12={pki.p12}",
            f"VIMO_SIGN_PASSWORD={password}", f"VIMO_CA={pki.ca}")
        (work / "pipeline.log").write_text(support.output_of(cls.pipeline))

    @classmethod
    def run_pipeline(cls, ci_file, *variables, isolated=True):
        command = [cls.runner, "--file", ci_file]
        if isolated:
            command.append("--shell-isolation")
        for variable in variables:
            command += ["--variable", variable]
        return support.run(command, cwd=cls.repo, env={**os.environ, "NO_COLOR": "1"})

    def job_folder(self, job):
        return self.repo / ".gitlab-ci-local/builds" / job

    def test_shards_merge_verify_and_one_artefact_per_bundle(self):
        output = support.output_of(self.pipeline)
        self.assertEqual(self.pipeline.returncode, 0, output)
        for job in ("build: [1/2]", "build: [2/2]", "merge", "verify"):
            self.assertRegex(output, rf"(?m)^\s*PASS\b.* {re.escape(job)}\s*$")
        self.assertRegex(output, r"(?m)^verify\s*> verify-release: \S*dist is intact, signed and built")
        self.assertNotIn(self.password, output)

        # Each part built its share of the release, and the merge made the whole.
        merged = self.job_folder("merge") / "dist"
        self.assertEqual(sorted(p.name for p in merged.glob("*.exe")),
                         sorted(f"{name}.exe" for name in LAUNCHERS))
        self.assertEqual(sorted(p.name for p in (merged / "bundles").iterdir()), LAUNCHERS)
        for part in ("part-1", "part-2"):
            buildinfo = (self.job_folder("merge") / part / "BUILDINFO").read_text()
            self.assertIn(f"shard {part[-1]}/2", buildinfo)
            self.assertIn("source clean", buildinfo)

        # The merge links the bundles' files to the release's again: no room is used twice.
        for name in LAUNCHERS:
            for suffix in (".exe", ".msi", ".per-machine.msi"):
                with self.subTest(file=f"{name}{suffix}"):
                    self.assertTrue(os.path.samefile(merged / f"{name}{suffix}",
                                                     merged / "bundles" / name / f"{name}{suffix}"))

        # The child pipeline: one job per bundle, whose artefact is that bundle alone. Its jobs
        # take the merge job's artefacts from the parent pipeline, which gitlab-ci-local cannot
        # fetch: they run in the folder where it left them instead.
        child = self.repo / "bundles.gitlab-ci.yml"
        self.assertEqual(sorted(re.findall(r"(?m)^([^\s:]+):$", child.read_text())), LAUNCHERS)
        result = self.run_pipeline(child.name, isolated=False)
        self.assertEqual(result.returncode, 0, support.output_of(result))
        self.assertEqual(support.output_of(result).count(": OK"), 5 * len(LAUNCHERS))
        for name in LAUNCHERS:
            with self.subTest(bundle=name):
                artefact = self.repo / ".gitlab-ci-local/artifacts" / name
                self.assertEqual(sorted(str(p.relative_to(artefact)) for p in artefact.rglob("*")
                                        if p.is_file()),
                                 sorted(f"dist/bundles/{name}/{file}" for file in [
                                     f"{name}.exe", f"{name}.msi", f"{name}.per-machine.msi",
                                     "BUILDINFO", "PACKAGES.json", "SHA256SUMS"]))


if __name__ == "__main__":
    engine = sys.argv.pop(1)
    unittest.main(defaultTest={"github": "GitHubActions", "gitlab": "GitLabCi"}[engine])
