// zavdCli: the operator's tool for the host application's BMC account and
// its stored token, and for handing qrndv a user name and password. Writes
// to standard output and standard error only.
#include "appAccount.h"
#include "appAccountSteps.h"
#include "detect.h"
#include "pause.h"
#include "redfishClient.h"
#include "resultCodes.h"
#include "tokenStore.h"
#include "zavCliPipe.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Options = std::map<std::string, std::string>;

// User name and password travel in a payload whose size the tool counts in
// 16 bits, beside the 32-byte ranges.
constexpr size_t kMaxCredentialBytes = kZavMaxPayload - sizeof(_ZAV_CLI_LOGIN_INFO);

void printUsage(const char* program) {
    printf("Usage:\n");
    printf("  %s appaccount create -u <vyr_username> -p <vyr_password>\n", program);
    printf("  %s appaccount reactivate -u <vyr_username> -p <vyr_password>\n", program);
    printf("  %s set -u <vyr_username> -p <vyr_password>\n", program);
    printf("  %s appaccount delete\n", program);
    printf("  %s appaccount check\n", program);
    printf("  %s help\n", program);
}

int invalidCommand(const char* program) {
    fprintf(stderr, "Invalid command\n");
    printUsage(program);
    return 1;
}

Options parseOptions(int argc, char** argv, int start) {
    Options options;
    for (int i = start; i + 1 < argc; i += 2)
        options[argv[i]] = argv[i + 1];
    return options;
}

// The password leaves the process's command line once it is parsed.
void hidePasswordArguments(int argc, char** argv, int start) {
    for (int i = start; i + 1 < argc; i += 2)
        if (strcmp(argv[i], "-p") == 0)
            explicit_bzero(argv[i + 1], strlen(argv[i + 1]));
}

void wipeOptions(Options& options) {
    for (auto& [key, value] : options)
        explicit_bzero(value.data(), value.size());
}

const char* resultText(CVSRV_RC rc) {
    return GetResultCodeText(rc);
}

bool isAppTokenInTpm() {
    bool exists = false;
    CVSRV_RC rc = VNIC::AppIdExistsInTPM(zav::app::kHostAppId, &exists);
    if (rc != CVSRV_RC_Success) {
        fprintf(stderr, "App Id check in TPM Failed. Error: %s", resultText(rc));
        return false;
    }
    return exists;
}

// The BMC generation, or -1 when detection failed (tries times).
int detectGeneration(int tries) {
    for (int attempt = 1;; ++attempt) {
        uint32_t generation = 0;
        uint32_t security = 0;
        CVSRV_RC rc = DetectVYR(zav::app::kHostAppId, &generation, &security);
        if (rc == CVSRV_RC_Success)
            return static_cast<int>(generation);
        if (attempt >= tries)
            return -1;
        printf("DetectVYR failed %s\n", resultText(rc));
        printf("Waiting for 10 seconds to retry... \n");
        fflush(stdout);
        zavPauseMs(10000);
    }
}

bool isGen7OrLater(int generation) {
    return generation >= 7 && generation != 100;
}

CVSRV_RC loginWithAppToken() {
    redfish::Client client;
    CVSRV_RC rc = client.SetServerName("vnic:");
    if (rc != CVSRV_RC_Success) {
        fprintf(stderr, "Failed to set VNIC server name for token validation.\n");
        return rc;
    }
    return zav::app::appIdLogin(client);
}

void printServerResponse(uint16_t code, int32_t status, int32_t detail) {
    const char* verify =
        "Please verify if the supplied Vyr username and Vyr password are correct and retry.";
    const char* temporary = "Therefore, ZAV service will temporarily use the supplied Vyr credentials.";
    std::vector<const char*> lines;
    if (code == ZAV_MSG_CREATE_APP_ACCOUNT) {
        if (status != 0)
            lines = {"Error: App account creation failed!", verify};
        else if (detail == 0)
            lines = {"App account successfully created in Vyr and stored in TPM."};
        else if (detail == -1)
            lines = {"App account successfully created in Vyr and stored in TPM.",
                     "However, ZAV service could not communicate with Vyr using the generated App "
                     "account.",
                     temporary,
                     "Vyr credentials may need to be supplied again when the application and "
                     "system restarts."};
        else if (detail == -2)
            lines = {"App account creation failed.", temporary,
                     "Vyr credentails need to be supplied again when the application and system "
                     "restarts."};
    } else if (code == ZAV_MSG_REACTIVATE_APP_TOKEN) {
        if (status != 0)
            lines = {"Error: AppToken reactivation failed!", verify};
        else if (detail == 0)
            lines = {"AppToken successfully reactivated."};
    } else if (code == ZAV_MSG_SET_CREDENTIALS) {
        if (status != 0)
            lines = {"Error: Credentials could not be set.", verify};
        else
            lines = {"Credentials have been set temporarily. Credentials need to be supplied "
                     "again when application and system restarts."};
    }
    for (const char* line : lines)
        printf("%s\n", line);
}

