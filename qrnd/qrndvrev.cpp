/*
 * Turns AgentX notifications into SNMP traps for the host's configured targets, using two
 * processes. The parent makes the start-up checks, forks a listener, then keeps a session with the
 * BMC open and reconnects when it ends. The listener serves one connection at a time on the agent
 * daemon's socket. Both paths meet in send_trap_to_host, which reads the shared HostSettings;
 * snmpEnabled must fill these before the fork, since the processes share no memory afterwards.
 * Marker files carry stop requests, which each process looks for between polls.
 */
#include "qrndvrev.h"

#include "agentxSocket.h"
#include "agentxStream.h"
#include "channel.h"
#include "cvsrvEntry.h"
#include "debugLog.h"
#include "hostFlags.h"
#include "logging.h"
#include "markers.h"
#include "nvram.h"
#include "pause.h"
#include "qrndLink.h"
#include "revSend.h"
#include "revTrap.h"
#include "supported.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

using namespace qrnd;
using namespace qrnd::rev;

namespace qrnd::rev {
// The object is built on first use. After the fork the parent and the listener each hold a copy,
// so a change made in one does not reach the other.
HostSettings& hostSettings() {
    static HostSettings settings;
    return settings;
}
} // namespace qrnd::rev

namespace {

constexpr const char* kHostAppId = "77f3d7a2-fe50-3a19-c5ee-a6fbe3a8ccf3";
constexpr const char* kDriverFile = "/vmfs/devices/cvvyr-d0ccb0";
constexpr const char* kIpv4Command = "localcli network ip interface ipv4 get";
constexpr const char* kIpv4ToFile =
    "/sbin/localcli network ip interface ipv4 get > /opt/zavdv/tmp/ipv4.txt 2>/dev/null";
constexpr int kHelloTries = 3;
constexpr unsigned kRetryMs = 10000;
constexpr unsigned kConnectRetryMs = 15000;
constexpr unsigned kRestartCheckMs = 120000;
constexpr unsigned kAfterHangupMs = 30000;
constexpr int kPollMs = 1000;
constexpr int kBacklog = 5;

// Zero means no listener. The type is one that onDaemonSignal may read while the main code is
// changing it.
volatile sig_atomic_t g_listenerPid = 0;
// Keeps the bytes of an unfinished PDU between two receives on the same agent connection.
std::unique_ptr<AgentxStream> g_fromAgent;

void startCvsrvDebugLog() {
    if (isCvsrvDebugEnabled())
        DebugInit("QRND_LIBCVSRV", "/scratch/log/qrnd_libcvsrv.debug.log", "QRND_LIBCVSRV_API_LOG");
}

void closeInheritedDescriptors() {
    long top = sysconf(_SC_OPEN_MAX);
    if (top < 0 || top > 65536)
        top = 65536;
    for (int fd = 3; fd < top; ++fd)
        close(fd);
}

// WNOHANG makes waitpid return 0 while children are still running and -1 when there are none, and
// either ends the loop. Forgetting the listener's pid once it is reaped keeps a later kill from
// hitting an unrelated process that got the same number.
void reapChildren() {
    pid_t pid;
    while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0)
        if (pid == g_listenerPid)
            g_listenerPid = 0;
}

// The listener child never outlives the daemon.
void endListener() {
    pid_t pid = g_listenerPid;
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 20; ++i) {
        // Nonzero covers both a listener reaped here and -1, which means there is no such child
        // left to wait for. With 20 rounds of 100 ms the listener has about two seconds to end by
        // itself.
        if (waitpid(pid, nullptr, WNOHANG) != 0) {
            g_listenerPid = 0;
            return;
        }
        zavPauseMs(100);
    }
    // SIGKILL cannot be caught, so onListenerSignal does not get to remove the running marker; the
    // parent clears it below instead.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    g_listenerPid = 0;
    clearQrnrevRunning();
}

// The listener is ended first, while its pid is still known and it can still be waited for.
[[noreturn]] void daemonExit(int status) {
    endListener();
    fflush(nullptr);
    exit(status);
}

// Keeps to kill and _exit, which are allowed inside a signal handler; logging and flushing are
// not. It passes the signal on without waiting for the listener.
void onDaemonSignal(int) {
    pid_t pid = g_listenerPid;
    if (pid > 0)
        kill(pid, SIGTERM);
    _exit(0);
}

// Unlinks the marker directly because unlink is allowed in a signal handler.
void onListenerSignal(int) {
    unlink(zav::marker::kQrnrevRunning);
    _exit(0);
}

