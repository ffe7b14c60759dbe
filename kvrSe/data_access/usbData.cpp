/*
 * Finds the dual-microSD boot device at start-up in the storage device list and keeps its table
 * columns current from its event log. Start-up picks the boot unit, then a log unit further down
 * the same list, and reads the log at once; later checks read it again. Each read leads to a
 * backward scan that gathers events newest first, after which they are applied oldest first,
 * changing columns and sending traps. All of this works on one shared record without a lock, so
 * calls must not overlap. The newest timestamp goes to a file, so a restarted agent can tell old
 * events from new.
 */
#include "usbData.h"

#include "hostCommand.h"
#include "logging.h"
#include "quillonModels.h"
#include "snmpIncludes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace zav::usb {

namespace {

// Created once and afterwards cleared in place, so a reference from device() stays valid across
// resetDevice().
std::unique_ptr<Device> g_device;

// Copies at most len characters, cut to size - 1, and terminates dst; size must not be 0. With
// size 4, "abcdef" becomes "abc", and with len 2 it becomes "ab". Within those limits src needs no
// terminator of its own.
void copyText(char* dst, size_t size, const char* src, size_t len = static_cast<size_t>(-1)) {
    size_t n = strnlen(src, len < size ? len : size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Text after key at the start of the line (leading blanks allowed), or nullptr.
const char* after(const char* line, const char* key) {
    while (*line == ' ' || *line == '\t')
        ++line;
    size_t n = strlen(key);
    if (strncmp(line, key, n) != 0)
        return nullptr;
    line += n;
    while (*line == ' ' || *line == '\t')
        ++line;
    return line;
}

// First blank-separated word after key; false without it or when it is too
// long for the field.
bool keyWord(const char* line, const char* key, char* out, size_t size) {
    const char* v = after(line, key);
    out[0] = '\0';
    if (v == nullptr)
        return false;
    size_t n = strcspn(v, " \t\r");
    // A word is refused rather than cut, because a shortened path would name something else. One
    // of 128 characters does not fit a 128-byte field, which needs room for the terminator, and
    // out stays empty.
    if (n == 0 || n >= size)
        return false;
    memcpy(out, v, n);
    out[n] = '\0';
    return true;
}

bool quillonModel(const char* model) {
    for (const char* m : kQuillonModels)
        if (strstr(model, m) != nullptr)
            return true;
    return false;
}

struct ListReader {
    host::HostCommand cmd;
    char line[1024];
    bool next() { return cmd.readLine(line, sizeof line); }
    // Drops up to n lines, fewer when the output ends. The callers' counts depend on the fixed
    // line order inside a list entry.
    void skip(int n) {
        for (int i = 0; i < n && next(); ++i) {
        }
    }
};

// One USB entry of the device list after its "Display" line: devfs path,
// vendor and model (skipping `before` lines first).
struct UsbEntry {
    long size = 0;
    char devfs[1024] = "";
    char vendor[128] = "";
    char model[256] = "";
};

// Takes exactly the next three lines, so the caller must have skipped to the path line. A line
// without its key leaves that field empty. The model keeps its blanks, which the known model texts
// contain; path and vendor end at the first blank.
void readPathVendorModel(ListReader& r, UsbEntry& e) {
    if (r.next())
        keyWord(r.line, "Devfs Path:", e.devfs, sizeof e.devfs);
    if (r.next())
        keyWord(r.line, "Vendor:", e.vendor, sizeof e.vendor);
    if (r.next()) {
        const char* m = strstr(r.line, "Model: ");
        copyText(e.model, sizeof e.model, m != nullptr ? m + 7 : "");
    }
}

// Values that hold until the log says otherwise. Card columns store card + 1, so -1 cannot be
// confused with either card.
void initialColumns(Device& d, const UsbEntry& e) {
    UsbPortRow& c = d.cols;
    copyText(c.bootPath, sizeof c.bootPath, e.devfs);
    c.sizeMb = e.size;
    copyText(c.vendor, sizeof c.vendor, e.vendor);
    c.errorCards = 2;
    c.condition = 2;
    c.failedCard = -1;
    c.transferCard = -1;
    c.redundancy = 3;
}

// Manufacturer, product and serial number of the device in the USB list.
void readUsbDevices(Device& d) {
    FILE* f = fopen(kUsbDevices, "re");
    if (f == nullptr)
        return;
    char line[1024];
    char maker[128] = "", product[128] = "", serial[128] = "";
    bool matched = false;
    while (fgets(line, sizeof line, f) != nullptr) {
        const char* v = strstr(line, "Vendor");
        if (v != nullptr) {
            // Without this stop, the strings of the following device would overwrite those of the
            // matched one.
            if (matched)
                break; // the next device
            char vid[64], pid[64], rev[64];
            // Two conversions are enough: a line whose revision does not parse can still match on
            // vendor and product id.
            if (sscanf(v, "Vendor=%63s ProdID=%63s Rev= %63s", vid, pid, rev) >= 2 &&
                strstr(vid, "03f0") != nullptr && strstr(pid, "0f51") != nullptr)
                matched = true;
            continue;
        }
        if (!matched)
            continue;
        if (const char* m = strstr(line, "Manufacturer="))
            sscanf(m, "Manufacturer=%127s", maker);
        else if (const char* s = strstr(line, "SerialNumber="))
            sscanf(s, "SerialNumber=%127s", serial);
        else if (const char* p = strstr(line, "Product")) {
            // Steps over the key and the one character behind it, 8 in all, but not past the end
            // of a shorter line. The product name is kept to the end of the line, blanks included,
            // whereas maker and serial stop at the first blank.
            p += strnlen(p, 8);
            copyText(product, sizeof product, p, strcspn(p, "\r\n"));
        }
    }
    fclose(f);
    if (matched) {
        snprintf(d.cols.product, sizeof d.cols.product, "%s %s", maker, product);
        copyText(d.cols.serial, sizeof d.cols.serial, serial);
    }
}

bool printable(char c) {
    return c >= 0x20 && c < 0x7f;
}

// Yields the first word of the file. On failure out is empty, and process_events then finds every
// event newer than it and reports them all.
bool readSavedTimestamp(const char* path, char* out, size_t size) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    out[0] = '\0';
    if (fd < 0)
        return false;
    char buf[128];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    size_t len = strcspn(buf, " \t\r\n");
    copyText(out, size, buf, len);
    return true;
}

// Writes a temporary file, syncs it and renames it over the old one, so a reader finds either the
// old timestamp or the whole new one. The text may have at most 30 characters: n is the
// untruncated length and the buffer holds 32 bytes.
void writeTimestamp(const char* path, const char* text) {
    char tmp[300];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        logDebug("usb_vmware: cannot write %s: %s\n", tmp, strerror(errno));
        return;
    }
    char line[32];
    int n = snprintf(line, sizeof line, "%s\n", text);
    bool ok = write(fd, line, static_cast<size_t>(n)) == n && fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released after a failed write
    // too; its own failure also counts.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp, path) != 0) {
        logDebug("usb_vmware: cannot write %s: %s\n", path, strerror(errno));
        unlink(tmp);
    }
}

