#!/usr/bin/python3
"""The scan after a test-bed run: every log the run wrote, searched for every
secret it registered (secret_registry.py), in plain text, hex (both cases,
joined or spaced), base64 (standard and URL alphabets) and JSON-escaped
forms. Prints a summary; exits 1 on a hit, naming the secret's kind, the
form and the file, never the secret.

    secret_scan.py [--secrets DIR] [--root DIR]... [FILE]...

Logs are the files under the roots (default: the sandbox's own tmpfs folders) whose
names end in .log, .jsonl, .txt, .text, .out or .err, and every file under
/scratch/log; the registry folder and the checkout (which may lie under
/tmp) are skipped.
"""

import argparse
import base64
import json
import os
import sys

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, REPO)
from testbed.lib import secret_registry  # noqa: E402

ROOTS = ["/run", "/tmp", "/scratch", "/opt/zavdv"]   # the tmpfs folders of the run
LOG_SUFFIXES = (".log", ".jsonl", ".txt", ".text", ".out", ".err")
LOG_FOLDERS = ("/scratch/log",)
SHORTEST = 6     # shorter values would match by chance


def forms(value, is_text):
    """{form name: bytes} a log could hold the value in."""
    hexed = value.hex()
    out = {
        "plain": value,
        "hex": hexed.encode(),
        "HEX": hexed.upper().encode(),
        "spaced hex": " ".join(hexed[i:i + 2] for i in range(0, len(hexed), 2)).encode(),
        "spaced HEX": " ".join(hexed[i:i + 2] for i in range(0, len(hexed), 2)).upper().encode(),
        "base64": base64.b64encode(value).rstrip(b"="),
        "base64url": base64.urlsafe_b64encode(value).rstrip(b"="),
    }
    if is_text:
        text = value.decode("utf-8", "surrogateescape")
        for name, ascii_only in (("JSON", True), ("JSON utf-8", False)):
            escaped = json.dumps(text, ensure_ascii=ascii_only)[1:-1].encode("utf-8", "surrogateescape")
            if escaped != value:
                out[name] = escaped
    return out


def is_log(path):
    return path.endswith(LOG_SUFFIXES) or any(path.startswith(f + "/") for f in LOG_FOLDERS)


def logs(roots, skip):
    found = []
    for root in roots:
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if os.path.join(folder, d) not in skip]
            for name in files:
                path = os.path.join(folder, name)
                if is_log(path) and os.path.isfile(path) and not os.path.islink(path):
                    found.append(path)
    return sorted(set(found))


def scan(secrets, paths):
    """(hits [(what, form, path)], bytes read)."""
    patterns = [(what, name, form)
                for value, what, is_text in secrets if len(value) >= SHORTEST
                for name, form in forms(value, is_text).items()]
    hits, total = [], 0
    for path in paths:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            continue
        total += len(data)
        hits += [(what, name, path) for what, name, form in patterns if form in data]
    return hits, total


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--secrets", default=secret_registry.folder())
    p.add_argument("--root", action="append", help="a folder to search (repeatable)")
    p.add_argument("files", nargs="*")
    args = p.parse_args()
    secrets = secret_registry.entries(args.secrets)
    skip = {REPO} | ({os.path.abspath(args.secrets)} if args.secrets else set())
    paths = logs([r for r in (args.root or ROOTS) if os.path.isdir(r)], skip) + args.files
    hits, total = scan(secrets, paths)
    short = sum(1 for value, _, _ in secrets if len(value) < SHORTEST)
    print("secret scan: %d logs, %d bytes, %d secrets%s: %d hits"
          % (len(paths), total, len(secrets) - short,
             " (%d shorter than %d bytes not searched)" % (short, SHORTEST) if short else "",
             len(hits)), file=sys.stderr)
    for what, form, path in hits:
        print("secret scan: HIT: %s (%s form) in %s" % (what or "a secret", form, path),
              file=sys.stderr)
    return 1 if hits else 0


if __name__ == "__main__":
    sys.exit(main())
