#!/usr/bin/env python3
"""Every command of the README and the guides, run as a reader runs it.

    doc_commands.py SOURCE_DIR BUILD_DIR WORK_DIR

The command blocks are read from the markdown itself (README.md and
docs/*.md): indented blocks and ```sh fences whose first command names a
program (on PATH with BUILD_DIR/bin in front, as the guides tell a reader
to put it, or a file of the tree); in a block with "$ " prompts only the
prompted lines are commands, the rest is their output. Each block runs as
one bash script (set -e, pipefail) in the source tree, in a session of its
own; it fails when a command fails, when it leaves a process behind, or
when it leaves a file in the tree that git does not ignore.

What stands in for what a reader has and this machine has not, the same
for every block:
  - the device: one simulator, started (and stopped) by this test on a free
    loopback port and a pseudo-terminal, answers for every device address
    of the guides (127.0.0.1:1502, 192.168.1.20:502, /dev/pts/N,
    /dev/ttyUSB0 for a client);
  - a serial port given to the simulator itself (--rtu /dev/ttyUSB0) is a
    pseudo-terminal this test holds; the ports a documented service listens
    on (--listen, --http) are free ones;
  - a service that runs until stopped (the simulator, serve, the gateway)
    passes when it is still running after its start, and is then stopped
    by its process id;
  - the install prefix /opt/fieldlink is a folder of WORK_DIR, and pip is a
    fresh virtual environment's.
scripts/bootstrap runs too: on a machine that has every package (as
scripts/test makes it first) it changes nothing.
Commands that cannot run here are skipped by the table SKIPPED, with the
reason, and listed; a skipped line that no guide holds any more fails the
test, so that the table never outlives the guides.
"""
import glob
import os
import pty
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time

# (pattern of a command line, why it cannot run here)
SKIPPED = [
    (r"^scripts/test\b", "the whole test suite, of which this test is part"),
    (r"^scripts/package\b", "minutes of package builds; the deb_package and bundle tests build them"),
    (r"^scripts/fuzz\b", "a fuzzing run of minutes"),
    (r"tests/replay/compare\.sh\b", "a whole corpus through the DLL under Wine (minutes); the "
     "win32 preset's dll_replays tests replay the committed ones"),
    (r"^sudo\b", "changes the machine (packages, /etc, systemd)"),
    (r"--preset (win32|tsan)\b", "another build of the whole tree (minutes); its own preset runs it"),
    (r"^i686-w64-mingw32-", "needs the Windows build (build/win32), made by the win32 preset"),
    (r"^fieldlink-gateway (--check )?/etc/", "the site's configuration in /etc, made by the package's admin"),
    (r"calibrate --live|\bverify\b", "interactive: a technician places weights and presses Enter "
     "(tests/tools runs the same session scripted)"),
    (r"^(taskset -c \S+ )?build/native/bin/\w+_bench\b|--target \w+_bench\b|bench/count_(wine_)?requests",
     "a benchmark: minutes of measuring (bench/)"),
    (r"fieldlink_soak|late_replies", "a soak of minutes (bench/soak)"),
    (r"^(taskset -c \S+ )?build/native/bin/sim_load\b|--target sim_load\b", "a load run (bench/)"),
    (r"bench/(console_(push|command_load)|gateway/(fleet_bench|leader_loss))\.py",
     "a benchmark: minutes of measuring (bench/)"),
    (r"^npm install --prefix build/node-peer\b",
     "fetches the gateway benchmark's Node peer from the npm registry (bench/ only)"),
    (r"^fieldlink calibrate points\.csv", "points.csv stands for the reader's own file"),
    (r"^pip install \./python$", "fetches its build tools from the Python package index: no index here"),
]

SERVICE_WAIT = 1.5  # seconds a service must keep running after its start
BLOCK_TIMEOUT = 240


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def code_blocks(path):
    """(first line number, [lines]) of each indented block and shell fence."""
    lines = open(path, encoding="utf-8").read().split("\n")
    i, previous_blank = 0, True
    while i < len(lines):
        line = lines[i]
        fence = re.match(r"^\s*```(\w*)", line)
        if fence:
            start, body = i + 1, []
            i += 1
            while i < len(lines) and not lines[i].strip().startswith("```"):
                body.append(lines[i])
                i += 1
            if fence.group(1) in ("", "sh", "bash", "shell", "console"):
                yield start + 1, body
            i += 1
            previous_blank = False
            continue
        if previous_blank and line.startswith("    ") and line.strip():
            start, body = i, []
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                body.append(lines[i][4:])
                i += 1
            while body and not body[-1].strip():
                body.pop()
            yield start + 1, body
            previous_blank = True
            continue
        previous_blank = not line.strip()
        i += 1


