// esxcli back end for the agent's periodic settings: the heartbeat/test-trap
// interval and the health-log daemon's two usage-logging intervals.
#include "esxcliOutput.h"
#include "logging.h"
#include "markers.h"
#include "nvram.h"
#include "supported.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace {

// Both limits are inclusive and apply to the heartbeat interval after conversion to seconds; 7
// days is 7 * 86400 = 604800. The error text in enableHeartbeat spells out the same range, so
// change them together.
constexpr long long kMinInterval = 30;
constexpr long long kMaxInterval = 604800;
// Returned from main for a rejected value; a POSIX shell sees -1 as exit status 255.
constexpr int kInvalid = -1;

struct Unit {
    char letter;
    long long seconds;
    const char* word;
};
constexpr Unit kUnits[] = {
    {'D', 86400, "day(s)"}, {'H', 3600, "hour(s)"}, {'M', 60, "minute(s)"}, {'S', 1, "second(s)"}};

// A decimal number of int range (leading digits, as the value arguments are
// typed); nothing when it does not fit.
std::optional<long long> parseNumber(const char* text) {
    // strtoll leaves errno alone on success, so a stale ERANGE would otherwise reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    // The int bound keeps the later casts to int lossless and keeps number times 86400 well within
    // long long.
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return std::nullopt;
    // Text without leading digits, including an empty argument, counts as 0, which both callers
    // reject as too small. Trailing characters are dropped, so "12abc" gives 12.
    return end == text ? 0 : v;
}

void answer(const char* text) {
    printEsxcliOutput(text, nullptr);
}

// Callers create the marker after setIntervalEV has returned 0, so an unchanged or unsaved setting
// requests no restart.
void requestZavdRestart() {
    zav::marker::create(zav::marker::kZavdRestart);
}
void requestJoxdRestart() {
    zav::marker::create(zav::marker::kJoxdRestart);
}

// The argument 1 to 3 picks an entry of seconds, and invalid must describe those same durations.
// same and enabled are snprintf formats given a single int, so each needs exactly one %d.
struct Choice {
    IntervalEvKind kind;
    long long seconds[3];
    const char* invalid;
    const char* same;
    const char* enabled;
};

const Choice kCpuMemChoice = {
    IntervalEvCpuMem,
    {60, 600, 3600},
    "Invalid interval value. Valid values are 1 ( 1 minute ), 2 ( 10 minutes ) and 3 ( 1 hour "
    ").\n",
    "CPU and Memory Usage periodic logging to JOX is already Enabled with the same Interval [%d "
    "second(s)].\n",
    "CPU and Memory Usage periodic logging to JOX has been Enabled with interval of [%d ] seconds"};
const Choice kDiskChoice = {
    IntervalEvDisk,
    {300, 1800, 3600},
    "Invalid interval value. Valid values are 1 ( 5 minutes ), 2 ( 30 minutes ) and 3 ( 1 hour "
    ").\n",
    "Logical Disk Usage periodic logging to JOX is already Enabled with the same Interval [%d "
    "second(s)].\n",
    "Logical Disk Usage periodic logging to JOX has been Enabled with interval of [%d ] seconds"};

struct Disable {
    IntervalEvKind kind;
    const char* already;
    const char* done;
};
const Disable kCpuMemDisable = {
    IntervalEvCpuMem, "CPU and Memory Usage periodic logging to JOX is already Disabled.\n",
    "CPU and Memory Usage periodic logging to JOX has been Disabled"};
const Disable kDiskDisable = {IntervalEvDisk,
                              "Logical Disk Usage periodic logging to JOX is already Disabled.\n",
                              "Logical Disk Usage periodic logging to JOX has been Disabled"};

const char* const kJoxdRestartText = "\nZAV joxd will be restarted within 2 minutes.\n";