// The second request FIFO has no reader in the suite: it is offered only
// when it is root's 0600 FIFO, and given up at once when nobody reads it.
bool reverseFifoUsable(const char* path) {
    struct stat st {};
    return lstat(path, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & 07777) == 0600;
}

// The reply FIFO of this process, made afresh.
bool createResponsePipe(const std::string& replyPath) {
    return createFifo(replyPath.c_str());
}

// Header and payload to qrndv's request FIFO; a failure takes the reply FIFO away.
bool sendRequest(const char* requestFifo, const std::string& replyPath, uint16_t code,
                 const ZavSecret& payload, bool offerOnly) {
    _ZAV_MESSAGE_PACKET request{};
    request.header.headerSize = kZavHeaderSize;
    request.header.messageCode = code;
    request.header.payloadSize = static_cast<uint16_t>(payload.size());
    request.clientPID = static_cast<uint32_t>(getpid());
    request.payload = reinterpret_cast<uint8_t*>(const_cast<char*>(payload.c_str()));
    if (writeMessagePacket(requestFifo, &request, offerOnly))
        return true;
    unlink(replyPath.c_str());
    return false;
}

// The reply, printed for the code this tool sent (the reply's own code is not consulted).
void receiveResponse(const std::string& replyPath, uint16_t code) {
    ZavMessage reply = newMessagePacket();
    if (readMessagePacket(replyPath.c_str(), reply.get()) &&
        reply->header.payloadSize >= sizeof(ZAV_CLI_RESPONSE)) {
        ZAV_CLI_RESPONSE response;
        memcpy(&response, reply->payload, sizeof response);
        printServerResponse(code, response.status, response.detail);
    } else {
        fprintf(stderr, "Error: No complete response from QRND service.\n");
    }
    unlink(replyPath.c_str());
}

bool interactWithServer(const char* requestFifo, uint16_t code, const ZavSecret& payload,
                        bool offerOnly) {
    if (offerOnly && !reverseFifoUsable(requestFifo))
        return false;
    std::string replyPath = replyFifoPath(static_cast<long>(getpid()));
    if (!createResponsePipe(replyPath) ||
        !sendRequest(requestFifo, replyPath, code, payload, offerOnly))
        return false;
    receiveResponse(replyPath, code);
    return true;
}

void sendLoginCreds(const std::string& user, const std::string& password, uint16_t code) {
    if (user.size() + password.size() > kMaxCredentialBytes) {
        fprintf(stderr, "Error: Vyr username and Vyr password are too long.\n");
        return;
    }
    std::string bytes(sizeof(_ZAV_CLI_LOGIN_INFO), '\0');
    _ZAV_CLI_LOGIN_INFO info{0, user.size(), user.size(), password.size()};
    memcpy(bytes.data(), &info, sizeof info);
    bytes += user;
    bytes += password;
    ZavSecret payload(bytes.data(), bytes.size());
    explicit_bzero(bytes.data(), bytes.size());
    bool regular = interactWithServer(kZavRequestFifo, code, payload, false);
    bool reverse = interactWithServer(kZavReverseRequestFifo, code, payload, true);
    if (!regular && !reverse)
        printf("Unable to send username and password. Check if QRND service is running and "
               "waiting for zavcli data\n");
}

void checkAppToken() {
    int generation = detectGeneration(2);
    if (generation < 0)
        return;
    if (!isGen7OrLater(generation)) {
        printf("App token expiry check requires Vyr 7 or higher.\n");
        return;
    }
    CVSRV_RC rc = loginWithAppToken();
    if (rc == CVSRV_RC_Success)
        printf("App token is present and active.\n");
    else if (rc == CVSRV_RC_InactiveAppAccount)
        printf("App token has expired.Please Restart ZAV using /etc/init.d/zavdv restart \n "
               "Reactivate appaccount using the command appaccount reactivate -u <vyr_username> "
               "-p <vyr_password>\n");
    else
        fprintf(stderr, "Login to vyr failed with error :%s (%d).\n", resultText(rc), rc);
}

void reactivateAppToken(const std::string& user, const std::string& password) {
    int generation = detectGeneration(2);
    if (generation < 0 || !isGen7OrLater(generation))
        return;
    if (!isAppTokenInTpm()) {
        printf("No existing app token found. Use 'create' command instead.\n");
        return;
    }
    CVSRV_RC rc = loginWithAppToken();
    if (rc == CVSRV_RC_Success) {
        printf("App token is still valid. No reactivation needed.\n");
        return;
    }
    if (rc != CVSRV_RC_InactiveAppAccount) {
        fprintf(stderr,
                "App token login failed with error code %d. This is not a token expiry issue.\n",
                rc);
        return;
    }
    printf("App token is expired . Reactivating...\n");
    fflush(stdout);
    rc = zav::app::reactivateAccount(user.c_str(), password.c_str());
    if (rc != CVSRV_RC_Success) {
        fprintf(stderr, "App token reactivation failed! Error: %s\n", resultText(rc));
        return;
    }
    sendLoginCreds(user, password, ZAV_MSG_REACTIVATE_APP_TOKEN);
}

