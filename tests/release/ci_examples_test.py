#!/usr/bin/env python3
"""The CI examples of examples/ci/, checked offline with tools made for their engines:

    ci_examples_test.py github    the GitHub Actions workflow against the engine's schema
    ci_examples_test.py gitlab    the GitLab CI pipeline run end to end by gitlab-ci-local
    ci_examples_test.py read      both read: when they run, where the secrets go (job by job:
                                  environments, secrets, no shell that starts a program
                                  holding one), the verify and deliver steps' options, the
                                  version; and the docs' local run's temporary folder

The GitHub workflow is read: it runs on release tags and by hand only, each secret reaches only
the jobs and steps that need it (the signing password never the step that runs the tools),
and its build step, run by bash with the tools it calls stood in for, makes the version from
the tag or refuses the tag in one line.

The GitLab pipeline runs as it is, in gitlab-ci-local's shell mode with artefact isolation
(each job in a copy of the commit's files; artefacts carried between jobs by rsync, which
breaks hard links as an upload and download does), on a committed copy of the sources, with
the command lines that docs/releasing.md gives (a scratch clone beside the checkout, which
stays as it was): a tag pipeline of v1.2.3, three build shards of a release of five launchers,
signed with a test key whose password comes in a file, the merge, three verify shards, and
three delivery batches, each bundle one file of a delivery artefact. No slug of the list may
show in any job's log, job name or artefact name. Its workflow rules are read too: no
pipeline for a push to a branch or a merge request.

tools/install-ci-tools installs the tools from npm into build/ci-tools/; where npm cannot reach
its registry the test is skipped (exit code 77).
"""

import base64
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest
from pathlib import Path

import yaml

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


def github_workflow():
    return yaml.safe_load((EXAMPLES / "github-release.yml").read_text())


def secrets_in(value):
    return set(re.findall(r"secrets\.(\w+)", yaml.safe_dump(value)))


