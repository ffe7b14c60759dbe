"""Real net-snmp daemons for end-to-end tests: snmpd as AgentX master,
snmptrapd as the trap receiver.  Both refuse to start outside a private
namespace (see require_isolated)."""

import os
import socket
import subprocess
import time
from typing import NamedTuple, Optional

from ._common import (NetSnmpDir, require_isolated, stop_process, udp_bound,
                      wait_until)
from .tools import SnmpToolError, parse_varbind, snmpget

SNMPD = "/usr/sbin/snmpd"
SNMPTRAPD = "/usr/sbin/snmptrapd"

# snmpd's own modules that would shadow what the sub-agent serves:
# interfaces (IF-MIB, EtherLike), IP-MIB and IPV6-MIB, HOST-RESOURCES-MIB.
# (This net-snmp has no ENTITY-MIB module and nothing under 1.3.6.1.4.1.232.)
# smux is dropped as it listens on TCP 199.
DEFAULT_EXCLUDE = (
    "interface", "ifTable", "ifXTable", "dot3StatsTable", "at",
    "ip", "icmp", "ipv6", "var_route", "ip_scalars", "ipAddressTable",
    "ipAddressPrefixTable", "ipDefaultRouterTable", "inetNetToMediaTable",
    "ipSystemStatsTable", "ipv6ScopeZoneIndexTable", "ipIfStatsTable",
    "ipCidrRouteTable", "inetCidrRouteTable",
    "hr_system", "hrh_storage", "hrh_filesys", "hr_device", "hr_other",
    "hr_proc", "hr_network", "hr_print", "hr_disk", "hr_partition",
    "hrSWRunTable", "hrSWRunPerfTable", "hrSWInstalledTable",
    "smux",
)

SYS_UPTIME = "1.3.6.1.2.1.1.3.0"
SNMP_TRAP_OID = "1.3.6.1.6.3.1.1.4.1.0"
SNMP_TRAPS = "1.3.6.1.6.3.1.1.5"


class _NetSnmpDaemon:
    """What the net-snmp daemons here share: a private state and
    configuration folder (NetSnmpDir), the process with its output in the
    folder's stderr.log, stop, and use in a with statement."""

    def _new_dir(self, prefix: str):
        require_isolated()
        self.dir = NetSnmpDir(prefix, keep=self.keep)

    def _spawn(self, argv: list):
        with open(self.dir.file("stderr.log"), "wb") as err:
            self.proc = subprocess.Popen(argv, env=self.dir.env(),
                                         stdin=subprocess.DEVNULL,
                                         stdout=err, stderr=err)

    def stop(self):
        stop_process(self.proc)
        if self.dir is not None:
            self.dir.remove()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class Snmpd(_NetSnmpDaemon):
    """snmpd as AgentX master on a Unix socket, answering v2c 'public' on
    udp:127.0.0.1:<udp_port>.

    trap_port: forward notifications (its own and AgentX Notify-PDUs) to
    127.0.0.1:<trap_port>, as v2c traps (trap_version="2c", trap2sink) or
    v1 traps ("1", trapsink).  exclude_modules: snmpd modules not started;
    include_modules: if given, only these are started (overrides exclude).
    """

    def __init__(self, agentx_socket: str, udp_port: int = 1161,
                 trap_port: Optional[int] = None, exclude_modules=DEFAULT_EXCLUDE,
                 trap_version: str = "2c", include_modules=None,
                 extra_config: str = "", startup_timeout: float = 15.0,
                 keep: bool = False):
        self.agentx_socket = agentx_socket
        self.udp_port = udp_port
        self.trap_port = trap_port
        self.trap_version = trap_version
        self.exclude_modules = tuple(exclude_modules or ())
        self.include_modules = include_modules
        self.extra_config = extra_config
        self.startup_timeout = startup_timeout
        self.keep = keep
        self.proc = None
        self.dir = None

    def config_text(self) -> str:
        lines = ["master agentx",
                 "agentXSocket %s" % self.agentx_socket,
                 "agentXPerms 0600 0700",
                 "rocommunity public 127.0.0.1",
                 "agentaddress udp:127.0.0.1:%d" % self.udp_port,
                 "authtrapenable 2"]
        if self.trap_port is not None:
            sink = {"2c": "trap2sink", "1": "trapsink"}[self.trap_version]
            lines.append("%s 127.0.0.1:%d public" % (sink, self.trap_port))
        if self.extra_config:
            lines.append(self.extra_config.rstrip("\n"))
        return "\n".join(lines) + "\n"

    @property
    def log_path(self) -> str:
        return self.dir.file("snmpd.log")

    @property
    def conf_path(self) -> str:
        return self.dir.file("snmpd.conf")

    def argv(self) -> list:
        argv = [SNMPD, "-f", "-Lf", self.log_path, "-C", "-c", self.conf_path]
        if self.include_modules is not None:
            argv += ["-I", ",".join(self.include_modules)]
        elif self.exclude_modules:
            argv += ["-I", "-" + ",".join(self.exclude_modules)]
        return argv

    def start(self):
        self._new_dir("zav-snmpd-")
        self.dir.write("snmpd.conf", self.config_text())
        sock_dir = os.path.dirname(os.path.abspath(self.agentx_socket))
        os.makedirs(sock_dir, exist_ok=True)
        self._spawn(self.argv())
        try:
            wait_until(lambda: os.path.exists(self.agentx_socket),
                       self.startup_timeout, "snmpd agentx socket",
                       self.proc, self.log_path)
            wait_until(self._answers, self.startup_timeout, "snmpd udp",
                       self.proc, self.log_path, interval=0.1)
        except BaseException:
            self.stop()
            raise
        return self

    def _answers(self) -> bool:
        try:
            snmpget(SYS_UPTIME, self.udp_port, timeout=0.3, retries=0)
            return True
        except SnmpToolError:
            return False

    def log_text(self) -> str:
        with open(self.log_path, errors="replace") as f:
            return f.read()


