#!/usr/bin/python3
"""Runs commands in turn, round after round, and prints each one's median wall time: the way
to compare two builds on a machine whose speed drifts from minute to minute.

usage: interleaved.py ROUNDS DIR LABEL=COMMAND [LABEL=COMMAND ...]

Every COMMAND runs through the shell in DIR, its output discarded; a failing command stops the
script. Times include starting the shell (a few ms, the same for every command).
"""
import statistics
import subprocess
import sys
import time


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    rounds, cwd = int(sys.argv[1]), sys.argv[2]
    cmds = [a.split("=", 1) for a in sys.argv[3:]]
    if any(len(c) != 2 for c in cmds):
        sys.exit("every command needs a label: LABEL=COMMAND")
    times = {label: [] for label, _ in cmds}
    for _ in range(rounds):
        for label, cmd in cmds:
            t = time.perf_counter()
            subprocess.run(cmd, shell=True, cwd=cwd, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            times[label].append(time.perf_counter() - t)
    for label, v in times.items():
        print(f"{label}: median {statistics.median(v):.3f} s  ({' '.join(f'{x:.3f}' for x in v)})")


if __name__ == "__main__":
    main()