class GitHubWorkflowRead(unittest.TestCase):
    def test_it_runs_on_release_tags_and_by_hand_only(self):
        workflow = github_workflow()
        # YAML 1.1 reads the key "on" as true.
        triggers = workflow.get("on", workflow.get(True))
        self.assertEqual(set(triggers), {"push", "workflow_dispatch"}, triggers)
        self.assertEqual(list(triggers["push"]), ["tags"], "a push to a branch starts a release")
        for pattern in triggers["push"]["tags"]:
            self.assertRegex(pattern, r"^v")
        self.assertEqual(workflow["concurrency"]["cancel-in-progress"], False)

    def test_each_secret_reaches_only_the_jobs_and_steps_that_need_it(self):
        workflow = github_workflow()
        self.assertEqual(secrets_in(workflow.get("env", {})), set(), "a secret for every job")
        jobs = workflow["jobs"]
        self.assertEqual({name for name, job in jobs.items() if "environment" in job}, {"build"})
        self.assertEqual(jobs["build"]["environment"], "release-signing")
        allowed = {"VIMO_SIGN_PASSWORD": {"build"}, "VIMO_SIGN_PKCS12_BASE64": {"build"},
                   "VIMO_TENANTS_KEY": {"build"}, "VIMO_RECEIPT_KEY": {"verify", "deliver"},
                   "VIMO_ARTIFACT_KEY": set(jobs)}
        found = {}
        for name, job in jobs.items():
            self.assertEqual(secrets_in(job.get("env", {})), set(),
                             f"job {name} gives a secret to each of its steps")
            for step in job["steps"]:
                self.assertEqual(secrets_in(step.get("run", "")), set(),
                                 f"a secret written into the script of {name}")
                for secret in secrets_in(step.get("env", {})):
                    found.setdefault(secret, set()).add(name)
                    if secret == "VIMO_SIGN_PASSWORD":
                        # The step that holds the password starts no program while it does.
                        before = step["run"].split("unset VIMO_SIGN_PASSWORD")[0]
                        self.assertNotRegex(before, r"tools/|\|")
        for secret, jobs_with in found.items():
            self.assertLessEqual(jobs_with, allowed.get(secret, set()), secret)
        self.assertEqual(found.get("VIMO_SIGN_PASSWORD"), {"build"})
        self.assertEqual(found.get("VIMO_RECEIPT_KEY"), {"verify", "deliver"})
        # The step that runs build-tenants holds no secret at all.
        build = [step for step in jobs["build"]["steps"]
                 if "tools/build-tenants" in step.get("run", "")]
        self.assertEqual(len(build), 1)
        self.assertEqual(secrets_in(build[0].get("env", {})), set())

    def build_step(self, tag):
        """The build step's script, run by bash with the tools it calls stood in for: the
        arguments and password file build-tenants was given, or None; and the run."""
        workflow = github_workflow()
        step = next(step for step in workflow["jobs"]["build"]["steps"]
                    if "tools/build-tenants" in step.get("run", ""))
        self.assertEqual(step["env"]["TAG"],
                         "${{ github.ref_type == 'tag' && github.ref_name || '' }}")
        work = support.fresh_work_dir()
        (work / "tools").mkdir()
        os.symlink(support.SOURCE_DIR / "tools/ci-release", work / "tools/ci-release")
        stand_in = work / "tools/build-tenants"
        stand_in.write_text('#!/bin/sh\nprintf "%s\\n" "password $VIMO_SIGN_PASSWORD_FILE" '
                            '"$@" >"$RUNNER_TEMP/called"\n')
        stand_in.chmod(0o755)
        env = {"PATH": os.environ["PATH"], "RUNNER_TEMP": str(work), "TAG": tag,
               "SHARD": "1/3", "PART": "part-1", "VIMO_TIMESTAMP_URL": "",
               **{k: str(v) for k, v in workflow["env"].items()}}
        result = subprocess.run(["bash", "--noprofile", "--norc", "-eo", "pipefail", "-c",
                                 step["run"]], cwd=work, env=env, capture_output=True,
                                text=True, check=False)
        called = work / "called"
        return (called.read_text().splitlines() if called.exists() else None), result

    def test_the_tag_makes_the_version_or_stops_the_build_in_one_line(self):
        arguments, result = self.build_step("v1.2.3")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("-DVIMO_VERSION=1.2.3", arguments)
        self.assertRegex(arguments[0], r"^password /.*/sign-password$")
        # By hand on a branch: the workflow's own VIMO_VERSION (empty: the project's).
        arguments, result = self.build_step("")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse([a for a in arguments if a.startswith("-DVIMO_VERSION")], arguments)
        for tag in ("v1.2", "1.2.3", "v1.2.3-rc1", "v01.2.3"):
            with self.subTest(tag=tag):
                arguments, result = self.build_step(tag)
                self.assertNotEqual(result.returncode, 0)
                self.assertIsNone(arguments, "built despite a tag that makes no version")
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn(f'the tag "{tag}" makes no version', result.stderr)


def gitlab_workflow_runs(rules, variables):
    """Whether GitLab starts a pipeline for VARIABLES under the workflow RULES: the first rule
    whose "if" holds decides, by its "when"; no rule holding, no pipeline. Only the forms of
    expression the example uses are read; any other fails the test, which must then learn it."""
    def atom(text):
        text = text.strip()
        found = re.fullmatch(r"\$(\w+)\s*(==|!=)\s*\"([^\"]*)\"", text)
        if found:
            equal = variables.get(found[1]) == found[3]
            return equal if found[2] == "==" else not equal
        found = re.fullmatch(r"\$(\w+)\s*=~\s*/(.*)/", text)
        if found:
            return re.search(found[2], variables.get(found[1], "")) is not None
        found = re.fullmatch(r"\$(\w+)", text)
        if found:
            return bool(variables.get(found[1]))
        raise AssertionError(f"the test reads no rule such as {text!r}")

    def holds(expression):
        return any(all(atom(part) for part in alternative.split("&&"))
                   for alternative in expression.split("||"))

    for rule in rules:
        if "if" not in rule or holds(rule["if"]):
            return rule.get("when", "always") != "never"
    return False


