"""Which sources the rebuild takes, decided before anything runs: the release's commit's
scripts run as the verifier, so only a commit that the verifier chose is taken, contained in
HEAD, in the one ref that --trust-ref names, or in the signed tag that --trust-tag names whose
SSH signature verifies against --trusted-signers alone. A tag that merely exists in the clone
counts for nothing: fetching a remote brings its tags along, unasked. A --trust-ref of a full
object id means that commit, as it does to git, never a ref that happens to bear that name.

Every git command runs through the git module: replace refs and grafts off, so that "contained
in" follows the commits' own parents, and no configuration of the clone's changes what git says.
"""

from __future__ import annotations

from dataclasses import dataclass
from pathlib import Path

from . import git as plain_git
from . import runner
from .voice import Refused

GIT_LIMIT = 120.0
NOTHING_RUN = "; nothing was run"


@dataclass
class Choice:
    """How the verifier chose the sources: at most one of these."""

    ref: str = ""
    tag: str = ""
    signers: Path | None = None


class Git:
    def __init__(self, repo: Path) -> None:
        self.repo = repo

    def run(self, *arguments: str) -> runner.Result:
        return plain_git.run(self.repo, *arguments, limit=GIT_LIMIT)

    def ok(self, *arguments: str) -> bool:
        return self.run(*arguments).returncode == 0

    def out(self, *arguments: str) -> str | None:
        result = self.run(*arguments)
        return result.text().strip() if result.returncode == 0 else None


def resolve_ref(git: Git, name: str, option: str, shown: str | None = None) -> str:
    """The one full ref name that NAME names, by git's rules for a short name; refused naming
    every candidate when it names more than one. A name is never taken as an option."""
    what = f"{option} {shown if shown is not None else name}"
    if not name or name.startswith("-"):
        raise Refused(f'{option} "{name}" is no ref name{NOTHING_RUN}')
    if name.startswith("refs/"):
        candidates = [name]
    else:
        candidates = [f"refs/{name}", f"refs/tags/{name}", f"refs/heads/{name}",
                      f"refs/remotes/{name}", f"refs/remotes/{name}/HEAD"]
    refs = (git.out("for-each-ref", "--format=%(refname)") or "").splitlines()
    matches = [ref for ref in refs for candidate in candidates if ref == candidate]
    if len(matches) > 1:
        raise Refused(f"{what} is ambiguous: it names {', '.join(matches)}; name the one you "
                      f"trust in full{NOTHING_RUN}")
    if not matches:
        raise Refused(f"{what} names no ref of {git.repo}{NOTHING_RUN}")
    return matches[0]


def how_to_trust(commit: str) -> str:
    return (f"check out the release's tag or commit {commit} if you trust it (a tag checked with "
            "git verify-tag), name the one ref that holds it with --trust-ref REF, or its signed "
            f"tag with --trust-tag TAG --trusted-signers FILE{NOTHING_RUN}")


def trusted_by(repo: Path, commit: str, choice: Choice) -> str:
    """Why COMMIT may be rebuilt ("in HEAD", "in refs/tags/v1.2.0, signed by a key of FILE");
    refused otherwise, before anything runs."""
    git = Git(repo)
    advice = how_to_trust(commit)
    if not git.ok("cat-file", "-e", f"{commit}^{{commit}}"):
        raise Refused(f"commit {commit} is not in {repo}: fetch the release's tag, {advice}")
    if choice.ref and plain_git.FULL_ID.fullmatch(choice.ref.lower()):
        # The commit itself, as git takes a full id: a ref of that name counts for nothing.
        commit_id = choice.ref.lower()
        if git.out("cat-file", "-t", commit_id) != "commit":
            raise Refused(f"--trust-ref {choice.ref} is no commit of {repo}{NOTHING_RUN}")
        if not git.ok("merge-base", "--is-ancestor", commit, commit_id):
            raise Refused(f"commit {commit} is not in --trust-ref {choice.ref} (the commit of "
                          f"that id), so its scripts are not run: {advice}")
        return f"in commit {commit_id}"
    if choice.ref:
        ref = resolve_ref(git, choice.ref, "--trust-ref")
        tip = git.out("rev-parse", "--verify", "-q", "--end-of-options", f"{ref}^{{commit}}")
        if not tip:
            raise Refused(f"--trust-ref {choice.ref} ({ref}) names no commit in {repo}{NOTHING_RUN}")
        if not git.ok("merge-base", "--is-ancestor", commit, tip):
            raise Refused(f"commit {commit} is not in --trust-ref {choice.ref} ({ref}), so its "
                          f"scripts are not run: {advice}")
        return f"in {ref}"
    if choice.tag:
        return _signed_tag(git, commit, choice, advice)
    if git.ok("merge-base", "--is-ancestor", commit, "HEAD"):
        return "in HEAD"
    raise Refused(f"commit {commit} is not in HEAD of {repo}, so its scripts are not run (a tag, "
                  "a fetched pull request, another remote or a stray object may hold it): "
                  f"{advice}")


def _signed_tag(git: Git, commit: str, choice: Choice, advice: str) -> str:
    tag = choice.tag
    if tag.startswith("-"):
        raise Refused(f'--trust-tag "{tag}" is no tag name{NOTHING_RUN}')
    short = tag[len("refs/tags/"):] if tag.startswith("refs/tags/") else tag
    ref = resolve_ref(git, f"refs/tags/{short}", "--trust-tag", tag)
    # The tag object is read once, by its id: the signature checked is the one whose commit
    # is taken.
    tag_object = git.out("rev-parse", "--verify", "-q", "--end-of-options", ref)
    if not tag_object:
        raise Refused(f"--trust-tag {tag} names no tag in {git.repo}{NOTHING_RUN}")
    not_trusted = f"so commit {commit} is not trusted: {advice}"
    if git.out("cat-file", "-t", tag_object) != "tag":
        raise Refused(f"--trust-tag {tag} is no signed tag (a tag without a message or "
                      f"signature), {not_trusted}")
    # SSH signatures only, checked against the verifier's file alone: any other kind of
    # signature fails, whatever keys this machine's keyrings hold.
    if not git.ok("-c", f"gpg.ssh.allowedSignersFile={choice.signers}",
                  "-c", "gpg.ssh.program=ssh-keygen", "-c", "gpg.openpgp.program=false",
                  "-c", "gpg.x509.program=false", "verify-tag", tag_object):
        raise Refused(f"--trust-tag {tag} carries no signature that verifies against "
                      f"--trusted-signers {choice.signers}, {not_trusted}")
    # The name signed inside the tag is the name asked for: a signed tag of another release
    # stored under this name is not this release's.
    header = (git.out("cat-file", "tag", tag_object) or "").split("\n\n", 1)[0]
    signed_name = next((line[4:] for line in header.splitlines() if line.startswith("tag ")), "")
    if f"refs/tags/{signed_name}" != ref:
        raise Refused(f"--trust-tag {tag} holds the tag {signed_name}, signed for another name, "
                      f"{not_trusted}")
    tip = git.out("rev-parse", "--verify", "-q", "--end-of-options", f"{tag_object}^{{commit}}")
    if not tip:
        raise Refused(f"--trust-tag {tag} names no commit{NOTHING_RUN}")
    if not git.ok("merge-base", "--is-ancestor", commit, tip):
        raise Refused(f"commit {commit} is not in --trust-tag {tag}, so its scripts are not run: "
                      f"{advice}")
    return f"in {ref}, signed by a key of {choice.signers}"
