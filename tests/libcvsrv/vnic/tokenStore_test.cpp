// The application-token store against swtpm and an independent cipher in
// Python: the vital file's blob, slot rules and failure table.
#include "constants.h"
#include "tokenTestSupport.h"
#include "tokenStore.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using zavtest::readAll;
using zavtest::run;
using zavtest::writeAll;
using cvsrv::String;
using Vyr::VNIC::Bytes;

namespace {

// Exercises the token store on the file itself: tests save, read and remove through the VNIC
// calls, then look at the raw bytes or let a Python cipher decrypt them. The offsets used
// throughout follow from one layout of 770 bytes: a 78-byte header with the IV at 30 and the key
// field at 46, ten slots of 68 bytes (36 of id, 32 of token) ending at 758, and a 12-byte trailer.
// A first save into an empty file needs the TPM, so tests that make one start a Swtpm before it.
const char* kId = "77f3d7a2-fe50-3a19-c5ee-a6fbe3a8ccf3";
const char* kSalt = "test-salt-of-the-token-store";
const std::string kDir = "/opt/zavdv/vital/";
const std::string kFile = kDir + "AppToken.dat";

// Pads n to eight digits, so id(2) is "00000002-fe50-3a19-c5ee-a6fbe3a8ccf3", a full 36
// characters. The ending is that of kId, since PathsThatCannotHoldAToken shows an id with another
// ending being refused.
std::string id(int n) {
    char buf[40];
    snprintf(buf, sizeof buf, "%08d-fe50-3a19-c5ee-a6fbe3a8ccf3", n);
    return buf;
}
std::string token(char c) { return std::string(32, c); }

class TokenStore : public ::testing::Test {
  protected:
    // Removing the whole folder also clears a link or temporary file left by an earlier test. The
    // empty file is then required, because a save does not create a missing one.
    void SetUp() override {
        fs::remove_all(kDir);
        fs::create_directories(kDir);
        writeAll(kFile, {});
    }
    CVSRV_RC save(const std::string& who, const std::string& t) {
        return VNIC::SaveAppToken(String::Copy(who.c_str()), String::Copy(t.c_str()), kSalt, "");
    }
    // t is overwritten whatever the code says, so a token from an earlier call cannot be mistaken
    // for this one's result.
    CVSRV_RC retrieve(const std::string& who, std::string& t) {
        String out;
        CVSRV_RC rc = VNIC::RetrieveAppToken(String::Copy(who.c_str()), kSalt, out);
        t.assign(out.c_str(), out.Length());
        return rc;
    }
    // Gives the ids in slot order and keeps repeats, which lets SlotRules see one id occupying two
    // slots.
    std::vector<std::string> list() {
        std::vector<String> ids;
        VNIC::GetAppIdsInTPM(kId, ids);
        std::vector<std::string> out;
        for (const String& s : ids)
            out.emplace_back(s.c_str(), s.Length());
        return out;
    }
};

} // namespace

TEST_F(TokenStore, FirstSaveDrawsFromTheTpmAndPythonDecrypts) {
    zavtest::Swtpm tpm;
    ASSERT_EQ(save(kId, token('a')), CVSRV_RC_Success);
    Bytes first = readAll(kFile);
    ASSERT_EQ(first.size(), 770u);
    EXPECT_EQ(std::string(first.begin(), first.begin() + 12), "CVL_VNIC_HDR");
    EXPECT_EQ(std::string(first.begin() + 78, first.begin() + 114), kId);
    // The cipher written independently, from the file alone.
    EXPECT_EQ(run("/usr/bin/python3 " ZAV_TOKEN_CHECK " decrypt " + kFile + " 0 " + kSalt), token('a'));
    // A second id takes slot 1 under the same IV and key field.
    ASSERT_EQ(save(id(2), token('b')), CVSRV_RC_Success);
    Bytes second = readAll(kFile);
    // Bytes 30 to 78 are the IV and key field under which slot 0 was encrypted; they have to stay
    // for the first token to remain readable.
    EXPECT_TRUE(std::equal(first.begin() + 30, first.begin() + 78, second.begin() + 30));
    EXPECT_EQ(std::string(second.begin() + 146, second.begin() + 182), id(2));
    std::string t;
    ASSERT_EQ(retrieve(kId, t), CVSRV_RC_Success);
    EXPECT_EQ(t, token('a'));
    bool exists = false;
    EXPECT_EQ(VNIC::AppIdExistsInTPM(kId, &exists), CVSRV_RC_Success);
    EXPECT_TRUE(exists);
    // Without its first character the id has 35 characters and is refused as a parameter.
    EXPECT_EQ(VNIC::AppIdExistsInTPM(std::string(kId).substr(1).c_str(), &exists),
              CVSRV_RC_InvalidParameter);
}

