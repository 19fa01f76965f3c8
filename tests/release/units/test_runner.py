"""The runner and the command-line front: time limits, process groups, signals, clean-ups,
and the signing password kept from every child."""

import io
import itertools
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from concurrent.futures import Future
from contextlib import redirect_stderr
from pathlib import Path
from unittest import mock

from fixtures import TOOLS, TempTest, alive, read_pid, wait_until

from vimo_release import cli, runner
from vimo_release.voice import Refused, UsageError

# A tool of the package's kind: it makes a scratch folder, names its output folder, then runs
# a child that never ends (its process id in PIDFILE) until a signal comes.
# A tool whose every fork in the parent sends it TERM from the fork's own hook, where an
# exception is dropped; it then starts "sleep 30", which must not run its course (the tool
# would then print "went on" and end with 0).
FORKED = """
import os
import signal
import sys

sys.path.insert(0, {tools!r})
from vimo_release import cli, runner

def main(voice, state, argv):
    os.register_at_fork(after_in_parent=lambda: os.kill(os.getpid(), signal.SIGTERM))
    runner.run(["sleep", "30"], limit=1200)
    print("went on")
    return 0

sys.exit(cli.front("units-tool", main, [], "usage"))
"""

TOOL = """
import sys
sys.path.insert(0, {tools!r})
from pathlib import Path
from vimo_release import cli, runner

def main(voice, state, argv):
    state.output = argv[1]
    scratch = runner.scratch_folder("units")
    print(scratch, flush=True)
    runner.run(["sh", "-c", 'echo $$ >"$0"; exec sleep 1000', argv[2]], limit=1000)
    return 0

sys.exit(cli.front("units-tool", main, sys.argv, "usage: units-tool DIST PIDFILE"))
"""

# A tool whose one program (argv[1], a shell script; argv[2] the file its helpers write their
# process IDs to) has a 3 s limit; argv[3] "lines": its output is handed over by line.
LIMITED = """
import sys
sys.path.insert(0, {tools!r})
from vimo_release import cli, runner

runner.GRACE = 1.0  # as short as the test's helpers allow: each ends on TERM or is killed

def main(voice, state, argv):
    on_line = (lambda line: None) if argv[2] == "lines" else None
    runner.run(["sh", "-c", argv[0], argv[1]], limit=3, on_line=on_line)
    return 0

sys.exit(cli.front("units-tool", main, sys.argv[1:], "usage"))
"""

# Helpers that hold the program's output for ever, out of its process group: each writes its
# process ID to "$0" and sleeps.
HELPER = 'echo $$ >>"$0"; exec sleep 1000'
ESCAPES = {
    "a session of its own": f"setsid sh -c '{HELPER}' \"$0\" & sleep 1000",
    "an orphan in a session of its own": f"(setsid sh -c '{HELPER}' \"$0\" &); sleep 1000",
    "left behind by a program that ended": f"setsid sh -c '{HELPER}' \"$0\" & exit 0",
    "two, one ignoring TERM": f"setsid sh -c 'trap \"\" TERM; {HELPER}' \"$0\" & "
                              f"(setsid sh -c '{HELPER}' \"$0\" &); sleep 1000",
}

# A tool that starts short programs without end, from its main thread and from two worker
# threads at once, with the logging module's fork hooks in place, until a signal ends it.
BUSY = """
import logging
import sys
sys.path.insert(0, {tools!r})
from vimo_release import cli, jobs, runner

def main(voice, state, argv):
    logging.getLogger("units").debug("the logging module's hooks are in place")
    print("ready", flush=True)
    while True:
        runner.run(["true"], limit=60)
        jobs.each(lambda n: runner.run(["sh", "-c", ":"], limit=60, stdin=b"x"), range(4), 2)

sys.exit(cli.front("units-tool", main, [], "usage"))
"""

# A parent that runs `sleep` through the runner and waits for it.
PARENT = """
import sys
sys.path.insert(0, {tools!r})
from vimo_release import runner
runner.run(["sh", "-c", 'echo $$ >"$0"; exec sleep 1000', sys.argv[1]], limit=1000)
"""