class Trap(NamedTuple):
    version: str            # "1", "2c" or "3"
    trap_oid: str           # snmpTrapOID.0, or derived from a v1 trap
    varbinds: list          # [Var] as received (v2: incl. sysUpTime, trapOID)
    enterprise: Optional[str] = None   # v1 only
    generic: Optional[int] = None      # v1 only
    specific: Optional[int] = None     # v1 only
    agent_addr: Optional[str] = None   # v1 only
    timestamp: Optional[int] = None    # v1 only: time-stamp in TimeTicks
    community: Optional[str] = None    # v1 only

    def value(self, oid: str):
        for v in self.varbinds:
            if v.oid == oid:
                return v.value
        raise KeyError(oid)


_MARK = "ZAVTRAP"
# one line per notification, tab-separated; -Ox keeps values tab-free
_FORMAT1 = _MARK + r"\tv1\t%N\t%w\t%q\t%a\t%T\t%P\t%v\n"
_COMMUNITY = "TRAP, SNMP v1, community "
_FORMAT2 = _MARK + r"\tv2\t%s\t%v\n"


def v1_trap_oid(enterprise: str, generic: int, specific: int) -> str:
    """The v2 snmpTrapOID a v1 trap maps to (RFC 3584 section 3.1)."""
    if generic == 6:
        return "%s.0.%d" % (enterprise, specific)
    return "%s.%d" % (SNMP_TRAPS, generic + 1)


def parse_trap_line(line: str) -> Optional[Trap]:
    f = line.rstrip("\n").split("\t")
    if not f or f[0] != _MARK:
        return None
    if f[1] == "v1":
        ent = f[2].lstrip(".")
        gen = int(f[3])
        spec = int(f[4].lstrip("."))
        vbs = [parse_varbind(x) for x in f[8:] if x]
        community = f[7][len(_COMMUNITY):] if f[7].startswith(_COMMUNITY) else None
        return Trap("1", v1_trap_oid(ent, gen, spec), vbs, ent, gen, spec,
                    f[5], int(f[6]), community)
    version = {"1": "2c", "2": "3"}.get(f[2], f[2])
    vbs = [parse_varbind(x) for x in f[3:] if x]
    trap_oid = next((v.value for v in vbs if v.oid == SNMP_TRAP_OID), "")
    return Trap(version, trap_oid, vbs)


