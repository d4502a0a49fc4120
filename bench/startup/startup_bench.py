#!/usr/bin/env python3
"""Start-up time and idle memory of the built app, compared with KeePassXC, on a private Xvfb.

Each app is launched --runs times (after --warmup unmeasured launches), alternating between the
two. Times are taken from just before the launch (CLOCK_REALTIME) to
  - the first visible top-level window, seen from outside by xmapwatch (both apps), and
  - the app's own report of its first frame (tessaly only; its tessaly.startup log line).
Memory is read --idle seconds after that: VmRSS from /proc/PID/status, Pss from
/proc/PID/smaps_rollup. Medians are reported with the ratios tessaly/KeePassXC and the targets.
"""

import argparse
import base64
import json
import os
import re
import secrets
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent

STARTUP_TARGET = 0.5  # tessaly's start-up at most half of KeePassXC's
MEMORY_TARGET = 0.6  # tessaly's idle memory at most 0.6 of KeePassXC's

# Inherited settings that would change what is measured; removed unless --inherit-qt-env.
FIRST_FRAME_LINE = re.compile(rb"^tessaly\.startup: first frame (\d+)$", re.M)
QT_ENV_PREFIXES = ("QT_", "QML_", "QML2_", "QSG_", "QV4_", "QQUICK")


class BenchError(Exception):
    pass


def now_us():
    return time.clock_gettime_ns(time.CLOCK_REALTIME) // 1000


def parse_args():
    p = argparse.ArgumentParser(
        description="Start-up time (to first frame and first visible window) and idle memory of "
        "tessaly against KeePassXC, each launched under its own throwaway HOME on a private Xvfb.")
    p.add_argument("--build-dir", default=str(REPO / "build" / "release"),
                   help="build folder holding src/app/tessaly (default: build/release)")
    p.add_argument("--runs", type=int, default=7, help="measured launches per app (default 7)")
    p.add_argument("--warmup", type=int, default=1, help="unmeasured launches per app first (default 1)")
    p.add_argument("--idle", type=float, default=3.0,
                   help="seconds after the first frame/window before memory is read (default 3)")
    p.add_argument("--timeout", type=float, default=60.0, help="seconds to wait for a window (default 60)")
    p.add_argument("--keepassxc", default=None, help="KeePassXC executable (default: keepassxc on PATH)")
    p.add_argument("--no-keepassxc", action="store_true", help="measure tessaly alone (no ratios)")
    p.add_argument("--cold", action="store_true",
                   help="a fresh HOME for every launch (cold user caches) instead of one per app")
    p.add_argument("--inherit-qt-env", action="store_true",
                   help="keep QT_*, QML_*, QSG_*, QV4_* variables of this shell for both apps "
                   "(by default they are removed; QT_QPA_PLATFORM is xcb either way)")
    p.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                   help="extra environment for tessaly only, e.g. QSG_RENDER_LOOP=basic (repeatable)")
    p.add_argument("--json", metavar="FILE", help="also write every measurement to FILE as JSON")
    p.add_argument("--keep-temp", action="store_true", help="keep the temporary folder (logs, homes)")
    args = p.parse_args()
    if args.runs < 1 or args.warmup < 0 or args.idle < 0 or args.timeout <= 0:
        p.error("--runs must be at least 1; --warmup, --idle must not be negative; --timeout positive")
    for item in args.env:
        if "=" not in item or item.startswith("="):
            p.error(f"--env takes NAME=VALUE, not {item!r}")
    return args