class GitLabWorkflowRead(unittest.TestCase):
    def test_no_pipeline_for_a_push_to_a_branch_or_a_merge_request(self):
        rules = yaml.safe_load((EXAMPLES / "gitlab-ci.yml").read_text())["workflow"]["rules"]
        cases = [
            ("a push to a branch", {"CI_PIPELINE_SOURCE": "push", "CI_COMMIT_BRANCH": "main",
                                    "CI_COMMIT_REF_NAME": "main"}, False),
            ("a merge request", {"CI_PIPELINE_SOURCE": "merge_request_event",
                                 "CI_COMMIT_REF_NAME": "feature"}, False),
            ("a schedule", {"CI_PIPELINE_SOURCE": "schedule", "CI_COMMIT_BRANCH": "main"}, False),
            ("a tag that is no release's", {"CI_PIPELINE_SOURCE": "push",
                                            "CI_COMMIT_TAG": "nightly"}, False),
            ("a release tag", {"CI_PIPELINE_SOURCE": "push", "CI_COMMIT_TAG": "v1.2.0"}, True),
            ("by hand", {"CI_PIPELINE_SOURCE": "web", "CI_COMMIT_BRANCH": "main"}, True),
            ("by the API", {"CI_PIPELINE_SOURCE": "api", "CI_COMMIT_BRANCH": "main"}, True),
        ]
        for title, variables, runs in cases:
            with self.subTest(title):
                self.assertEqual(gitlab_workflow_runs(rules, variables), runs)

    def test_the_rules_reader_has_teeth(self):
        # A rule that lets every pipeline through, or none at all, is seen as such.
        push = {"CI_PIPELINE_SOURCE": "push", "CI_COMMIT_BRANCH": "main"}
        self.assertTrue(gitlab_workflow_runs([{"when": "always"}], push))
        self.assertTrue(gitlab_workflow_runs([{"if": "$CI_COMMIT_BRANCH"}], push))
        self.assertFalse(gitlab_workflow_runs(
            [{"if": '$CI_PIPELINE_SOURCE == "push"', "when": "never"}, {"when": "always"}], push))


class LocalRunRead(unittest.TestCase):
    """docs/releasing.md's local run of the GitLab pipeline, its lines run as they are with
    gitlab-ci-local stood in for: its temporary folder is private while the run goes, and gone
    after it, however it ends."""

    def test_the_runs_temporary_folder_is_private_and_gone_however_the_run_ends(self):
        text = (support.SOURCE_DIR / "docs/releasing.md").read_text()
        section = text[text.index("#### Running the GitLab pipeline on this machine"):]
        block = re.search(r"(?ms)^\(\n.*?^\)\n", section).group(0)
        for how in ("done", signal.SIGINT, signal.SIGTERM):
            with self.subTest(how=str(how)):
                work = Path(self.enterContext(tempfile.TemporaryDirectory()))
                checkout, clone = work / "checkout", work / "vimo-ci-run"
                clone.mkdir()
                stand_in = checkout / "build/ci-tools/node_modules/.bin/gitlab-ci-local"
                stand_in.parent.mkdir(parents=True)
                stand_in.write_text(
                    "#!/bin/sh\n"
                    'echo secret >"$TMPDIR/VIMO_TENANTS"\n'
                    f'stat -c %a "$TMPDIR" >{work}/mode\n'
                    + ("exit 0\n" if how == "done" else "exec sleep 600\n"))
                stand_in.chmod(0o755)
                run = subprocess.Popen(["bash", "-c", block], cwd=checkout,
                                       start_new_session=True)
                if how != "done":
                    # Ctrl-C, or a TERM, reaches the whole foreground group.
                    self.assertTrue(until(lambda: (work / "mode").exists()
                                          and (work / "mode").read_text().endswith("\n")))
                    os.killpg(run.pid, how)
                run.wait(timeout=120)
                self.assertTrue(until(lambda: not (clone / ".tmp").exists()),
                                sorted(map(str, clone.rglob("*"))))
                self.assertEqual((work / "mode").read_text().strip(), "700")


def until(condition, seconds=60.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)
    return True


