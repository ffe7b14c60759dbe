"""Helpers that start and drive real net-snmp peers for end-to-end tests."""

from ._common import NotIsolated, isolated, require_isolated
from .agentx_tap import AgentxTap
from .daemons import (DEFAULT_EXCLUDE, SNMP_TRAP_OID, SYS_UPTIME, Snmpd,
                      SubagentSnmpd,
                      Snmptrapd, Trap, v1_trap_oid)
from .tools import (SnmpToolError, Var, parse_output, parse_value,
                    snmpbulkwalk, snmpget, snmpgetnext, snmpwalk)

__all__ = [
    "AgentxTap", "DEFAULT_EXCLUDE", "NotIsolated", "SNMP_TRAP_OID",
    "SYS_UPTIME", "SnmpToolError", "Snmpd", "Snmptrapd", "SubagentSnmpd", "Trap", "Var",
    "isolated", "parse_output", "parse_value", "require_isolated",
    "snmpbulkwalk", "snmpget", "snmpgetnext", "snmpwalk", "v1_trap_oid",
]