// The outcome of one option: go on with the status, or exit with it.
struct Step {
    // When true, main returns status at once and later options are not processed. When false,
    // status is handed to the next option, so a 1 from a failed store survives later steps that
    // pass it through.
    bool exit;
    int status;
};

// Checks the unit before the number, so if both are wrong the unit message is the one shown.
// Asking for the interval already in force ends the run with 0, with nothing stored and no
// restart.
Step enableHeartbeat(const char* numberText, const char* unitText, int status) {
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits)
        if (unitText[0] == u.letter)
            unit = &u;
    if (unit == nullptr) {
        answer("Invalid units.");
        return {true, kInvalid};
    }
    std::optional<long long> number = parseNumber(numberText);
    // A number that did not fit becomes -1, so the range test below rejects it too. 2 with H gives
    // 7200; 7 with D gives 604800 and just passes, while 8 with D gives 691200 and is refused.
    long long interval = number ? *number * unit->seconds : -1;
    if (interval < kMinInterval || interval > kMaxInterval) {
        answer("Invalid interval value.  Valid range is from 30 seconds to 7 days.\n");
        return {true, kInvalid};
    }
    char text[256];
    if (interval == getIntervalEV(IntervalEvHeartbeat)) {
        snprintf(text, sizeof text,
                 "Periodic Test Trap is already Enabled with the same Interval [%d second(s)].\n",
                 static_cast<int>(interval));
        answer(text);
        return {true, 0};
    }
    if (setIntervalEV(IntervalEvHeartbeat, interval) != 0)
        return {false, 1};
    char text2[256];
    snprintf(text, sizeof text, "Periodic Test Trap has been Enabled with interval of [%d %s] ",
             static_cast<int>(*number), unit->word);
    // With seconds the first part already states the interval. Other units add the conversion, so
    // 2 H reads "[2 hour(s)] or [7200 second(s)]".
    if (unit->letter == 'S')
        snprintf(text2, sizeof text2, "ZAV will be restarted within 2 minutes.\n");
    else
        snprintf(text2, sizeof text2,
                 "or [%d second(s)].  ZAV will be restarted within 2 minutes.\n",
                 static_cast<int>(interval));
    printEsxcliOutput(text, text2);
    requestZavdRestart();
    return {false, status};
}

Step disableHeartbeat(int status) {
    // A stored interval of 0 is what this program treats as disabled; the enable path cannot store
    // it because of the minimum of 30.
    if (getIntervalEV(IntervalEvHeartbeat) == 0) {
        answer("Periodic Test Trap is already Disabled.\n");
        return {true, 0};
    }
    if (setIntervalEV(IntervalEvHeartbeat, 0) != 0)
        return {false, 1};
    printEsxcliOutput("Periodic Test Trap has been Disabled",
                      "\nZAV will be restarted within 2 minutes.\n");
    requestZavdRestart();
    return {false, status};
}

Step showHeartbeat(int status) {
    long interval = getIntervalEV(IntervalEvHeartbeat);
    char text[256];
    snprintf(text, sizeof text, "Current Periodic Test Trap Interval is [%d] seconds",
             static_cast<int>(interval));
    printEsxcliOutput(text, interval == 0 ? "\nPeriodic Test Trap is Disabled.\n"
                                          : "\nPeriodic Test Trap is Enabled.\n");
    return {false, status};
}

// The argument is a menu number, not a duration: 2 with kCpuMemChoice reads seconds[1] and stores
// 600, while with kDiskChoice it stores 1800.
Step enableChoice(const Choice& c, const char* numberText, int status) {
    std::optional<long long> choice = parseNumber(numberText);
    // This check must come before the lookup, as it keeps the index within 0 to 2.
    if (!choice || *choice < 1 || *choice > 3) {
        answer(c.invalid);
        return {true, kInvalid};
    }
    long long seconds = c.seconds[*choice - 1];
    char text[256];
    if (seconds == getIntervalEV(c.kind)) {
        snprintf(text, sizeof text, c.same, static_cast<int>(seconds));
        answer(text);
        return {true, 0};
    }
    if (setIntervalEV(c.kind, seconds) != 0)
        return {false, 1};
    snprintf(text, sizeof text, c.enabled, static_cast<int>(seconds));
    printEsxcliOutput(text, kJoxdRestartText);
    requestJoxdRestart();
    return {false, status};
}

