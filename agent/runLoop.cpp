#include "zavdv.h"

#include "agentxIdentity.h"
#include "entityMIB.h"
#include "kvrFca.h"
#include "kvrHost.h"
#include "kvrIde.h"
#include "kvrNic.h"
#include "kvrSePci.h"
#include "kvrSeUsb.h"
#include "logging.h"
#include "markers.h"
#include "snmpIncludes.h"

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

volatile int g_keepRunning = 0;
volatile sig_atomic_t g_receivedSignal = 0;

using namespace zav;

namespace {

int runPasses();

// A request marker is removed before it is acted on.
int consumeMarker(const char* path, const char* line) {
    if (!marker::exists(path))
        return 0;
    logInfo("%s", line);
    marker::remove(path);
    return 1;
}

} // namespace

extern "C" {

void SignalHandler(int signum) {
    // Only async-signal-safe work here: the line is written by the loop,
    // since syslog inside a handler can deadlock a daemon that was logging.
    g_receivedSignal = signum;
    g_keepRunning = 0;
}

int checkZavdRestartRequest(void) {
    return consumeMarker(marker::kZavdRestart,
                         "  Detected change in Periodic Trap Logging Interval. Restarting zavd "
                         "....\n");
}

int checkZavShutdownRequest(void) {
    return consumeMarker(marker::kZavShutdown, "Detected zav shutdown request. . .\n");
}

int qrnd_rev_connect(void) {
    logDebug("zavd-rev:  qrnd_rev_connect: start.\n");
    if (g_qrnrevSockFd == -1) {
        logDebug("zavd-rev:  qrnd_rev_connect: Open socket...\n");
        g_qrnrevSockFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (g_qrnrevSockFd == -1)
            return 0;
    }
    if (g_qrnrevConnResult != -1)
        return 0;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, agent::kReverseSocket, sizeof addr.sun_path - 1);
    g_qrnrevConnResult =
        connect(g_qrnrevSockFd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    if (g_qrnrevConnResult == -1) {
        logInfo("qrnd_rev_connect: Client Connect FAILED!\n");
        close(g_qrnrevSockFd);
        g_qrnrevSockFd = -1;
    } else {
        logInfo("Connected to QRN Reverse Proxy.\n");
    }
    return 0;
}

int runAgentLoop(void) {
    int status = runPasses();
    if (g_receivedSignal != 0)
        logInfo("zavd: SignalHandler: Received signal %d.", static_cast<int>(g_receivedSignal));
    return status;
}
}

namespace {

int runPasses() {
    int job = 0;
    for (;;) {
        if (job == 0 && !g_keepRunning)
            return 0;
        if (checkZavdRestartRequest())
            return 1;
        if (agent_check_and_process(1) < 0)
            return 0;
        if (checkZavShutdownRequest())
            return 0;

        if (!isQrnrevRunning()) {
            if (g_qrnrevSockFd != -1) {
                agentx::closeReverseLink();
                logInfo("zavd: Disconnected from QRN Reverse Proxy.\n");
            }
        } else if (g_qrnrevSockFd == -1 || g_qrnrevConnResult == -1) {
            qrnd_rev_connect();
        }

        switch (job) {
        case 0:
            check_nic_link_status();
            break;
        case 1:
            check_ide_drv_status();
            break;
        case 2:
            check_FcaHostCntlr_status();
            break;
        case 3:
            check_nvme_status();
            break;
        case 4:
            check_usb_device_events();
            break;
        default:
            update_mem_info();
            update_ent_mib_xml();
            break;
        }
        job = (job + 1) % 6;
        // After the sixth job the test at the top of the pass applies.
        if (job != 0 && !g_keepRunning)
            return 0;
    }
}
} // namespace
