"""The secrets a test-bed run used, for the scan after it (secret_scan.py).

Whoever puts a secret into play inside the sandbox (a test writing a
credential file, the BMC simulator agreeing a session key or taking a login)
registers it here; the scan then looks for it in every log of the run.

    from testbed.lib import secret_registry
    secret_registry.register("s3cret-Pass", "BMC password")
    secret_registry.register(key_bytes, "session key")

The registry is the folder $ZAV_SECRETS (set by the sandbox); each process
appends to a file of its own, one JSON object per line. It is never logged
and the scan skips it. Outside the sandbox nothing is registered.
"""

import json
import os


def folder():
    return os.environ.get("ZAV_SECRETS")


def register(value, what=""):
    path = folder()
    if not path or not value:
        return
    if isinstance(value, str):
        entry = {"text": value, "what": what}
    else:
        entry = {"hex": bytes(value).hex(), "what": what}
    os.makedirs(path, mode=0o700, exist_ok=True)
    fd = os.open(os.path.join(path, "%d.jsonl" % os.getpid()),
                 os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        os.write(fd, (json.dumps(entry) + "\n").encode())
    finally:
        os.close(fd)


def entries(path=None):
    """[(bytes, what, is_text)] of every registered secret, each once."""
    path = path or folder()
    seen, out = set(), []
    if not path or not os.path.isdir(path):
        return out
    for name in sorted(os.listdir(path)):
        with open(os.path.join(path, name)) as f:
            for line in f:
                entry = json.loads(line)
                if "text" in entry:
                    value, is_text = entry["text"].encode("utf-8", "surrogateescape"), True
                else:
                    value, is_text = bytes.fromhex(entry["hex"]), False
                if value not in seen:
                    seen.add(value)
                    out.append((value, entry.get("what", ""), is_text))
    return out
