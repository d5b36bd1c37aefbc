// A pseudo-terminal driver for the tests that run backup-console as a person
// at a terminal would: a python script (python3 <script> <program> <args...>
// -- <expected> <answer> ...) for the test to write into its scratch folder.
#pragma once

namespace consoletest {

// Runs a program in a pseudo-terminal. Arguments: the program and its
// arguments, then "--", then pairs of (text to wait for, answer to type;
// "<none>" types nothing). With "--actions" right after "--", the steps are
// triples of (text to wait for, shell command to run before answering or "",
// answer).
// Prints the whole transcript; exits with the program's exit code, or 99
// when an expected text did not come within the time limit.
inline constexpr char kPtyDriver[] = R"PY(
import os, pty, select, subprocess, sys, time
args = sys.argv[1:]
split = args.index("--")
command, steps = args[:split], args[split + 1:]
width = 2
if steps[:1] == ["--actions"]:
    steps, width = steps[1:], 3
pid, fd = pty.fork()
if pid == 0:
    os.execvp(command[0], command)
transcript = b""
def read_some(deadline):
    global transcript
    ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.time()))
    if not ready:
        return False
    try:
        data = os.read(fd, 65536)
    except OSError:
        return None
    if not data:
        return None
    transcript += data
    return True
position = 0
for i in range(0, len(steps), width):
    expected, answer = steps[i].encode(), steps[i + width - 1]
    action = steps[i + 1] if width == 3 else ""
    deadline = time.time() + 120
    while transcript.find(expected, position) < 0:
        if time.time() > deadline or read_some(deadline) is None:
            sys.stdout.write(transcript.decode(errors="replace"))
            sys.stdout.write("\n*** did not see: %s\n" % steps[i])
            os.kill(pid, 9)
            sys.exit(99)
    position = transcript.find(expected, position) + len(expected)
    if action:
        subprocess.run(action, shell=True, check=True)
    if answer != "<none>":
        os.write(fd, (answer + "\n").encode())
deadline = time.time() + 300
while read_some(deadline):
    pass
_, status = os.waitpid(pid, 0)
sys.stdout.write(transcript.decode(errors="replace"))
sys.exit(os.WEXITSTATUS(status) if os.WIFEXITED(status) else 98)
)PY";

}  // namespace consoletest
