#!/usr/bin/env python3
"""Checks of the install layout and the packages, on what the build made; nothing is compiled.

packaging_test.py desktop FILE
packaging_test.py metainfo FILE --desktop FILE --releases JSON --version V --screenshots-url URL
                  --publish TOOL [--screenshots-tool TOOL]
packaging_test.py unit --build DIR
packaging_test.py debian --build DIR --readme README --version V
packaging_test.py nsis --script FILE --version V
"""

import argparse
import fnmatch
import json
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

failures = []


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    failures.append(message)


def run(command, quiet=False, **kwargs):
    """Runs a command and returns (exit status, stdout + stderr), echoing the output unless quiet."""
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)
    print("$ " + " ".join(command))
    if result.stdout and not quiet:
        print(result.stdout.rstrip())
    return result.returncode, result.stdout


def check_desktop(args):
    status, output = run(["desktop-file-validate", args.file])
    # It prints hints and warnings but fails only on errors; an entry here draws none.
    if status != 0 or output.strip():
        fail("desktop-file-validate: status %d" % status)


XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"


def metainfo_releases(root, version):
    for release in root.iter("release"):
        if release.get("version") == version:
            return ["".join(li.itertext()) for li in release.iter("li") if li.get(XML_LANG) is None]
    return None


def check_metainfo(args):
    status, output = run(["appstreamcli", "validate", "--no-net", "--explain", args.file])
    if status != 0:
        fail("appstreamcli validate: status %d" % status)

    root = ET.parse(args.file).getroot()
    app_id = root.findtext("id")
    desktop_id = os.path.basename(args.desktop)
    if root.findtext("launchable") != desktop_id or desktop_id != app_id + ".desktop":
        fail("the component %s does not launch its desktop entry %s" % (app_id, desktop_id))
    with open(args.desktop, encoding="utf-8") as entry:
        if "Icon=%s\n" % app_id not in entry.read():
            fail("the desktop entry's icon is not named %s" % app_id)

    # Every picture is one the screenshots tool makes, at this version's address.
    known = None
    if args.screenshots_tool:
        _, usage = run([args.screenshots_tool, "--help"], env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
        listed = re.search(r"Only these screens \(comma-separated\) of:\s*(.*?)\n\s*\n", usage, re.S)
        known = set(re.split(r"[,\s]+", listed.group(1).strip())) if listed else set()
        if not known:
            fail("the screenshots tool lists no screens in its --help")
    images = [image.text for image in root.iter("image")]
    if not images:
        fail("the metadata names no screenshots")
    prefix = args.screenshots_url.rstrip("/") + "/" + args.version + "/"
    for image in images:
        name = image[len(prefix):] if image.startswith(prefix) else None
        shape = re.fullmatch(r"(.+)-(light|dark)-(en|de)\.png", name or "")
        if not shape:
            fail("screenshot %s is not %s<screen>-<theme>-<lang>.png" % (image, prefix))
        elif known is not None and shape.group(1) not in known:
            fail("screenshot %s shows a screen the screenshots tool does not know" % image)

    # The release notes are those tessaly-publish puts into the update archive for this version.
    shown = metainfo_releases(root, args.version)
    if shown is None:
        fail("the metadata has no release %s" % args.version)
        return
    with tempfile.TemporaryDirectory() as tmp:
        app = os.path.join(tmp, "app")
        os.mkdir(app)
        with open(os.path.join(app, "tessaly"), "w") as stand_in:
            stand_in.write("stand-in\n")
        updates = os.path.join(tmp, "updates")
        status, _ = run([args.publish, "--app", app, "--updates", updates, "--version", args.version,
                         "--short-version", args.short_version, "--base-url", "https://updates.example.org",
                         "--release-notes", args.releases])
        if status != 0:
            fail("tessaly-publish --release-notes failed")
            return
        with open(os.path.join(updates, "app-archive.json"), encoding="utf-8") as archive:
            item = json.load(archive)["items"][-1]
    published = [(c["type"] + ": " if c["type"] else "") + c["message"] for c in item["changes"]]
    if published != shown:
        fail("release notes differ:\n  metadata: %s\n  archive:  %s" % (shown, published))


def check_unit(args):
    with tempfile.TemporaryDirectory() as tmp:
        prefix = os.path.join(tmp, "usr")
        status, _ = run(["cmake", "--install", args.build, "--component", "service", "--prefix", prefix])
        if status != 0:
            fail("cmake --install of the service failed")
            return
        unit = os.path.join(prefix, "lib/systemd/system/tessaly-service.service")
        with open(unit, encoding="utf-8") as text:
            body = text.read()
        # Written for the prefix it was installed to.
        for needed in ("ExecStart=%s/sbin/tessaly-service " % prefix,
                       "EnvironmentFile=%s/etc/tessaly-service/tessaly-service.env" % prefix):
            if needed not in body:
                fail("the installed unit lacks %r" % needed)
        # verify also opens the unit's Documentation= page.
        env = dict(os.environ, MANPATH=os.path.join(prefix, "share/man"))
        status, output = run(["systemd-analyze", "verify", unit], env=env)
        if status != 0 or output.strip():
            fail("systemd-analyze verify: status %d" % status)
        # The hardening holds: systemd's exposure rating at most 2.0 of 10.
        status, output = run(["systemd-analyze", "security", "--offline=true", "--threshold=20", unit], quiet=True,
                             env=env)
        # What it holds against the unit, and its rating.
        print("\n".join(line for line in output.splitlines() if "✗" in line or "exposure level" in line))
        if status != 0:
            fail("systemd-analyze security rates the unit above 2.0")


def readme_layout(readme):
    """The rows of the README's table of installed files: (pattern, package)."""
    with open(readme, encoding="utf-8") as text:
        section = text.read().split("### Installed files", 1)[1]
    rows = []
    for line in section.splitlines():
        row = re.match(r"\| `(/[^`]+)` \| (tessaly(?:-service)?) \|", line)
        if row:
            rows.append((row.group(1), row.group(2)))
        elif rows and not line.startswith("|"):
            break
    return rows


def check_debian(args):
    layout = readme_layout(args.readme)
    if not layout:
        fail("no table of installed files in " + args.readme)
        return
    with tempfile.TemporaryDirectory() as tmp:
        status, _ = run(["cpack", "--config", os.path.join(args.build, "CPackConfig.cmake"), "-B", tmp])
        if status != 0:
            fail("cpack failed")
            return
        debs = {}
        for name in ("tessaly", "tessaly-service"):
            path = os.path.join(tmp, "%s_%s_%s.deb" % (name, args.version, arch()))
            if not os.path.exists(path):
                fail("cpack made no %s" % os.path.basename(path))
                return
            debs[name] = path

        for name, deb in debs.items():
            root = os.path.join(tmp, "root-" + name)
            run(["dpkg-deb", "-x", deb, root])
            files = sorted("/" + os.path.relpath(os.path.join(folder, f), root)
                           for folder, _, names in os.walk(root) for f in names)
            patterns = [pattern for pattern, package in layout if package == name]
            for pattern in patterns:
                if not any(fnmatch.fnmatch(f, pattern) for f in files):
                    fail("%s: nothing at %s, where the README puts it" % (name, pattern))
            for f in files:
                if not any(fnmatch.fnmatch(f, pattern) for pattern in patterns):
                    fail("%s: %s is not in the README's table" % (name, f))
            control = os.path.join(tmp, "control-" + name)
            run(["dpkg-deb", "-e", deb, control])
            for script in ("postinst", "prerm", "postrm"):
                if os.path.exists(os.path.join(control, script)):
                    status, _ = run(["sh", "-n", os.path.join(control, script)])
                    if status != 0:
                        fail("%s: %s is not valid sh" % (name, script))
            _, fields = run(["dpkg-deb", "-f", deb, "Depends"])
            if name == "tessaly":
                target = os.path.join(root, "usr/lib/tessaly/tessaly")
                link = os.path.join(root, "usr/bin/tessaly")
                if not os.path.islink(link) or os.path.realpath(link) != os.path.realpath(target):
                    fail("/usr/bin/tessaly does not lead to /usr/lib/tessaly/tessaly")
                for needed in ("libqt6quick6", "qml6-module-qtquick-templates", "qml6-module-qtquick-controls"):
                    if needed not in fields:
                        fail("tessaly does not depend on %s" % needed)
            else:
                for needed in ("adduser", "libsqlite3"):
                    if needed not in fields:
                        fail("tessaly-service does not depend on %s" % needed)
                with open(os.path.join(control, "conffiles"), encoding="utf-8") as conffiles:
                    if "/etc/tessaly-service/tessaly-service.env" not in conffiles.read().split():
                        fail("the service's settings file is not a conffile")
                # The installed unit names the /usr layout.
                with open(os.path.join(root, "usr/lib/systemd/system/tessaly-service.service"),
                          encoding="utf-8") as unit:
                    body = unit.read()
                for needed in ("ExecStart=/usr/sbin/tessaly-service ",
                               "LoadCredential=transport.key:/etc/tessaly-service/transport.key",
                               "AssertPathExists=/etc/tessaly-service/transport.key"):
                    if needed not in body:
                        fail("the packaged unit lacks %r" % needed)

        status, _ = run(["lintian", "--fail-on", "error", "--tag-display-limit", "0"] + list(debs.values()))
        if status != 0:
            fail("lintian reports errors")


def arch():
    return subprocess.run(["dpkg", "--print-architecture"], stdout=subprocess.PIPE, text=True,
                          check=True).stdout.strip()


def check_nsis(args):
    with tempfile.TemporaryDirectory() as tmp:
        # The folder as windeployqt leaves it, with stand-ins for the files.
        app = os.path.join(tmp, "app")
        for relative in ("tessaly.exe", "tessaly-updater.exe", "Qt6Core.dll", "Qt6Quick.dll",
                         "platforms/qwindows.dll", "qml/QtQuick/Templates/qmldir"):
            os.makedirs(os.path.dirname(os.path.join(app, relative)), exist_ok=True)
            with open(os.path.join(app, relative), "w") as stand_in:
                stand_in.write("stand-in for " + relative + "\n")
        setup = os.path.join(tmp, "tessaly-setup.exe")
        command = ["makensis", "-V2", "-WX", "-DAPP_DIR=" + app, "-DVERSION=" + args.version,
                   "-DOUTFILE=" + setup, args.script]
        status, _ = run(command)
        if status != 0:
            fail("makensis failed")
        elif not open(setup, "rb").read(2) == b"MZ":
            fail("makensis wrote no Windows program")
        # A folder without the restart helper is refused.
        os.remove(os.path.join(app, "tessaly-updater.exe"))
        os.remove(setup)
        status, output = run(command)
        if status == 0 or os.path.exists(setup) or "tessaly-updater.exe" not in output:
            fail("makensis packed a folder without the restart helper")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="check", required=True)
    desktop = sub.add_parser("desktop")
    desktop.add_argument("file")
    metainfo = sub.add_parser("metainfo")
    metainfo.add_argument("file")
    for option in ("--desktop", "--releases", "--version", "--short-version", "--screenshots-url", "--publish"):
        metainfo.add_argument(option, required=True)
    metainfo.add_argument("--screenshots-tool")
    unit = sub.add_parser("unit")
    unit.add_argument("--build", required=True)
    debian = sub.add_parser("debian")
    for option in ("--build", "--readme", "--version"):
        debian.add_argument(option, required=True)
    nsis = sub.add_parser("nsis")
    nsis.add_argument("--script", required=True)
    nsis.add_argument("--version", required=True)
    args = parser.parse_args()
    {"desktop": check_desktop, "metainfo": check_metainfo, "unit": check_unit, "debian": check_debian,
     "nsis": check_nsis}[args.check](args)
    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
