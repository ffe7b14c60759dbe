"""net-snmp's command-line tools as a console, with their output parsed.

Output is requested as numeric OIDs (-On), octet strings in hex (-Ox) and
numeric enums (-Oe), with hexOutputLength 0 so nothing wraps.  Each value
comes back as Var(oid, type, value):

    type            value
    INTEGER, Counter32, Gauge32, Counter64, Timeticks   int
    STRING          bytes (exact octets)
    OID             str, dotted, no leading dot
    IpAddress       str, dotted quad
    Opaque          bytes if shown in hex, else the printed text
    NULL            None
    noSuchObject, noSuchInstance, endOfMibView          None
"""

import re
import subprocess
from typing import NamedTuple, Union

from ._common import NetSnmpDir


class Var(NamedTuple):
    oid: str
    type: str
    value: object


class SnmpToolError(RuntimeError):
    def __init__(self, argv, rc, stdout, stderr):
        self.argv, self.rc, self.stdout, self.stderr = argv, rc, stdout, stderr
        super().__init__("%s exited %d: %s" % (argv[0], rc,
                                                (stderr or stdout).strip()))


_EXCEPTIONS = {
    "No Such Object available on this agent at this OID": "noSuchObject",
    "No Such Instance currently exists at this OID": "noSuchInstance",
    "No more variables left in this MIB View "
    "(It is past the end of the MIB tree)": "endOfMibView",
}
_INT_TYPES = ("INTEGER", "Counter32", "Gauge32", "Counter64", "UInteger32",
              "Unsigned32", "Integer32")
_LINE = re.compile(r"^\.?(\d+(?:\.\d+)*) = (.*)$")
_HEX = re.compile(r"^(?:[0-9A-Fa-f]{2}(?: |$))*$")


def _hex_bytes(text: str) -> bytes:
    return bytes.fromhex(text.replace(" ", ""))


def _unquote(text: str) -> bytes:
    # net-snmp prints "..." with \" and \\ escaped
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
        text = text[1:-1]
    return re.sub(r'\\(["\\])', r"\1", text).encode("latin-1", "replace")


def parse_value(text: str):
    """'TYPE: value' as net-snmp prints it -> (type, value)."""
    text = text.rstrip("\r\n")
    stripped = text.strip()
    if stripped in _EXCEPTIONS:
        return _EXCEPTIONS[stripped], None
    if stripped == '""':
        return "STRING", b""
    if stripped == "NULL":
        return "NULL", None
    label, sep, rest = text.partition(": ")
    if not sep:
        return "UNKNOWN", text
    rest_s = rest.strip()
    if label == "Hex-STRING":
        return "STRING", _hex_bytes(rest_s)
    if label == "STRING":
        return "STRING", _unquote(rest_s)
    if label in _INT_TYPES:
        # an enum label shows as name(n)
        m = re.search(r"\((-?\d+)\)", rest_s) or re.match(r"(-?\d+)", rest_s)
        t = "INTEGER" if label in ("INTEGER", "Integer32") else label
        if t in ("UInteger32", "Unsigned32"):
            t = "Gauge32"
        return t, int(m.group(1)) if m else rest_s
    if label == "Timeticks":
        m = re.match(r"^\((\d+)\)", rest_s) or re.match(r"^(\d+)", rest_s)
        return "Timeticks", int(m.group(1)) if m else rest_s
    if label == "OID":
        return "OID", rest_s.lstrip(".")
    if label in ("IpAddress", "Network Address"):
        return "IpAddress", rest_s
    if label in ("Opaque", "OPAQUE"):
        inner_t, inner_v = parse_value(rest_s)
        if inner_t == "STRING":
            return "Opaque", inner_v
        if _HEX.match(rest_s):
            return "Opaque", _hex_bytes(rest_s)
        return "Opaque", rest_s
    return label, rest_s


def parse_varbind(text: str) -> Var:
    m = _LINE.match(text.rstrip("\r\n"))
    if not m:
        raise ValueError("not a varbind line: %r" % text)
    t, v = parse_value(m.group(2))
    return Var(m.group(1), t, v)


def parse_output(stdout: str) -> list:
    out = []
    for line in stdout.splitlines():
        if _LINE.match(line):
            out.append(parse_varbind(line))
    return out


_tool_dir = None


def _env():
    global _tool_dir
    if _tool_dir is None:
        _tool_dir = NetSnmpDir("zav-snmptools-")
    return _tool_dir.env()


def run_tool(tool: str, args: list, port: int, host: str = "127.0.0.1",
             community: str = "public", version: str = "2c",
             timeout: float = 5.0, retries: int = 1, extra=()) -> str:
    argv = [tool, "-v", version, "-c", community, "-On", "-Ox", "-Oe",
            "-t", str(timeout), "-r", str(retries), *extra,
            "%s:%d" % (host, port), *args]
    p = subprocess.run(argv, env=_env(), capture_output=True, text=True,
                       errors="replace",
                       timeout=120)
    if p.returncode != 0:
        raise SnmpToolError(argv, p.returncode, p.stdout, p.stderr)
    return p.stdout


def _oids(oid: Union[str, list, tuple]) -> list:
    return [oid] if isinstance(oid, str) else list(oid)


def snmpget(oid, port: int = 1161, **kw) -> list:
    """GET one OID (str) or several (list); returns a list of Var."""
    return parse_output(run_tool("snmpget", _oids(oid), port, **kw))


def snmpgetnext(oid, port: int = 1161, **kw) -> list:
    return parse_output(run_tool("snmpgetnext", _oids(oid), port, **kw))


_EXC_TYPES = ("noSuchObject", "noSuchInstance", "endOfMibView")


def _drop_fallback(root: str, vs: list) -> list:
    # on an empty subtree the tool GETs the root itself and prints its
    # exception; that is no walk result
    root = root.lstrip(".")
    if len(vs) == 1 and vs[0].oid == root and vs[0].type in _EXC_TYPES:
        return []
    return vs


def snmpwalk(oid: str, port: int = 1161, **kw) -> list:
    """Walk with GETNEXT; an empty subtree gives []."""
    extra = ("-CI",) + tuple(kw.pop("extra", ()))
    return _drop_fallback(oid, parse_output(
        run_tool("snmpwalk", [oid], port, extra=extra, **kw)))


def snmpbulkwalk(oid: str, port: int = 1161, max_repetitions: int = 10,
                 **kw) -> list:
    extra = ("-Cr%d" % max_repetitions,) + tuple(kw.pop("extra", ()))
    return _drop_fallback(oid, parse_output(
        run_tool("snmpbulkwalk", [oid], port, extra=extra, **kw)))