class GitLabCi(unittest.TestCase):
    TAG = "v1.2.3"

    @classmethod
    def setUpClass(cls):
        cls.runner = ci_tools() / "gitlab-ci-local"
        work = support.fresh_work_dir()
        cls.checkout = committed_copy(work / "repo")
        # The list, the key and its password lie outside the checkout, where the engine
        # writes its File variables.
        tenants = work / "tenants.txt"
        tenants.write_text("".join(f"{slug}\n" for slug in TENANTS))
        cls.password = password = "Pw-" + os.urandom(9).hex()
        password_file = work / "sign-password"
        password_file.write_text(password + "\n")
        pki = signing.Pki(work / "pki", password)
        receipt_key = work / "receipt-key"
        receipt_key.write_text(os.urandom(16).hex() + "\n")
        # The lines of docs/releasing.md's "Running the GitLab pipeline on this machine": a
        # scratch clone beside the checkout, so that the run leaves nothing in the checkout,
        # and the variables in a file of that clone, so that no command line holds a secret.
        cls.repo = cls.scratch_clone(work / "release-run")
        cls.status_before = cls.status()
        # The files by their paths, as plain variables: gitlab-ci-local copies a file that a
        # variable names into /tmp, readable by all, whatever TMPDIR says.
        cls.variables = {"VIMO_TENANTS": cls.path(tenants), "VIMO_SIGN_PKCS12": cls.path(pki.p12),
                         "VIMO_SIGN_PASSWORD_FILE": cls.path(password_file),
                         "VIMO_CA": cls.path(pki.ca),
                         "VIMO_SIGNER": signing.fingerprint(pki.folder / "sign.pem"),
                         "VIMO_RECEIPT_KEY_FILE": cls.path(receipt_key)}
        cls.private_modes, cls.secret_copies = [], set()
        # This run's own: the password and the key (the list is every run's of this test).
        cls.secrets = {password.encode(), pki.p12.read_bytes()}
        cls.pipeline = cls.run_pipeline("examples/ci/gitlab-ci.yml", cls.TAG)
        (work / "pipeline.log").write_text(support.output_of(cls.pipeline))

    @staticmethod
    def path(file):
        return f'{{type: variable, values: {{"*": {file}}}}}'

    @classmethod
    def watch_for_copies(cls, stop):
        """Until STOP is set: every copy of the run's secret files that gitlab-ci-local's File
        variables would leave in /tmp (it writes them there, whatever TMPDIR says, and would
        copy the list with them)."""
        while not stop.wait(1):
            for copy in Path("/tmp").glob("gitlab-ci-local-file-variables-*/VIMO_*"):
                try:
                    data = copy.read_bytes()
                except OSError:
                    continue
                if any(secret in data for secret in cls.secrets):
                    cls.secret_copies.add(copy)

    @classmethod
    def status(cls):
        """git status of the checkout, ignored files too (a copy of a developer's checkout may
        hold some already)."""
        return subprocess.run(["git", "status", "--porcelain", "--ignored",
                               "--untracked-files=all"], cwd=cls.checkout, capture_output=True,
                              text=True, check=True).stdout

    @classmethod
    def scratch_clone(cls, folder):
        subprocess.run(["git", "clone", "-q", cls.checkout, folder], check=True,
                       capture_output=True)
        return folder

    @classmethod
    def run_pipeline(cls, ci_file, tag, jobs=(), repo=None):
        repo = repo or cls.repo
        (repo / ".gitlab-ci-local-variables.yml").write_text("".join(
            f"{name}: {value}\n" for name, value in {"CI_COMMIT_TAG": tag, **cls.variables}
            .items()))
        # gitlab-ci-local takes a relative --cwd only.
        command = [cls.runner, "--cwd", os.path.relpath(repo, cls.checkout), "--file",
                   ci_file, "--shell-isolation"]
        command += jobs
        cls.command = command
        # The run's temporary files in a folder of the clone that only its owner reads, gone
        # after the run, as the docs' trap removes it.
        private = repo / ".tmp"
        private.mkdir(mode=0o700)
        stop = threading.Event()
        watcher = threading.Thread(target=cls.watch_for_copies, args=(stop,))
        watcher.start()
        try:
            # Run from the top of the checkout, as the docs say.
            return support.run(command, cwd=cls.checkout,
                               env={**os.environ, "NO_COLOR": "1", "TMPDIR": str(private)})
        finally:
            stop.set()
            watcher.join()
            cls.private_modes.append(private.stat().st_mode & 0o777)
            shutil.rmtree(private)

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
            delivery = self.artefacts(f"deliver: [{k}/3]") / f"delivery/{k}-of-3"
            # The artefacts of every batch, copied into the clone, keep each its own index.
            self.assertEqual((self.repo / f"delivery/{k}-of-3/INDEX").read_bytes(),
                             (delivery / "INDEX").read_bytes())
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
                                         "VimoDiagnose.exe", "BUILDINFO", "PACKAGES.json",
                                         "SHA256SUMS"]))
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

    def test_the_checkout_stays_as_it_was_and_no_command_line_holds_the_password(self):
        self.assertEqual(self.pipeline.returncode, 0, support.output_of(self.pipeline))
        self.assertEqual(self.status(), self.status_before)
        self.assertNotIn(".gitlab-ci-local", self.status_before)
        self.assertNotIn(self.password, " ".join(map(str, self.command)))
        # The run's temporary folder stayed private, and no copy of the key, its password or
        # the list was left in the system's.
        self.assertEqual(set(self.private_modes), {0o700})
        self.assertEqual(self.secret_copies, set())

    def test_the_tag_makes_the_version(self):
        self.assertEqual(self.pipeline.returncode, 0, support.output_of(self.pipeline))
        with tarfile.open(self.artefacts("merge") / "release.tar") as release:
            buildinfo = release.extractfile("dist/BUILDINFO").read().decode()
            packages = release.extractfile("dist/PACKAGES.json").read().decode()
        self.assertIn("-DVIMO_VERSION=1.2.3\n", buildinfo)
        self.assertIn('"1.2.3"', packages)
        self.assertNotIn('"1.0.0"', packages)

    def test_a_tag_that_makes_no_version_stops_the_build_in_one_line(self):
        # In a clone of its own: the pipeline's run keeps its logs and artefacts.
        repo = self.scratch_clone(self.repo.parent / "bad-tag-run")
        result = self.run_pipeline("examples/ci/gitlab-ci.yml", "v1.2", jobs=["build: [1/3]"],
                                   repo=repo)
        output = support.output_of(result)
        self.assertNotEqual(result.returncode, 0, output)
        self.assertRegex(output, r"(?m)^\s*FAIL\b.* build: \[1/3\]\s*$")
        # gitlab-ci-local shows a failed job's error lines twice: once as the job said them.
        said = {line.split(">", 1)[1].strip() for line in output.splitlines()
                if "ci-release:" in line}
        self.assertEqual(len(said), 1, output)
        self.assertRegex(said.pop(), r'^ci-release: the tag "v1\.2" makes no version: ')
        self.assertNotIn("build-tenants:", output)

    def test_without_every_verify_receipt_nothing_is_delivered(self):
        # The last verify job's receipt lost: delivery job 1 run again, alone, must fail
        # before it delivers anything.
        self.assertEqual(self.pipeline.returncode, 0, support.output_of(self.pipeline))
        receipt = self.artefacts("verify: [3/3]") / "receipts/verify-3-of-3.txt"
        receipt.unlink()
        delivery = self.artefacts("deliver: [1/3]") / "delivery"
        shutil.rmtree(delivery)
        shutil.rmtree(self.repo / "delivery")
        # The job's folder of the first run still holds every receipt: it starts afresh.
        shutil.rmtree(self.repo / ".gitlab-ci-local/builds" / delivery.parent.name)
        result = self.run_pipeline("examples/ci/gitlab-ci.yml", self.TAG, jobs=["deliver: [1/3]"])
        # gitlab-ci-local takes job names as arguments; the artefacts of the jobs that this
        # one needs come from the first run.
        output = support.output_of(result)
        self.assertNotEqual(result.returncode, 0, output)
        # The job itself ran and failed: gitlab-ci-local did not refuse to start it.
        self.assertRegex(output, r"(?m)^\s*FAIL\b.* deliver: \[1/3\]\s*$")
        self.assertFalse(any(delivery.rglob("*.tar")), output)
        self.assertFalse((self.repo / "delivery/1-of-3").exists(), output)