def group_states():
    """(state, process group) of every process."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat", "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        found.append((fields[0].decode(), int(fields[2])))
    return found


class Children(TempTest):
    def script(self, text):
        path = self.tmp / "script.py"
        path.write_text(text.format(tools=str(TOOLS)))
        return path

    def test_a_run_over_its_time_is_ended_with_its_whole_group(self):
        real_popen = subprocess.Popen
        leaders = []

        def recorded(*args, **kwargs):
            process = real_popen(*args, **kwargs)
            leaders.append(process.pid)
            return process

        with mock.patch.object(subprocess, "Popen", recorded):
            with self.assertRaisesRegex(Refused, r"^sh did not finish within 1 s and was ended$"):
                runner.run(["sh", "-c", "sleep 1000 & wait"], limit=1)
        # The shell's sleep is in its group (unless a busy machine had not started it yet).
        self.assertTrue(wait_until(lambda: all(state == "Z" for state, group in group_states()
                                               if group == leaders[0])),
                        "a process of its group outlived it")

    def test_a_limit_holds_against_helpers_that_leave_the_group_and_none_is_left(self):
        """A helper that starts a session of its own and holds the program's output for ever
        (a compiler server, a build daemon): at the limit the tool goes on with its refusal,
        within moments rather than when the helper ends (never), and no helper is left."""
        tool = self.tmp / "limited.py"
        tool.write_text(LIMITED.format(tools=str(TOOLS)))
        for (name, script), mode in zip(ESCAPES.items(), itertools.cycle(("kept", "lines"))):
            with self.subTest(helper=name, output=mode):
                pidfile = self.tmp / f"pids-{len(list(self.tmp.iterdir()))}"
                result = subprocess.run([sys.executable, tool, script, pidfile, mode],
                                        capture_output=True, text=True, timeout=300)
                self.assertEqual((result.returncode, result.stderr),
                                 (1, "units-tool: sh did not finish within 3 s and was ended\n"))
                helpers = [int(pid) for pid in pidfile.read_text().split()]
                self.assertTrue(helpers)
                self.assertTrue(wait_until(lambda: not any(map(alive, helpers))),
                                f"helpers left: {[p for p in helpers if alive(p)]}")

    def test_output_is_given_up_a_grace_after_the_limit_whatever_still_holds_it(self):
        """A helper that no search finds (here the searches are taken away; another user's
        process could hold the pipe): the run still ends a grace after its limit."""
        pidfile = self.tmp / "pid"
        script = f"setsid sh -c '{HELPER}' \"$0\" & exec sleep 1000"
        with mock.patch.object(runner, "_descendants", return_value=set()), \
                mock.patch.object(runner, "_orphans", return_value=set()), \
                mock.patch.object(runner, "GRACE", 1.0):
            for on_line in (None, lambda line: None):
                with self.subTest(lines=on_line is not None), \
                        self.assertRaisesRegex(Refused, "did not finish within 3 s"):
                    runner.run(["sh", "-c", script, pidfile], limit=3, on_line=on_line)
        for pid in map(int, pidfile.read_text().split()):
            os.kill(pid, signal.SIGKILL)

    def test_a_helper_that_blocks_the_input_is_ended_with_the_group(self):
        """A program that ends at once, its helper (in its group) holding its input unread: the
        writing of the input ends with that helper, and neither outlives the run."""
        pidfile = self.tmp / "pid"
        # (sh gives a program it starts in the background /dev/null for its input, unless the
        # input comes by another descriptor.)
        script = 'exec 3<&0; sleep 1000 <&3 >/dev/null 2>&1 3<&- & echo $! >"$0"'
        before = threading.active_count()
        result = runner.run(["sh", "-c", script, pidfile], limit=600, stdin=b"x" * (4 << 20))
        self.assertEqual(result.returncode, 0)
        helper = read_pid(pidfile)
        self.assertTrue(wait_until(lambda: not alive(helper)), "the helper outlived the run")
        self.assertEqual(threading.active_count(), before)

    def test_a_group_that_ignores_term_is_killed_after_the_grace(self):
        pidfile = self.tmp / "pid"
        group = subprocess.Popen(["sh", "-c", 'trap "" TERM; sleep 1000 & echo $! >"$0"; wait',
                                  pidfile], start_new_session=True)
        self.addCleanup(group.wait)
        self.addCleanup(runner._signal_group, group.pid, signal.SIGKILL)
        grandchild = read_pid(pidfile)
        with mock.patch.object(runner, "GRACE", 0.2):
            runner._end_group(group, expired=False)
        # Killed as the grace ends; the wait is only for the kernel to get round to it.
        self.assertTrue(wait_until(lambda: group.poll() is not None and not alive(grandchild)),
                        "the group outlived its grace")

    def test_input_is_written_whole_however_late_it_is_read(self):
        """More input than a pipe holds, to a program that reads none of it for a while (a
        compiler on a busy machine), whose output is kept or handed over by line."""
        data = b"".join(b"%07d\n" % n for n in range(131072))  # 1 MB
        late_cat = ["sh", "-c", "sleep 0.3; exec cat"]
        kept = runner.run(late_cat, limit=600, stdin=data)
        self.assertEqual((kept.returncode, kept.stdout), (0, data))
        lines = []
        handed = runner.run(late_cat, limit=600, stdin=data, on_line=lines.append)
        self.assertEqual((handed.returncode, len(lines), lines[-1]), (0, 131072, "0131071"))
        # A program that ends without reading its input is no failure of the runner.
        self.assertEqual(runner.run(["true"], limit=600, stdin=data).returncode, 0)

    def test_output_beyond_the_cap_is_refused_and_memory_stays_bounded(self):
        """A program that prints far more than the cap (as msiinfo may for a stranger's
        package) ends in a refusal naming it, and the tool's peak memory stays near the cap:
        measured in a process of its own, whose high-water mark is all its own."""
        script = self.tmp / "flood.py"
        script.write_text(
            f"import resource, sys\nsys.path.insert(0, {str(TOOLS)!r})\n"
            "from vimo_release import runner\nfrom vimo_release.voice import Refused\n"
            "flood = ['sh', '-c', 'head -c 1073741824 /dev/zero; echo more >&2']\n"
            "try:\n    runner.run(flood, limit=600, cap=int(sys.argv[1]))\n"
            "except Refused as refused:\n    print(refused)\n"
            "else:\n    print('not refused')\n"
            "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n")
        for cap in (1 << 20, 32 << 20):
            with self.subTest(cap=cap):
                result = subprocess.run([sys.executable, script, str(cap)], capture_output=True,
                                        timeout=600, check=True, text=True)
                said, peak_kb = result.stdout.splitlines()
                self.assertEqual(said, f"sh wrote more than {cap} bytes and was ended: more "
                                       "than any file the tools read can account for")
                # The interpreter itself takes some 10-20 MB; a gigabyte held would be 1 GB.
                self.assertLess(int(peak_kb) * 1024, 2 * cap + (64 << 20))
        # Up to the cap, both streams are kept whole.
        result = runner.run(["sh", "-c", "head -c 1000 /dev/zero; head -c 24 /dev/zero >&2"],
                            limit=600, cap=1024)
        self.assertEqual((len(result.stdout), len(result.stderr)), (1000, 24))

    def test_a_missing_program_is_refused_by_name(self):
        with self.assertRaisesRegex(Refused, "no-such-program-here cannot be started"):
            runner.run(["no-such-program-here"], limit=10)

    def test_output_by_line(self):
        lines = []
        result = runner.run(["sh", "-c", "echo one; echo two >&2; exit 3"], limit=60,
                            on_line=lines.append)
        self.assertEqual((result.returncode, lines), (3, ["one", "two"]))
        # Its input is written while its output is read: more of both than a pipe holds.
        lines.clear()
        text = b"".join(b"line %d\n" % n for n in range(100_000))
        result = runner.run(["cat"], limit=120, stdin=text, on_line=lines.append)
        self.assertEqual((result.returncode, len(lines), lines[-1]), (0, 100_000, "line 99999"))

    def test_a_child_dies_with_its_parent(self):
        pidfile = self.tmp / "pid"
        parent = subprocess.Popen([sys.executable, self.script(PARENT), pidfile])
        self.addCleanup(parent.wait)
        self.addCleanup(parent.kill)
        child = read_pid(pidfile)
        parent.kill()
        parent.wait()
        self.assertTrue(wait_until(lambda: not alive(child)), "sleep outlived its parent")

    def test_a_group_of_zombies_alone_has_ended(self):
        """A process that has ended but is not yet reaped is no reason to wait for its group
        (an orphan's reaper may take seconds or never come). Here the test is the parent that
        has not reaped yet."""
        # (the group's leader, whether the group holds a zombie, whether it runs)
        cases = [("sleep 1000", False, True),
                 ("exit 0", True, False),
                 # sh's subshell ends unreaped, and sleep, in sh's place, never reaps it.
                 ("(exit 0) & exec sleep 1000", True, True)]
        for shell, zombie, running in cases:
            with self.subTest(shell=shell):
                leader = subprocess.Popen(["sh", "-c", shell], start_new_session=True)
                self.addCleanup(leader.wait)
                self.addCleanup(runner._signal_group, leader.pid, signal.SIGKILL)
                if zombie:
                    self.assertTrue(wait_until(lambda: ("Z", leader.pid) in group_states()))
                os.killpg(leader.pid, 0)  # the group is there for the system
                self.assertEqual(runner._group_alive(leader.pid), running)


class Secret(TempTest):
    def test_environment_refuses_every_secret(self):
        for name in runner.SECRETS:
            for call in (lambda: runner.environment(keep=[name]),
                         lambda: runner.environment(extra={name: "pw"}),
                         lambda: runner.run(["true"], limit=10, env={name: "pw"})):
                with self.subTest(name=name), \
                        self.assertRaisesRegex(ValueError, "never passed to a child"):
                    call()

    def test_a_child_never_sees_it(self):
        environ = {runner.SECRET: "hunter2", "VIMO_KEPT": "kept", "VIMO_DROPPED": "dropped"}
        with mock.patch.dict(os.environ, environ):
            for env in (None, runner.environment(keep=["VIMO_KEPT"])):
                with self.subTest(env=env is not None):
                    seen = runner.run(["cat", "/proc/self/environ"], limit=60, env=env).stdout
                    self.assertNotIn(b"hunter2", seen)
                    self.assertNotIn(b"VIMO_DROPPED", seen)
                    self.assertIn(b"LC_ALL=C", seen)
                    self.assertEqual(b"VIMO_KEPT=kept" in seen, env is not None)

    def test_without_secret_starts_the_tool_again_without_any_and_keeps_them(self):
        """Every secret leaves the tool's environment block (what /proc shows of it to every
        process of the user) before anything starts, and the tool still has each one; the
        memory file that carried them is closed at once."""
        script = self.tmp / "tool.py"
        script.write_text(f"import os, sys\nsys.path.insert(0, {str(TOOLS)!r})\n"
                          "from vimo_release import cli, runner\ncli.without_secret(sys.argv)\n"
                          "sys.stdout.buffer.write(open('/proc/self/environ', 'rb').read() + b'\\n')\n"
                          "print([cli.secret(name) for name in runner.SECRETS])\n"
                          "print(sorted(os.listdir('/proc/self/fd')))\n"
                          "print(sys.argv[1:])\n")
        secrets = {name: f"hunter{index}-{name}" for index, name in enumerate(runner.SECRETS)}
        env = dict(os.environ, **secrets)
        result = subprocess.run([sys.executable, script, "a b"], env=env, capture_output=True,
                                timeout=120, check=True)
        for value in secrets.values():
            self.assertEqual(result.stdout.count(value.encode()), 1, result.stdout)
        *_, kept, fds, arguments = result.stdout.decode().splitlines()
        self.assertEqual(kept, repr([value.encode() for value in secrets.values()]))
        self.assertEqual(fds, repr(["0", "1", "2", "3"]))  # 3: the listing's own
        self.assertEqual(arguments, "['a b']")

    def test_a_handover_from_elsewhere_is_ignored(self):
        """VIMO_SECRETS_FD inherited from a caller names no memory file of the tool: standard
        input, output and error stay the tool's own, and nothing waits on them."""
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        self.addCleanup(os.close, write_end)
        for value in ["0", "1", "2", "0:1", f"{read_end}:1", "x", f"{read_end}:{os.getpid()}"]:
            with self.subTest(value=value):
                result = subprocess.run([sys.executable, TOOLS / "verify-release", "--help"],
                                        stdin=read_end, capture_output=True, text=True,
                                        timeout=120, env=dict(os.environ, VIMO_SECRETS_FD=value))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("ignoring VIMO_SECRETS_FD from the environment", result.stderr)


