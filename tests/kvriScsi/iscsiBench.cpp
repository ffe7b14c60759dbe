// Refresh and connection load of the iSCSI back end with many connections
// against few, in this process:
//
//   testbed/sandbox -- build/tests/bin/kvriscsi_bench [MANY [FEW [ROUNDS]]]
//
// The refresh runs the fake localcli commands (a host of its own in /tmp, its
// connection list generated); the connection load is the steady state: every
// row matched against every listed record, no trap.
#include "iscsiData.h"
#include "kvriScsiRows.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

using Clock = std::chrono::steady_clock;

// The checked-in answers of the default host serve for everything but the connection list, so the
// two runs differ only in the number of connections.
const std::string kProfile = std::string(ZAV_SOURCE_DIR) + "/testbed/esxi/hosts/default/";
const std::string kHost = "/tmp/iscsibench";

// n connections spread over the profile's three sessions, with their own ids.
std::string connections(int n) {
    // The first two sessions have the same adapter and ISID and differ only in the target, so a
    // match has to look at the target too. The CID is the loop index, which keeps every connection
    // distinct.
    const char* sessions[][3] = {
        {"vmhba64", "iqn.2005-03.net.example:tank.lun0", "00023d000001"},
        {"vmhba64", "iqn.2005-03.net.example:tank.lun1", "00023d000001"},
        {"vmhba6", "iqn.2005-03.net.example:vault.lun0", "400001370000"},
    };
    std::string out;
    for (int i = 0; i < n; ++i) {
        const char* const* s = sessions[i % 3];
        // The fixed text and the longest names stay well below this size; a cut record would lose
        // its closing empty line and run into the next.
        char record[1024];
        snprintf(record, sizeof record,
                 "%s,%s,%s,%d\n   Adapter: %s\n   Target: %s\n   ISID: %s\n   CID: %d\n"
                 "   DataDigest: NONE\n   HeaderDigest: NONE\n   IFMarker: false\n"
                 "   IFMarkerInterval: 0\n   MaxRecvDataSegmentLength: 131072\n"
                 "   MaxTransmitDataSegmentLength: 32768\n   OFMarker: false\n"
                 "   OFMarkerInterval: 0\n   ConnectionAddress: 192.0.2.20\n"
                 "   RemoteAddress: 192.0.2.20\n   LocalAddress: 192.0.2.101\n"
                 "   SessionCreateTime: 12/14/26 18:59:57\n"
                 "   ConnectionCreateTime: 12/14/26 18:59:57\n"
                 "   ConnectionStartTime: 12/14/26 18:59:57\n   State: logged_in\n\n",
                 s[0], s[1], s[2], i, s[0], s[1], s[2], i);
        out += record;
    }
    return out;
}

// Writes the connection list and a table that maps each command line to the file holding its
// output. The streams are temporaries, closed at the end of their statements, so the files are
// complete before any command runs. Setting ZAV_PROFILE then points the commands at this host.
void makeHost(int n) {
    mkdir(kHost.c_str(), 0755);
    std::ofstream(kHost + "/connections.txt") << connections(n);
    std::ofstream(kHost + "/commands.json")
        << "{\"localcli iscsi adapter list\": {\"stdout\": \"" << kProfile
        << "iscsi-adapter-list.txt\"},\n"
        << "\"localcli iscsi adapter get -A vmhba6\": {\"stdout\": \"" << kProfile
        << "iscsi-adapter-get-vmhba6.txt\"},\n"
        << "\"localcli iscsi adapter get -A vmhba64\": {\"stdout\": \"" << kProfile
        << "iscsi-adapter-get-vmhba64.txt\"},\n"
        << "\"localcli iscsi adapter target portal list\": {\"stdout\": \"" << kProfile
        << "iscsi-portal-list.txt\"},\n"
        << "\"localcli iscsi session list\": {\"stdout\": \"" << kProfile
        << "iscsi-session-list.txt\"},\n"
        << "\"localcli iscsi session connection list\": {\"stdout\": \"connections.txt\"}}\n";
    setenv("ZAV_PROFILE", kHost.c_str(), 1);
}

void freeRow(void* row, void*) {
    free(row);
}

// Both times are averages for one call, in milliseconds and microseconds; rows lets main check
// that the work was really done.
struct Figures {
    double refreshMs;
    double loadUs;
    size_t rows;
};

Figures measure(int n, int rounds) {
    makeHost(n);
    // Comes after makeHost, so that commands started from here on already find the new host.
    iScsiInit();
    netsnmp_container* container = netsnmp_container_find("iscsi_bench:table_container");
    iscsiConnection_container_load(container); // the first load: rows without traps

    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        // Makes the data due at once. Otherwise a round could be met from the data already held,
        // and the average would no longer show the cost of the commands.
        zav::iscsi::data().nextRefresh = 0;
        get_all_iscsi_data();
    }
    double refreshMs =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;

    // A load runs no commands and is far shorter than a refresh, so it is repeated 20 times as
    // often to get a steady average: 100 loads for the default 5 rounds.
    int loads = rounds * 20;
    start = Clock::now();
    for (int i = 0; i < loads; ++i)
        iscsiConnection_container_load(container);
    double loadUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / loads;

    // The size has to be read before the container is cleared.
    Figures f{refreshMs, loadUs, CONTAINER_SIZE(container)};
    CONTAINER_CLEAR(container, freeRow, nullptr);
    CONTAINER_FREE(container);
    kvriScsi_deinit();
    // The list of known connections would otherwise carry over to the next run. Going from 500
    // connections to 2 would look like lost connections, and a trap ends the program.
    zav::iscsi::resetConnectionBaseline();
    return f;
}

} // namespace

// The steady state sends no trap; a trap here would mean the matching broke.
extern "C" void send_iscsi_trap(int trap, const char*) {
    fprintf(stderr, "unexpected trap %d\n", trap);
    // Leaves at once with a failure, so no figures are printed for a run whose matching went
    // wrong.
    exit(1);
}

int main(int argc, char** argv) {
    int many = argc > 1 ? atoi(argv[1]) : 500;
    int few = argc > 2 ? atoi(argv[2]) : 2;
    // Must be at least 1, because the averages divide by it; a text that is no number counts as 0.
    int rounds = argc > 3 ? atoi(argv[3]) : 5;
    // Needed once, before the first container is looked up in measure.
    netsnmp_container_init_list();
    Figures a = measure(many, rounds);
    Figures b = measure(few, rounds);
    printf("connections  rows  refresh ms  connection load us\n");
    printf("%11d  %4zu  %10.2f  %18.1f\n", many, a.rows, a.refreshMs, a.loadUs);
    printf("%11d  %4zu  %10.2f  %18.1f\n", few, b.rows, b.refreshMs, b.loadUs);
    // With the defaults there are 250 times as many connections. A load ratio near 250 means a
    // cost growing in step with them, and one near 62500 a cost for each pair of row and record.
    printf("ratio %d/%d: refresh %.2f, connection load %.1f\n", many, few,
           a.refreshMs / b.refreshMs, a.loadUs / b.loadUs);
    // Fails if a run did not produce one row for each connection. Lost rows would mean less work,
    // and the times would look better than they are.
    return a.rows == static_cast<size_t>(many) && b.rows == static_cast<size_t>(few) ? 0 : 1;
}