// The flags stay zero, so SA_RESTART is off and a blocking call cut short by a caught signal
// returns EINTR. SIG_IGN can be passed as the handler too.
void setSignal(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// The agent address of the traps: vmk0's IPv4 address, else 0.0.0.0.
void setAgentAddress(const std::string& text) {
    HostSettings& s = hostSettings();
    snprintf(s.agentAddressText, sizeof s.agentAddressText, "%s", text.c_str());
    in_addr address{};
    // inet_pton returns 1 only for a well-formed dotted address. Empty or malformed text therefore
    // counts as unknown, and the numeric address becomes zero below while the text is kept as
    // given.
    s.agentAddressKnown = !text.empty() && inet_pton(AF_INET, text.c_str(), &address) == 1;
    if (!s.agentAddressKnown) {
        static bool logged = false;
        if (!logged)
            logInfo("qrnrev: vmk0 has no IPv4 address; traps carry agent address 0.0.0.0\n");
        logged = true;
        address.s_addr = 0;
    }
    s.agentAddress = address;
}

// _exit skips the exit handlers and static destructors the child inherited from the daemon, but it
// also skips the stdio flush, so that is done by hand.
[[noreturn]] void listenerExit(int status) {
    clearQrnrevRunning();
    fflush(nullptr);
    _exit(status);
}

// The request marker is removed before leaving; otherwise the next listener would find it and stop
// as well.
void checkAgentStop() {
    if (!isQrnrevZavStop())
        return;
    logInfo("qrn_rev_proxy: Detected request to disable and stop QRN Reverse mode for ZAV.\n");
    logInfo("[qrnd]: QRN Reverse Proxy Service shutting down...\n");
    clearQrnrevZavStop();
    listenerExit(1);
}

// Serves one agent connection until it ends. Poll wakes at least once a second, so a stop request
// is noticed even when the agent sends nothing.
void serveAgent(int fd) {
    g_fromAgent = std::make_unique<AgentxStream>();
    pollfd set{fd, POLLIN, 0};
    for (;;) {
        set.revents = 0;
        int rc = poll(&set, 1, kPollMs);
        bool hangup = false;
        // Readable data is tested before the hang-up flags. When both are set, the remaining bytes
        // are received over the next rounds, and the connection ends once recv reports the end of
        // the stream.
        if (rc > 0 && (set.revents & POLLIN)) {
            int got = proxy_zavd_trap(fd);
            if (got == -1)
                logQrndDebug("reverse mode: proxy_zavd_trap exit\n");
            // The end of the stream (a close or a half-close) is a hang-up.
            hangup = got == 0 || (got == -1 && (set.revents & (POLLHUP | POLLERR)));
        } else if (rc > 0 && (set.revents & (POLLHUP | POLLERR))) {
            hangup = true;
        }
        if (hangup)
            break;
        checkAgentStop();
    }
    logQrndDebug("reverse mode: qrn_rev_proxy_zav: HUP exit. socket exit\n");
    close(fd);
    // A PDU cut short by the close is not the start of the next stream.
    g_fromAgent.reset();
}

// Runs in the forked child and leaves only through an exit. Its own handlers come first because
// the child starts with those of the daemon.
[[noreturn]] void listenerMain(pid_t parent) {
    setSignal(SIGTERM, onListenerSignal);
    setSignal(SIGINT, onListenerSignal);
    setSignal(SIGPIPE, SIG_IGN);
    setsid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal only covers a parent that dies after prctl was called. If it died between
    // the fork and that call, getppid already names another process, and the child has to end
    // itself.
    if (getppid() != parent)
        _exit(0);
    // Standard input and output go to /dev/null. The extra descriptor is closed only when it is
    // above 2, since otherwise it is itself one of the three.
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2)
            close(null);
    }
    int listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        logQrndDebug("reverse_mode open socket failed.\n");
        _exit(1);
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kReverseSocket);
    // A socket file left from an earlier run would make bind fail with an address in use.
    unlink(kReverseSocket);
    if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        logQrndDebug("reverse_mode socket bind failed.\n");
        _exit(1);
    }
    // The mode is narrowed between bind and listen. Connecting is refused until listen, so no
    // client gets in under the wider mode bind may have given the file.
    chmod(kReverseSocket, 0600);
    if (listen(listenFd, kBacklog) != 0) {
        logQrndDebug("reverse_mode socket listen failed.\n");
        _exit(1);
    }
    // Looked up in this process because the parent's own lookup comes after the fork and fills
    // only the parent's copy of the settings.
    get_host_ipaddress();
    for (;;) {
        logQrndDebug(" main QRND reverse_mode loop\n");
        // Set again in each round, because the marker is cleared when an agent connection ends.
        setQrnrevRunning();
        logQrndDebug(" reverse mode:  Waiting for a connection with forward mode ZAV...\n");
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            logQrndDebug("reverse_mode socket accept failed.\n");
            listenerExit(1);
        }
        if (!peerIsRoot(fd, "qrn_rev_proxy()")) {
            // A peer that is not root is dropped without the pause that follows a served
            // connection.
            close(fd);
            continue;
        }
        logInfo("[qrnd]: QRN Reverse Proxy Connected.\n");
        serveAgent(fd);
        clearQrnrevRunning();
        // During these 30 seconds a reconnecting agent waits in the listen backlog. The stop
        // marker is looked at once more before the next accept, which could block for a long time.
        zavPauseMs(kAfterHangupMs);
        checkAgentStop();
    }
}

