#include "qrndLink.h"

#include "channel.h"
#include "devio.h"
#include "dumpRaw.h"
#include "logging.h"
#include "pause.h"
#include "vnicWs.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

int g_qrndLinkFd = -1;
uint32_t g_qrndSeqno = 0;
int g_shutdownAborted = 0;
int g_klixDumpEnabled = 0;
int g_agentxDumpEnabled = 0;
int g_recvDumpLimit = qrnd::kMaxPacket;

namespace {

using namespace qrnd;

constexpr int kForwardAnswerSize = 12;
constexpr int kReverseAnswerSize = 4084;
constexpr int kReverseHelloMinAnswer = 17;
constexpr int kConnectMinAnswer = 16;
constexpr int kByeWaitMs = 1000000;

uint16_t get16(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
void put16(uint8_t* p, uint16_t v) {
    memcpy(p, &v, sizeof v);
}
void put32(uint8_t* p, uint32_t v) {
    memcpy(p, &v, sizeof v);
}

QRND_LINK_PACKET header(const uint8_t* packet) {
    QRND_LINK_PACKET h;
    memcpy(&h, packet, sizeof h);
    return h;
}

uint16_t nextSeqno() {
    return static_cast<uint16_t>(g_qrndSeqno++);
}

// The pending timer's pid lives in memory shared with every process forked
// after initShutdownTimerRecord, so a relay child can abort a timer that an
// earlier child started.
static_assert(std::atomic<pid_t>::is_always_lock_free);
std::atomic<pid_t> g_localTimer{0};
std::atomic<pid_t>* g_timer = &g_localTimer;

// A text from offset 16 of a received packet, ended within the bytes read.
void textOf(const uint8_t* packet, int received, size_t wanted, char* out, size_t outSize) {
    size_t avail = received > kHeaderSize ? static_cast<size_t>(received - kHeaderSize) : 0;
    size_t n = wanted < avail ? wanted : avail;
    if (n >= outSize)
        n = outSize - 1;
    memcpy(out, packet + kHeaderSize, n);
    out[n] = '\0';
}

// Acknowledgements are written again while the channel is busy.
void writeAck(int fd, const uint8_t* packet, int length) {
    while (writeMP(fd, packet, length) < 0 && errno == EBUSY)
        zavPauseMs(1);
}

void closeFrom(int first) {
    long top = sysconf(_SC_OPEN_MAX);
    if (top < 0 || top > 65536)
        top = 65536;
    for (int fd = first; fd < top; ++fd)
        close(fd);
}

bool stderrProgress() {
    return g_klixDumpEnabled || g_agentxDumpEnabled;
}

enum class Form { Forward, Reverse, Connect };

struct HandshakeText {
    const char* write;
    const char* poll;
    const char* readError;
    const char* shortAnswer;
    const char* errcode;
    const char* waiting;
};

const HandshakeText kTexts[] = {
    {"do_hello_fwd(): Failed: Writing CVVYR SNMP_HELLO errno =%d\n",
     "do_hello_fwd(): Failed: poll() errno=%d\n",
     "do_hello_fwd(): Failed: read() bytes=%d  errno=%d\n",
     "do_hello_fwd(): Failed: read() bytes=%d < rlen : errno=%d\n",
     "do_hello_fwd(): Failed: read()<errcode pkt.error=%d  errno=%d\n", nullptr},
    {"do_hello_rev(): Failed: Writing CVVYR QRN_HELLO errno =%d\n",
     "do_hello_rev(): Failed: poll() error=%d\n", "do_hello_rev(): Failed: read() error=%d\n",
     "do_hello_rev(): Failed: QRN_HELLO_REV response read() < len %d\n",
     "do_hello_rev(): Failed: read()<errcode error=%d\n", "waiting on Vyr reverse mode response\n"},
    {"do_connect_rev(): Failed: Writing CVVYR QRN_HELLO_CONNECT errno =%d\n",
     "do_connect_rev(): Failed: poll() error=%d\n", "do_connect_rev(): Failed: read() error=%d\n",
     "do_connect_rev(): Failed: QRN_HELLO_CONNECT response read()< len %d\n",
     "do_connect_rev(): Failed: read()<errcode error=%d\n",
     "waiting on Vyr QRN_HELLO_CONNECT response\n"},
};

bool answerMatches(Form form, uint16_t sent, uint16_t got) {
    switch (form) {
    case Form::Forward:
        return got == sent;
    case Form::Reverse:
        return got == sent || got == static_cast<uint16_t>(sent + 1) ||
               got == static_cast<uint16_t>(sent + 2);
    case Form::Connect:
        return got <= 2;
    }
    return false;
}

int handshake(int fd, Form form, const uint8_t* request, int requestLength) {
    const HandshakeText& t = kTexts[static_cast<int>(form)];
    // A forward hello is only 12 bytes: read the sequence field alone.
    uint16_t sent = get16(request + 2);

    for (int writes = 1;; ++writes) {
        int rc = writeMP(fd, request, requestLength);
        int err = errno;
        zavPauseMs(10);
        if (rc == requestLength)
            break;
        logWithPriority(LOG_ERR, t.write, err);
        if (err != EBUSY || writes >= kHandshakeTries)
            return -1;
    }

    const bool forward = form == Form::Forward;
    const int answerSize = forward ? kForwardAnswerSize : kReverseAnswerSize;
    const int minAnswer =
        forward ? kForwardAnswerSize
                : (form == Form::Reverse ? kReverseHelloMinAnswer : kConnectMinAnswer);
    static uint8_t answer[kReverseAnswerSize];
    // A matching answer with "more" set starts a further series of waits.
    for (int wait = 0; wait < kHandshakeTries; ++wait) {
        if (!forward && stderrProgress())
            fputs(t.waiting, stderr);
        // An answer the vNIC websocket already took in wakes no poll.
        if (!vnicPending(fd)) {
            pollfd p{fd, POLLIN, 0};
            int rc = devio::poll(&p, 1, kHandshakeWaitMs);
            if (rc < 0) {
                if (errno == EINTR)
                    continue;
                logWithPriority(LOG_ERR, t.poll, errno);
                return -1;
            }
            if (rc == 0 || !(p.revents & POLLIN))
                continue;
        }
        if (!forward && g_klixDumpEnabled)
            fprintf(stderr, "going to read = %d\n", answerSize);
        memset(answer, 0, sizeof answer);
        int got = readMP(fd, answer, answerSize);
        int err = errno;
        if (got < 0) {
            if (forward)
                logWithPriority(LOG_ERR, t.readError, got, err);
            else
                logWithPriority(LOG_ERR, t.readError, err);
            return -1;
        }
        if (got < minAnswer) {
            if (forward)
                logWithPriority(LOG_ERR, t.shortAnswer, got, err);
            else
                logWithPriority(LOG_ERR, t.shortAnswer, got);
            return -1;
        }
        QRND_LINK_PACKET h = header(answer);
        if (h.errcode != 0) {
            if (forward)
                logWithPriority(LOG_ERR, t.errcode, static_cast<int>(h.errcode), err);
            else
                logWithPriority(LOG_ERR, t.errcode, static_cast<int>(h.errcode));
            return -1;
        }
        if (g_klixDumpEnabled)
            dumpLinkPacket(answer, got < answerSize ? got : answerSize);
        if (!answerMatches(form, sent, h.seqno))
            continue;
        if (forward)
            return 0;
        uint16_t idx = get16(answer + 12), more = get16(answer + 14);
        if (g_klixDumpEnabled)
            fprintf(stderr, "read = %d idx=%d more =%d\n", got, idx, more);
        if (more == 0)
            return 0;
        wait = -1;
    }
    return 0;
}

} // namespace

uint64_t qrnd::agentxPduLength(const uint8_t* pdu) {
    uint32_t payload = get32(pdu + 16);
    if (pdu[2] & kAgentxNetworkByteOrder)
        payload = __builtin_bswap32(payload);
    return static_cast<uint64_t>(payload) + kAgentxHeaderSize;
}

extern "C" {

void initShutdownTimerRecord(void) {
    if (g_timer != &g_localTimer)
        return;
    void* shared = mmap(nullptr, sizeof(std::atomic<pid_t>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
        logInfo("qrnd: cannot share the shutdown timer record, errno [%d]\n", errno);
        return;
    }
    g_timer = new (shared) std::atomic<pid_t>(g_localTimer.load());
}

pid_t shutdownTimerPid(void) {
    return g_timer->load();
}

void open_qrnd_channel(void) {
    if (g_qrndLinkFd == -1)
        g_qrndLinkFd = openMP(kChannelName);
}

void init_hello_pkt_fwd(uint8_t* packet, uint16_t seqno, uint16_t subtype, uint16_t parameter) {
    memset(packet, 0, 12);
    QRND_LINK_PACKET h{12, seqno, SNMP_HELLO, kSvc, 0, 0};
    memcpy(packet, &h, 8);
    put16(packet + 8, subtype);
    put16(packet + 10, parameter);
    dumpLinkPacket(packet, 12);
}

void init_hello_pkt_rev(uint8_t* packet, uint16_t seqno, uint16_t subtype, uint32_t parameter) {
    memset(packet, 0, 16);
    QRND_LINK_PACKET h{16, seqno, QRN_HELLO_REV, kSvc, 0, 0};
    memcpy(packet, &h, 8);
    put16(packet + 8, subtype);
    put32(packet + 12, parameter);
    dumpLinkPacket(packet, 16);
}

int do_hello_fwd(int fd) {
    uint8_t request[12];
    init_hello_pkt_fwd(request, nextSeqno(), SNMP_HELLO_HELLO, kForwardHelloParam);
    return handshake(fd, Form::Forward, request, sizeof request);
}

int do_hello_rev(int fd) {
    uint8_t request[16];
    init_hello_pkt_rev(request, nextSeqno(), SNMP_HELLO_HELLO, 0);
    return handshake(fd, Form::Reverse, request, sizeof request);
}

int do_connect_rev(int fd, uint32_t parameter) {
    uint8_t request[16];
    init_hello_pkt_rev(request, 0, QRN_HELLO_CONNECT, parameter);
    return handshake(fd, Form::Connect, request, sizeof request);
}

void go_bye(int fd, bool reverse) {
    uint8_t request[16];
    int length = reverse ? 16 : 12;
    if (reverse)
        init_hello_pkt_rev(request, 0, SNMP_HELLO_BYE, 0);
    else
        init_hello_pkt_fwd(request, 0, SNMP_HELLO_BYE, kForwardHelloParam);
    logQrndDebug("go_bye(): bmc_fc [%d] Writing SNMP_HELLO_BYE svc=%d pktlen=%d\n", fd, kSvc,
                 length);
    int rc = writeMP(fd, request, length);
    int err = errno;
    zavPauseMs(1);
    if (rc != length) {
        logInfo("go_bye(): Failed: Writing SNMP_HELLO_BYE send=%d errno =%d\n", rc, err);
    } else {
        pollfd p{fd, POLLIN, 0};
        int prc = devio::poll(&p, 1, kByeWaitMs);
        if (prc < 0 && errno != EINTR) {
            logInfo("go_bye(): poll() errno=%d\n", errno);
        } else if (prc > 0 && (p.revents & POLLIN)) {
            static uint8_t answer[kReverseAnswerSize];
            int want = reverse ? kReverseAnswerSize : kForwardAnswerSize;
            memset(answer, 0, sizeof answer);
            int got = readMP(fd, answer, want);
            err = errno;
            if (got < 0)
                logInfo("go_bye(): read() bytes=%d  errno=%d\n", got, err);
            else if (got < want)
                logInfo("go_bye(): read() bytes=%d < len=%d  errno=%d\n", got, want, err);
            else if (header(answer).errcode != 0)
                logInfo("go_bye(): read() returned rsp_pkt->err=%d  errno=%d\n",
                        static_cast<int>(header(answer).errcode), err);
        }
    }
    closeMP(fd);
    if (fd == g_qrndLinkFd)
        g_qrndLinkFd = -1;
}

static void handleEventLog(int fd, uint8_t* packet, int received) {
    char text[kMaxPacket];
    textOf(packet, received, get16(packet + 8), text, sizeof text);
    logWithPriority(LOG_ALERT, "%s", text);
    QRND_LINK_PACKET ack{16, nextSeqno(), KLIX_EVENT_LOG_ACK, kSvc, 0, 0};
    memcpy(packet, &ack, sizeof ack);
    dumpLinkPacket(packet, 16);
    writeAck(fd, packet, 16);
}

static void handleShutdown(int fd, uint8_t* packet, int received) {
    QRND_LINK_PACKET h = header(packet);
    uint32_t action = h.errcode;
    uint32_t delay = h.agentx_resp_len;
    char reason[kMaxPacket];
    textOf(packet, received, kMaxPacket, reason, sizeof reason);
    logQrndDebug("Shutdown received: action [0x%x] delay [%d] reason [%s].\n", action,
                 static_cast<int>(delay), reason);
    if (action & kShutdownReboot) {
        logWithPriority(LOG_ALERT, "System will reboot in %d seconds due to %s.\n",
                        static_cast<int>(delay), reason);
        g_shutdownAborted = 0;
    } else if (action & kShutdownAbort) {
        logInfo("Shutdown due to %s has been Aborted.\n", reason);
        g_shutdownAborted = 1;
        pid_t timer = g_timer->exchange(0);
        if (timer > 0) {
            logInfo("Terminating Shutdown timer ( PID [%d])...\n", timer);
            kill(timer, SIGKILL);
        } else {
            logQrndDebug("Shutdown timer PID is 0.  Nothing to terminate.\n");
        }
    } else {
        logWithPriority(LOG_ALERT, "System will shutdown in %d seconds due to %s.\n",
                        static_cast<int>(delay), reason);
        g_shutdownAborted = 0;
    }
    if (!g_shutdownAborted)
        do_shutdown(action & kShutdownReboot, delay, reason);

    QRND_LINK_PACKET ack{12, static_cast<uint16_t>(h.seqno + 1), KLIX_SHUTDOWN_ACK, kSvc, 0, 0};
    memcpy(packet, &ack, 12);
    g_qrndSeqno = static_cast<uint32_t>(h.seqno) + 2;
    dumpLinkPacket(packet, 12);
    if (g_klixDumpEnabled) {
        fputs("BMC_SEND:  ", stderr);
        dumpLinkPacket(packet, 12);
    }
    writeAck(fd, packet, 12);
}

int link_recv(int fd, uint8_t* pdu) {
    static uint8_t packet[kMaxPacket + 1];
    memset(packet, 0, sizeof packet);
    int rc = readMP(fd, packet, kMaxPacket);
    if (rc <= 0) {
        logInfo("bmc_recv ERROR: readMP() returns rc [%d]", rc);
        return 0;
    }
    QRND_LINK_PACKET h = header(packet);
    if (rc <= kHeaderSize || rc > kMaxPacket) {
        logQrndDebug("cvvyr return rc <= 16 [%d]. pktcmdno [0x%x].  Setting rc to 0...", rc,
                     rc >= 6 ? h.cmdno : 0);
        dumpLinkPacket(packet, rc < kMaxPacket ? rc : kMaxPacket);
        return 0;
    }
    if (g_klixDumpEnabled) {
        logQrndDebug("BMC_RECV KLIX:  ");
        dumpLinkPacket(packet, rc < g_recvDumpLimit ? rc : g_recvDumpLimit);
    }

    uint32_t status = 0;
    switch (h.cmdno) {
    case KLIX_SHUTDOWN:
        handleShutdown(fd, packet, rc);
        return 0;
    case KLIX_EVENT_LOG:
        handleEventLog(fd, packet, rc);
        return 0;
    case QRND_CMD_AGENTX:
    case QRND_CMD_AGENTX_RESPONSE:
    case QRND_CMD_AGENTX_OTHER:
        status = h.errcode;
        break;
    case HELLO_RESPONSE:
    case HELLO_RESPONSE_REV:
        if (h.errcode != 0)
            logWithPriority(LOG_ERR, "bmc_recv ERROR: errno is [0x%x]", h.errcode);
        return 0;
    default:
        break;
    }

    logQrndDebug("Received packet [0x%04x]... errno [%d]\n", h.cmdno, static_cast<int>(status));
    if (h.pktsize > rc) {
        errno = EAGAIN;
        logInfo("bmc_recv ERROR: pktsize [%d] grtr rc [%d]", h.pktsize, rc);
        return 0;
    }
    int limit = rc < kMaxAgentxPdu ? rc : kMaxAgentxPdu;
    if (h.agentx_resp_len > static_cast<uint32_t>(limit)) {
        errno = EMSGSIZE;
        logWithPriority(LOG_ERR, "bmc_recv(): agentx_resp_len %d > expected: size=%d, rc=%d",
                        static_cast<int>(h.agentx_resp_len), kMaxAgentxPdu, rc);
        return 0;
    }
    // The PDU must also lie inside the bytes read.
    if (h.agentx_resp_len > static_cast<uint32_t>(rc - kHeaderSize)) {
        errno = EMSGSIZE;
        logWithPriority(LOG_ERR, "bmc_recv(): agentx_resp_len %d > expected: size=%d, rc=%d",
                        static_cast<int>(h.agentx_resp_len), rc - kHeaderSize, rc);
        return 0;
    }
    memset(pdu, 0, kMaxPacket);
    memcpy(pdu, packet + kHeaderSize, h.agentx_resp_len);
    if (g_agentxDumpEnabled) {
        logQrndDebug("BMC_RECV AgentX packet\n");
        dump_agentx(pdu, static_cast<int>(h.agentx_resp_len));
    }
    if (status != 0) {
        logInfo("bmc_recv ERROR: errno is [0x%x]", status);
        return 0;
    }
    if (h.agentx_resp_len == 0) {
        logQrndDebug("proxy_bmc bmc_recv() error: Received %d bytes from BMC.  Return Success.\n",
                     0);
        return 0;
    }
    return static_cast<int>(h.agentx_resp_len);
}

int do_shutdown(int reboot, uint32_t delaySeconds, const char* reason) {
    char why[kMaxPacket];
    snprintf(why, sizeof why, "%s", reason != nullptr ? reason : "");
    // The child waits until its pid is recorded, so that clearing its own
    // record can never race with the parent storing it.
    int recorded[2] = {-1, -1};
    bool synced = pipe2(recorded, O_CLOEXEC) == 0;
    pid_t pid = fork();
    if (pid < 0) {
        if (synced) {
            close(recorded[0]);
            close(recorded[1]);
        }
        return -1;
    }
    if (pid == 0) {
        bool parentRecorded = false;
        if (synced) {
            char mark;
            close(recorded[1]);
            ssize_t got;
            while ((got = read(recorded[0], &mark, 1)) < 0 && errno == EINTR) {
            }
            parentRecorded = got == 1;
            close(recorded[0]);
        }
        // The parent died before it told us it recorded this timer: record it
        // here, so that an abort can still reach it.
        if (!parentRecorded) {
            pid_t self = getpid();
            pid_t previous = g_timer->exchange(self);
            if (previous > 0 && previous != self)
                kill(previous, SIGKILL);
        }
        setsid();
        // The timer must not keep the agent connection or the channel open
        // after the daemon that started it has gone.
        closeFrom(3);
        logInfo("Shutdown timer started.\n");
        for (long long left = delaySeconds; left > 0; left -= kShutdownStepSeconds)
            zavPauseMs(kShutdownStepSeconds * 1000);
        // No longer abortable: forget this timer before the host goes down.
        pid_t self = getpid();
        g_timer->compare_exchange_strong(self, 0);
        if (reboot)
            logWithPriority(LOG_ALERT, "The host is being rebooted due to %s.\n", why);
        else
            logWithPriority(LOG_ALERT, "The host is being shutdown due to %s.\n", why);
        int rc = runSystemCommand(reboot ? "reboot" : "poweroff");
        logInfo("do_shutdown: system command returns [%d]\n", rc);
        _exit(0);
    }
    // A newer request replaces the pending one.
    pid_t previous = g_timer->exchange(pid);
    if (previous > 0 && previous != pid) {
        logQrndDebug("Replacing Shutdown timer ( PID [%d]).\n", previous);
        kill(previous, SIGKILL);
    }
    if (synced) {
        close(recorded[0]);
        if (write(recorded[1], "r", 1) < 0)
            logQrndDebug("do_shutdown: timer start mark not written errno [%d]\n", errno);
        close(recorded[1]);
    }
    logQrndDebug("Shutdown timer PID is [%d].\n", pid);
    return 0;
}

void setDebugFlags(void) {
    bool diag = zav::log::isRootOwnedFile(kDiagSwitch);
    g_qrndDebugEnabled = (diag || zav::log::isRootOwnedFile(kQrndSwitch)) ? 1 : 0;
    g_klixDumpEnabled = (diag || zav::log::isRootOwnedFile(kKlixSwitch)) ? 1 : 0;
    g_agentxDumpEnabled = (diag || zav::log::isRootOwnedFile(kAgentxSwitch)) ? 1 : 0;
}

void dumpLinkPacket(const uint8_t* packet, int available) {
    if (!g_klixDumpEnabled || packet == nullptr || available < kHeaderSize / 2)
        return;
    uint8_t head[kHeaderSize] = {0};
    memcpy(head, packet, available < kHeaderSize ? available : kHeaderSize);
    QRND_LINK_PACKET h = header(head);
    logQrndDebug("KLIX:\n");
    logQrndDebug(" pktsize = %d, seqno = %d, cmdno = %x, svc = %x\n", h.pktsize, h.seqno, h.cmdno,
                 h.svc);
    logQrndDebug(" errcode = %d, pktsize = %d, agentx_resp_len = %d\n", static_cast<int>(h.errcode),
                 h.pktsize, static_cast<int>(h.agentx_resp_len));
    dump_raw(packet, h.pktsize < available ? h.pktsize : available);
}

void dump_agentx(const uint8_t* pdu, int available) {
    if (!g_agentxDumpEnabled || pdu == nullptr || available < kAgentxHeaderSize)
        return;
    logQrndDebug("dump_agentx()\n");
    logQrndDebug("AgentX: version = %d type = %d flags = %d payload_length = %d\nsessionID=%8x "
                 "transactionID = %8x packetID = %8x\n",
                 pdu[0], pdu[1], pdu[2], static_cast<int>(get32(pdu + 16)), get32(pdu + 4),
                 get32(pdu + 8), get32(pdu + 12));
}
}