class GitLabCommandSigned(unittest.TestCase):
    """One build job of the GitLab pipeline signing through a signing command: the stand-in
    service of the release tests (openssl with a local key, 0.3 s late), its settings and
    credential in the job's variables, which only the command gets."""

    TAG = "v1.2.4"
    scratch_clone = classmethod(GitLabCi.scratch_clone.__func__)
    run_pipeline = classmethod(GitLabCi.run_pipeline.__func__)
    watch_for_copies = classmethod(GitLabCi.watch_for_copies.__func__)
    path = staticmethod(GitLabCi.path)
    artefacts = GitLabCi.artefacts
    private_modes, secret_copies, secrets = [], set(), set()

    @classmethod
    def setUpClass(cls):
        cls.runner = ci_tools() / "gitlab-ci-local"
        work = support.WORK_DIR / "command-signed"
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        cls.checkout = committed_copy(work / "repo")
        tenants = work / "tenants.txt"
        tenants.write_text("".join(f"{slug}\n" for slug in TENANTS))
        cls.pki = pki = signing.Pki(work / "pki", "unused-" + os.urandom(6).hex())
        chain = work / "sign-chain.pem"
        chain.write_bytes((pki.folder / "sign.pem").read_bytes() + pki.ca.read_bytes())
        cls.service = signing.SigningCommand(work / "service")
        cls.repo = cls.scratch_clone(work / "release-run")
        service = cls.service.environment(pki.folder / "sign.key", delay=0.3)
        # Paths as plain variables, so that gitlab-ci-local copies none of them into /tmp.
        service["STANDIN_KEY"] = cls.path(service["STANDIN_KEY"])
        cls.variables = {"VIMO_TENANTS": cls.path(tenants),
                         "VIMO_SIGN_COMMAND": cls.path(cls.service.path),
                         "VIMO_SIGN_CHAIN": cls.path(chain), **service}
        cls.pipeline = cls.run_pipeline("examples/ci/gitlab-ci.yml", cls.TAG,
                                        jobs=["build: [1/3]"])
        (work / "pipeline.log").write_text(support.output_of(cls.pipeline))

    def test_the_part_is_signed_through_the_command(self):
        output = support.output_of(self.pipeline)
        self.assertEqual(self.pipeline.returncode, 0, output)
        self.assertIn("== Signing with the signing command", output)
        part = self.repo / "unsealed"
        part.mkdir()
        tar = self.artefacts("build: [1/3]") / "part-1.tar"
        subprocess.run(["tar", "-xf", tar, "-C", part], check=True)
        files = sorted(part.glob("part-1/*.exe")) + sorted(part.glob("part-1/*.msi"))
        # Shard 1 of 3 of five launchers: two, each an exe and two packages; and the
        # diagnostic, which the part that holds Vimo ships.
        self.assertEqual(len(files), 7, output)
        self.assertIn("VimoDiagnose.exe", [file.name for file in files])
        self.assertGreaterEqual(self.service.calls(), len(files) + 1)
        for file in files:
            with self.subTest(file=file.name):
                result = support.run(["osslsigncode", "verify", "-CAfile", self.pki.ca, "-in",
                                      file])
                self.assertEqual(result.returncode, 0, support.output_of(result))
                self.assertIn("Subject: /CN=Vimo Test Publisher", result.stdout)


