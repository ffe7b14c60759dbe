// The refresh against the fake host commands, with hosts of its own in /tmp.
#include "iscsiData.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace zav::iscsi;

const std::string kProfile = std::string(ZAV_SOURCE_DIR) + "/testbed/esxi/hosts/default/";
const std::string kHost = "/tmp/iscsihost";

// What the fake command prints and its exit code. A text that starts with "@" names a file of the
// default profile instead.
struct Answer {
    std::string text;
    int rc = 0;
};

// A host answering the given command lines; "@file" takes the default
// profile's file.
void makeHost(const std::map<std::string, Answer>& answers) {
    // The directory is reused by each call. That mkdir fails when it exists doesn't matter, and
    // opening commands.json for writing empties it, so answers of an earlier host are gone.
    mkdir(kHost.c_str(), 0755);
    std::ofstream index(kHost + "/commands.json");
    index << "{";
    int n = 0;
    for (const auto& [line, answer] : answers) {
        std::string file = kHost + "/out" + std::to_string(n);
        // rfind with position 0 looks at the start of the text alone, so an "@" further on is left
        // as ordinary output.
        if (answer.text.rfind("@", 0) == 0)
            file = kProfile + answer.text.substr(1);
        else
            std::ofstream(file) << answer.text;
        // n++ does two jobs: it moves on to the next output file and leaves out the comma before
        // the first entry. The command line is written unescaped, so it must not contain quotes or
        // backslashes.
        index << (n++ ? ",\n" : "\n") << "\"" << line << "\": {\"stdout\": \"" << file
              << "\", \"rc\": " << answer.rc << "}";
    }
    index << "\n}\n";
    setenv("ZAV_PROFILE", kHost.c_str(), 1);
}

std::map<std::string, Answer> defaultHost() {
    return {
        {"localcli iscsi adapter list", {"@iscsi-adapter-list.txt"}},
        {"localcli iscsi adapter get -A vmhba6", {"@iscsi-adapter-get-vmhba6.txt"}},
        {"localcli iscsi adapter get -A vmhba64", {"@iscsi-adapter-get-vmhba64.txt"}},
        {"localcli iscsi adapter target portal list", {"@iscsi-portal-list.txt"}},
        {"localcli iscsi session list", {"@iscsi-session-list.txt"}},
        {"localcli iscsi session connection list", {"@iscsi-connection-list.txt"}},
    };
}

// Calls of the fake with exactly these arguments.
int callsOf(const std::string& argvJson) {
    // Without ZAV_CALLS the empty path can't be opened and the count is 0. The count covers the
    // whole log, so tests compare it with a count taken earlier.
    const char* path = getenv("ZAV_CALLS");
    std::ifstream in(path ? path : "");
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        n += line.find("\"argv\": " + argvJson + ",") != std::string::npos;
    return n;
}

// The module keeps its state in globals, so it is shut down after each test; otherwise the next
// iScsiInit would meet the data of the last host.
class IscsiRefreshTest : public testing::Test {
  protected:
    void TearDown() override {
        kvriScsi_deinit();
        unsetenv("ZAV_PROFILE");
    }
};

TEST_F(IscsiRefreshTest, OneRefreshPerPeriod) {
    makeHost(defaultHost());
    const std::string list = R"(["localcli", "iscsi", "adapter", "list"])";
    const std::string connections = R"(["localcli", "iscsi", "session", "connection", "list"])";
    const std::string get6 = R"(["localcli", "iscsi", "adapter", "get", "-A", "vmhba6"])";
    int listBefore = callsOf(list), connBefore = callsOf(connections), getBefore = callsOf(get6);

    iScsiInit();
    ASSERT_EQ(iScsiInitialized, 1);
    EXPECT_EQ(NumiScsiHost, 2u);
    Data& d = data();
    EXPECT_EQ(d.portals.size(), 3u);
    EXPECT_EQ(d.sessions.size(), 3u);
    EXPECT_EQ(d.connections.size(), 4u);
    EXPECT_TRUE(d.connectionsListed);
    char description[kTextSize] = "unchanged";
    EXPECT_TRUE(adapterDescription(2, description));
    EXPECT_STREQ(description, "iSCSI Software Adapter");
    // Indexes start at 1 and there are two adapters, so 3 and 0 are both refused, and the buffer
    // must keep the text of the last successful call.
    EXPECT_FALSE(adapterDescription(3, description));
    EXPECT_FALSE(adapterDescription(0, description));
    EXPECT_STREQ(description, "iSCSI Software Adapter");

    // The count at start-up and the refresh's list; each listing twice.
    EXPECT_EQ(callsOf(list) - listBefore, 2);
    EXPECT_EQ(callsOf(connections) - connBefore, 2);
    EXPECT_EQ(callsOf(get6) - getBefore, 1);

    // Still within the period, so neither call may run a command.
    get_all_iscsi_data();
    iScsiInit();
    EXPECT_EQ(callsOf(list) - listBefore, 2);
    EXPECT_EQ(callsOf(connections) - connBefore, 2);

    // The next period reads the list again, but the details only for slots
    // filled in that pass (none).
    d.nextRefresh = 0;
    get_all_iscsi_data();
    // One more list call, not two, as the count at start-up is not repeated: 2 becomes 3. The
    // connections are listed twice again, so 2 becomes 4.
    EXPECT_EQ(callsOf(list) - listBefore, 3);
    EXPECT_EQ(callsOf(connections) - connBefore, 4);
    EXPECT_EQ(callsOf(get6) - getBefore, 1);
}