class EndedAndCleanUps(TempTest):
    def tearDown(self):
        runner.ended()

    def test_clean_ups_run_newest_first_each_in_its_turn(self):
        done = []
        runner.on_exit(lambda: done.append("first"))
        dropped = runner.on_exit(lambda: done.append("dropped"))
        runner.on_exit(lambda: 1 / 0)
        runner.on_exit(lambda: done.append("last"))
        runner.forget(dropped)
        runner.ended()
        self.assertEqual(done, ["last", "first"])
        runner.ended()
        self.assertEqual(done, ["last", "first"], "a clean-up runs once")

    def test_temporary_folders_are_removed_unless_kept(self):
        beside = self.tmp / "dist"
        removed = runner.temporary_folder(beside, "staging")
        kept = runner.temporary_folder(beside, "staging")
        self.assertEqual((removed.parent, kept.parent), (self.tmp, self.tmp))
        runner.keep(kept)
        runner.ended()
        self.assertEqual((removed.exists(), kept.exists()), (False, True))

    def test_ended_ends_running_groups(self):
        pidfile = self.tmp / "pid"
        results = []

        def start():
            results.append(runner.run(["sh", "-c", 'sleep 1000 & echo $! >"$0"; wait', pidfile],
                                      limit=1000))

        thread = threading.Thread(target=start)
        thread.start()
        grandchild = read_pid(pidfile)
        runner.ended()
        thread.join(60)
        self.assertFalse(thread.is_alive())
        self.assertEqual(results[0].returncode, -signal.SIGTERM)
        self.assertTrue(wait_until(lambda: not alive(grandchild)))


