#!/usr/bin/env python3
"""The live channel cut during edits by a TCP relay between the client and tessaly-service.

The driver holds the vault as the vault screen does: its live channel (WSController) with the
vault's event handler, both through a relay that cuts every connection at a random moment of
each round of edits (additions, entry changes, renames of the vault). After each round the
client's vault must equal the service's, no entry lost or held twice.
"""

import sys
import tempfile
import time

import campaign


def main():
    args = campaign.arguments(__doc__, full_iterations=100, short_iterations=8,
                              extra=[("--deletes", "also delete entries: a sync never removes, so an entry "
                                                   "deleted while the channel is cut stays on the client")])
    started = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="tessaly-cut-live-") as work:
        service = campaign.Service(args.build, work)
        service.start()
        try:
            code, out, err = campaign.run_driver(args.build, "service-setup", *service.driver_args())
            if code != 0:
                sys.exit(f"setup failed: {out} {err}")
            code, out, err = campaign.run_driver(args.build, "live-cut", *service.driver_args(),
                                                 "--rounds", str(args.iterations),
                                                 *(["--deletes", "yes"] if args.deletes else []), timeout=1800)
        finally:
            service.stop()
    for line in out:
        print(line)
    if code != 0 and err:
        print(err[-3000:])
    failed = sum(1 for line in out if line.startswith("FAIL round"))
    if code != 0 and failed == 0:
        failed = args.iterations
    return campaign.report("live channel cut during edits", args.iterations - failed, args.iterations, started)


if __name__ == "__main__":
    sys.exit(main())
