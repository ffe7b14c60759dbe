#include "zavdv.h"

#include "agentxIdentity.h"
#include "cvsrvEntry.h"
#include "hostFlags.h"
#include "logging.h"
#include "mibPattern.h"
#include "pciDb.h"
#include "smbios.h"
#include "snmpIncludes.h"
#include "snmpLog.h"
#include "supported.h"
#include "swInstalled.h"
#include "vnicWs.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

unsigned g_agentxTimeoutSec = 120;
unsigned g_agentxPingIntervalSec = 15;

using namespace zav;

namespace {

void closeInheritedDescriptors() {
    if (close_range(3, ~0U, 0) == 0)
        return;
    for (int fd = getdtablesize() - 1; fd >= 3; --fd)
        close(fd);
}

bool fileExists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

void installSignalHandlers() {
    struct sigaction sa = {};
    sa.sa_handler = SignalHandler;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a signal must break the wait for AgentX packets.
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void waitUntilSupported() {
    if (checkSystemSupported()) {
        logInfo("zavd ver %s: Supported Mk11 or later server detected.", agent::kVersion);
        return;
    }
    for (int retry = 1; retry <= 3; ++retry) {
        logInfo("Checking if system is supported, sleeping for 10 seconds before Retry %d ...",
                retry);
        sleep(10);
        if (checkSystemSupported()) {
            logInfo("zavd ver %s: Supported Mk11 or later server detected on retry %d.",
                    agent::kVersion, retry);
            return;
        }
        logInfo("Finished retry %d", retry);
    }
    logInfo("zavd ver %s: Server older than Mk11 or otherwise not supported.", agent::kVersion);
    exit(0);
}

void configureNetSnmp() {
    // The daemon has no configuration or state files of its own.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    // net-snmp still creates a few state folders; keep them in our own tree.
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR,
                          agent::kSnmpStateDir);
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_CONFIGURATION_DIR,
                          agent::kSnmpStateDir);
    // Objects are known by number only: no MIB files are read.
    netsnmp_set_mib_directory("");
    setenv("MIBS", "", 1);

    agentx::registerTransportDomain();
    std::string master = std::string(agentx::kDomainPrefix) + ":" + agent::kMasterSocket;
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, master.c_str());
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_LOG_TIMESTAMP, 1);
}

} // namespace

int main() {
    // Before anything opens a descriptor of its own (the library's debug log
    // among them), so no inherited descriptor is closed under it later.
    closeInheritedDescriptors();

    if (isCvsrvDebugEnabled())
        setCvsrvDebugLog(agent::kHostAppId, agent::kCvsrvLogFile);

    g_isVyr7OrAbove = DetectVYR_zav_wait(agent::kHostAppId);
    logInfo("ZAVD: checking for vyr7 or above returned %s", g_isVyr7OrAbove ? "true" : "false");
    if (g_isVyr7OrAbove) {
        logInfo("ZAVD: Vyr7 or above detected\n");
        g_agentxPingIntervalSec = 90;
        g_agentxTimeoutSec = 300;
    } else if (!fileExists(agent::kDriverPresent)) {
        logInfo("zavd: ERROR: Missing vyr driver.\n");
        exit(0);
    }

    initDebugSwitch();
    initVnicHandles();
    snmp_disable_log();

    g_keepRunning = 1;
    installSignalHandlers();

    waitUntilSupported();

    SmBiosInit();
    if (PciCommonInit() < 0)
        logInfo(" PCI initialization failed. Some functionality may not exist.");
    init_sw_installed_table();

    runSystemCommand("mkdir -p /etc/config/ent_mib");

    configureNetSnmp();
    snmplog::enableSyslog();
    logInfo("zavd ver %s is running...\n", agent::kVersion);

    mib::zeroStatusArrays();
    zavAgentxRegOid[12] = 25;
    agentx::setOpenTimeout(g_agentxTimeoutSec);

    init_agent(agent::kName);
    netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_TIMEOUT,
                       static_cast<int>(g_agentxTimeoutSec * 1000000));
    netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_PING_INTERVAL,
                       static_cast<int>(g_agentxPingIntervalSec));
    netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_TIMEOUT, 5);
    netsnmp_ds_set_int(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_RETRIES, 2);
    init_snmp(agent::kName);

    initMibModules();
    send_easy_trap(0, 0);

    logInfo("---- zavd done with initialize...\n");
    int status = runAgentLoop();

    deinitMibModules();
    snmp_shutdown(agent::kName);
    agentx::closeReverseLink();
    logInfo("zavd ver %s: zavd has shutdown.", agent::kVersion);
    exit(status);
}