# What each job of the CI examples gets: its environment (None: none), and the secrets that
# reach it (GitHub: the secrets its steps name; GitLab: the File variables of its
# environment's scope, as the example's header lists them).
GITHUB_JOBS = {
    "build": ("release-signing", {"VIMO_TENANTS_KEY", "VIMO_SIGN_PKCS12_BASE64",
                                  "VIMO_SIGN_PASSWORD", "VIMO_ARTIFACT_KEY"}),
    "merge": (None, {"VIMO_ARTIFACT_KEY"}),
    "verify": (None, {"VIMO_ARTIFACT_KEY", "VIMO_RECEIPT_KEY"}),
    "deliver": (None, {"VIMO_ARTIFACT_KEY", "VIMO_RECEIPT_KEY"}),
}
GITLAB_JOBS = {
    "build": ("release-signing", {"VIMO_TENANTS", "VIMO_SIGN_PKCS12", "VIMO_SIGN_PASSWORD_FILE"}),
    "merge": (None, set()),
    "verify": ("release-receipts", {"VIMO_RECEIPT_KEY_FILE"}),
    "deliver": ("release-receipts", {"VIMO_RECEIPT_KEY_FILE"}),
}
# All a step that holds a secret may do: write it into a file with the shell's own commands.
SECRET_LINE = re.compile(r'umask 077|printf \'%s\' "\$(\w+)" >"\$RUNNER_TEMP/[\w.-]+"')
SIGNER = '--signer "$VIMO_SIGNER"'


