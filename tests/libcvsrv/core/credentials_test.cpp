// BMC credentials: obscured texts, stored records, the credential file and the
// command-line switches; certificates made with the openssl tool.
#include "credentials.h"

#include "convert.h"
#include "memory.h"

#include "cryptoTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using cryptotest::ReadBytes;
using cryptotest::ReadText;
using cryptotest::RunCommand;
using cryptotest::WriteText;

namespace {

std::string Unobscured(const char* obscured) {
    char* plain = UnobscureString(obscured);
    std::string text = plain ? plain : "<null>";
    FreeUnobscuredString(plain);
    return text;
}

bool AllZero(const KLIX_CREDENTIALS& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    for (size_t i = 0; i < sizeof record; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

struct Record {
    KLIX_CREDENTIALS r{};
    ~Record() { FreeCredentials(&r); }
};

} // namespace

// ---- obscured texts --------------------------------------------------------

TEST(Obscure, RoundTripAndLayout) {
    for (std::string plain : {std::string("a"), std::string("pass word!"), std::string(100, 'z'),
                              std::string("\xc3\xa9t\xc3\xa9")}) {
        SCOPED_TRACE(plain);
        char* a = ObscureString(plain.c_str());
        char* b = ObscureString(plain.c_str());
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_STRNE(a, b) << "random bytes repeat";
        EXPECT_EQ(Unobscured(a), plain);
        EXPECT_EQ(Unobscured(b), plain);

        size_t n = 0;
        uint8_t* raw = cvsrv::Base64Decode(a, strlen(a), &n);
        ASSERT_EQ(n, plain.size() + 8);
        // Four non-zero random bytes at the end; the text itself is not in sight.
        for (size_t i = n - 4; i < n; ++i)
            EXPECT_NE(raw[i], 0);
        EXPECT_EQ(
            std::string(reinterpret_cast<char*>(raw), n).find(plain.size() > 3 ? plain : "~~"),
            std::string::npos);
        // Undo the XOR by hand: step s from byte L+3 backwards uses random byte s % 4.
        for (size_t s = 0; s < n - 4; ++s)
            raw[n - 5 - s] ^= raw[n - 4 + s % 4];
        EXPECT_EQ(std::string(reinterpret_cast<char*>(raw), plain.size()), plain);
        FreeMem(raw);
        FreeMem(a);
        FreeMem(b);
    }
    EXPECT_EQ(ObscureString(""), nullptr);
    EXPECT_EQ(ObscureString(nullptr), nullptr);
}

TEST(Obscure, TamperedTextsAreRefused) {
    char* good = ObscureString("secret-password");
    ASSERT_NE(good, nullptr);
    const std::string text = good;
    FreeMem(good);
    auto flip = [&](size_t i) {
        std::string t = text;
        t[i] = t[i] == 'A' ? 'B' : 'A';
        return t;
    };
    const std::string cases[] = {
        "",
        "not base64!",
        text.substr(0, text.size() - 4),
        flip(0),
        flip(text.size() / 2),
        flip(text.size() - 6),
        text + "AAAA",
        "AAAAAA==",     // 4 bytes: too short
        "AAAAAAAAAAA=", // 8 zero bytes: checksum of nothing does not match
    };
    for (const auto& c : cases)
        EXPECT_EQ(Unobscured(c.c_str()), "<null>") << c;
    EXPECT_EQ(UnobscureString(nullptr), nullptr);
    EXPECT_EQ(Unobscured(text.c_str()), "secret-password");
}

// ---- stored records ------------------------------------------------------

TEST(ProcessCredentials, TypeTable) {
    char user[] = "admin", password[] = "pw";
    struct {
        KLIX_CredentialType in;
        CVSRV_RC rc;
        KLIX_CredentialType stored;
    } cases[] = {
        {0, 0, 1}, {1, 0, 1}, {2, -4, 2}, {3, -4, 3}, {7, -4, 0}, {10, -2, 0}, {99, -2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        KLIX_CREDENTIALS in{};
        in.CredentialType = c.in;
        Record out;
        memset(&out.r, 0x5A, sizeof out.r);
        EXPECT_EQ(ProcessCredentials(&in, &out.r), c.rc);
        EXPECT_EQ(out.r.CredentialType, c.stored);
        if (c.stored == 0) {
            EXPECT_TRUE(AllZero(out.r));
        }
    }

    KLIX_CREDENTIALS in{};
    in.CredentialType = KLIX_CredentialType_UserAndPassword;
    in.User.pszUserName = user;
    in.User.pszPassword = password;
    Record plain;
    ASSERT_EQ(ProcessCredentials(&in, &plain.r), 0);
    EXPECT_EQ(plain.r.CredentialType, 5u);
    EXPECT_EQ(Unobscured(plain.r.User.pszUserName), "admin");
    EXPECT_EQ(Unobscured(plain.r.User.pszPassword), "pw");

    // Already obscured texts are copied as they are.
    KLIX_CREDENTIALS obscured{};
    obscured.CredentialType = KLIX_CredentialType_ObscuredUserAndPassword;
    obscured.User = plain.r.User;
    Record copy;
    ASSERT_EQ(ProcessCredentials(&obscured, &copy.r), 0);
    EXPECT_STREQ(copy.r.User.pszUserName, plain.r.User.pszUserName);
    EXPECT_NE(copy.r.User.pszUserName, plain.r.User.pszUserName);

    for (int missing = 0; missing < 2; ++missing) {
        KLIX_CREDENTIALS half = in;
        (missing ? half.User.pszPassword : half.User.pszUserName) = nullptr;
        Record out;
        EXPECT_EQ(ProcessCredentials(&half, &out.r), -2);
        EXPECT_TRUE(AllZero(out.r));
    }

    cvsrv::crypto::PublicKeyContext ctx;
    KLIX_CREDENTIALS key{};
    key.CredentialType = KLIX_CredentialType_PublicKey;
    key.Key.pContext = &ctx;
    Record borrowed;
    ASSERT_EQ(ProcessCredentials(&key, &borrowed.r), 0);
    EXPECT_EQ(borrowed.r.Key.pContext, &ctx);
    EXPECT_EQ(borrowed.r.Key.NotOwned, 1u);

    KLIX_CREDENTIALS token{};
    token.CredentialType = KLIX_CredentialType_SessionToken;
    token.Token.TokenLength = 5;
    memcpy(token.Token.szToken, "tok12", 5);
    Record tokenOut;
    ASSERT_EQ(ProcessCredentials(&token, &tokenOut.r), 0);
    EXPECT_EQ(memcmp(&token, &tokenOut.r, sizeof token), 0);
}

TEST(FreeCredentials, LeavesZeroBytes) {
    char user[] = "u", password[] = "p";
    KLIX_CREDENTIALS in{};
    in.CredentialType = KLIX_CredentialType_UserAndPassword;
    in.User.pszUserName = user;
    in.User.pszPassword = password;
    KLIX_CREDENTIALS out{};
    ASSERT_EQ(ProcessCredentials(&in, &out), 0);
    FreeCredentials(&out);
    EXPECT_TRUE(AllZero(out));

    // An owned key context is destroyed (LeakSanitizer checks it went).
    KLIX_CREDENTIALS owned{};
    owned.CredentialType = KLIX_CredentialType_PublicKey;
    owned.Key.pContext = new cvsrv::crypto::PublicKeyContext;
    FreeCredentials(&owned);
    EXPECT_TRUE(AllZero(owned));
}

class CertificateCredentials : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_dir = cryptotest::MakeTempDir("credcerts");
        const auto r = RunCommand(
            "cd " + s_dir +
            " && openssl req -x509 -nodes -days 30 -newkey rsa:2048 -keyout k.pem -out c.pem "
            "-subj '/CN=client' && openssl pkcs12 -export -inkey k.pem -in c.pem -out c.p12 "
            "-passout pass:kp1 && openssl pkcs8 -topk8 -in k.pem -out k.enc -passout pass:kp1");
        ASSERT_EQ(r.status, 0);
    }
    static std::string P(const char* name) { return s_dir + "/" + name; }
    static std::string s_dir;
};
std::string CertificateCredentials::s_dir;

TEST_F(CertificateCredentials, SourcesAndFailures) {
    const std::string pfx = P("c.p12"), cert = P("c.pem"), key = P("k.pem"), enc = P("k.enc"),
                      missing = P("none.p12");
    char* obscuredKp = ObscureString("kp1");
    char wrongKp[] = "kp2", rightKp[] = "kp1", junk[] = "!!junk!!", store[] = "My";
    const auto pfxData = ReadBytes(pfx);
    const auto certData = ReadBytes(cert);
    const auto keyData = ReadBytes(enc);

    struct Case {
        const char* name;
        KLIX_CREDENTIALS in;
        CVSRV_RC rc;
    };
    auto make = [](auto fill) {
        KLIX_CREDENTIALS r{};
        r.CredentialType = KLIX_CredentialType_Certificate;
        fill(r.Cert);
        return r;
    };
    std::vector<Case> cases = {
        {"pfx file", make([&](auto& c) {
             c.pszPfxFile = const_cast<char*>(pfx.c_str());
             c.pszKeyPassword = rightKp;
         }),
         0},
        {"pfx obscured password", make([&](auto& c) {
             c.pszPfxFile = const_cast<char*>(pfx.c_str());
             c.pszKeyPassword = obscuredKp;
             c.KeyPasswordObscured = 1;
         }),
         0},
        {"pfx data", make([&](auto& c) {
             c.pPfxData = pfxData.data();
             c.PfxDataLength = pfxData.size();
             c.pszKeyPassword = rightKp;
         }),
         0},
        {"cert and key files", make([&](auto& c) {
             c.pszCertFile = const_cast<char*>(cert.c_str());
             c.pszKeyFile = const_cast<char*>(key.c_str());
         }),
         0},
        {"cert and encrypted key data, obscured password", make([&](auto& c) {
             c.pCertData = certData.data();
             c.CertDataLength = certData.size();
             c.pKeyData = keyData.data();
             c.KeyDataLength = keyData.size();
             c.pszKeyPassword = obscuredKp;
             c.KeyPasswordObscured = 1;
         }),
         0},
        {"wrong password", make([&](auto& c) {
             c.pszPfxFile = const_cast<char*>(pfx.c_str());
             c.pszKeyPassword = wrongKp;
         }),
         -8},
        {"obscured flag on a plain password", make([&](auto& c) {
             c.pszPfxFile = const_cast<char*>(pfx.c_str());
             c.pszKeyPassword = junk;
             c.KeyPasswordObscured = 1;
         }),
         -8},
        {"unreadable file",
         make([&](auto& c) { c.pszPfxFile = const_cast<char*>(missing.c_str()); }), -13},
        {"store name", make([&](auto& c) { c.pszStoreName = store; }), -4},
        {"certificate without key",
         make([&](auto& c) { c.pszCertFile = const_cast<char*>(cert.c_str()); }), -2},
        {"nothing", make([](auto&) {}), -2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Record out;
        ASSERT_EQ(ProcessCredentials(&c.in, &out.r), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(out.r.CredentialType, 8u);
            EXPECT_EQ(out.r.Key.NotOwned, 0u);
            EXPECT_TRUE((*out.r.Key.pContext)->HasPrivateKey());
        } else {
            EXPECT_TRUE(AllZero(out.r));
        }
    }
    FreeMem(obscuredKp);
}

// ---- credential file -----------------------------------------------------

TEST(CredentialFile, SaveOverWiderFileThenLoad) {
    const std::string dir = cryptotest::MakeTempDir("credfile");
    const std::string path = dir + "/bmc.cred";
    WriteText(path, "old contents\n");
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);

    char user[] = "operator", password[] = "p=ss word";
    KLIX_CREDENTIALS in{};
    in.CredentialType = KLIX_CredentialType_UserAndPassword;
    in.User.pszUserName = user;
    in.User.pszPassword = password;
    ASSERT_EQ(SaveCredentialsToFile(&in, path.c_str()), 0);

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string text = ReadText(path);
    EXPECT_EQ(text.rfind("# Management processor credentials\ncredfmt=encoded\nuser=", 0), 0u)
        << text;
    EXPECT_EQ(text.find("operator"), std::string::npos);
    EXPECT_EQ(text.find("p=ss"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(RunCommand("ls " + dir + " | wc -l").out, "1\n") << "temporary file left";

    Record loaded;
    ASSERT_EQ(LoadCredentialsFromFile(&loaded.r, path.c_str()), 0);
    EXPECT_EQ(loaded.r.CredentialType, 5u);
    EXPECT_EQ(Unobscured(loaded.r.User.pszUserName), "operator");
    EXPECT_EQ(Unobscured(loaded.r.User.pszPassword), "p=ss word");

    // A stored (obscured) record is written as it is and reads back the same.
    ASSERT_EQ(SaveCredentialsToFile(&loaded.r, path.c_str()), 0);
    Record again;
    ASSERT_EQ(LoadCredentialsFromFile(&again.r, path.c_str()), 0);
    EXPECT_STREQ(again.r.User.pszPassword, loaded.r.User.pszPassword);

    KLIX_CREDENTIALS token{};
    token.CredentialType = KLIX_CredentialType_SessionToken;
    EXPECT_EQ(SaveCredentialsToFile(&token, path.c_str()), -16);
    EXPECT_EQ(SaveCredentialsToFile(&in, (dir + "/no/such/dir").c_str()), -1);
}

TEST(CredentialFile, LoadTable) {
    const std::string dir = cryptotest::MakeTempDir("credload");
    struct {
        const char* name;
        const char* text;
        CVSRV_RC rc;
        KLIX_CredentialType type;
        const char* user;
        const char* password;
    } cases[] = {
        {"only user", "user=a\n", -16, 0, nullptr, nullptr},
        {"plain", "credfmt=plain\nuser=a\npassword=b\n", 0, 4, "a", "b"},
        {"no format is plain", "user=a\r\npassword=b", 0, 4, "a", "b"},
        {"comments, blanks, case", "# c\n; c\n\n   USER = a b \n\tPassword=x=y\nbogus=1\nnoeq\n", 0,
         4, "a b", "x=y"},
        {"repeated password", "user=a\npassword=first\npassword=second\n", 0, 4, "a", "second"},
        {"bad format ignored", "credfmt=rot13\nuser=a\npassword=b\n", 0, 4, "a", "b"},
        {"encoded", "credfmt=ENCODED\nuser=QQ\npassword=Qg\n", 0, 5, "QQ", "Qg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/f";
        WriteText(path, c.text);
        Record r;
        EXPECT_EQ(LoadCredentialsFromFile(&r.r, path.c_str()), c.rc);
        EXPECT_EQ(r.r.CredentialType, c.type);
        if (c.rc == 0) {
            EXPECT_STREQ(r.r.User.pszUserName, c.user);
            EXPECT_STREQ(r.r.User.pszPassword, c.password);
        } else {
            EXPECT_TRUE(AllZero(r.r));
        }
    }
    Record none;
    EXPECT_EQ(LoadCredentialsFromFile(&none.r, (dir + "/missing").c_str()), -1);
}

// ---- switches ------------------------------------------------------------

TEST(ParseCredentials, SwitchTable) {
    const std::string dir = cryptotest::MakeTempDir("credsw");
    const std::string credFile = dir + "/c";
    WriteText(credFile, "user=fu\npassword=fp\n");
    const std::string longToken(97, 't');
    struct {
        std::vector<std::string> args;
        uint32_t flags;
        CVSRV_RC rc;
        KLIX_CredentialType type;
        std::vector<std::string> rest;
    } cases[] = {
        {{"-u", "admin", "-p", "pw", "x"}, 0, 0, 4, {"x"}},
        {{"--USER", "admin", "--pw", "pw"}, 0, 0, 4, {}},
        {{"-u", "admin", "-p", "pw"}, KLIX_PARSE_NoU, 0, 0, {"-u", "admin", "-p", "pw"}},
        {{"-vyruser", "admin"}, KLIX_PARSE_NoSingleDash, 0, 0, {"-vyruser", "admin"}},
        {{"--bmcuser", "a", "--bmcpw", "b"}, 0x3FFF, 0, 4, {}},
        {{"-u", "a", "-enc", "-p", "b"}, 0, 0, 5, {}},
        {{"-credfmt", "encoded", "-u", "a"}, 0, 0, 5, {}},
        {{"-enc", "-credfmt", "plain"}, 0, -15, 0, {}},
        {{"-credfmt", "rot13"}, 0, -2, 0, {}},
        {{"-u"}, 0, -14, 0, {}},
        {{"-u", "a", "-cert", "c.pem"}, 0, -15, 4, {}},
        {{"-cert", "c.pem", "-key", "k.pem", "-kp", "secret"}, 0, 0, 6, {}},
        {{"-cert", "c.pem"}, 0, -15, 6, {}},
        {{"-pfx", "c.p12", "-key", "k.pem"}, 0, -15, 6, {}},
        {{"-nc", "My", "-cert", "c.pem", "-key", "k"}, 0, -15, 6, {}},
        {{"-cac"}, 0, 0, 7, {}},
        {{"-st", "tok"}, 0, 0, 9, {}},
        {{"-st", longToken}, 0, -2, 9, {}},
        {{"-nosec"}, 0, 0, 1, {}},
        {{"-u", "a", "-nosec"}, 0, -15, 4, {}},
        {{"-c", credFile, "y"}, 0, 0, 4, {"y"}},
        {{"-c", dir + "/missing"}, 0, -1, 4, {}},
        {{"-", "--", "-zz"}, 0, 0, 0, {"-", "--", "-zz"}},
    };
    for (const auto& c : cases) {
        std::string trace;
        for (const auto& a : c.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        std::vector<std::string> storage = c.args;
        storage.insert(storage.begin(), "prog");
        std::vector<char*> argv;
        for (auto& s : storage)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(storage.size());
        char** v = argv.data();
        Record r;
        EXPECT_EQ(ParseCredentials(&argc, &v, c.flags, &r.r), c.rc);
        EXPECT_EQ(r.r.CredentialType, c.type);
        if (c.rc == 0) {
            std::vector<std::string> rest;
            ASSERT_STREQ(v[0], "prog");
            for (int i = 1; i < argc; ++i)
                rest.push_back(v[i]);
            EXPECT_EQ(rest, c.rest);
            EXPECT_EQ(v[argc], nullptr);
        }
        if (r.r.CredentialType == 6)
            FreeUnobscuredString(r.r.Cert.pszKeyPassword);
        if (v != argv.data())
            FreeMem(v);
    }
}

TEST(ParseCredentials, SecretsAreCopiedAndArgumentsBlanked) {
    std::string prog = "prog", u = "-u", user = "admin", p = "-p", pw = "hunter2";
    char* argv[] = {prog.data(), u.data(), user.data(), p.data(), pw.data(), nullptr};
    int argc = 5;
    char** v = argv;
    Record r;
    ASSERT_EQ(ParseCredentials(&argc, &v, 0, &r.r), 0);
    EXPECT_EQ(user, "XXXXX");
    EXPECT_EQ(pw, "XXXXXXX");
    EXPECT_STREQ(r.r.User.pszUserName, "admin");
    EXPECT_STREQ(r.r.User.pszPassword, "hunter2");
    EXPECT_EQ(argc, 1);
    FreeMem(v);

    std::string sw = "-st", token = "abc123";
    char* argv2[] = {prog.data(), sw.data(), token.data(), nullptr};
    argc = 3;
    v = argv2;
    Record t;
    ASSERT_EQ(ParseCredentials(&argc, &v, 0, &t.r), 0);
    EXPECT_EQ(token, "XXXXXX");
    EXPECT_EQ(t.r.Token.TokenLength, 6u);
    EXPECT_STREQ(t.r.Token.szToken, "abc123");
    FreeMem(v);
}
