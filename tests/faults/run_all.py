#!/usr/bin/env python3
"""Runs every fault campaign in turn; extra arguments (e.g. --short, --build DIR) go to each."""

import pathlib
import subprocess
import sys
import time

CAMPAIGNS = ["kill_store_rewrite.py", "store_no_room.py", "kill_service.py", "cut_live_channel.py",
             "kill_instance.py"]


def main():
    here = pathlib.Path(__file__).resolve().parent
    started = time.monotonic()
    status = 0
    for script in CAMPAIGNS:
        status |= subprocess.run([sys.executable, str(here / script), *sys.argv[1:]]).returncode
    print(f"fault campaigns: {time.monotonic() - started:.1f} s, {'all passed' if status == 0 else 'FAILED'}")
    return status


if __name__ == "__main__":
    sys.exit(main())