class StartsWhileEnding(TempTest):
    def test_a_start_that_races_with_end_all_is_ended_at_once(self):
        """A worker thread in the middle of starting a program while the tool ends its work:
        end_all cannot see that process yet, so the worker must end it itself rather than
        wait out its time limit (the tool waits for its threads before it exits)."""
        pidfile = self.tmp / "pid"
        real_popen = subprocess.Popen
        started = []
        shell = 'sleep 1000 & echo $! >"$0"; wait'

        def closed_during_start(*args, **kwargs):
            # Close the runner after the fork, before the start is registered, as a
            # signal in the main thread would while this thread is inside Popen.
            process = real_popen(*args, **kwargs)
            read_pid(pidfile)
            runner.ended()
            started.append(process)
            return process

        with mock.patch.object(subprocess, "Popen", closed_during_start):
            with self.assertRaisesRegex(Refused, r"^sh was not run: the tool is ending$"):
                runner.run(["sh", "-c", shell, pidfile], limit=1000)
        self.assertIsNotNone(started[0].poll(), "the racing start was left running")
        grandchild = read_pid(pidfile)
        self.assertTrue(wait_until(lambda: not alive(grandchild)), "its group outlived it")

    def test_nothing_starts_within_closed_and_all_again_after(self):
        with runner.closed():
            with self.assertRaisesRegex(Refused, r"^true was not run: the tool is ending$"):
                runner.run(["true"], limit=10)
        self.assertEqual(runner.run(["true"], limit=10).returncode, 0)