def build_watcher(build_dir):
    source = HERE / "xmapwatch.c"
    out_dir = build_dir / "bench" / "startup"
    binary = out_dir / "xmapwatch"
    if binary.exists() and binary.stat().st_mtime >= source.stat().st_mtime:
        return binary
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        raise BenchError("no C compiler (cc) to build xmapwatch; run scripts/install-deps")
    if not Path("/usr/include/X11/Xlib.h").exists():
        raise BenchError("X11 headers missing: install libx11-dev (scripts/install-deps does)")
    out_dir.mkdir(parents=True, exist_ok=True)
    result = subprocess.run([compiler, "-O2", "-Wall", "-Wextra", "-o", str(binary), str(source), "-lX11"],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise BenchError("building xmapwatch failed:\n" + result.stderr)
    return binary


class Xvfb:
    def __init__(self, log_path):
        if not shutil.which("Xvfb"):
            raise BenchError("Xvfb is missing: install xvfb (scripts/install-deps does)")
        read_fd, write_fd = os.pipe()
        self.log = open(log_path, "wb")
        # -displayfd: Xvfb takes the first free display number and writes it to us.
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "2560x1440x24", "-nolisten", "tcp",
             "-noreset"], pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=self.log,
            stderr=subprocess.STDOUT)
        os.close(write_fd)
        text = b""
        deadline = time.monotonic() + 20
        while not text.endswith(b"\n"):
            left = deadline - time.monotonic()
            ready, _, _ = select.select([read_fd], [], [], max(left, 0))
            if not ready:
                os.close(read_fd)
                self.stop()
                raise BenchError(f"Xvfb did not start within 20 s (log: {log_path})")
            chunk = os.read(read_fd, 64)
            if not chunk:
                os.close(read_fd)
                self.stop()
                raise BenchError(f"Xvfb exited at start (log: {log_path})")
            text += chunk
        os.close(read_fd)
        self.display = ":" + text.decode().strip()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def stop_process(proc, grace=5.0):
    if proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def read_memory_kib(pid):
    rss = pss = None
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    if rss is None:
        raise BenchError(f"no VmRSS for process {pid}")
    return rss, pss


