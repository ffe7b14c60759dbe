// net-snmp's own log lines, sent to syslog under the library's ident.
#pragma once

namespace zav::snmplog {

inline constexpr const char* kIdent = "zavd";

// Routes net-snmp's messages to syslog (ident "zavd", LOG_CONS | LOG_PID,
// LOG_DAEMON), opening and closing the connection per line because our own
// lines use another ident.
void enableSyslog();

// The text to log for one net-snmp message: the sub-agent's connect line
// names this agent; every other message stays as it is.
const char* rewriteMessage(const char* msg, char* buf, unsigned bufSize);

} // namespace zav::snmplog
