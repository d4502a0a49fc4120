#!/usr/bin/env python3
"""kill -9 of a process rewriting the key-value store, at random moments.

After each kill the store must load whole, holding the last step the process reported as saved
or the step it was writing then, never garbage; settings.gs or settings.bak must decode on its own.
"""

import random
import subprocess
import sys
import tempfile
import threading
import time

import campaign


def main():
    args = campaign.arguments(__doc__, full_iterations=100, short_iterations=10)
    driver = campaign.driver(args.build)
    started = time.monotonic()
    passed = 0
    with tempfile.TemporaryDirectory(prefix="tessaly-kill-store-") as folder:
        known = 0  # the step the last check loaded
        saves = 0
        for iteration in range(1, args.iterations + 1):
            process = subprocess.Popen([driver, "store-rewrite", folder], stdout=subprocess.PIPE, text=True)
            lines = []
            reader = threading.Thread(target=lambda: lines.extend(process.stdout), daemon=True)
            reader.start()
            # Anywhere from the middle of opening to dozens of rewrites in.
            time.sleep(random.uniform(0.0, 0.4))
            process.kill()
            process.wait()
            reader.join()
            saved = [int(line.split()[1]) for line in lines if line.startswith("saved ")]
            starts = [int(line.split()[1]) for line in lines if line.startswith("start ")]
            saves += len(saved)
            base = saved[-1] if saved else (starts[0] if starts else known)
            code, out, err = campaign.run_driver(args.build, "store-check", folder)
            summary = out[-1] if out else err.strip()
            loaded = int(summary.rsplit(" ", 1)[-1]) if code == 0 else -1
            # A kill before the very first save leaves a fresh folder, which loads as empty.
            one_decodes = "gs step" in summary or "bak step" in summary or (
                base == 0 and summary.startswith("gs missing; bak missing"))
            ok = code == 0 and loaded in (base, base + 1) and one_decodes
            if ok:
                passed += 1
                known = loaded
            else:
                print(f"iteration {iteration}: FAIL after {len(saved)} saves (last saved {base}): {summary}")
                if loaded >= 0:
                    known = loaded
            if not args.short and iteration % 10 == 0:
                print(f"  {iteration} kills, last: {summary}", flush=True)
    print(f"{saves} saves reported before the kills")
    return campaign.report("kill -9 during store rewrites", passed, args.iterations, started)


if __name__ == "__main__":
    sys.exit(main())
