#!/usr/bin/env python3
"""The key-value store on a full file system and on a read-only one (small tmpfs mounts).

Each round seeds a store, takes the room away (fills the file system, or remounts it read-only)
and runs the driver's limits check: every save reports a failure, both files keep their bytes,
no temporary file is left, the values stay in memory and the process goes on; on the full file
system, freeing the room lets the next save through. Mounting needs root: without it the
campaign is skipped with a message.
"""

import os
import subprocess
import sys
import tempfile
import time

import campaign


def mount(point, options):
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", point], check=True)


def fill(path):
    """Writes until the file system refuses; returns the bytes written."""
    written = 0
    chunk = b"\0" * 4096
    with open(path, "wb", buffering=0) as out:
        try:
            while True:
                written += out.write(chunk)
        except OSError:
            pass
    return written


def round_trip(build, point, kind):
    mount(point, "size=256k,mode=0700")
    try:
        folder = os.path.join(point, "store")
        code, out, err = campaign.run_driver(build, "store-seed", folder)
        if code != 0:
            return False, f"seed failed: {out} {err}"
        extra = []
        if kind == "full":
            filler = os.path.join(point, "filler")
            fill(filler)
            extra = [filler]
        else:
            subprocess.run(["mount", "-o", "remount,ro", point], check=True)
        code, out, err = campaign.run_driver(build, "store-limits", folder, *extra)
        failed = [line for line in out if not line.startswith("ok ")]
        return code == 0, "; ".join(failed) or "no output"
    finally:
        subprocess.run(["umount", point], check=True)


def main():
    args = campaign.arguments(__doc__, full_iterations=100, short_iterations=2)
    if not campaign.env_flag_root():
        print("store on a full or read-only file system: SKIPPED, mounting a tmpfs needs root")
        return 0
    results = {}
    with tempfile.TemporaryDirectory(prefix="tessaly-no-room-") as point:
        for kind in ("full", "read-only"):
            started = time.monotonic()
            passed = 0
            for iteration in range(1, args.iterations + 1):
                ok, detail = round_trip(args.build, point, kind)
                passed += ok
                if not ok or iteration == 1:
                    print(f"{kind} file system, round {iteration}: {'ok' if ok else 'FAIL'}: {detail}")
            results[kind] = campaign.report(f"store on a {kind} file system", passed, args.iterations, started)
    return max(results.values())


if __name__ == "__main__":
    sys.exit(main())