TEST_F(IscsiRefreshTest, AdapterNameRunsNothingElse) {
    // A file left from an earlier run would make the last check fail.
    unlink("/tmp/owned");
    std::map<std::string, Answer> host = defaultHost();
    // The name has no blanks, since ${IFS} would become one just in a shell, so the parser reads
    // it as one word. If a shell ever ran the command line, the file would be created.
    host["localcli iscsi adapter list"] = {
        "Adapter Driver State UID Description\n- - - - -\n"
        "vmhba1;touch${IFS}/tmp/owned;$(touch${IFS}/tmp/owned) d online u Evil\n"};
    makeHost(host);
    iScsiInit();
    ASSERT_EQ(iScsiInitialized, 1);
    // The name must arrive unchanged as a single argument. The raw strings need the delimiter x
    // because the text itself contains a bracket followed by a quote.
    EXPECT_EQ(callsOf(R"x(["localcli", "iscsi", "adapter", "get", "-A", )x"
                      R"x("vmhba1;touch${IFS}/tmp/owned;$(touch${IFS}/tmp/owned)"])x"),
              1);
    EXPECT_NE(access("/tmp/owned", F_OK), 0);
}

TEST_F(IscsiRefreshTest, NoAdapterLeavesTheModuleUninitialised) {
    // Two ways to have no adapter: a clean listing with headers alone, and a command that fails
    // with exit code 1.
    for (const Answer& list : {Answer{"Adapter Driver\n------- ------\n"}, Answer{"", 1}}) {
        std::map<std::string, Answer> host = defaultHost();
        host["localcli iscsi adapter list"] = list;
        makeHost(host);
        iScsiInit();
        EXPECT_EQ(iScsiInitialized, 0);
        EXPECT_TRUE(data().adapters.empty());
        // Gives the second case a fresh start. TearDown calls it once more, so it has to cope with
        // being called twice in a row.
        kvriScsi_deinit();
    }
}

TEST_F(IscsiRefreshTest, ConnectionListingOutcomes) {
    makeHost(defaultHost());
    iScsiInit();
    ASSERT_EQ(iScsiInitialized, 1);
    const std::string records = "@iscsi-connection-list.txt";
    struct Case {
        Answer list;
        bool listed;
        size_t count;
    };
    // The first case leaves four connections behind, so the zero in the next shows that old
    // records are dropped. In the last case the text is complete, but the exit code of 1 makes it
    // count as failed.
    const Case cases[] = {
        {{records}, true, 4},
        {{"", 0}, true, 0}, // the last connection gone
        {{"no records here\n", 0}, true, 0},
        {{"", 1}, false, 0}, // failed: nothing known
        {{records, 1}, false, 0},
    };
    for (const Case& c : cases) {
        std::map<std::string, Answer> host = defaultHost();
        host["localcli iscsi session connection list"] = c.list;
        makeHost(host);
        // Called directly, since get_all_iscsi_data would do nothing until the period is over.
        getiScsiConnections();
        EXPECT_EQ(data().connectionsListed, c.listed) << c.list.text << " rc " << c.list.rc;
        EXPECT_EQ(data().connections.size(), c.count) << c.list.text << " rc " << c.list.rc;
    }
}

} // namespace