def logical_lines(script):
    return script.replace("\\\n", " ").splitlines()


def runs(script, command):
    """The lines of SCRIPT that run COMMAND (tools/verify-release, ...)."""
    return [line for line in logical_lines(script)
            if re.search(rf"(^|[\s;&|]){re.escape(command)}(\s|$)", line)]


def github_problems(text):
    """What is wrong with the GitHub workflow TEXT, job by job: its environment and secrets,
    a step that holds a secret and starts a program, and the options of the verify and
    deliver steps."""
    workflow = yaml.safe_load(text)
    problems = []
    jobs = workflow["jobs"]
    if set(jobs) != set(GITHUB_JOBS):
        problems.append(f"jobs {sorted(jobs)}")
    if secrets_in(workflow.get("env", {})):
        problems.append("a secret in the workflow's env")
    for name, (environment, secrets) in GITHUB_JOBS.items():
        job = jobs.get(name, {"steps": []})
        if job.get("environment") != environment:
            problems.append(f"{name}: environment {job.get('environment')}")
        if secrets_in(job.get("env", {})):
            problems.append(f"{name}: a secret in the job's env, so in every step's shell")
        got = set()
        for step in job["steps"]:
            held = secrets_in(step.get("env", {}))
            got |= held | secrets_in(step.get("with", {}))
            if secrets_in(step.get("run", "")):
                problems.append(f"{name}: a secret written into a script")
            if held and ("uses" in step or not all(
                    SECRET_LINE.fullmatch(line.strip())
                    for line in step["run"].splitlines() if line.strip())):
                problems.append(f"{name}: a step holding {sorted(held)} starts a program")
        if got != secrets:
            problems.append(f"{name}: secrets {sorted(got)}")
    scripts = {name: [step.get("run", "") for step in job["steps"]]
               for name, job in jobs.items()}

    def has_signer(job, script):
        return any("VIMO_SIGNER" in step.get("env", {}) for step in jobs[job]["steps"]
                   if step.get("run") == script)
    return problems + step_problems(scripts, has_signer)


def gitlab_problems(text):
    """The same for the GitLab pipeline TEXT; its secrets are the variables its header lists
    with an environment scope, each of which must be of type File."""
    pipeline = yaml.safe_load(text)
    problems = []
    scopes = {}
    for variable, description in re.findall(r"(?m)^#   (VIMO_\w+)\s+(.*(?:\n#  {5,}.*)*)",
                                            text):
        scope = re.search(r'environment scope "([\w-]+)"', description)
        if scope:
            scopes.setdefault(scope[1], set()).add(variable)
            if "type File" not in description:
                problems.append(f"{variable}: a secret that is no File variable lies in the "
                                "environment of every shell of its jobs")
    secrets = set().union(*scopes.values()) if scopes else set()
    for name, (environment, expected) in GITLAB_JOBS.items():
        job = pipeline.get(name, {})
        got = job.get("environment", {}).get("name")
        if got != environment:
            problems.append(f"{name}: environment {got}")
        if scopes.get(got, set()) != expected:
            problems.append(f"{name}: secrets {sorted(scopes.get(got, set()))}")
        if set(job.get("variables", {})) & secrets:
            problems.append(f"{name}: a secret among the job's variables")
    if set(pipeline.get("variables", {})) & secrets:
        problems.append("a secret among the pipeline's variables")
    scripts = {name: ["\n".join(pipeline[name].get("script", []))]
               for name in GITLAB_JOBS if name in pipeline}
    return problems + step_problems(scripts, lambda job, script: True)