def logical_lines(body):
    """The block's commands, continuation lines joined; None if it is output."""
    prompted = any(line.startswith("$ ") for line in body)
    commands, current = [], ""
    for line in body:
        if prompted:
            if not line.startswith("$ "):
                continue
            line = line[2:]
        current += line
        if current.endswith("\\"):
            current += "\n"
            continue
        if current.strip():
            commands.append(current)
        current = ""
    return commands


def program_of(command):
    command = command.replace("\\\n", " ")
    words = shlex.split(command, comments=True) if command.strip() else []
    while words and re.match(r"^\w+=", words[0]):
        words.pop(0)
    return words[0] if words else None


# Shell words that start a command, and sudo, which this machine may lack.
BUILTINS = {"coproc", "echo", "cd", "export", "kill", "read", "exec", "for", "while", "if", "wait", "sudo"}


def is_command_block(commands, source, path_env):
    for command in commands:
        try:
            program = program_of(command)
        except ValueError:
            return False
        if program is None:
            continue  # a comment
        return (program in BUILTINS or shutil.which(program, path=path_env) is not None
                or ("/" in program and os.path.exists(os.path.join(source, program))))
    return False


def skip_reason(command):
    for pattern, reason in SKIPPED:
        if re.search(pattern, command.strip(), re.M):
            return pattern, reason
    return None


def without_comment(command):
    """The command without its trailing shell comment (to append "&" to)."""
    quote, escaped = None, False
    for i, c in enumerate(command):
        if escaped:
            escaped = False
        elif c == "\\" and quote != "'":
            escaped = True
        elif quote:
            quote = None if c == quote else quote
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or command[i - 1].isspace()):
            return command[:i].rstrip()
    return command


def is_service(command):
    program = os.path.basename(program_of(command) or "")
    if command.rstrip().endswith("&"):
        return False  # the block runs it in the background itself
    if program == "fieldlink-sim":
        return "--exit-after" not in command
    if program == "fieldlink":
        return re.search(r"\bserve\b", command) is not None
    if program == "fieldlink-gateway":
        return "--check" not in command and "--version" not in command and "--help" not in command
    return False


class Stand:
    """What stands in for the reader's hardware and paths."""

    def __init__(self, work):
        self.work = work
        self.held_ptys = []

    def rtu_port(self):
        master, slave = pty.openpty()
        self.held_ptys += [master, slave]
        return os.ttyname(slave)

    def rewrite(self, command, sim_port, sim_pty):
        if os.path.basename(program_of(command) or "") == "fieldlink-sim":
            command = re.sub(r"--listen\s+\S+", "--listen 127.0.0.1:0", command)
            if "--listen" not in command and "--no-tcp" not in command:
                command = re.sub(r"(fieldlink-sim)\b", r"\1 --listen 127.0.0.1:0", command, count=1)
            command = re.sub(r"/dev/ttyUSB0", lambda _: self.rtu_port(), command)
        command = re.sub(r"--http\s+127\.0\.0\.1:\d+", lambda _: f"--http 127.0.0.1:{free_port()}", command)
        command = re.sub(r"\b(127\.0\.0\.1:1502|192\.168\.1\.20:502)\b", f"127.0.0.1:{sim_port}", command)
        command = re.sub(r"\b127\.0\.0\.1 1502\b", f"127.0.0.1 {sim_port}", command)
        command = re.sub(r"/dev/(pts/\d+|ttyUSB0)", sim_pty, command)
        command = command.replace("/opt/fieldlink", os.path.join(self.work, "opt/fieldlink"))
        return command


SERVICE_FUNCTION = f"""
__service() {{  # PID: must still run after its start; then stopped by its pid
  local pid=$1 i
  for i in $(seq {int(SERVICE_WAIT * 10)}); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if ! kill -0 "$pid" 2>/dev/null; then
    local rc=0; wait "$pid" || rc=$?
    echo "doc_commands: a service exited (status $rc) instead of running until stopped" >&2
    return 1
  fi
  kill -TERM "$pid"; wait "$pid" || true
}}
"""


def session_members(sid):
    members = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            fields = open(stat).read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid:  # fields after the name: state ppid pgrp session
            members.append(int(stat.split("/")[2]))
    return members


def untracked(source):
    if not os.path.isdir(os.path.join(source, ".git")) and not os.path.isfile(os.path.join(source, ".git")):
        return set()  # not a clone: nothing to compare
    out = subprocess.run(["git", "-C", source, "status", "--porcelain", "--untracked-files=all"],
                         capture_output=True, text=True, check=True).stdout
    return {line[3:] for line in out.splitlines() if line.startswith("??")}