// The card number of an event, or -1 (logged) when it is not 0 or 1.
int cardOf(int card, const char* event) {
    if (card == 0 || card == 1)
        return card;
    logDebug("usb_vmware: event names no card 0 or 1, ignored: [%s]\n", event);
    return -1;
}

// Applies one event to the columns and sends its trap only when report is set, so events already
// reported can be replayed to restore state. Columns are set before the trap goes out, because the
// trap is built from the same record.
void handleEvent(Device& d, const char* ev, bool report) {
    UsbPortRow& c = d.cols;
    if (strstr(ev, "Card Sync Failed") != nullptr) {
        DEBUGMSGTL(("usb_vmware", "***FOUND %s EVENT***. on SD [%d] rd error [%d] wrt error [%d]\n",
                    "Card Sync Failed", 0, 0, 0));
        if (report)
            SendUSBTrap(1014);
    } else if (strstr(ev, "Transfer Error") != nullptr) {
        char w[5][128], name[128];
        int writes = 0, reads = 0;
        if (sscanf(ev, "%127s %127s %127s %127s %127s = %d %127s = %d", w[0], w[1], w[2], w[3],
                   w[4], &writes, name, &reads) != 8)
            return;
        // The card is the second character of the fourth word. "x Transfer Error #1 w = 3 r = 5"
        // gives card 1, 3 writes and 5 reads; the write count comes first.
        int card = cardOf(w[3][1] >= '0' && w[3][1] <= '9' ? w[3][1] - '0' : -1, ev);
        if (card < 0)
            return;
        DEBUGMSGTL(("usb_vmware", "***FOUND %s EVENT***. on SD [%d] rd error [%d] wrt error [%d]\n",
                    "Transfer Error", card, reads, writes));
        c.transferCard = card + 1;
        // Only a rise is stored and reported, so a repeated count sends nothing. The comparison
        // uses the full count because the column keeps just the low byte: 300 reads show as 44.
        if (reads > d.readCount[card]) {
            d.readCount[card] = reads;
            c.readErrors[card] = static_cast<uint8_t>(reads);
            if (report)
                SendUSBTrap(1010);
        }
        if (writes > d.writeCount[card]) {
            d.writeCount[card] = writes;
            c.writeErrors[card] = static_cast<uint8_t>(writes);
            if (report)
                SendUSBTrap(1011);
        }
    } else if (strstr(ev, "Redundancy lost") != nullptr) {
        char w[5][128];
        if (sscanf(ev, "%127s %127s %127s %127s %127s", w[0], w[1], w[2], w[3], w[4]) != 5)
            return;
        // The third character of the fifth word names the card still active. "SD0" gives active 0,
        // failed 1 and failedCard 2; "SD1" gives failedCard 1.
        int active = strlen(w[4]) >= 3 ? w[4][2] - '0' : -1;
        int failed = active == 0 ? 1 : 0;
        DEBUGMSGTL(("usb_vmware", "***FOUND %s EVENT****. SD [%d] Active:  SD [%d] FAILED.\n",
                    "Redundancy lost", active, failed));
        DEBUGMSGTL(("usb_vmware", "   Quillon Status is now changed to Degraded.\n"));
        c.condition = 3;
        c.failedCard = failed + 1;
        if (report)
            SendUSBTrap(1012);
    } else if (strstr(ev, "Redundancy regained") != nullptr) {
        DEBUGMSGTL(("usb_vmware", "   Quillon Status is now restored to OK.\n"));
        // Takes back what a loss event set. The error counts and the last transfer card stay as
        // they are.
        c.condition = 2;
        c.failedCard = -1;
        c.errorCards = 2;
        if (report)
            SendUSBTrap(1013);
    }
}

} // namespace