def tail(path, lines=15):
    try:
        return "\n".join(Path(path).read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return "(no log)"


class LineReader:
    """Lines from a pipe without read-ahead buffering, so select() tells the truth."""

    def __init__(self, pipe):
        self.fd = pipe.fileno()
        self.pending = b""

    def readline(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            ready, _, _ = select.select([self.fd], [], [], max(deadline - time.monotonic(), 0))
            if not ready:
                return None
            chunk = os.read(self.fd, 256)
            if not chunk:
                return ""
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode().strip()


class App:
    """One program to measure: its command line, its environment, its throwaway homes."""

    def __init__(self, name, command, tmp, base_env, display, cold, extra_env=None, first_frame=False):
        self.name = name
        self.command = command
        self.tmp = tmp
        self.base_env = base_env
        self.display = display
        self.cold = cold
        self.extra_env = extra_env or {}
        self.first_frame = first_frame
        self.home = None
        self.launches = 0

    def make_home(self):
        home = Path(tempfile.mkdtemp(prefix=f"home-{self.name}-", dir=self.tmp))
        for sub in (".config", ".local/share", ".local/state", ".cache", "Documents"):
            (home / sub).mkdir(parents=True, exist_ok=True)
        runtime = home / "runtime"
        runtime.mkdir(mode=0o700)
        return home

    def environment(self, report_frame):
        if self.home is None or self.cold:
            self.home = self.make_home()
        env = dict(self.base_env)
        env.update({
            "DISPLAY": self.display,
            "QT_QPA_PLATFORM": "xcb",
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_DATA_HOME": str(self.home / ".local/share"),
            "XDG_STATE_HOME": str(self.home / ".local/state"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "XDG_RUNTIME_DIR": str(self.home / "runtime"),
        })
        env.update(self.extra_env)
        if report_frame:
            # The app reports its first frame on this logging category, in its own log.
            rules = [r for r in env.get("QT_LOGGING_RULES", "").split(";") if r]
            env["QT_LOGGING_RULES"] = ";".join(rules + ["tessaly.startup.info=true"])
            env["QT_MESSAGE_PATTERN"] = "%{category}: %{message}"
        return env

    def launch_once(self, watcher, timeout, idle):
        self.launches += 1
        tag = f"{self.name}-{self.launches}"
        log_path = self.tmp / f"{tag}.log"
        env = self.environment(self.first_frame)
        display_env = dict(os.environ, DISPLAY=self.display)

        watch = subprocess.Popen([str(watcher), str(timeout)], env=display_env, stdout=subprocess.PIPE,
                                 stdin=subprocess.DEVNULL)
        lines = LineReader(watch.stdout)
        proc = None
        try:
            if lines.readline(10) != "ready":
                raise BenchError("xmapwatch did not get ready")
            with open(log_path, "wb") as log:
                start = now_us()
                proc = subprocess.Popen(self.command, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                        stderr=subprocess.STDOUT)
            window_us = frame_us = None
            window_size = None
            deadline = time.monotonic() + timeout
            while window_us is None or (self.first_frame and frame_us is None):
                if window_us is None:
                    line = lines.readline(0.005)
                    if line is not None:
                        if not line or line == "timeout":
                            raise BenchError(f"{self.name}: no visible window within {timeout:.0f} s; "
                                             f"its log:\n{tail(log_path)}")
                        fields = line.split()
                        window_us, window_size = int(fields[0]), fields[2]
                else:
                    time.sleep(0.005)
                if self.first_frame and frame_us is None:
                    match = FIRST_FRAME_LINE.search(log_path.read_bytes())
                    if match:
                        frame_us = int(match.group(1))
                if proc.poll() is not None:
                    raise BenchError(f"{self.name} exited with status {proc.returncode} during start-up; "
                                     f"its log:\n{tail(log_path)}")
                if time.monotonic() > deadline:
                    what = "first frame" if window_us is not None else "visible window"
                    raise BenchError(f"{self.name}: no {what} within {timeout:.0f} s; its log:\n{tail(log_path)}")
            settled = max(window_us, frame_us or 0)
            pause = settled / 1e6 + idle - now_us() / 1e6
            if pause > 0:
                time.sleep(pause)
            if proc.poll() is not None:
                raise BenchError(f"{self.name} exited with status {proc.returncode} while idle; "
                                 f"its log:\n{tail(log_path)}")
            rss, pss = read_memory_kib(proc.pid)
            return {
                "window_ms": (window_us - start) / 1000.0,
                "frame_ms": (frame_us - start) / 1000.0 if frame_us is not None else None,
                "window_size": window_size,
                "rss_kib": rss,
                "pss_kib": pss,
            }
        finally:
            if proc is not None:
                stop_process(proc)
            stop_process(watch, 2)


def ensure_app_config(app_dir):
    """The app needs config.json next to it; a loopback address with no service is enough to
    show the login screen. An existing file (e.g. from ./run) is used as it is."""
    path = app_dir / "config.json"
    if path.exists():
        return f"{path} (existing)"
    config = {
        "serviceBaseUrl": "http://127.0.0.1:1",
        "transportKey": base64.b64encode(secrets.token_bytes(32)).decode(),
        "updateArchiveUrl": "http://127.0.0.1:1/apps/tessaly/app-archive.json",
        "makerUrl": "https://orvanta.example",
    }
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump(config, f, indent=2)
        f.write("\n")
    return f"{path} (created: loopback address without a service)"


def base_environment(inherit_qt_env, tmp):
    env = {}
    for name, value in os.environ.items():
        if not inherit_qt_env and name.startswith(QT_ENV_PREFIXES):
            continue
        if name in ("WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER", "DBUS_SESSION_BUS_ADDRESS",
                    ) or name.startswith("XDG_"):
            continue
        env[name] = value
    # No session bus for either app: an unreachable address keeps them from autolaunching one on
    # the private display, and from reaching the desktop's own bus and its programs.
    env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={tmp}/no-session-bus"
    return env


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(value, digits=1):
    return "-" if value is None else f"{value:.{digits}f}"


def verdict(ratio, target):
    if ratio is None:
        return ""
    return f"<= {target:.2f}x  {'met' if ratio <= target else 'MISSED'}"


def report(results, args, display, config_note, with_keepassxc):
    t = results["tessaly"]
    k = results.get("keepassxc")
    print()
    print(f"Start-up and idle memory: median of {args.runs} launches per app "
          f"(+{args.warmup} warm-up), Xvfb 2560x1440x24 on {display}, "
          f"{'fresh HOME per launch' if args.cold else 'one throwaway HOME per app'}")
    print(f"tessaly config: {config_note}")
    if args.env:
        print(f"tessaly extra environment: {' '.join(args.env)}")
    print()
    print("per launch (ms to first visible window / first frame; RSS, PSS in MiB after idle):")
    for name, runs in results.items():
        for i, r in enumerate(runs, 1):
            frame = f" / {fmt(r['frame_ms'])}" if r["frame_ms"] is not None else ""
            pss = fmt(r["pss_kib"] / 1024 if r["pss_kib"] is not None else None)
            print(f"  {name:<10} #{i}: {fmt(r['window_ms'])}{frame} ms, RSS {fmt(r['rss_kib'] / 1024)}, "
                  f"PSS {pss}  (window {r['window_size']})")
    print()

    def med(runs, key, scale=1.0):
        m = median([r[key] for r in runs])
        return None if m is None else m / scale

    rows = [
        ("first visible window (ms)", med(t, "window_ms"), med(k, "window_ms") if k else None, STARTUP_TARGET),
        ("first frame (ms)", med(t, "frame_ms"), med(k, "window_ms") if k else None, STARTUP_TARGET),
        (f"idle RSS after {args.idle:g} s (MiB)", med(t, "rss_kib", 1024), med(k, "rss_kib", 1024) if k else None,
         MEMORY_TARGET),
        (f"idle PSS after {args.idle:g} s (MiB)", med(t, "pss_kib", 1024), med(k, "pss_kib", 1024) if k else None,
         MEMORY_TARGET),
    ]
    header = f"{'':<30}{'tessaly':>10}{'KeePassXC':>11}{'ratio':>9}   target"
    print(header)
    summary = {}
    for label, tv, kv, target in rows:
        ratio = tv / kv if (tv is not None and kv) else None
        print(f"{label:<30}{fmt(tv):>10}{fmt(kv):>11}{(fmt(ratio, 2) + 'x') if ratio is not None else '-':>9}   "
              f"{verdict(ratio, target)}")
        summary[label] = {"tessaly": tv, "keepassxc": kv, "ratio": ratio, "target": target if kv else None}
    if with_keepassxc:
        print()
        print("The start-up target is judged on the first row (same method for both apps); the first-frame row "
              "compares tessaly's own first frame with KeePassXC's first visible window. "
              "The memory target is judged on RSS; PSS shares libraries between processes.")
    return summary


def main():
    args = parse_args()
    build_dir = Path(args.build_dir).resolve()
    app_bin = build_dir / "src" / "app" / "tessaly"
    if not os.access(app_bin, os.X_OK):
        raise BenchError(f"the app is not built: {app_bin} is missing "
                         f"(cmake --preset release && cmake --build --preset release --target tessaly)")
    keepassxc = None
    if not args.no_keepassxc:
        keepassxc = args.keepassxc or shutil.which("keepassxc")
        if not keepassxc or not os.access(keepassxc, os.X_OK):
            raise BenchError("KeePassXC is not installed: apt-get install keepassxc "
                             "(or pass --keepassxc PATH, or --no-keepassxc to measure tessaly alone)")

    watcher = build_watcher(build_dir)
    config_note = ensure_app_config(app_bin.parent)
    tmp = Path(tempfile.mkdtemp(prefix="tessaly-startup-"))
    xvfb = None
    try:
        xvfb = Xvfb(tmp / "xvfb.log")
        base_env = base_environment(args.inherit_qt_env, tmp)
        extra = dict(item.split("=", 1) for item in args.env)
        apps = [App("tessaly", [str(app_bin)], tmp, base_env, xvfb.display, args.cold, extra, first_frame=True)]
        if keepassxc:
            apps.append(App("keepassxc", [keepassxc], tmp, base_env, xvfb.display, args.cold))
        print(f"Xvfb on {xvfb.display}; tessaly: {app_bin}" + (f"; KeePassXC: {keepassxc}" if keepassxc else ""),
              flush=True)

        results = {app.name: [] for app in apps}
        for round_no in range(args.warmup + args.runs):
            measured = round_no >= args.warmup
            for app in apps:
                r = app.launch_once(watcher, args.timeout, args.idle)
                if measured:
                    results[app.name].append(r)
                frame = f", first frame {fmt(r['frame_ms'])} ms" if r["frame_ms"] is not None else ""
                print(f"  {'run' if measured else 'warm-up'} {app.name}: window {fmt(r['window_ms'])} ms{frame}, "
                      f"RSS {fmt(r['rss_kib'] / 1024)} MiB", flush=True)
        summary = report(results, args, xvfb.display, config_note, keepassxc is not None)
        if args.json:
            Path(args.json).write_text(json.dumps({"runs": results, "medians": summary}, indent=2) + "\n")
    finally:
        if xvfb is not None:
            xvfb.stop()
        if args.keep_temp:
            print(f"temporary files kept in {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except BenchError as error:
        print(f"startup_bench: {error}", file=sys.stderr)
        sys.exit(1)
    except KeyboardInterrupt:
        sys.exit(130)