class Signals(TempTest):
    def setUp(self):
        super().setUp()
        before = {signum: signal.getsignal(signum) for signum in (signal.SIGINT, signal.SIGTERM)}
        self.addCleanup(lambda: [signal.signal(s, h) for s, h in before.items()])

    def test_a_signal_that_lands_on_another_thread_still_interrupts_the_main_threads_wait(self):
        """The kernel may hand a process's signal to any of its threads, and Python runs the
        handler only once the main thread runs Python code again: each wait of the main
        thread must end within moments, not when what it waits for ends (here 600 s on)."""
        never = Future()
        waits = {
            "a job's outcome": lambda: runner.result_of(never),
            "a program's output": lambda: runner.run(["sleep", "600"], limit=1200),
            "a program's lines": lambda: runner.run(["sleep", "600"], limit=1200,
                                                    on_line=lambda line: None),
        }
        for name, wait in waits.items():
            with self.subTest(wait=name):
                bystander_ready = threading.Event()
                finish = threading.Event()

                def bystander():
                    bystander_ready.set()
                    finish.wait(600)  # set as soon as the wait is over

                other = threading.Thread(target=bystander)
                other.start()
                bystander_ready.wait()
                threading.Timer(0.5, signal.pthread_kill, (other.ident, signal.SIGTERM)).start()
                runner.catch_signals()
                started = time.monotonic()
                try:
                    with self.assertRaises(runner.Interrupted):
                        wait()
                finally:
                    finish.set()
                    other.join()
                    runner.ended()
                    runner.reopen()
                # A wait that slept through the signal would end with the program, 600 s on;
                # one that noticed it ends within a few polls. Half the program's time leaves
                # the busiest machine room, and cannot pass a wait that slept through.
                self.assertLess(time.monotonic() - started, 300)

    def test_a_signal_that_comes_while_a_program_starts_is_not_lost(self):
        """Python drops an exception raised in the hooks that run around a fork: a TERM sent
        while Popen forks must still end the tool (here the hook sends it, so it always
        lands there), not leave it running with signals ignored."""
        script = self.tmp / "forked.py"
        script.write_text(FORKED.format(tools=str(TOOLS)))
        result = subprocess.run([sys.executable, script], capture_output=True, text=True,
                                timeout=600)
        self.assertEqual(result.returncode, 143, result.stdout + result.stderr)
        self.assertIn("units-tool: interrupted", result.stderr)
        self.assertNotIn("went on", result.stdout)

    def test_a_signal_at_any_moment_ends_the_tool_with_its_one_line(self):
        """INT or TERM sent at many moments of a tool that starts programs all the time (from
        several threads, with fork hooks in place): each run ends with the one line and the
        signal's status, never a traceback, however the signal lands."""
        script = self.tmp / "busy.py"
        script.write_text(BUSY.format(tools=str(TOOLS)))
        for run in range(24):
            signum, status = ((signal.SIGINT, 130), (signal.SIGTERM, 143))[run % 2]
            with self.subTest(run=run, signal=signum.name):
                tool = subprocess.Popen([sys.executable, script], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
                self.assertEqual(tool.stdout.readline(), "ready\n")
                time.sleep(run * 0.013)  # a moment of its own for each run
                tool.send_signal(signum)
                out, err = tool.communicate(timeout=120)
                self.assertEqual((tool.returncode, err), (status, "units-tool: interrupted\n"))

    def test_a_signal_while_a_tool_starts_ends_it_with_its_one_line(self):
        """A signal that lands while a tool's script imports its modules (here sent by an
        import hook of the test's, as the named module is imported), before the front
        listens: the tool's one line and the signal's status, no traceback."""
        hooks = self.tmp / "hooks"
        hooks.mkdir()
        (hooks / "sitecustomize.py").write_text(
            "import os, signal, sys\n"
            "class Signal:\n"
            "    def find_spec(self, name, path=None, target=None):\n"
            "        if name == os.environ['SIGNAL_AT']:\n"
            "            os.kill(os.getpid(), int(os.environ['SIGNAL']))\n"
            "sys.meta_path.insert(0, Signal())\n")
        for module, (signum, status) in itertools.product(
                ("vimo_release.runner", "vimo_release.checks", "vimo_release.verify"),
                ((signal.SIGINT, 130), (signal.SIGTERM, 143))):
            with self.subTest(module=module, signal=signum.name):
                result = subprocess.run(
                    [TOOLS / "verify-release", "--help"], capture_output=True, text=True,
                    timeout=120, env=dict(os.environ, PYTHONPATH=str(hooks), SIGNAL_AT=module,
                                          SIGNAL=str(int(signum))))
                self.assertEqual((result.returncode, result.stderr),
                                 (status, "verify-release: interrupted\n"))

    def test_an_interrupted_tool_ends_its_child_and_its_folders(self):
        script = self.tmp / "tool.py"
        script.write_text(TOOL.format(tools=str(TOOLS)))
        for signum, status in ((signal.SIGTERM, 143), (signal.SIGINT, 130)):
            with self.subTest(signal=signum.name):
                pidfile = self.tmp / f"pid-{status}"
                tool = subprocess.Popen(
                    [sys.executable, script, "dist", pidfile], stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=str(self.tmp)))
                scratch = Path(tool.stdout.readline().decode().strip())
                child = read_pid(pidfile)
                self.assertTrue(scratch.is_dir())
                tool.send_signal(signum)
                out, err = tool.communicate(timeout=120)
                self.assertEqual(tool.returncode, status)
                self.assertEqual(err.decode(), "units-tool: interrupted: dist is as it was\n")
                self.assertTrue(wait_until(lambda: not alive(child)), "the child outlived it")
                self.assertFalse(scratch.exists())

    def test_front_maps_refusals_and_usage_errors(self):
        def refused(voice, state, argv):
            raise Refused("BUILDINFO:3: no such key\x1b[2J; name a release")

        def usage(voice, state, argv):
            raise UsageError("unknown option --x")

        cases = [(refused, 1, "t: BUILDINFO:3: no such key\\x1b[2J; name a release\n"),
                 (usage, 2, "t: unknown option --x\nt: usage: t DIST\n"),
                 (lambda voice, state, argv: 0, 0, "")]
        for main, status, said in cases:
            with self.subTest(status=status):
                err = io.StringIO()
                with redirect_stderr(err):
                    self.assertEqual(cli.front("t", main, ["t"], "usage: t DIST"), status)
                self.assertEqual(err.getvalue(), said)
                self.assertIsNot(signal.getsignal(signal.SIGINT), signal.SIG_IGN)

    def test_held_signals_come_after_the_step(self):
        runner.catch_signals()
        with self.assertRaises(runner.Interrupted) as caught:
            with runner.Held():
                os.kill(os.getpid(), signal.SIGTERM)
                wait_until(lambda: False, 0.2)
                finished = True
        self.assertTrue(finished)
        self.assertEqual(caught.exception.signum, signal.SIGTERM)
        # Once is enough, as for a signal that was not held: the clean-up is not cut short.
        self.assertEqual(signal.getsignal(signal.SIGINT), signal.SIG_IGN)
        # While the tool cleans up after a first signal, a held one is dropped.
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        with runner.Held():
            os.kill(os.getpid(), signal.SIGTERM)
            wait_until(lambda: False, 0.2)
        self.assertEqual(signal.getsignal(signal.SIGTERM), signal.SIG_IGN)