Device& device() {
    if (!g_device)
        resetDevice();
    return *g_device;
}

void resetDevice() {
    if (!g_device)
        g_device = std::make_unique<Device>();
    // Zeroing the session makes the next scan a first scan. Device must stay free of members with
    // constructors, such as std::string, for this to be valid. The timestamp path is wiped as well
    // and is rebuilt below.
    memset(g_device.get(), 0, sizeof(Device));
    snprintf(g_device->tsFile, sizeof g_device->tsFile, "%s/%s", kTimestampDir, kTimestampName);
}

// "1:2:3:4:5:6:9: text" gives 9. The failure value differs from 0, which the record uses for no
// session yet.
int eventSession(const char* event) {
    int f[7];
    if (sscanf(event, "%d:%d:%d:%d:%d:%d:%d:", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6]) !=
        7)
        return -1;
    return f[6];
}

// Runs of spaces count as one separator and tabs do not separate: word 2 of "a  bc d" is "bc". A
// word too long for out is cut, and out is empty when the word is missing.
bool word(const char* text, int n, char* out, size_t size) {
    out[0] = '\0';
    const char* p = text;
    for (int i = 1;; ++i) {
        p += strspn(p, " ");
        if (*p == '\0')
            return false;
        size_t len = strcspn(p, " ");
        if (i == n) {
            copyText(out, size, p, len);
            return true;
        }
        p += len;
    }
}

} // namespace zav::usb

using namespace zav::usb;

