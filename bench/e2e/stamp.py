#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal and writes each line of its output to a
file as it arrives, preceded by the seconds since the command was started.

    stamp.py OUTFILE COMMAND [ARGS...]

A terminal makes the program flush each line as a user would see it; lines
end at a line feed or a carriage return (progress lines overwrite themselves
with one), empty lines are left out. The file begins with
"# start <epoch seconds>" and ends with "# exit <seconds> <status>". The exit
status is the command's (128 + signal when a signal ended it).
"""
import os
import pty
import re
import subprocess
import sys
import time


def main() -> int:
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    out_path, command = sys.argv[1], sys.argv[2:]
    master, slave = pty.openpty()
    start = time.time()
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
    os.close(slave)
    pending = b""
    with open(out_path, "w", encoding="utf-8") as out:
        out.write(f"# start {start:.6f}\n")
        out.flush()
        while True:
            try:
                data = os.read(master, 65536)
            except OSError:  # EIO once every holder of the terminal has closed it
                break
            if not data:
                break
            elapsed = time.time() - start
            pending += data
            *lines, pending = re.split(rb"[\r\n]", pending)
            for line in lines:
                if line.strip():
                    out.write(f"{elapsed:.6f} {line.decode('utf-8', 'replace')}\n")
            out.flush()
        status = child.wait()
        if status < 0:
            status = 128 - status
        if pending.strip():
            out.write(f"{time.time() - start:.6f} {pending.decode('utf-8', 'replace')}\n")
        out.write(f"# exit {time.time() - start:.6f} {status}\n")
    os.close(master)
    return status


if __name__ == "__main__":
    sys.exit(main())
