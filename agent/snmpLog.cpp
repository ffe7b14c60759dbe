#include "snmpLog.h"

#include "snmpIncludes.h"

#include <cstdio>
#include <cstring>
#include <syslog.h>

namespace zav::snmplog {

namespace {

int logCallback(int /*majorID*/, int /*minorID*/, void* serverarg, void* /*clientarg*/) {
    auto* message = static_cast<struct snmp_log_message*>(serverarg);
    if (message == nullptr || message->msg == nullptr)
        return 0;
    char buf[512];
    const char* text = rewriteMessage(message->msg, buf, sizeof buf);
    openlog(kIdent, LOG_CONS | LOG_PID, LOG_DAEMON);
    syslog(message->priority, "%s", text);
    closelog();
    return 0;
}

} // namespace

const char* rewriteMessage(const char* msg, char* buf, unsigned bufSize) {
    static const char kHead[] = "NET-SNMP version ";
    static const char kTail[] = " AgentX subagent connected\n";
    size_t len = strlen(msg);
    if (strncmp(msg, kHead, sizeof kHead - 1) == 0 && len >= sizeof kTail - 1 &&
        strcmp(msg + len - (sizeof kTail - 1), kTail) == 0) {
        snprintf(buf, bufSize, "NET-SNMP version %s ZAV AgentX subagent connected\n",
                 netsnmp_get_version());
        return buf;
    }
    return msg;
}

void enableSyslog() {
    netsnmp_log_handler* handler =
        netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);
    if (handler == nullptr)
        return;
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, logCallback, nullptr);
    snmp_enable_calllog();
}

} // namespace zav::snmplog