extern "C" {

void netsnmp_arch_usb_init(void) {
    logDebug("usb_vmware: netsnmp_arch_usb_init() start\n");
    resetDevice();
    Device& d = device();
    ListReader r;
    bool found = false;
    if (!r.cmd.startShell(kDeviceListCommand)) {
        logDebug("usb_vmware: Unable to popen storage core device list \n");
    } else {
        bool passedOver = false;
        while (!found && r.next()) {
            if (strstr(r.line, "Display") == nullptr)
                continue;
            if (strstr(r.line, "USB") == nullptr) {
                // Jumps over the rest of a non-USB entry. The number must not exceed the lines
                // that follow a "Display" line, or the next entry's "Display" line is lost.
                r.skip(27);
                continue;
            }
            UsbEntry e;
            // One line lies between "Display" and the size, and two between the size and the path;
            // the calls below must keep this order.
            r.skip(1);
            if (r.next())
                if (const char* v = after(r.line, "Size:"))
                    e.size = strtol(v, nullptr, 10);
            logDebug("usb_vmware: Found USB device with size [%d].\n", static_cast<int>(e.size));
            r.skip(2);
            readPathVendorModel(r, e);
            bool boot = false;
            while (r.next()) {
                // The first line with "Boot" in it decides. If it does not say true, a size above
                // 0 still makes the entry count as boot unit.
                if (strstr(r.line, "Boot") == nullptr)
                    continue;
                const char* v = strstr(r.line, "Boot Device:");
                if (v != nullptr && strstr(v, "true") != nullptr) {
                    boot = true;
                    logDebug("usb_vmware: boot is true...\n");
                } else if (e.size > 0) {
                    boot = true;
                    logDebug("usb_vmware: USB size is [%d],  Setting boot to true...\n",
                             static_cast<int>(e.size));
                }
                break;
            }
            // Just the first entry that fails the boot test is passed over for it. From then on
            // vendor and model alone decide.
            if (!boot && !passedOver) {
                passedOver = true;
                continue;
            }
            if (strstr(e.vendor, "CV") != nullptr && quillonModel(e.model)) {
                logDebug("usb_vmware: Quillon boot FOUND!\n");
                logDebug("usb_vmware: Quillon FOUND. Copy data to global table.\n");
                found = true;
                d.present = true;
                initialColumns(d, e);
                // Before the log is read: its traps carry these columns.
                readUsbDevices(d);
            }
        }
        // Goes on reading the same output, so the log unit is found only if it is listed after the
        // boot unit.
        while (found && r.next()) {
            if (strstr(r.line, "Display") == nullptr || strstr(r.line, "USB") == nullptr)
                continue;
            UsbEntry e;
            // The same four lines as above: one, the size, and two more before the path.
            r.skip(4);
            readPathVendorModel(r, e);
            if (!quillonModel(e.model) || strstr(e.vendor, "CV") == nullptr)
                continue;
            // The path is about to become an argument of dd. When it is refused, the search ends
            // and logPath stays empty.
            if (!zav::host::safeDevfsPath(e.devfs)) {
                logDebug("usb_vmware: log unit path refused: [%.255s]\n", e.devfs);
                break;
            }
            copyText(d.logPath, sizeof d.logPath, e.devfs);
            logDebug("usb_vmware: FOUND Quillon LOGFILELUN!!!!  devpath is [%s]...\n", d.logPath);
            read_Quillon_error_log();
            // The read just made counts as the first check, so the next one is due a minute later.
            d.nextCheck = time(nullptr) + 60;
            break;
        }
    }
    logDebug("usb_vmware:  quillon_found [%d]\n", found ? 1 : 0);
    logDebug("usb_vmware: netsnmp_arch_usb_init() end\n");
}

// Refills the log buffer and scans it. Without a log path, or when dd does not start, the length
// stays 0 and the scan still runs, on an empty log.
void read_Quillon_error_log(void) {
    Device& d = device();
    memset(d.log, 0, sizeof d.log);
    d.logLen = 0;
    if (d.logPath[0] != '\0') {
        char input[300];
        snprintf(input, sizeof input, "if=%s", d.logPath);
        // 128 blocks of 512 bytes are 65536 bytes, exactly kLogSize; change the two together.
        const char* argv[] = {"/bin/dd", input, "bs=512", "count=128", nullptr};
        zav::host::HostCommand dd;
        if (!dd.startArgv(argv)) {
            logDebug("usb_vmware: read_Quillon_error_log(): Unable to popen [dd %s bs=512 "
                     "count=128]\n",
                     input);
        } else {
            d.logLen = dd.readBytes(d.log, sizeof d.log);
            dd.finish();
            logDebug("usb_vmware: Number of bytes read from logfile is [%d].\n",
                     static_cast<int>(d.logLen));
        }
    }
    get_latest_events();
}

// Walks the log from its end, taking each run of printable characters as an event and other bytes
// as separators. It gathers everything on a first scan or when the session has changed; otherwise
// it stops at the first event already seen. The log must therefore have its newest event last.
void get_latest_events(void) {
    Device& d = device();
    const bool firstScan = d.session == 0;
    bool followAll = firstScan, newSession = false, any = false;
    int newestSession = 0;
    char newestTs[sizeof d.lastTs] = "";
    size_t pos = d.logLen;
    int count = 0;
    while (count < kMaxEvents) {
        while (pos > 0 && !printable(d.log[pos - 1]))
            --pos;
        if (pos == 0)
            break;
        size_t end = pos;
        while (pos > 0 && printable(d.log[pos - 1]))
            --pos;
        char ev[kEventSize];
        // A longer run keeps its first 127 characters, so the leading timestamp and session
        // survive the cut.
        size_t len = end - pos < kEventSize - 1 ? end - pos : kEventSize - 1;
        memcpy(ev, d.log + pos, len);
        ev[len] = '\0';
        int session = eventSession(ev);
        // The first run found is the newest event. Its session and timestamp are noted before the
        // stop test below, so they are known even when nothing new is gathered.
        if (!any) {
            any = true;
            newestSession = session;
            memcpy(newestTs, ev, len < 20 ? len : 20);
            newestTs[len < 20 ? len : 20] = '\0';
            // A newer session than the stored one: what is newer than the
            // last timestamp is new, as after a restart of the agent.
            if (!firstScan && session != d.session) {
                followAll = newSession = true;
                logDebug("usb_vmware: log session [%d] follows session [%d].\n", session,
                         d.session);
            }
        }
        // Within one session, an event of another session or one with the stored timestamp marks
        // the end of what is new.
        if (!followAll && (session != d.session || strncmp(ev, d.lastTs, 19) == 0))
            break;
        DEBUGMSGTL(("usb_vmware", "Session [%d] Event [%d] is [%s]\n", session, count, ev));
        memcpy(d.events[count], ev, len + 1);
        ++count;
    }
    d.eventCount = count;
    if (firstScan) {
        // Must come before process_events: it sets the error counts that transfer events are
        // compared with, so counts already in the start-up lines raise no trap.
        get_startup_info(count);
        struct stat st;
        if (lstat(d.tsFile, &st) != 0) {
            logDebug("lastTStamp file NOT FOUND.  So this is first run after boot. nothing to "
                     "skip. \n");
            process_events(count, nullptr);
        } else {
            logDebug("lastTStamp file IS FOUND.  So this is a restart of zav. Need to skip log "
                     "entries alraedy reported from prev run. \n");
            char saved[128];
            readSavedTimestamp(d.tsFile, saved, sizeof saved);
            process_events(count, saved);
        }
    } else if (newSession) {
        // The whole log was gathered again, so the timestamp of the previous scan separates
        // reported events from new ones.
        char saved[sizeof d.lastTs];
        memcpy(saved, d.lastTs, sizeof saved);
        process_events(count, saved);
    } else if (count > 0) {
        process_events(count, nullptr);
    }
    // Stored after the events are processed: an agent stopped in between reports them again
    // instead of losing them.
    if (any) {
        d.session = newestSession;
        memcpy(d.lastTs, newestTs, sizeof d.lastTs);
        writeTimestamp(d.tsFile, d.lastTs);
    }
}

// Reads the start-up lines oldest first, so a later line of the same kind replaces an earlier one.
// It stops once firmware, part number and both cards' error and state lines are known.
void get_startup_info(int count) {
    Device& d = device();
    UsbPortRow& c = d.cols;
    bool fw = false, part = false, systemState = false;
    bool errorFound[2] = {false, false}, stateFound[2] = {false, false};
    long state[2] = {0, 0};
    char w[128];
    for (int i = count - 1; i >= 0; --i) {
        const char* ev = d.events[i];
        if (strstr(ev, "Quillon part number") != nullptr) {
            word(ev, 4, w, sizeof w);
            copyText(c.partNumber, sizeof c.partNumber, w);
            part = true;
        } else if (strstr(ev, "Active Fw Version") != nullptr) {
            word(ev, 4, w, sizeof w);
            copyText(c.firmware, sizeof c.firmware, w);
            fw = true;
        } else if (strstr(ev, "System State") != nullptr) {
            // A missing word leaves w empty, which sets both redundancy and condition to 3.
            word(ev, 3, w, sizeof w);
            c.redundancy = strstr(w, "Non-redundant") != nullptr ? 2 : 3;
            word(ev, 4, w, sizeof w);
            c.condition = strstr(w, "Active") != nullptr ? 2 : 3;
            systemState = true;
        } else if (strstr(ev, "Error Status") != nullptr) {
            int card = -1, wl, rl, wc, rc;
            const char* sd = strstr(ev, "SD");
            const char* eq = strchr(ev, '=');
            // The order is write limit, read limit, write errors, read errors: "= (10, 20, 3, 4)"
            // gives limits 10 and 20 and counts 3 and 4.
            if (sd == nullptr || sscanf(sd, "SD%d ", &card) != 1 || eq == nullptr ||
                sscanf(eq, "= (%d, %d, %d, %d", &wl, &rl, &wc, &rc) != 4)
                continue;
            if ((card = cardOf(card, ev)) < 0)
                continue;
            c.writeLimits[card] = static_cast<uint8_t>(wl);
            c.readLimits[card] = static_cast<uint8_t>(rl);
            c.writeErrors[card] = static_cast<uint8_t>(wc);
            c.readErrors[card] = static_cast<uint8_t>(rc);
            d.writeCount[card] = wc;
            d.readCount[card] = rc;
            errorFound[card] = true;
        } else if (strstr(ev, "SD0 State") != nullptr || strstr(ev, "SD1 State") != nullptr) {
            int card = strstr(ev, "SD0 State") != nullptr ? 0 : 1;
            word(ev, 3, w, sizeof w);
            state[card] = strstr(w, "Active") != nullptr ? 2 : 3;
            stateFound[card] = true;
        }
        if (fw && part && errorFound[0] && errorFound[1] && stateFound[0] && stateFound[1]) {
            logDebug(" FOUND FW_VERSION, PARTNUMBER, ERROR COUNTS, THRESHOLDS and SD STATUS. DONE "
                     "with STARTUP INFO...\n");
            // A system state line counts only if it came before the set was complete; otherwise
            // the condition is worked out from the two card states below.
            if (systemState) {
                c.errorCards = 2;
                c.present[0] = c.present[1] = 1;
                return;
            }
            break;
        }
    }
    // Both cards must be known as active for condition 2. A card without a state line keeps state
    // 0 and leads to 3.
    if (!systemState) {
        if (state[0] == 2 && state[1] == 2) {
            c.condition = 2;
            logDebug("  startup Quillon Status is OK.\n");
        } else {
            c.condition = 3;
            logDebug("  startup Quillon Status is DEGRADED.\n");
        }
    }
    // Counts the cards that had a readable error status line, 0 to 2; the same lines decide which
    // cards are shown as present.
    c.errorCards = (errorFound[0] ? 1 : 0) + (errorFound[1] ? 1 : 0);
    c.present[0] = errorFound[0] ? 1 : 0;
    c.present[1] = errorFound[1] ? 1 : 0;
    if (!errorFound[0])
        c.failedCard = 1;
    if (!errorFound[1])
        c.failedCard = 2;
}

// Runs from the oldest event to the newest, so the columns end with the latest state. A null
// timestamp means that nothing is skipped.
void process_events(int count, const char* savedTimestamp) {
    Device& d = device();
    bool skipping = savedTimestamp != nullptr;
    for (int i = count - 1; i >= 0; --i) {
        const char* ev = d.events[i];
        if (skipping) {
            // This compares text, which follows time only while the leading fields have fixed
            // widths. An equal timestamp counts as reported. After the first newer event no
            // further comparison is made.
            if (strncmp(ev, savedTimestamp, 19) <= 0) {
                logDebug("process_events() - found event with older or same timestamp.  Skipping "
                         "reporting of event...\n");
            } else {
                logDebug("process_events() - found first event with newer timestamp.  Continue to "
                         "process event...\n");
                skipping = false;
            }
        }
        // Skipped events are applied too, without traps; otherwise a restart would lose the state
        // they describe.
        handleEvent(d, ev, !skipping);
    }
}

// Meant to be called often: it returns at once without a device or before the minute is over.
void check_usb_device_events(void) {
    Device& d = device();
    if (!d.present)
        return;
    time_t now = time(nullptr);
    if (now < d.nextCheck)
        return;
    // Set before the read, so the minute runs from the start of this check however long dd takes.
    d.nextCheck = now + 60;
    logDebug("usb_vmware: check_usb_device_events() inside timeToScan...\n");
    read_Quillon_error_log();
}

} // extern "C"