Step disableLogging(const Disable& d, int status) {
    if (getIntervalEV(d.kind) == 0) {
        answer(d.already);
        return {true, 0};
    }
    int rc = setIntervalEV(d.kind, 0);
    // Unlike disableHeartbeat, a failed store is reported with its return code; the run still goes
    // on, with status 1.
    if (rc != 0) {
        char text[256];
        snprintf(text, sizeof text,
                 "Disable Logging failed [%d].  Please try again after sometime.\n", rc);
        answer(text);
        return {false, 1};
    }
    printEsxcliOutput(d.done, kJoxdRestartText);
    requestJoxdRestart();
    return {false, status};
}

Step showLogging(IntervalEvKind kind, const char* current, const char* enabled,
                 const char* disabled, int status) {
    long interval = getIntervalEV(kind);
    char text[256];
    // Shown in minutes, unlike the heartbeat. The intervals enableChoice stores are whole minutes,
    // so the division loses nothing: 1800 shows as 30.
    snprintf(text, sizeof text, current, static_cast<int>(interval / 60));
    printEsxcliOutput(text, interval == 0 ? disabled : enabled);
    return {false, status};
}

} // namespace

int main(int argc, char** argv) {
    initDebugSwitch();
    // An unsupported system gets a message and exit status 0, before any option is looked at.
    if (!checkSystemSupported()) {
        logInfo("ZAV ESXCLI is not supported on systems older than Mk11.\n");
        answer("ZAV ESXCLI is not supported on systems older than Mk11.");
        return 0;
    }
    // The values sit at fixed places after the option; a missing one is empty.
    const char* numberText = argc > 2 ? argv[2] : "";
    const char* unitText = argc > 3 ? argv[3] : "";

    // Stops getopt from printing its own message for an unknown letter; it then returns '?', which
    // lands in the default case.
    opterr = 0;
    int status = 0;
    int option;
    while ((option = getopt(argc, argv, "edsnxzcbm")) != -1) {
        // Starting from the current status lets an ignored letter leave it unchanged.
        Step step{false, status};
        switch (option) {
        case 'e':
            step = enableHeartbeat(numberText, unitText, status);
            break;
        case 'd':
            step = disableHeartbeat(status);
            break;
        case 's':
            step = showHeartbeat(status);
            break;
        case 'n':
            step = enableChoice(kCpuMemChoice, numberText, status);
            break;
        case 'x':
            step = disableLogging(kCpuMemDisable, status);
            break;
        case 'z':
            step = showLogging(IntervalEvCpuMem,
                               "Current CPU and Memory Usage periodic logging interval to JOX is "
                               "[%d] minute(s)",
                               "\nCPU and Memory Usage periodic logging to JOX is Enabled.\n",
                               "\nCPU and Memory Usage periodic logging to JOX is Disabled.\n",
                               status);
            break;
        case 'm':
            step = enableChoice(kDiskChoice, numberText, status);
            break;
        case 'b':
            step = disableLogging(kDiskDisable, status);
            break;
        case 'c':
            step =
                showLogging(IntervalEvDisk,
                            "Current Logical Disk Usage periodic logging interval to JOX is "
                            "[%d] minute(s)",
                            "\nLogical Disk Usage periodic logging to JOX is Enabled.\n",
                            "\nLogical Disk Usage periodic logging to JOX is Disabled.\n", status);
            break;
        default:
            break; // other letters are ignored
        }
        if (step.exit)
            return step.status;
        status = step.status;
    }
    // Reached when no option ended the run; with no options at all this is 0 and nothing is
    // printed.
    return status;
}
