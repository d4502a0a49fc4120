#!/usr/bin/env python3
"""CPU use of the built app while it sits idle on the login screen, shown and unmapped.

Each run launches the app on a private Xvfb under a throwaway HOME (as startup_bench.py does),
waits --settle seconds after its window appears, then reads the process's CPU time (utime +
stime from /proc/PID/stat) at the start and the end of --seconds of idling: first with the
window shown, then with it unmapped through xdotool (what the X server sees of a minimised
window), then mapped again. The figures are CPU time over wall time, in per cent of one core.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import startup_bench as sb  # noqa: E402  (shares the Xvfb, home and config handling)

TICKS = os.sysconf("SC_CLK_TCK")


def parse_args():
    p = argparse.ArgumentParser(description="Idle CPU use of tessaly on the login screen, shown and unmapped.")
    p.add_argument("--build-dir", default=str(sb.REPO / "build" / "release"),
                   help="build folder holding src/app/tessaly (default: build/release)")
    p.add_argument("--runs", type=int, default=3, help="launches (default 3)")
    p.add_argument("--settle", type=float, default=5.0, help="seconds before the first sample (default 5)")
    p.add_argument("--seconds", type=float, default=20.0, help="length of each sample (default 20)")
    p.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                   help="extra environment for tessaly, e.g. QT_QUICK_BACKEND=software (repeatable)")
    p.add_argument("--keep-temp", action="store_true", help="keep the temporary folder (logs, homes)")
    args = p.parse_args()
    if args.runs < 1 or args.settle < 0 or args.seconds <= 0:
        p.error("--runs must be at least 1, --settle not negative, --seconds positive")
    return args


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        # The command name may hold spaces; the fields after it are fixed.
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def sample(pid, seconds):
    start_cpu, start = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return 100.0 * (cpu_seconds(pid) - start_cpu) / (time.monotonic() - start)


def find_window(display, pid, timeout=30.0):
    env = dict(os.environ, DISPLAY=display)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], env=env,
                               capture_output=True, text=True)
        ids = found.stdout.split()
        if ids:
            return ids[-1]
        time.sleep(0.2)
    raise sb.BenchError("no visible window of the app")


def xdotool(display, *command):
    subprocess.run(["xdotool", *command], env=dict(os.environ, DISPLAY=display), check=True)


def run_once(launcher, display, args, log_path):
    env = launcher.environment(False)
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(launcher.command, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                stderr=subprocess.STDOUT)
    try:
        window = find_window(display, proc.pid)
        time.sleep(args.settle)
        shown = sample(proc.pid, args.seconds)
        xdotool(display, "windowunmap", "--sync", window)
        time.sleep(2)
        unmapped = sample(proc.pid, args.seconds)
        xdotool(display, "windowmap", "--sync", window)
        time.sleep(2)
        again = sample(proc.pid, min(args.seconds, 5.0))
        if proc.poll() is not None:
            raise sb.BenchError(f"the app exited with status {proc.returncode}; its log:\n{sb.tail(log_path)}")
        return shown, unmapped, again
    finally:
        sb.stop_process(proc)


def main():
    args = parse_args()
    app_bin = Path(args.build_dir) / "src" / "app" / "tessaly"
    if not app_bin.exists():
        print(f"{app_bin} is missing: build the tessaly target first", file=sys.stderr)
        return 2
    config_note = sb.ensure_app_config(app_bin.parent)
    extra = dict(item.split("=", 1) for item in args.env)
    tmp = Path(tempfile.mkdtemp(prefix="tessaly-idle-"))
    xvfb = sb.Xvfb(tmp / "xvfb.log")
    try:
        launcher = sb.App("tessaly", [str(app_bin)], tmp, sb.base_environment(False, tmp), xvfb.display,
                               cold=True, extra_env=extra)
        print(f"tessaly idle on the login screen: {args.runs} launches, Xvfb 2560x1440x24 on {xvfb.display}, "
              f"{args.settle:g} s settle, {args.seconds:g} s per sample")
        print(f"config: {config_note}")
        if extra:
            print("extra environment: " + " ".join(args.env))
        print(f"{'run':>3}  {'shown %':>8}  {'unmapped %':>10}  {'mapped again %':>14}")
        rows = []
        for run in range(1, args.runs + 1):
            row = run_once(launcher, xvfb.display, args, tmp / f"tessaly-{run}.log")
            rows.append(row)
            print(f"{run:>3}  {row[0]:>8.2f}  {row[1]:>10.2f}  {row[2]:>14.2f}", flush=True)
        for name, column in (("shown", 0), ("unmapped", 1)):
            values = [r[column] for r in rows]
            print(f"{name}: {min(values):.2f}-{max(values):.2f} % of a core")
    except sb.BenchError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    finally:
        xvfb.stop()
        if args.keep_temp:
            print(f"kept {tmp}")
        else:
            sb.shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