void deleteAppAccount() {
    if (!isAppTokenInTpm()) {
        printf("No existing App account found!\n");
        return;
    }
    printf("Warning: Deleting the Application account will disrupt communication between Vyr and "
           "ZAV.\n        This disruption may take effect immediately or after an ZAV restart, OS "
           "reboot or Vyr reset.\n        As a result, ZAV may be unavailable.Proceed only if you "
           "are certain the application token is no longer required\n\n");
    printf("Do you want to continue? (y/yes to proceed): ");
    fflush(stdout);
    std::string answer;
    std::cin >> answer;
    if (answer != "y" && answer != "yes") {
        printf("Appaccount Delete Operation has been cancelled\n");
        return;
    }
    CVSRV_RC rc = zav::app::removeAccount();
    if (rc == CVSRV_RC_Success)
        printf("App account deleted successfully.\nTo restore ZAV and Vyr communication, please "
               "restart ZAV using '/etc/init.d/zavdv restart' and recreate the app account.\n");
    else
        fprintf(stderr, "App account Deletion Failed. Error: %s\n", resultText(rc));
}

void generateAppToken(const std::string& user, const std::string& password) {
    int generation = detectGeneration(1);
    if (generation < 0 || !isGen7OrLater(generation))
        return;
    if (isAppTokenInTpm()) {
        printf("App account token already exists on the TPM\n");
        return;
    }
    CVSRV_RC rc = zav::app::createAccount(user.c_str(), password.c_str());
    if (rc == CVSRV_RC_Success)
        printf("App account successfully created in Vyr and stored in TPM.\n");
    else
        fprintf(stderr, "App account generation failed!\nError: %s\n", resultText(rc));
}

bool present(const Options& options, const char* key) {
    return options.find(key) != options.end();
}

std::string value(const Options& options, const char* key) {
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
}

// Runs the handler with the user name and password of the options, unless
// either is empty (status 1); the copies are wiped afterwards.
template <typename Handler> int withCredentials(Options& options, Handler handler) {
    std::string user = value(options, "-u");
    std::string password = value(options, "-p");
    wipeOptions(options);
    int status = 0;
    if (user.empty() || password.empty()) {
        fprintf(stderr, "Error: Vyr username and Vyr password cannot be empty.\n");
        status = 1;
    } else {
        handler(user, password);
    }
    explicit_bzero(password.data(), password.size());
    return status;
}

int run(int argc, char** argv) {
    const char* program = argv[0];
    if (argc < 2) {
        printUsage(program);
        return 1;
    }
    std::string command = argv[1];
    if (command == "appaccount" && argc >= 3) {
        std::string sub = argv[2];
        Options options = parseOptions(argc, argv, 3);
        hidePasswordArguments(argc, argv, 3);
        if (sub == "create" || sub == "reactivate") {
            if (!present(options, "-u") || !present(options, "-p")) {
                wipeOptions(options);
                return invalidCommand(program);
            }
            return withCredentials(options, [&](const std::string& user, const std::string& pw) {
                if (sub == "create")
                    sendLoginCreds(user, pw, ZAV_MSG_CREATE_APP_ACCOUNT);
                else
                    reactivateAppToken(user, pw);
            });
        }
        wipeOptions(options);
        if (sub == "delete") {
            deleteAppAccount();
        } else if (sub == "check") {
            if (isAppTokenInTpm())
                checkAppToken();
            else
                printf(" Apptoken for ZAV is not found\n");
        } else {
            return invalidCommand(program);
        }
        return 0;
    }
    if (command == "set" || command == "generate_app_token") {
        Options options = parseOptions(argc, argv, 2);
        hidePasswordArguments(argc, argv, 2);
        return withCredentials(options, [&](const std::string& user, const std::string& pw) {
            if (command == "set")
                sendLoginCreds(user, pw, ZAV_MSG_SET_CREDENTIALS);
            else
                generateAppToken(user, pw);
        });
    }
    if (command == "check_app_token") {
        printf("App Account Exists: %s\n", isAppTokenInTpm() ? "Yes" : "No");
        return 0;
    }
    if (command == "help" || command == "-h") {
        printUsage(program);
        return 0;
    }
    return invalidCommand(program);
}

} // namespace

int main(int argc, char** argv) {
    int status = run(argc, argv);
    fflush(stdout);
    return status;
}