// The file comes from the Python script and no Swtpm is started, so this also shows that reading a
// token does not need the TPM.
TEST_F(TokenStore, ReadsATokenStoredWithTheSha256Key) {
    ASSERT_EQ(run("/usr/bin/python3 " ZAV_TOKEN_CHECK " write " + kFile + " " + kId + " " +
                  "0123456789abcdef0123456789abcdef " + kSalt),
              "");
    std::string t;
    ASSERT_EQ(retrieve(kId, t), CVSRV_RC_Success);
    EXPECT_EQ(t, "0123456789abcdef0123456789abcdef");
}

TEST_F(TokenStore, SlotRules) {
    zavtest::Swtpm tpm;
    const std::string a = kId, b = id(2);
    ASSERT_EQ(save(a, token('a')), 0);
    ASSERT_EQ(save(b, token('b')), 0);
    ASSERT_EQ(save(a, token('c')), 0); // in place
    EXPECT_EQ(list(), (std::vector<std::string>{a, b}));
    // Frees slot 0 while b stays in slot 1 with its old token. The next save of b goes into slot
    // 0, which leaves b in both.
    ASSERT_EQ(VNIC::RemoveAppTokenTPM(String::Copy(a.c_str())), 0);
    ASSERT_EQ(save(b, token('d')), 0); // the free slot 0 comes first
    EXPECT_EQ(list(), (std::vector<std::string>{b, b}));
    std::string t;
    // Slot 1 still holds the token of 'b' characters; getting 'd' shows that the first matching
    // slot is the one read.
    ASSERT_EQ(retrieve(b, t), 0);
    EXPECT_EQ(t, token('d'));
    ASSERT_EQ(VNIC::RemoveAppTokenTPM(String::Copy(b.c_str())), 0); // clears both
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(readAll(kFile).size(), 770u); // an emptied blob stays a blob
    // Ids 100 to 109 fill all ten slots, so the save of an eleventh id must fail and leave the
    // file as it was.
    for (int n = 0; n < 10; ++n)
        ASSERT_EQ(save(id(100 + n), token('e')), 0);
    Bytes full = readAll(kFile);
    EXPECT_EQ(save(kId, token('f')), CVSRV_RC_NoFreeSlotInBlob);
    EXPECT_EQ(readAll(kFile), full);
    EXPECT_EQ(retrieve(id(5), t), CVSRV_RC_AppIdNotFoundInBlob);
}

TEST_F(TokenStore, FilesThatDoNotParse) {
    zavtest::Swtpm tpm;
    ASSERT_EQ(save(kId, token('a')), 0);
    const Bytes good = readAll(kFile);
    struct Case {
        const char* name;
        Bytes bytes;
        CVSRV_RC rc;
    };
    // Copies the good blob and changes one byte: 769 is the last of the trailer, 13 the second
    // version digit, 20 a reserved byte.
    auto with = [&](size_t at, uint8_t v) {
        Bytes b = good;
        b[at] = v;
        return b;
    };
    Bytes zeroIv = good;
    std::fill(zeroIv.begin() + 30, zeroIv.begin() + 46, 0);
    // 1025 bytes are refused, while the tail below brings the file to 770 + 254 = 1024 and is
    // accepted; the two rows pin the limit from both sides.
    Bytes longer = good;
    longer.resize(1025, 0);
    Bytes tail = good;
    tail.resize(770 + 254, 0x5A);
    Case cases[] = {
        {"1025 bytes", longer, CVSRV_RC_ParseNvBlobFailed},
        {"trailer", with(769, 'X'), CVSRV_RC_ParseNvBlobFailed},
        {"version", with(13, '2'), CVSRV_RC_ParseNvBlobFailed},
        {"zero IV", zeroIv, CVSRV_RC_ParseNvBlobFailed},
        {"short", Bytes(good.begin(), good.begin() + 400), CVSRV_RC_ParseNvBlobFailed},
        {"one byte", Bytes(1, 'C'), CVSRV_RC_ParseNvBlobFailed},
        {"tail after a blob", tail, CVSRV_RC_Success},
        {"reserved bytes", with(20, 0x77), CVSRV_RC_Success},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(kFile, c.bytes);
        std::string t;
        // Reading comes first because a successful save rewrites the file, after which the tail
        // would no longer be there to test.
        EXPECT_EQ(retrieve(kId, t), c.rc);
        EXPECT_EQ(save(kId, token('z')), c.rc);
        if (c.rc == 0) {
            Bytes after = readAll(kFile);
            EXPECT_EQ(after.size(), 770u);
            EXPECT_EQ(after[20], c.bytes[20]); // reserved bytes written back as read
        } else {
            // A file that does not parse is left byte for byte; the save must not replace it with
            // a new blob.
            EXPECT_EQ(readAll(kFile), c.bytes);
        }
    }
}

