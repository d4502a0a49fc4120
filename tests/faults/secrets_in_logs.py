#!/usr/bin/env python3
"""Searches a test run's output for the secrets the run used: zero hits required.

The run is made with TESSALY_TEST_EVIDENCE_DIR set (see tests/support/run_evidence.h): the tests
that talk to the reference service then record every token, password and share password they
exchanged, and each transport key, under secrets/ (kept apart from every log), and the service's
output (its access log and diagnostics) under logs/. This script searches those service logs
and every given output file (ctest's --output-junit report of the run, made with
--test-output-size-passed large enough to keep every test's log lines and diagnostics) for each secret as raw text, percent-encoded and, for the transport key, as hex.

Usage: secrets_in_logs.py --evidence DIR OUTPUT_FILE...
"""

import argparse
import base64
import html
import pathlib
import re
import sys
import urllib.parse

# The test harnesses' own lines about the run, not output of the program: QtTest's results,
# failed comparisons and data-row names, and the Node wire client's check results ("ok   name").
HARNESS_LINE = re.compile(r"^(\d+: )?(PASS   |SKIP   |XFAIL  |XPASS  |BPASS  |BFAIL  |BXPASS |BXFAIL |FAIL!  |Totals|"
                          r"\*{9} (Start|Finished) testing|Config: |   Loc: |   Actual |   Expected |ok   )")
# The place QtTest puts before each message: "QDEBUG : TestClass::function(data row) ". A row's
# name may quote a test password ("wrong password"); the message after it is what is searched.
HARNESS_PREFIX = re.compile(r"^(\d+: )?Q[A-Z]+ *: [A-Za-z_][\w:]*\((?:[^()]|\([^()]*\))*\) ")
# Shorter texts (a test's "x" or "pw") would match by chance; they are counted, not searched.
MINIMUM_LENGTH = 6


def load_secrets(evidence):
    secrets = {}
    for path in sorted((evidence / "secrets").glob("*.txt")):
        for line in path.read_text(encoding="utf-8", errors="replace").splitlines():
            kind, _, value = line.partition("\t")
            if value:
                secrets.setdefault(value, kind)
    return secrets


def forms(value, kind):
    found = {value}
    found.add(urllib.parse.quote(value, safe=""))
    found.add(urllib.parse.quote_plus(value))
    # ctest's JUnit report holds each test's output as XML text.
    found.add(html.escape(value, quote=True))
    found.add(html.escape(value, quote=False))
    if kind == "transport key":
        try:
            found.add(base64.b64decode(value, validate=True).hex())
        except ValueError:
            pass
    return {form for form in found if len(form) >= MINIMUM_LENGTH}


def mask(value):
    return f"({len(value)} characters, starting {value[:2]}…)"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--evidence", required=True, type=pathlib.Path)
    parser.add_argument("outputs", nargs="*", type=pathlib.Path)
    args = parser.parse_args()

    secrets = load_secrets(args.evidence)
    searched = {value: kind for value, kind in secrets.items() if len(value) >= MINIMUM_LENGTH}
    kinds = {}
    for kind in searched.values():
        kinds[kind] = kinds.get(kind, 0) + 1
    files = list(args.outputs) + sorted((args.evidence / "logs").glob("*.log"))
    if not searched or not files:
        print("error: no secrets or no output recorded; was the run made with TESSALY_TEST_EVIDENCE_DIR?")
        return 2

    patterns = {}
    for value, kind in searched.items():
        for form in forms(value, kind):
            patterns[form] = (kind, value)
    matcher = re.compile("|".join(re.escape(form) for form in sorted(patterns, key=len, reverse=True)))

    hits = 0
    lines = 0
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                if HARNESS_LINE.match(line):
                    continue
                line = HARNESS_PREFIX.sub("", line, count=1)
                lines += 1
                found = [patterns[match.group(0)] for match in matcher.finditer(line)]
                if found:
                    hits += len(found)
                    if hits <= 50:
                        # The report must not repeat the secret: each one shows as its kind.
                        shown = matcher.sub(lambda match: f"<{patterns[match.group(0)][0]}>", line.strip())
                        kinds_found = ", ".join(f"{kind} {mask(value)}" for kind, value in found)
                        print(f"LEAK {path}:{number}: {kinds_found} in: {shown[:200]}")
    summary = ", ".join(f"{count} {kind}s" for kind, count in sorted(kinds.items()))
    print(f"searched {lines} lines in {len(files)} files for {summary} "
          f"({len(secrets) - len(searched)} shorter than {MINIMUM_LENGTH} characters not searched): {hits} hits")
    return 1 if hits else 0


if __name__ == "__main__":
    sys.exit(main())
