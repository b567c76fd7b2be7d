#!/usr/bin/env python3
"""The summary of a scripts/demo.sh run, read from its work folder.

Prints what changed between the two versions, what was downloaded against a
full download, how long each phase of both steps took (from the update logs),
whether the updated installation equals a fresh version-2 tree byte for byte
and mode for mode, what the run left in its temporary folder, and where the
logs and screenshots are. Exits 1 when the installation differs or the run
failed, 0 otherwise.
"""
import argparse
import datetime
import os
import stat
import sys

BUNDLE = "Velmorine 3 Client.app/Contents"
# What the updater itself adds to an installation: its state file and the
# library links of its auxiliary applications, made after a client step.
UPDATER_STATE = "SharedSupport/update.ini"
AUXILIARY_LINKS = "SharedSupport/update.app/Contents/Frameworks"
# The updater's working area in the temporary folder (the demo runs it as
# this user); the log marker and the logs in it belong to the demo.
AREA = "velmorine-%d" % os.getuid()
LOG_MARKER = "vm3_update_log"
LOG_FOLDER = "velmorine_update_log"


def tree(root):
    """Relative path -> (kind, mode, content or link text) for everything below root."""
    entries = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                entries[relative] = ("link", None, os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                entries[relative] = ("folder", stat.S_IMODE(info.st_mode), None)
            else:
                with open(path, "rb") as f:
                    entries[relative] = ("file", stat.S_IMODE(info.st_mode), f.read())
    return entries


def below(path, prefix):
    return path == prefix or path.startswith(prefix + "/")


def size_text(count):
    if count < 1024:
        return "%d B" % count
    if count < 1024 * 1024:
        return "%.1f KiB" % (count / 1024)
    return "%.2f MiB" % (count / 1024 / 1024)


def changes(old, new):
    files = lambda t: {p: e for p, e in t.items() if e[0] != "folder"}
    old, new = files(old), files(new)
    added = sorted(set(new) - set(old))
    removed = sorted(set(old) - set(new))
    changed = sorted(p for p in set(old) & set(new) if old[p] != new[p])
    return added, changed, removed


def print_changes(v1, v2):
    added, changed, removed = changes(v1, v2)
    unchanged = len([p for p in v2 if v2[p][0] != "folder"]) - len(added) - len(changed)
    print("What changed from version 1 (3.0.1) to version 2 (3.1.0): %d added, %d changed, %d removed, "
          "%d unchanged" % (len(added), len(changed), len(removed), unchanged))
    for label, paths, side in (("added  ", added, v2), ("changed", changed, v2), ("removed", removed, v1)):
        for path in paths:
            kind, mode, content = side[path]
            detail = size_text(len(content)) if kind == "file" else "-> " + content
            if label == "changed" and v1[path][1] != mode:
                detail += ", mode %o -> %o" % (v1[path][1], mode)
            print("  %s %s (%s)" % (label, path, detail))


def access_log(path, version_port, image_port):
    """(bytes from the version server, [(uri, bytes)] from the image server)."""
    version_bytes, image = 0, []
    with open(path) as f:
        for line in f:
            port, uri, status, sent = line.rstrip("\n").split("\t")
            if port == str(version_port):
                version_bytes += int(sent)
            elif port == str(image_port):
                image.append((uri, int(sent), status))
    return version_bytes, image


def full_download(image_dir):
    """What an update without patches fetches: every file packed, and the client's product ini."""
    total = 0
    version_dir = os.path.join(image_dir, "2")
    for folder, _, names in os.walk(os.path.join(version_dir, "client")):
        total += sum(os.path.getsize(os.path.join(folder, n)) for n in names if not n.endswith("_patch_"))
    for name in ("vm3_client_macosx.ini._lzma2_", "vm3_client_macosx.ini.sig"):
        total += os.path.getsize(os.path.join(version_dir, name))
    return total


def print_downloads(work, version_port, image_port, v2):
    version_bytes, image = access_log(os.path.join(work, "nginx", "access.log"), version_port, image_port)
    downloaded = sum(sent for _, sent, _ in image)
    patches = [(uri, sent) for uri, sent, _ in image if uri.endswith("_patch_")]
    inis = sum(sent for uri, sent, _ in image if "/client/" not in uri)
    # A release signed by one key has no extra signature files: asked for, absent, not needed.
    failed = [uri for uri, _, status in image
              if status not in ("200", "206") and not (uri.endswith(".sigs") and status == "404")]
    full = full_download(os.path.join(work, "image"))
    installed = sum(len(e[2]) for e in v2.values() if e[0] == "file")
    print("Downloaded: %s from the image server in %d requests (%d patches, %s of product inis and signatures), "
          "%d B from the version server" % (size_text(downloaded), len(image), len(patches), size_text(inis),
                                           version_bytes))
    print("  a full download of version 2 would be %s (every file packed); the installation holds %s"
          % (size_text(full), size_text(installed)))
    print("  the update fetched %.1f %% of the full download" % (100.0 * downloaded / full))
    if failed:
        print("  requests that failed: " + ", ".join(failed))


def log_lines(path):
    """[(time, text)] of one update log."""
    lines = []
    with open(path, errors="replace") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t|\t")
            if len(parts) < 3:
                continue
            try:
                when = datetime.datetime.strptime(parts[0], "%Y-%m-%d %H:%M:%S:%f")
            except ValueError:
                continue
            lines.append((when, parts[2]))
    return lines


def first(lines, text, after=None):
    for when, line in lines:
        if text in line and (after is None or when >= after):
            return when
    return None


def last(lines, text):
    found = None
    for when, line in lines:
        if text in line:
            found = when
    return found


def step_phases(lines, end_marker):
    """[(phase, start, end)] of one step's log; a phase whose marks are missing is left out."""
    start = lines[0][0] if lines else None
    update = first(lines, "Starting update")
    ini = first(lines, "prodIni")
    downloads = first(lines, 'Downloading "client/')
    downloaded = last(lines, 'Download finished: "client/')
    cleanup = first(lines, "cleanup")
    end = first(lines, end_marker)
    files_from = downloaded or ini
    marks = [("start-up and version query" if end_marker == "onStartNewUpdater"
              else "start-up (the window starts the update after 2 s)", start, update),
             ("product ini download and signature check", update, ini),
             ("comparing the installation with the product ini", ini, downloads or cleanup),
             ("downloads", downloads, downloaded),
             ("staging the new updater" if end_marker == "onStartNewUpdater" else "replacing and deleting files",
              files_from, cleanup),
             ("clean-up, then the window waits 1 s" if end_marker == "onStartNewUpdater"
              else "clean-up, library links, 1 s wait, client start", cleanup, end)]
    return [(name, a, b) for name, a, b in marks if a and b]


def print_phases(logs):
    if len(logs) < 2:
        print("Phases: the update logs are incomplete (%d found)" % len(logs))
        return None
    one, two = log_lines(logs[0]), log_lines(logs[1])
    print("Time of each phase (from the update logs):")
    for title, lines, end_marker in (("step one, the installed updater updates the updater", one, "onStartNewUpdater"),
                                     ("step two, the staged updater updates the client", two, "startVm3Client")):
        print("  " + title)
        for name, a, b in step_phases(lines, end_marker):
            print("    %-52s %6.2f s" % (name, (b - a).total_seconds()))
    handed = first(one, "onStartNewUpdater")
    if handed and two:
        print("  %-54s %6.2f s" % ("hand-over (starter script, launcher, new process)",
                                   (two[0][0] - handed).total_seconds()))
    end = first(two, "startVm3Client")
    if one and end:
        print("  %-54s %6.2f s" % ("total, updater start to client start", (end - one[0][0]).total_seconds()))
    return two


def print_comparison(installed, v2):
    added_by_updater = sorted(p for p in installed if p not in v2 and
                              (p == UPDATER_STATE or below(p, AUXILIARY_LINKS)))
    differences = []
    for path in sorted(set(v2) | set(installed)):
        if path in added_by_updater:
            continue
        if path not in installed:
            differences.append("missing: " + path)
        elif path not in v2:
            differences.append("unexpected: " + path)
        elif installed[path][0] != v2[path][0]:
            differences.append("kind differs: %s (%s instead of %s)" % (path, installed[path][0], v2[path][0]))
        else:
            kind, mode, content = v2[path]
            if installed[path][1] != mode:
                differences.append("mode differs: %s (%o instead of %o)" % (path, installed[path][1], mode))
            if installed[path][2] != content:
                differences.append(("content differs: " if kind == "file" else "link differs: ") + path)
    files = len([p for p in v2 if v2[p][0] == "file"])
    if differences:
        print("Comparison with a fresh version-2 tree: FAILED, %d differences" % len(differences))
        for line in differences:
            print("  " + line)
    else:
        print("Comparison with a fresh version-2 tree: identical, byte for byte and mode for mode "
              "(%d files, %d folders)" % (files, len([p for p in v2 if v2[p][0] == "folder"])))
    links = [p for p in added_by_updater if installed[p][0] == "link"]
    print("  besides it the installation holds %s (its update state) and %d library links of the updater's "
          "auxiliary applications (%s/)" % (UPDATER_STATE, len(links), AUXILIARY_LINKS))
    return not differences


def print_screenshot(work, step_two):
    shot = os.path.join(work, "screenshots", "update-window.png")
    if not os.path.exists(shot):
        print("Screenshot of the update window: none was taken")
        return
    taken = None
    try:
        with open(os.path.join(work, "screenshots", "update-window.time")) as f:
            taken = datetime.datetime.strptime(f.read().strip(), "%Y-%m-%d %H:%M:%S.%f")
    except (OSError, ValueError):
        pass
    began = first(step_two or [], 'Downloading "client/')
    ended = last(step_two or [], 'Download finished: "client/')
    when = ""
    if taken and began and ended:
        when = (" (%.1f s into step two's downloads, which took %.1f s)"
                % ((taken - began).total_seconds(), (ended - began).total_seconds()))
        if not began <= taken <= ended:
            when += " -- NOT during the downloads: raise VM3_DEMO_RATE's slowness"
    print("Screenshot of the update window mid-update: " + shot + when)
    client_shot = os.path.join(work, "screenshots", "client-window.png")
    if os.path.exists(client_shot):
        print("Screenshot of the updated client: " + client_shot)


def print_leftovers(work):
    temp = os.path.join(work, "tmp")
    area = os.path.join(temp, AREA)
    left = [n for n in os.listdir(temp) if n not in (LOG_MARKER, AREA)]
    if os.path.isdir(area):
        left += [AREA + "/" + n for n in os.listdir(area) if n != LOG_FOLDER]
    left.sort()
    print("Left in the temporary folder (%s): %s" % (temp, ", ".join(left) if left else "nothing"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--updater-exit", type=int, required=True)
    parser.add_argument("--version-port", type=int, required=True)
    parser.add_argument("--image-port", type=int, required=True)
    args = parser.parse_args()
    work = args.work

    v1 = tree(os.path.join(work, "trees", "v1", BUNDLE))
    v2 = tree(os.path.join(work, "trees", "v2", BUNDLE))
    installed = tree(os.path.join(work, "install", BUNDLE))
    log_dir = os.path.join(work, "tmp", AREA, LOG_FOLDER)
    logs = sorted(os.path.join(log_dir, n) for n in os.listdir(log_dir)) if os.path.isdir(log_dir) else []

    print_changes(v1, v2)
    print()
    print_downloads(work, args.version_port, args.image_port, v2)
    print()
    step_two = print_phases(logs)
    print()
    identical = print_comparison(installed, v2)
    print()
    try:
        with open(os.path.join(work, "client-starts.log")) as f:
            starts = [line.strip() for line in f if line.strip()]
    except OSError:
        starts = []
    print("Step one's updater exited with %d; the client was started %d time(s)%s"
          % (args.updater_exit, len(starts), (": " + starts[0]) if starts else ""))
    print_leftovers(work)
    print("Update logs: " + (", ".join(logs) if logs else "none"))
    print_screenshot(work, step_two)
    print("nginx: %s (configuration, access and error log)" % os.path.join(work, "nginx"))

    ok = identical and args.updater_exit == 0 and len(starts) == 1
    print()
    print("DEMO %s" % ("PASSED: version 1 became version 2 exactly" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