// The parent's counterpart of checkAgentStop. It says goodbye on an open link before daemonExit
// takes down the listener and the process.
void checkBmcStop() {
    if (!isQrnrevBmcStop())
        return;
    logInfo("proxy_bmc_rev: Detected request to disable and stop QRN Reverse mode for Vyr.\n");
    clearQrnrevBmcStop();
    logInfo("qrnd: BMC Reverse Proxy Service shutting down...\n");
    if (g_qrndLinkFd != -1) {
        go_bye(g_qrndLinkFd, true);
        g_qrndLinkFd = -1;
    }
    daemonExit(1);
}

// Opens the channel, says hello and connects, then polls until the link is gone. A failed step
// closes what was opened, pauses and starts over from a new channel.
[[noreturn]] void reverseSession() {
    for (;;) {
        reapChildren();
        logQrndDebug(" main BMC reverse proxy loop\n");
        logQrndDebug("reverse mode: call bmc_init()\n");
        // open_qrnd_channel reports its result through this global, so it must hold -1 beforehand
        // for a failure to be recognised.
        g_qrndLinkFd = -1;
        open_qrnd_channel();
        if (g_qrndLinkFd == -1) {
            logQrndDebug("reverse mode: bmc_init() Failed. Sleeping then retrying...\n");
            zavPauseMs(kRetryMs);
            continue;
        }
        int hello = -1;
        for (int attempt = 1; attempt <= kHelloTries; ++attempt) {
            hello = do_hello_rev(g_qrndLinkFd);
            if (hello == 0)
                break;
            logQrndDebug("no Reverse mode Vyr hello,  retries [%d]\n", attempt);
            // The last attempt is not followed by a pause here. Three refused hellos thus cost two
            // pauses of 10 seconds, plus a third after the channel is closed.
            if (attempt < kHelloTries)
                zavPauseMs(kRetryMs);
        }
        if (hello != 0) {
            closeMP(g_qrndLinkFd);
            g_qrndLinkFd = -1;
            logQrndDebug("Max hello_rev retries. Close BMC.\n");
            zavPauseMs(kRetryMs);
            continue;
        }
        logQrndDebug("reverse mode: Successful with reverse Vyr Hello.\n");
        if (do_connect_rev(g_qrndLinkFd, 0) != 0) {
            closeMP(g_qrndLinkFd);
            g_qrndLinkFd = -1;
            zavPauseMs(kConnectRetryMs);
            continue;
        }
        logQrndDebug("reverse mode: BMC Reverse Proxy Connected. Starting proxy loop\n");
        logInfo("[qrnd]: BMC Reverse Proxy Connected.\n");
        logInfo("[qrnd]: BMC Reverse channel is [%d].\n", g_qrndLinkFd);
        // Setting g_qrndLinkFd to -1 is what ends this loop and leads back to opening a channel.
        // The one-second poll also paces the reaping and the stop check.
        while (g_qrndLinkFd != -1) {
            pollfd set{g_qrndLinkFd, POLLIN | POLLERR | POLLHUP, 0};
            int rc = poll(&set, 1, kPollMs);
            reapChildren();
            if (rc > 0 && (set.revents & POLLIN)) {
                int got = bmc_recv(g_qrndLinkFd);
                // The reset trap has already been passed to the host targets by now. The session
                // is dropped, and after 10 seconds the outer loop builds a new one.
                if (got == 1) {
                    logQrndDebug("reverse mode: proxy_bmc_trap returns recvd Vyr reset trap\n");
                    logQrndDebug("reverse mode: performing disconnect and reconnect to Vyr\n");
                    go_bye(g_qrndLinkFd, true);
                    g_qrndLinkFd = -1;
                    zavPauseMs(kRetryMs);
                } else if (got == -1) {
                    logQrndDebug("reverse mode: proxy_bmc_trap exit\n");
                }
            } else if (rc > 0 && (set.revents & (POLLERR | POLLHUP))) {
                logQrndDebug("reverse mode: main qrnrev: HUP exit. bmc_fd exit\n");
                go_bye(g_qrndLinkFd, true);
                g_qrndLinkFd = -1;
            }
            checkBmcStop();
        }
    }
}

} // namespace

