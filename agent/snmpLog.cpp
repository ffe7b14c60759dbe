#include "snmpLog.h"

#include "agentxIdentity.h"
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
    // The master is given to net-snmp through our transport domain; the
    // warning names it by its bare path.
    static const char kMasterWarning[] = "Failed to connect to the agentx master agent (";
    if (const char* at = strstr(msg, kMasterWarning)) {
        const char* address = at + sizeof kMasterWarning - 1;
        size_t prefix = strlen(agentx::kDomainPrefix);
        if (strncmp(address, agentx::kDomainPrefix, prefix) == 0 && address[prefix] == ':') {
            snprintf(buf, bufSize, "%.*s%s", static_cast<int>(address - msg), msg,
                     address + prefix + 1);
            return buf;
        }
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