def step_problems(scripts, has_signer):
    """The options of the verify and deliver steps: each verify pins the signer (with --ca);
    each deliver job's gate pins it too, and its delivery passes the receipts it checked.
    HAS_SIGNER(job, script): whether VIMO_SIGNER reaches that script."""
    problems = []
    for script in scripts.get("verify", []):
        if runs(script, "tools/verify-release") and (
                SIGNER not in script or not has_signer("verify", script)):
            problems.append("verify: tools/verify-release without --signer")
    gates = delivered = 0
    for script in scripts.get("deliver", []):
        for line in runs(script, "tools/verify-release"):
            gates += 1
            if "--receipts" not in line or SIGNER not in script \
                    or not has_signer("deliver", script):
                problems.append("deliver: the gate without --receipts and --signer")
        for line in runs(script, "tools/ci-release"):
            if " deliver " in line:
                delivered += 1
                if "--receipts" not in line:
                    problems.append("deliver: tools/ci-release deliver without --receipts")
    if (gates, delivered) != (1, 1):
        problems.append(f"deliver: {gates} gates, {delivered} deliveries")
    return problems


class SecretsAndPinsRead(unittest.TestCase):
    """Both CI examples read as code, job by job: which environment and secrets each job
    gets, that no shell that starts a program holds a secret, and the options that the
    verify and deliver steps pass."""

    def test_each_job_gets_its_secrets_and_its_steps_their_options(self):
        for name, problems in (("github-release.yml", github_problems),
                               ("gitlab-ci.yml", gitlab_problems)):
            with self.subTest(example=name):
                self.assertEqual(problems((EXAMPLES / name).read_text()), [])

    def test_each_slip_is_caught(self):
        github = (EXAMPLES / "github-release.yml").read_text()
        gitlab = (EXAMPLES / "gitlab-ci.yml").read_text()
        verify, deliver = gitlab.index("\nverify:"), gitlab.index("\ndeliver:")
        slips = [
            ("GitHub verify without the signer", github_problems,
             github.replace(' --signer "$VIMO_SIGNER")', ')')),
            ("GitLab verify in release-signing", gitlab_problems,
             gitlab[:verify] + gitlab[verify:].replace("name: release-receipts",
                                                       "name: release-signing", 1)),
            ("GitHub's receipt key in the verify step's shell", github_problems,
             github.replace("          SHARD: ${{ matrix.shard }}/",
                            "          VIMO_RECEIPT_KEY: ${{ secrets.VIMO_RECEIPT_KEY }}\n"
                            "          SHARD: ${{ matrix.shard }}/", 1)),
            ("GitHub's secrets step starts a program", github_problems,
             github.replace('"$RUNNER_TEMP/receipt-key"\n',
                            '"$RUNNER_TEMP/receipt-key"\n          chmod 600 x\n', 1)),
            ("GitLab's receipt key a plain variable", gitlab_problems,
             gitlab.replace("VIMO_RECEIPT_KEY_FILE  type File, protected,",
                            "VIMO_RECEIPT_KEY_FILE  masked, protected,")),
            ("GitHub deliver without the receipts", github_problems,
             re.sub(r"(tools/ci-release deliver[^\n]*?) --receipts \S+", r"\1", github)),
            ("GitLab deliver gate without the signer", gitlab_problems,
             gitlab[:deliver] + gitlab[deliver:].replace(SIGNER, "")),
        ]
        for title, problems, text in slips:
            with self.subTest(slip=title):
                self.assertNotEqual(problems(text), [])


if __name__ == "__main__":
    engine = sys.argv.pop(1)
    unittest.main(defaultTest={"github": "GitHubActions",
                               "gitlab": ["GitLabCi", "GitLabCommandSigned"],
                               "read": ["GitHubWorkflowRead", "GitLabWorkflowRead",
                                        "LocalRunRead", "SecretsAndPinsRead"]}[engine])