extern "C" {

// Reads the host's SNMP settings file. If it cannot be opened, the result is false and the stored
// settings stay as they were.
bool snmpEnabled(void) {
    logQrndDebug("snmpEnabled() start\n");
    HostSettings& s = hostSettings();
    FILE* f = fopen(kSnmpXml, "re");
    if (f == nullptr)
        return false;
    bool enabled = snmpXmlEnabled(f);
    if (enabled && !s.targetsRead) {
        // The enabled check has already read through the file, so the targets are read from its
        // start again. This happens once per process.
        rewind(f);
        s.targets = snmpXmlTargets(f);
        s.targetsRead = true;
    }
    fclose(f);
    s.snmpEnabled = enabled;
    return enabled;
}

// If the command cannot be run or lists no vmk0 address, the empty string goes on to
// setAgentAddress, which falls back to 0.0.0.0.
void get_host_ipaddress(void) {
    std::string address;
    FILE* pipe = popen(kIpv4Command, "re");
    if (pipe != nullptr) {
        address = vmk0AddressOf(pipe);
        pclose(pipe);
    }
    if (!address.empty())
        logQrndDebug("get_host_ipaddress(): Found vmk0! IPaddress is [%s]\n", address.c_str());
    setAgentAddress(address);
}

bool check_qrnrev_restart(void) {
    if (!zav::marker::exists(zav::marker::kQrnrevRestart))
        return false;
    logInfo("qrnrev: Detected QRNREV enable/disable. Restarting qrnrev ....\n");
    // Removing the marker makes each request count once.
    zav::marker::remove(zav::marker::kQrnrevRestart);
    return true;
}

// The first look comes at once and the next ones two minutes apart, so a request can take that
// long to be noticed.
void wait_for_qrnrev_restart(void) {
    while (!check_qrnrev_restart())
        zavPauseMs(kRestartCheckMs);
}

// The result tells the caller whether the BMC announced a reset, not whether the trap was
// delivered. Disabled SNMP, an empty PDU and a notification without a trap OID all give 0.
int send_trap_to_host(const uint8_t* pdu, int length) {
    HostSettings& s = hostSettings();
    if (!s.snmpEnabled) {
        logQrndDebug("send_trap_to_host(): Host SNMP Disabled. Cannot send trap thru Host.\n");
        return 0;
    }
    logQrndDebug("send_trap_to_host(): Host SNMP Enabled. Continuing to send trap thru Host.\n");
    if (pdu == nullptr || length <= 0)
        return 0;
    Notification n = readNotify(pdu, static_cast<size_t>(length));
    if (!n.hasTrapOid) {
        logInfo("qrnrev: Notify without snmpTrapOID dropped.\n");
        return 0;
    }
    std::string trapOid = oidText(n.trapOid);
    logQrndDebug("qrndrev: trapOid is [%s].\n", trapOid.c_str());
    int ret = 0;
    // The OID is searched as text, so one ending in .6061 gives 1. The trap is still sent to the
    // targets below.
    if (trapOid.find("6061") != std::string::npos) {
        ret = 1;
        logQrndDebug("qrnrev: Found 6061 string in trapOid indicating Vyr reset.  Set ret to "
                     "[%d]\n",
                     ret);
    } else {
        logQrndDebug("qrnrev: No Vyr reset string in trapOid.  Set ret to [%d]\n", ret);
    }
    sendTrapToDestinations(n, s.targets, s.agentAddress);
    logQrndDebug("qrnrev: Returning ret [%d]\n", ret);
    return ret;
}

// One receive can bring part of a PDU or several. The stream hands each whole one to the first
// callback and holds back the rest; an oversized one is reported to the second.
int proxy_zavd_trap(int fd) {
    if (!g_fromAgent)
        g_fromAgent = std::make_unique<AgentxStream>();
    AgentxStream& stream = *g_fromAgent;
    ssize_t n = recv(fd, stream.space(), stream.room(), 0);
    if (n < 0) {
        // An interrupted or empty receive counts as 1, because serveAgent would take 0 for the end
        // of the stream.
        if (errno == EINTR || errno == EAGAIN)
            return 1;
        logQrndDebug(" proxy_zavd_trap socket recv() error.  Return -1.\n");
        return -1;
    }
    if (n == 0)
        return 0;
    logQrndDebug("proxy_zavd_trap: received %d bytes . . .\n", static_cast<int>(n));
    int rc = stream.take(
        static_cast<size_t>(n),
        [](uint8_t* pdu, size_t length) {
            dump_agentx(pdu, static_cast<int>(length));
            logQrndDebug("sending %d bytes\n", static_cast<int>(length));
            if (send_trap_to_host(pdu, static_cast<int>(length)) < 0)
                logQrndDebug(" proxy_zavd_trap send trap() error.  Return -1.\n");
            return 0;
        },
        [](uint64_t length) {
            logQrndDebug("proxy_zavd_trap: PDU of %llu bytes exceeds MAX AgentX Pkt Size; "
                         "skipped.\n",
                         static_cast<unsigned long long>(length));
        });
    return rc < 0 ? -1 : 1;
}

int bmc_recv(int fd) {
    static uint8_t pdu[kMaxPacket];
    int length = link_recv(fd, pdu);
    // The length is tested first, so the type byte is read only from a full header. Packets other
    // than notifications are ignored.
    if (length < kAgentxHeaderSize || pdu[1] != kAgentxNotify)
        return 0;
    int rc = send_trap_to_host(pdu, length);
    return rc < 0 ? -1 : rc;
}

int qrn_rev_proxy(void) {
    // Taken before the fork so that the child can tell whether its parent is still the same
    // process.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
        listenerMain(parent);
    if (pid > 0)
        g_listenerPid = pid;
    return pid;
}

// Returns 0 when the host cannot run reverse mode and 1 after a restart request or a socket folder
// failure. When the checks pass it stays in reverseSession and does not return.
int proxy_bmc_rev(void) {
    startCvsrvDebugLog();
    logInfo("qrnrev: getting vyr gen\n");
    g_isVyr7OrAbove = DetectVYR_zav_wait(kHostAppId) ? 1 : 0;
    logInfo("qrnrev: checking for vyr7 or above returned %s", g_isVyr7OrAbove ? "true" : "false");
    if (g_isVyr7OrAbove) {
        logInfo("qrnrev: reverse mode for Mk12 vyr7 servers is not supported.\n");
        return 0;
    }
    if (!zav::log::fileExists(kDriverFile)) {
        logInfo("qrnrev: ERROR: Missing vyr driver.\n");
        return 0;
    }
    initDebugSwitch();
    if (!checkSystemSupported()) {
        logInfo("qrnrev: Server older than Mk11 or otherwise not supported.\n");
        printf("qrnrev:  Server older than Mk11 or otherwise not supported.\n");
        return 0;
    }
    logInfo("qrnrev:  Supported Mk11 or later server detected.\n");
    if (getRevModeConfig() == 0) {
        logInfo("qrnrev:  Reverse QRN disabled.\n");
        // Returning ends the process, so the changed setting is read by a fresh start and not by
        // this one.
        wait_for_qrnrev_restart();
        return 1;
    }
    if (!snmpEnabled()) {
        printf("ESXi Host SNMP disabled. Cannot run QRN Reverse Proxy.\n");
        fflush(stdout);
        logInfo("ESXi Host SNMP disabled. Cannot run QRN Reverse Proxy.\n");
        wait_for_qrnrev_restart();
        return 1;
    }
    logInfo("qrnrev:  Reverse QRN enabled and Host SNMP enabled.\n");

    setDebugFlags();
    // Link header and AgentX header: the varbinds may hold a community.
    g_recvDumpLimit = kHeaderSize + kAgentxHeaderSize;
    fflush(nullptr);
    closeInheritedDescriptors();
    // Stop requests left from an earlier run are cleared before the listener and the session begin
    // to look for them.
    clearQrnrevZavStop();
    clearQrnrevBmcStop();
    if (runSystemCommand(kIpv4ToFile) != 0)
        logQrndDebug("localcli cmd to get network ipv4 address failed.\n");
    if (prepareSocketDir(kSocketDir) != 0) {
        logWithPriority(LOG_ERR,
                        "qrnrev: AgentX socket folder %s is missing, not root's or writable by "
                        "others.\n",
                        kSocketDir);
        return 1;
    }
    initTrapLibrary();
    setSignal(SIGPIPE, SIG_IGN);
    // Installed before the fork, so the child has them briefly too. Its g_listenerPid is still 0
    // then, and an early signal simply ends it.
    setSignal(SIGTERM, onDaemonSignal);
    setSignal(SIGINT, onDaemonSignal);
    qrn_rev_proxy();
    get_host_ipaddress();
    reverseSession();
}
}
