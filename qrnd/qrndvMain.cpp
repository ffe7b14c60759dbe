// qrndv, the assistant daemon: start-up checks, then the AgentX relay.
#include "appAccount.h"
#include "cvsrvEntry.h"
#include "debugLog.h"
#include "hostFlags.h"
#include "logging.h"
#include "qrndLink.h"
#include "relay.h"
#include "supported.h"
#include "vnicPhase1.h"
#include "vnicWs.h"

#include <csignal>
#include <cstdio>
#include <syslog.h>
#include <unistd.h>

namespace {

// The device node whose absence ends start-up on hosts older than vyr7.
constexpr const char* kDriverFile = "/vmfs/devices/cvvyr-d0ccb0";

void startCvsrvDebugLog() {
    if (isCvsrvDebugEnabled())
        DebugInit("QRND_LIBCVSRV", "/scratch/log/qrnd_libcvsrv.debug.log", "QRND_LIBCVSRV_API_LOG");
}

// The loop starts at 3 so that stdin, stdout and stderr stay open. sysconf gives -1 when there is
// no fixed limit, and a huge limit would make the loop very long, so both cases fall back to
// 65536.
void closeInheritedDescriptors() {
    long top = sysconf(_SC_OPEN_MAX);
    if (top < 0 || top > 65536)
        top = 65536;
    for (int fd = 3; fd < top; ++fd)
        close(fd);
}

} // namespace

int main() {
    // Phase 1 writes FIFOs whose reader may be gone.
    signal(SIGPIPE, SIG_IGN);
    startCvsrvDebugLog();
    logInfo("getting vyr gen\n");
    g_isVyr7OrAbove = DetectVYR_zav_wait(zav::app::kHostAppId) ? 1 : 0;
    logInfo("qrnd: checking for vyr7 or above returned %s", g_isVyr7OrAbove ? "true" : "false");

    // A host detected as vyr7 or above passes without the driver device. A missing device or an
    // unsupported server ends with status 0, whereas a socket folder that cannot be prepared ends
    // with 1.
    if (!g_isVyr7OrAbove && !zav::log::fileExists(kDriverFile)) {
        logInfo("qrnd: ERROR: Missing vyr driver.\n");
        return 0;
    }
    if (!checkSystemSupported()) {
        logInfo("qrnd: Server not supported.\n");
        printf("qrnd:  Server not supported.\n");
        return 0;
    }
    logInfo("qrnd:  Supported Mk11 or later server detected.\n");

    setDebugFlags();
    initVnicHandles();
    closeInheritedDescriptors();
    logQrndDebug("qrnd Top of main\n");

    if (qrnd::prepareSocketDir(qrnd::kSocketDir) != 0) {
        logWithPriority(LOG_ERR,
                        "qrnd: AgentX socket folder %s is missing, not root's or writable by "
                        "others.\n",
                        qrnd::kSocketDir);
        fprintf(stderr, "qrnd: cannot set up the AgentX socket folder %s\n", qrnd::kSocketDir);
        return 1;
    }

    // Repeated because closeInheritedDescriptors closed the descriptors from 3 up, which would
    // include a log file opened by the first call.
    startCvsrvDebugLog();
    logInfo(" main forward mode: qrn proxy server\n");
    // Without a session a generation-7 channel never opens.
    if (g_isVyr7OrAbove)
        qrnd_phase1();
    qrnd_forward();
}
