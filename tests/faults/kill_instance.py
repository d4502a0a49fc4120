#!/usr/bin/env python3
"""kill -9 of one of two tessaly-service instances on one PostgreSQL database during changes.

A throwaway PostgreSQL cluster (the tests' own helper) holds the data; instances a and b share
it, with one transport key and one data key. Each round the driver opens live channels of one
vault on both instances, then sends entry additions through a and b in turn; the campaign kills a
after a random number of acknowledged changes, and the driver sends the rest through b. Checked each round:
every channel on b stayed open and got every change that had a 2xx answer (through either
instance) once and in order; then a is started again, fresh, and every acknowledged change is in
the database as it lists the vault.
"""

import pathlib
import random
import secrets
import subprocess
import sys
import tempfile
import time

import campaign


def start_cluster(build):
    cluster = subprocess.Popen([campaign.program(build, "throwaway_postgres")], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = cluster.stdout.readline().strip()
    if not line.startswith("url "):
        cluster.kill()
        sys.exit(f"the throwaway PostgreSQL cluster did not start: {line} {cluster.stderr.read()[-2000:]}")
    return cluster, line[len("url "):]


def acknowledged(journal):
    return journal.read_text().count("\nok add ") if journal.exists() else 0


def kill_after(service, journal, count, timeout=60):
    """Kills the service once `count` more changes have been acknowledged (or the time is up)."""
    target = acknowledged(journal) + count
    deadline = time.monotonic() + timeout
    while acknowledged(journal) < target and time.monotonic() < deadline:
        time.sleep(0.005)
    service.kill()


def main():
    args = campaign.arguments(__doc__, full_iterations=20, short_iterations=1)
    changes = 40 if args.short else 200
    channels = 4
    started = time.monotonic()
    passed = 0
    cluster, url = start_cluster(args.build)
    try:
        with tempfile.TemporaryDirectory(prefix="tessaly-kill-instance-") as work:
            data_key = pathlib.Path(work) / "data.key"
            data_key.write_bytes(secrets.token_bytes(32))
            data_key.chmod(0o600)
            shared = ["--database", url, "--data-key-file", str(data_key)]
            a = campaign.Service(args.build, work, "instance-a", shared)
            b = campaign.Service(args.build, work, "instance-b", shared)
            a.start()
            b.start()
            code, out, err = campaign.run_driver(args.build, "service-setup", *a.driver_args())
            if code != 0:
                sys.exit(f"setup failed: {out} {err}")
            try:
                for iteration in range(1, args.iterations + 1):
                    stream = subprocess.Popen(
                        [campaign.driver(args.build), "instances-stream", "--port-a", str(a.port),
                         "--port-b", str(b.port), "--key-file", str(a.key_file), "--work", work,
                         "--changes", str(changes), "--channels", str(channels)],
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    first = stream.stdout.readline().strip()
                    # Killed somewhere in the first two thirds of the stream, so that changes
                    # through both instances come before and through b after.
                    if first == "streaming":
                        kill_after(a, pathlib.Path(work) / "journal", random.randint(2, changes * 2 // 3))
                    else:
                        a.kill()
                    stream_out, stream_err = stream.communicate(timeout=300)
                    streamed = stream.returncode == 0
                    a.start()
                    code, out, err = campaign.run_driver(args.build, "service-verify", *a.driver_args())
                    ok = streamed and code == 0
                    passed += ok
                    print(f"round {iteration}: {first if first != 'streaming' else ''}{stream_out.strip()}; "
                          f"database: {' | '.join(out) or err.strip()}", flush=True)
                    if not streamed and stream_err.strip():
                        print(stream_err.strip()[-2000:], flush=True)
            finally:
                a.stop()
                b.stop()
    finally:
        cluster.stdin.close()
        cluster.wait(timeout=60)
    return campaign.report("kill -9 of one of two instances during entry changes", passed, args.iterations, started)


if __name__ == "__main__":
    sys.exit(main())
