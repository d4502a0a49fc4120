"""Shared pieces of the fault campaigns: arguments, the built programs, the service process."""

import argparse
import base64
import os
import pathlib
import re
import secrets
import subprocess
import sys
import time

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]


def arguments(description, full_iterations, short_iterations, extra=()):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--build", default=str(SOURCE_DIR / "build" / "debug"),
                        help="build folder holding fault_driver and tessaly-service")
    parser.add_argument("--iterations", type=int, default=None)
    parser.add_argument("--short", action="store_true", help="the short form that CI runs")
    for flag, help_text in extra:
        parser.add_argument(flag, action="store_true", help=help_text)
    args = parser.parse_args()
    if args.iterations is None:
        args.iterations = short_iterations if args.short else full_iterations
    return args


def program(build, name):
    for candidate in (pathlib.Path(build) / "tests" / "faults" / name,
                      pathlib.Path(build) / "src" / "service" / name):
        if candidate.is_file():
            return str(candidate)
    sys.exit(f"error: {name} is not built in {build}")


def driver(build):
    return program(build, "fault_driver")


def run_driver(build, *args, timeout=120):
    """Runs the driver to its end; returns (exit code, output lines)."""
    done = subprocess.run([driver(build), *args], capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout.splitlines(), done.stderr


def write_transport_key(path):
    path.write_text(base64.b64encode(secrets.token_bytes(32)).decode() + "\n")
    path.chmod(0o600)
    return path.read_text().strip()


class Service:
    """tessaly-service on loopback with a data folder; its output goes to a log file.

    `name` names its log (several instances may share a work folder); `options` are passed on
    after the usual ones, e.g. a PostgreSQL database."""

    def __init__(self, build, work, name="service", options=()):
        self.binary = program(build, "tessaly-service")
        self.work = pathlib.Path(work)
        self.data = self.work / "data"
        self.key_file = self.work / "transport.key"
        if not self.key_file.exists():
            write_transport_key(self.key_file)
        self.log = self.work / f"{name}.log"
        self.options = list(options)
        self.process = None
        self.port = 0

    def start(self, port=0):
        offset = self.log.stat().st_size if self.log.exists() else 0
        with open(self.log, "ab") as out:
            self.process = subprocess.Popen(
                [self.binary, "--listen", f"127.0.0.1:{port}", "--data", str(self.data),
                 "--transport-key-file", str(self.key_file), *self.options],
                stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            text = self.log.read_bytes()[offset:].decode(errors="replace")
            found = re.search(r"listening on 127\.0\.0\.1:(\d+)", text)
            if found:
                self.port = int(found.group(1))
                return self.port
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        raise RuntimeError("the service did not start:\n" + self.log.read_text(errors="replace")[-2000:])

    def kill(self):
        self.process.kill()
        self.process.wait()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)

    def driver_args(self):
        return ["--port", str(self.port), "--key-file", str(self.key_file), "--work", str(self.work)]


def report(name, passed, total, started):
    print(f"{name}: {passed}/{total} passed ({time.monotonic() - started:.1f} s)", flush=True)
    return 0 if passed == total else 1


def env_flag_root():
    return os.geteuid() == 0