def start_simulator(sim, work):
    """The shared device: its process, TCP port and pseudo-terminal. Its
    output goes to a file, which nothing need read while it serves."""
    log = open(os.path.join(work, "simulator.out"), "w")
    process = subprocess.Popen([sim, "--listen", "127.0.0.1:0", "--rtu-pty"], stdin=subprocess.PIPE,
                               stdout=log, stderr=subprocess.STDOUT)
    log.close()
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and process.poll() is None:
        text = open(os.path.join(work, "simulator.out")).read()
        port = re.search(r"Modbus TCP 127\.0\.0\.1:(\d+)", text)
        path = re.search(r"Modbus RTU (\S+),", text)
        if "ready" in text and port and path:
            return process, int(port.group(1)), path.group(1)
        time.sleep(0.05)
    process.kill()
    process.wait()
    sys.exit("doc_commands: the simulator did not start")


current_block = None  # the pid (and session) of the block that runs


def stop_session(sid):
    """Kills what is left of the block's session; how many there were."""
    left = session_members(sid)
    for pid in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return len(left)


def run_block(script, source, env, work):
    global current_block
    before = untracked(source)
    # The output goes to a file: a process that the block left behind would
    # hold a pipe open.
    with open(os.path.join(work, "block.out"), "w+") as out:
        process = subprocess.Popen(["bash", "-c", script], cwd=source, env=env, start_new_session=True,
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        current_block = process.pid
        try:
            process.wait(timeout=BLOCK_TIMEOUT)
            problems = [] if process.returncode == 0 else [f"exit status {process.returncode}"]
        except subprocess.TimeoutExpired:
            problems = [f"still running after {BLOCK_TIMEOUT} s"]
        # What the block stopped itself may take a moment to end.
        deadline = time.monotonic() + 2
        while session_members(process.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        left = stop_session(process.pid)
        process.wait()
        current_block = None
        out.seek(0)
        output = out.read()
    if left:
        problems.append(f"left {left} process(es) behind")
    new = untracked(source) - before
    if new:
        problems.append("left untracked files: " + ", ".join(sorted(new)))
    return problems, output


def on_signal(number, _frame):
    if current_block is not None:
        stop_session(current_block)
    sys.exit(128 + number)


def main():
    source, build, work = (os.path.abspath(a) for a in sys.argv[1:4])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    bin_dir = os.path.join(build, "bin")
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
    env.pop("FIELDLINK_TRACE", None)

    documents = [os.path.join(source, "README.md")] + sorted(glob.glob(os.path.join(source, "docs", "*.md")))
    blocks = []
    for document in documents:
        for line, body in code_blocks(document):
            commands = logical_lines(body)
            if commands and is_command_block(commands, source, env["PATH"]):
                blocks.append((f"{os.path.relpath(document, source)}:{line}", commands))

    if any(program_of(c) == "pip" for _, commands in blocks for c in commands if not skip_reason(c)):
        venv = os.path.join(work, "venv")
        subprocess.run([sys.executable, "-m", "venv", venv], check=True)
        env["PATH"] = os.path.join(venv, "bin") + os.pathsep + env["PATH"]
        env["VIRTUAL_ENV"] = venv

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    stand = Stand(work)
    sim, sim_port, sim_pty = start_simulator(os.path.join(bin_dir, "fieldlink-sim"), work)
    failures, skipped, ran, used = [], [], 0, set()
    started = time.monotonic()
    try:
        for name, commands in blocks:
            lines = ["set -eo pipefail", SERVICE_FUNCTION]
            for command in commands:
                reason = skip_reason(command)
                if reason:
                    used.add(reason[0])
                    skipped.append(f"{name}: {command.splitlines()[0]}  ({reason[1]})")
                    continue
                rewritten = stand.rewrite(command, sim_port, sim_pty)
                lines.append(f"{without_comment(rewritten)} &\n__service $!" if is_service(command) else rewritten)
            if len(lines) == 2:
                continue
            ran += 1
            t = time.monotonic()
            problems, output = run_block("\n".join(lines) + "\n", source, env, work)
            print(f"{'FAIL' if problems else 'ok  '} {name} ({time.monotonic() - t:.1f} s)", flush=True)
            if problems:
                failures.append(f"{name}: {'; '.join(problems)}\n  " + "\n  ".join(commands)
                                + "\n  output (its end):\n    " + "\n    ".join(output.strip().split("\n")[-25:]))
    finally:
        sim.terminate()
        try:
            sim.wait(timeout=10)
        except subprocess.TimeoutExpired:
            sim.kill()
            sim.wait()
        for fd in stand.held_ptys:
            os.close(fd)

    print(f"\n{ran} command blocks run in {time.monotonic() - started:.0f} s; {len(skipped)} lines skipped:")
    for line in skipped:
        print("  skipped " + line)
    stale = [pattern for pattern, _ in SKIPPED if pattern not in used]
    if stale:
        failures.append("skips that no guide needs any more: " + ", ".join(stale))
    if failures:
        print("\n" + "\n\n".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
