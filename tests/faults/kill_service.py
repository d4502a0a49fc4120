#!/usr/bin/env python3
"""kill -9 of tessaly-service (SQLite) during a stream of entry changes.

Each round starts the service, streams entry additions and password changes through the core's
REST client, kills the service at a random moment, checks the database with SQLite's
integrity_check, starts the service again and checks that every change that got a 2xx answer
is there (and nothing that was never sent).
"""

import random
import sqlite3
import subprocess
import sys
import tempfile
import time

import campaign


def integrity(database):
    connection = sqlite3.connect(database)
    try:
        return connection.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        connection.close()


def main():
    args = campaign.arguments(__doc__, full_iterations=100, short_iterations=4)
    driver = campaign.driver(args.build)
    started = time.monotonic()
    passed = 0
    with tempfile.TemporaryDirectory(prefix="tessaly-kill-service-") as work:
        service = campaign.Service(args.build, work)
        service.start()
        code, out, err = campaign.run_driver(args.build, "service-setup", *service.driver_args())
        if code != 0:
            sys.exit(f"setup failed: {out} {err}")
        try:
            for iteration in range(1, args.iterations + 1):
                stream = subprocess.Popen([driver, "service-stream", *service.driver_args()],
                                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                time.sleep(random.uniform(0.05, 0.6))
                service.kill()
                stream_out, _ = stream.communicate(timeout=120)
                verdict = integrity(service.data / "tessaly.db")
                service.start()
                code, out, err = campaign.run_driver(args.build, "service-verify", *service.driver_args())
                ok = verdict == "ok" and code == 0
                passed += ok
                if not ok or (not args.short and iteration % 10 == 0):
                    print(f"round {iteration}: integrity {verdict}; {stream_out.strip()}; "
                          f"{' | '.join(out) or err.strip()}", flush=True)
            print(f"last check: {out[-1] if out else ''}")
        finally:
            service.stop()
    return campaign.report("kill -9 of the service during entry changes", passed, args.iterations, started)


if __name__ == "__main__":
    sys.exit(main())
