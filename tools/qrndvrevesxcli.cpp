// esxcli back end for reverse mode: switches it on and off, stops the
// reverse-mode proxy and reports its state.
#include "esxcliOutput.h"
#include "logging.h"
#include "markers.h"
#include "nvram.h"
#include "pause.h"
#include "supported.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr const char* kSnmpXml = "/etc/vmware/snmp.xml";
constexpr int kRounds = 3;
constexpr unsigned kReadBackMs = 1000;

void reportUnsupported() {
    logInfo("QRN is not supported on this system.\n");
    printEsxcliMessages("QRN is not supported on this system.", nullptr, nullptr);
}

void requestQrnrevRestart() {
    zav::marker::create(zav::marker::kQrnrevRestart);
}

int isHostSnmpEnabled() {
    FILE* f = fopen(kSnmpXml, "re");
    if (f == nullptr)
        return 0;
    char line[4096];
    int enabled = 0;
    while (fgets(line, sizeof line, f) != nullptr)
        if (strstr(line, "<enable>true") != nullptr)
            enabled = 1;
    fclose(f);
    return enabled;
}

// Up to three rounds of write, pause and read-back. True when the mode
// reads as wanted; rc is the last write's result.
bool writeMode(int wanted, int* rc) {
    for (int round = 0; round < kRounds; ++round) {
        *rc = setRevModeConfig(wanted);
        zavPauseMs(kReadBackMs);
        if ((getRevModeConfig() != 0) == (wanted != 0))
            return true;
    }
    return false;
}

// The outcome of one option: go on with the status, or exit with it.
struct Step {
    bool exit;
    int status;
};

Step disable() {
    logInfo("esxcli: Disable and stop QRN Reverse Proxy Service.\n");
    int mode = getRevModeConfig();
    const char* text1;
    if (isQrnrevRunning()) {
        text1 = "Stopping QRN Reverse Proxy Service...";
        requestQrnrevStop();
    } else {
        text1 = "QRN Reverse Proxy Service is Not Running";
    }
    clearQrnrevRunning();
    if (mode == 0) {
        printEsxcliMessages(text1, "\nQRN Reverse Mode is already disabled.\n", nullptr);
        return {true, 0};
    }
    int rc = 0;
    const char* text3 = writeMode(0, &rc)
                            ? "\nQRN Reverse Mode is now disabled.\n"
                            : "\nFailed to disable QRN Reverse Mode.  Please try again later.\n";
    printEsxcliMessages(text1, "\nDisabling QRN Reverse Mode...", text3);
    return {true, 0};
}

Step enable() {
    int mode = getRevModeConfig();
    int running = isQrnrevRunning();
    const char* text1;
    int status = 0;
    if (mode != 0 && running) {
        printEsxcliMessages("QRN Reverse Mode is already enabled",
                            "\nQRN Reverse Proxy Service is already running.\n", nullptr);
        return {true, 0};
    }
    if (mode != 0) {
        text1 = "QRN Reverse Mode is already enabled";
        status = running;
    } else if (!isHostSnmpEnabled()) {
        const char* off = "ESXi Host SNMP disabled. Cannot enable and run QRN Reverse Proxy.";
        logInfo("%s\n", off);
        printEsxcliMessages(off, nullptr, nullptr);
        return {true, 0};
    } else {
        text1 = "Enabling QRN Reverse Mode...";
        if (!writeMode(1, &status)) {
            printEsxcliMessages("\nFailed to enable QRN Reverse Mode.  Please try again later.\n",
                                "", nullptr);
            return {true, 0};
        }
    }
    printEsxcliMessages(
        text1, "\nZAV will be restarted within 2 minutes to start QRN Reverse Proxy Service...\n",
        nullptr);
    requestQrnrevRestart();
    return {false, status};
}

Step show() {
    int mode = getRevModeConfig();
    printEsxcliMessages(mode != 0 ? "QRN Reverse Mode is Enabled" : "QRN Reverse Mode is Disabled",
                        isQrnrevRunning() ? "\nQRN Reverse Proxy Service is running.\n"
                                          : "\nQRN Reverse Proxy Service is not running.\n",
                        nullptr);
    return {true, mode != 0 ? 1 : 0};
}

} // namespace

int main(int argc, char** argv) {
    initDebugSwitch();
    if (!checkSystemSupported()) {
        reportUnsupported();
        return 0;
    }
    opterr = 0;
    int status = 0;
    int option;
    while ((option = getopt(argc, argv, "DCE")) != -1) {
        Step step{false, status};
        switch (option) {
        case 'D':
            step = disable();
            break;
        case 'E':
            step = enable();
            break;
        case 'C':
            step = show();
            break;
        default:
            break; // other letters are ignored
        }
        if (step.exit)
            return step.status;
        status = step.status;
    }
    return status;
}