class Faults(TempTest):
    """What the front says of what is no refusal: a fault of the tool, a number that is none,
    a password that is no text."""

    def test_an_unforeseen_error_is_one_line_naming_the_file_that_keeps_it(self):
        def broken(voice, state, argv):
            {}["a stranger's \x1b[2J key"]

        err = io.StringIO()
        with redirect_stderr(err), mock.patch.object(tempfile, "tempdir", str(self.tmp)):
            self.assertEqual(cli.front("t", broken, ["t"], "usage: t DIST"), 70)
        kept = list(self.tmp.glob("vimo-t-fault.*.txt"))
        self.assertEqual(len(kept), 1)
        self.assertEqual(err.getvalue(), f"t: a fault of t itself, not of what it was given "
                                         f"(KeyError); its details are in {kept[0]}: send that "
                                         "file with a bug report\n")
        self.assertIn("Traceback", kept[0].read_text())
        self.assertIn('in broken', kept[0].read_text())

    def test_a_number_option_takes_the_digits_0_to_9_alone_in_every_tool(self):
        runs = []
        for tool, arguments in (("build-tenants", ["--jobs", "\u00b2", "list"]),
                                ("build-tenants", ["--shard", "\u00b9/\u00b2", "list"]),
                                ("make-msi", ["--epoch", "\u0663", "--list", "x"]),
                                ("make-msi", ["--epoch", "0", "--jobs", "\u00b2", "--list", "x"]),
                                ("merge-release", ["--jobs", "\u00b2", "a", "b"]),
                                ("package-data", ["--jobs", "\u00b2", "out.json", "a.msi"]),
                                ("verify-release", ["dist", "--jobs", "\u00b2"]),
                                ("verify-release", ["dist", "--shard", "\u0661/2"])):
            # All at once: each is a start of the interpreter and the package.
            runs.append((tool, arguments, subprocess.Popen(
                [sys.executable, TOOLS / tool, *arguments], cwd=self.tmp,
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)))
        for tool, arguments, run in runs:
            with self.subTest(tool=tool, arguments=arguments):
                _, stderr = run.communicate(timeout=300)
                self.assertEqual(run.returncode, 2, stderr)
                self.assertNotIn("Traceback", stderr)

    def test_a_password_that_is_not_utf8_is_refused_showing_none_of_it(self):
        env = {os.fsencode(k): os.fsencode(v) for k, v in os.environ.items()}
        env[runner.SECRET.encode()] = b"se\xffcr\xfeet"
        result = subprocess.run([sys.executable, TOOLS / "build-tenants", "list"], env=env,
                                cwd=self.tmp, capture_output=True, timeout=300)
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertEqual(result.stderr, b"build-tenants: VIMO_SIGN_PASSWORD is not UTF-8 text: "
                                        b"give the password or PIN as UTF-8\n")


if __name__ == "__main__":
    unittest.main()