class Snmptrapd(_NetSnmpDaemon):
    """snmptrapd on udp:<host>:<port> (host 127.0.0.1 unless given; any
    127.x.y.z is this machine), accepting any community. v1 traps keep
    their community and time-stamp."""

    def __init__(self, port: int = 1162, startup_timeout: float = 10.0,
                 keep: bool = False, host: str = "127.0.0.1"):
        self.port = port
        self.host = host
        self.startup_timeout = startup_timeout
        self.keep = keep
        self.proc = None
        self.dir = None

    @property
    def log_path(self) -> str:
        return self.dir.file("snmptrapd.log")

    def start(self):
        self._new_dir("zav-snmptrapd-")
        conf = self.dir.write("snmptrapd.conf",
                              "disableAuthorization yes\n"
                              # -C skips snmp.conf: keep long octet strings on one line
                              "[snmp] hexOutputLength 0\n"
                              "format1 %s\nformat2 %s\n" % (_FORMAT1, _FORMAT2))
        self._spawn([SNMPTRAPD, "-f", "-On", "-Ox", "-Oe", "-X", "-Lf",
                     self.log_path, "-C", "-c", conf, "udp:%s:%d" % (self.host, self.port)])
        try:
            host_hex = "%08X" % int.from_bytes(socket.inet_aton(self.host), "little")
            wait_until(lambda: udp_bound(self.port, host_hex), self.startup_timeout,
                       "snmptrapd", self.proc, self.log_path)
        except BaseException:
            self.stop()
            raise
        return self

    def traps(self) -> list:
        """All notifications received so far, oldest first."""
        try:
            with open(self.log_path, errors="replace") as f:
                lines = f.readlines()
        except FileNotFoundError:
            return []
        out = []
        for line in lines:
            if line.endswith("\n"):
                t = parse_trap_line(line)
                if t is not None:
                    out.append(t)
        return out

    def wait_for(self, trap_oid: Optional[str] = None, count: int = 1,
                 timeout: float = 10.0, match=None) -> list:
        """Wait until `count` received traps match (trap_oid and/or the
        predicate `match`); returns the matching traps."""
        trap_oid = trap_oid.lstrip(".") if trap_oid else None

        def hits():
            return [t for t in self.traps()
                    if (trap_oid is None or t.trap_oid == trap_oid)
                    and (match is None or match(t))]
        deadline = time.monotonic() + timeout
        while True:
            h = hits()
            if len(h) >= count:
                return h
            if time.monotonic() > deadline:
                raise TimeoutError("%d of %d trap(s) %s after %.1fs; got %r"
                                   % (len(h), count, trap_oid or "", timeout,
                                      self.traps()))
            time.sleep(0.05)

    def wait_trap(self, trap_oid: Optional[str] = None, timeout: float = 10.0,
                  match=None) -> Trap:
        return self.wait_for(trap_oid, 1, timeout, match)[0]


class SubagentSnmpd(_NetSnmpDaemon):
    """net-snmp's own snmpd run as an AgentX sub-agent (-X) of the master at
    `agentx_socket`, serving only `include_modules` (default: hr_system,
    i.e. 1.3.6.1.2.1.25.1, which the default master leaves out).  A real
    third-party sub-agent for checking the master, the tap or a bridge."""

    def __init__(self, agentx_socket: str, include_modules=("hr_system",),
                 keep: bool = False):
        self.agentx_socket = agentx_socket
        self.include_modules = tuple(include_modules)
        self.keep = keep
        self.proc = None
        self.dir = None

    @property
    def log_path(self) -> str:
        return self.dir.file("subagent.log")

    def start(self):
        self._new_dir("zav-subagent-")
        conf = self.dir.write("snmpd.conf",
                              "agentXSocket %s\nagentXRetries 1\n"
                              "agentXTimeout 5\n" % self.agentx_socket)
        self._spawn([SNMPD, "-f", "-Lf", self.log_path, "-X", "-C", "-c", conf,
                     "-I", ",".join(self.include_modules)])
        return self
