#!/usr/bin/env python3
"""The CI examples of examples/ci/, checked offline with tools made for their engines:

    ci_examples_test.py github    the GitHub Actions workflow against the engine's schema
    ci_examples_test.py gitlab    the GitLab CI pipeline run end to end by gitlab-ci-local

The GitLab pipeline runs as it is, in gitlab-ci-local's shell mode with artefact isolation
(each job in a copy of the commit's files; artefacts carried between jobs by rsync, which
breaks hard links as an upload and download does), on a committed copy of the sources, with
the command lines that docs/releasing.md gives: three build shards of a release of five launchers,
signed with a test key whose password comes in as the engine's secret, the merge, three
verify shards, and three delivery batches, each bundle one file of a delivery artefact. No
slug of the list may show in any job's log, job name or artefact name.

tools/install-ci-tools installs the tools from npm into build/ci-tools/; where npm cannot reach
its registry the test is skipped (exit code 77).
"""

import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import release_support as support
import signing_support as signing

SKIPPED = 77
EXAMPLES = support.SOURCE_DIR / "examples/ci"
# Slugs that occur nowhere else, so that one seen in a log was printed from the list.
TENANTS = ["dorun", "globex", "initrode", "quuxley"]
LAUNCHERS = ["Vimo", *(f"Vimo-{slug}" for slug in TENANTS)]
# The pipeline's jobs, as gitlab-ci-local names them: three of each parallel job.
JOBS = [f"{job}: [{k}/3]" for job in ("build", "verify", "deliver") for k in (1, 2, 3)] + ["merge"]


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


    def test_job_count_is_independent_of_the_tenant_list(self):
        # Each matrix is a literal list of numbers, within the engine's 256 jobs per matrix:
        # none comes from the release's contents (a job's output), so 1,000 or 5,000 tenants
        # make the same jobs as 3. Artefacts are named by those numbers only.
        text = (EXAMPLES / "github-release.yml").read_text()
        self.assertNotIn("fromJSON", text)
        matrices = re.findall(r"(?m)^      matrix:\n(?:\s+#.*\n)*\s+(\w+): \[([\d, ]+)\]$", text)
        self.assertEqual([name for name, _ in matrices], ["shard", "shard", "batch"])
        for _, values in matrices:
            self.assertLessEqual(len(values.split(",")), 256)
        names = re.findall(r"(?m)^          name: (.*)$", text)
        self.assertIn("delivery-${{ matrix.batch }}-of-${{ strategy.job-total }}", names)
        for name in names:
            self.assertRegex(name, r"^[a-z-]*(\$\{\{ (matrix\.\w+|strategy\.job-total) \}\}[a-z-]*)*$")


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
        # The lines of docs/releasing.md's "Running the GitLab pipeline on this machine".
        cls.pipeline = cls.run_pipeline(
            "examples/ci/gitlab-ci.yml", "CI_PIPELINE_SOURCE=web",
            f"VIMO_TENANTS={tenants}", f"VIMO_SIGN_PKCS12={pki.p12}",
            f"VIMO_SIGN_PASSWORD={password}", f"VIMO_CA={pki.ca}")
        (work / "pipeline.log").write_text(support.output_of(cls.pipeline))

    @classmethod
    def run_pipeline(cls, ci_file, *variables, jobs=()):
        command = [cls.runner, "--file", ci_file, "--shell-isolation"]
        for variable in variables:
            command += ["--variable", variable]
        command += jobs
        return support.run(command, cwd=cls.repo, env={**os.environ, "NO_COLOR": "1"})

    def artefacts(self, job):
        """The folder of JOB's artefacts, named as gitlab-ci-local names it: each run of
        characters other than letters, digits, _ and - in base64url."""
        safe = re.sub(r"[^\w-]+", lambda m: base64.urlsafe_b64encode(m[0].encode()).decode()
                      .rstrip("="), job)
        return self.repo / ".gitlab-ci-local/artifacts" / safe

    def test_pipeline_passes_with_every_job_named_by_number(self):
        output = support.output_of(self.pipeline)
        self.assertEqual(self.pipeline.returncode, 0, output)
        for job in JOBS:
            self.assertRegex(output, rf"(?m)^\s*PASS\b.* {re.escape(job)}\s*$")
        self.assertNotIn(self.password, output)

        # Every verify job wrote its receipt, and each delivery job said what it holds.
        for k in (1, 2, 3):
            receipt = self.artefacts(f"verify: [{k}/3]") / f"receipts/verify-{k}-of-3.txt"
            self.assertTrue(receipt.is_file(), receipt)
        held = [int(n) for n in re.findall(r"deliver: batch \d of 3 holds (\d+) of the "
                                           rf"release's {len(LAUNCHERS)} bundles", output)]
        self.assertEqual(sorted(held), [1, 2, 2], output)

    def test_each_bundle_is_one_file_of_a_members_only_delivery(self):
        self.assertEqual(self.pipeline.returncode, 0, support.output_of(self.pipeline))
        index = {}
        for k in (1, 2, 3):
            delivery = self.artefacts(f"deliver: [{k}/3]") / "delivery"
            for line in (delivery / "INDEX").read_text().splitlines():
                name, file = line.split(" ")
                self.assertNotIn(name, index, "a bundle delivered twice")
                index[name] = delivery / file
            # The artefact holds its index and one file per bundle, nothing else.
            self.assertEqual(sorted(p.name for p in delivery.iterdir()),
                             sorted(["INDEX", *(p.name for n, p in index.items()
                                                if p.parent == delivery)]))
        self.assertEqual(sorted(index), LAUNCHERS)

        for name, archive in index.items():
            with self.subTest(bundle=name):
                # Fetched alone, the one file is that customer's whole bundle, intact.
                unpacked = Path(self.enterContext(tempfile.TemporaryDirectory()))
                result = support.run(["tar", "-xf", archive, "-C", unpacked])
                self.assertEqual(result.returncode, 0, support.output_of(result))
                bundle = unpacked / name
                self.assertEqual(sorted(p.name for p in unpacked.rglob("*") if p.is_file()),
                                 sorted([f"{name}.exe", f"{name}.msi", f"{name}.per-machine.msi",
                                         "BUILDINFO", "PACKAGES.json", "SHA256SUMS"]))
                check = support.run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=bundle)
                self.assertEqual(check.returncode, 0, support.output_of(check))
                # Its file name is the SHA-256 of its exe: it names no customer.
                exe_digest = hashlib.sha256((bundle / f"{name}.exe").read_bytes()).hexdigest()
                self.assertEqual(archive.name, f"{exe_digest}.tar")
                self.assertIn(f"bundle {name}", (bundle / "BUILDINFO").read_text())

        # The pipeline's artefacts are all restricted to the project's members.
        text = (self.repo / "examples/ci/gitlab-ci.yml").read_text()
        self.assertEqual(len(re.findall(r"(?m)^  artifacts:$", text)), 4)
        self.assertEqual(len(re.findall(r"(?m)^    access: developer$", text)), 4)

    def test_no_customer_named_in_a_log_a_job_name_or_an_artefact_name(self):
        logs = sorted((self.repo / ".gitlab-ci-local/output").glob("*.log"))
        self.assertEqual(len(logs), len(JOBS), [p.name for p in logs])
        texts = {"the pipeline's output": support.output_of(self.pipeline),
                 **{f"the log {p.name}": p.read_text(errors="replace") for p in logs}}
        # Artefacts by name: every file and folder that the jobs hand on.
        artefacts = self.repo / ".gitlab-ci-local/artifacts"
        texts["the artefacts' paths"] = "\n".join(
            str(p.relative_to(artefacts)) for p in artefacts.rglob("*"))
        texts["the artefacts' names"] = "\n".join(re.findall(
            r"(?m)^    name: (.*)$", (self.repo / "examples/ci/gitlab-ci.yml").read_text()))
        for slug in TENANTS:
            for what, text in texts.items():
                with self.subTest(slug=slug, where=what):
                    self.assertIsNone(re.search(rf"(?i){re.escape(slug)}", text),
                                      f"{slug} in {what}")

    def test_without_every_verify_receipt_nothing_is_delivered(self):
        # The last verify job's receipt lost: delivery job 1 run again, alone, must fail
        # before it delivers anything.
        self.assertEqual(self.pipeline.returncode, 0, support.output_of(self.pipeline))
        receipt = self.artefacts("verify: [3/3]") / "receipts/verify-3-of-3.txt"
        receipt.unlink()
        delivery = self.artefacts("deliver: [1/3]") / "delivery"
        shutil.rmtree(delivery)
        # The job's folder of the first run still holds every receipt: it starts afresh.
        shutil.rmtree(self.repo / ".gitlab-ci-local/builds" / delivery.parent.name)
        result = self.run_pipeline("examples/ci/gitlab-ci.yml", "CI_PIPELINE_SOURCE=web",
                                   jobs=["deliver: [1/3]"])
        # gitlab-ci-local takes job names as arguments; the artefacts of the jobs that this
        # one needs come from the first run.
        output = support.output_of(result)
        self.assertNotEqual(result.returncode, 0, output)
        # The job itself ran and failed: gitlab-ci-local did not refuse to start it.
        self.assertRegex(output, r"(?m)^\s*FAIL\b.* deliver: \[1/3\]\s*$")
        self.assertFalse(any(delivery.glob("*.tar")), output)


if __name__ == "__main__":
    engine = sys.argv.pop(1)
    unittest.main(defaultTest={"github": "GitHubActions", "gitlab": "GitLabCi"}[engine])