TEST_F(TokenStore, PathsThatCannotHoldAToken) {
    std::string t;
    EXPECT_EQ(save("77f3d7a2-fe50-3a19-c5ee-a6fbe3a80000", token('a')), CVSRV_RC_InvalidVitalFilePath);
    fs::remove(kFile);
    EXPECT_EQ(save(kId, token('a')), CVSRV_RC_InvalidVitalFilePath);
    EXPECT_FALSE(fs::exists(kFile));
    writeAll("/tmp/elsewhere.dat", {});
    // The target exists and is empty, which read directly would give success and no token, so the
    // failure comes from the link itself.
    fs::create_symlink("/tmp/elsewhere.dat", kFile);
    EXPECT_EQ(retrieve(kId, t), CVSRV_RC_VitalFileOpenFailed);
    fs::remove(kFile);
    writeAll(kFile, {});
    EXPECT_EQ(retrieve(kId, t), CVSRV_RC_Success); // empty: no blob, no token
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(VNIC::RemoveAppTokenTPM(kId), CVSRV_RC_Success);
}

TEST_F(TokenStore, NoTpmEndsTheFirstSave) {
    setenv("ZAV_TPM_TCTI", "swtpm:host=127.0.0.1,port=2399", 1);
    // EXPECT rather than ASSERT, so that a failure still reaches unsetenv and later tests do not
    // inherit this address.
    EXPECT_EQ(save(kId, token('a')), CVSRV_RC_ExceptionCaught);
    EXPECT_TRUE(readAll(kFile).empty());
    unsetenv("ZAV_TPM_TCTI");
}

// Savers killed at random points: the file is always empty (before the first
// save) or a whole blob holding the last confirmed token or the one in flight,
// never an older one; orphaned temporary files do not pile up.
TEST_F(TokenStore, KilledSaversNeverLoseTheLastGoodToken) {
    zavtest::Swtpm tpm;
    // Writes n as 32 hex digits, the length of a token: 10 ends in "0a". The number can thus be
    // read back from the decrypted token.
    auto numbered = [](unsigned long n) {
        char buf[40];
        snprintf(buf, sizeof buf, "%032lx", n);
        return std::string(buf);
    };
    std::mt19937 random(18); // a fixed schedule, so a failure can be replayed
    unsigned long stored = 0; // the token the file holds (0: none yet)
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int confirm[2];
        ASSERT_EQ(pipe(confirm), 0);
        pid_t saver = fork();
        if (saver == 0) {
            close(confirm[0]);
            // Saves rising numbers until it is killed and reports each one through the pipe only
            // after its save has succeeded.
            for (unsigned long n = stored + 1;; ++n)
                if (save(kId, numbered(n)) == CVSRV_RC_Success && write(confirm[1], &n, sizeof n) < 0)
                    _exit(1);
        }
        // The parent's write end has to be closed, or the read loop below would wait for more
        // instead of ending once the saver is dead.
        close(confirm[1]);
        usleep(std::uniform_int_distribution<int>(0, 15000)(random));
        kill(saver, SIGKILL);
        waitpid(saver, nullptr, 0);
        // Starts from stored, as the saver may die before it confirms anything; the loop then
        // keeps the last number reported.
        unsigned long confirmed = stored, n = 0;
        while (read(confirm[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n))
            confirmed = n;
        close(confirm[0]);

        const Bytes file = readAll(kFile);
        if (file.empty()) {
            ASSERT_EQ(confirmed, 0u); // a confirmed save is never undone
            continue;
        }
        ASSERT_EQ(file.size(), 770u);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 14), "CVL_VNIC_HDR01");
        EXPECT_EQ(std::string(file.begin() + 758, file.end()), "CVL_VNIC_TRL");
        EXPECT_EQ(std::string(file.begin() + 78, file.begin() + 114), kId);
        const std::string plain = run("/usr/bin/python3 " ZAV_TOKEN_CHECK " decrypt " + kFile + " 0 " + kSalt);
        // The kill can fall between a save and its report. If 41 was the last confirmed, the file
        // may hold 41 or 42 and nothing else.
        ASSERT_TRUE(plain == numbered(confirmed) || plain == numbered(confirmed + 1))
            << plain << " after " << confirmed;
        std::string t;
        ASSERT_EQ(retrieve(kId, t), CVSRV_RC_Success);
        EXPECT_EQ(t, plain);
        // Takes the number from the file, not from the pipe, so that the next saver continues
        // after an unreported save too.
        stored = std::stoul(plain, nullptr, 16);
    }
    EXPECT_GT(stored, 30u); // the savers got through many saves
    // One undisturbed save after all the kills; the folder must then hold the token file alone.
    ASSERT_EQ(save(kId, token('a')), CVSRV_RC_Success);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(kDir))
        names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"AppToken.dat"});
}
