// A test-only program around the service library's credential facilities,
// which no program of the suite calls: it saves the credentials that the
// credential switches give into a credential file, or logs a secured channel
// in with them and probes the credentials against the BMC.
//
//   zav_credcheck save FILE SWITCHES...    (e.g. --BMCUSER u --BMCPW p)
//   zav_credcheck verify SWITCHES...       (e.g. --BMCCRED FILE)
//
// The exit status is the KLIX status of the last step (0 success, 13 access
// denied, ...); the library's debug lines go to the file in ZAV_CREDCHECK_LOG
// (default /scratch/log/credcheck_libcvsrv.debug.log).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "klix.h"
#include "klixSecurity.h"
#include "credentials.h"
#include "debugLog.h"
#include "memory.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: zav_credcheck save FILE SWITCHES... | verify SWITCHES...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    const bool save = std::strcmp(argv[1], "save") == 0;
    if (!save && std::strcmp(argv[1], "verify") != 0)
        return usage();
    if (save && argc < 3)
        return usage();
    const char* file = save ? argv[2] : nullptr;
    const char* log = std::getenv("ZAV_CREDCHECK_LOG");
    DebugInit("CREDCHECK", log ? log : "/scratch/log/credcheck_libcvsrv.debug.log", nullptr);

    // The switches follow the command (and the file): argument 0 stays.
    int skip = save ? 2 : 1;
    int count = argc - skip;
    char** args = argv + skip;
    args[0] = argv[0];
    char** vector = args;
    KLIX_CREDENTIALS record{};
    CVSRV_RC rc = ParseCredentials(&count, &vector, 0, &record);
    int status = TranslateErrorCode(rc);
    if (rc == 0 && count > 1) {
        std::fprintf(stderr, "zav_credcheck: not a credential switch: %s\n", vector[1]);
        status = KLIXERR_InvalidParameter;
    }
    if (rc == 0 && status == KLIXERR_Success) {
        KlixInitialize(nullptr);
        if (save) {
            status = KlixSaveCredentials(&record, file);
        } else {
            status = KlixUseCredentials(&record);
            if (status == KLIXERR_Success)
                status = KlixVerifyCredentials();
        }
        KlixTerminate();
    }
    KlixFreeCredentials(&record);
    if (vector != args)
        FreeMem(vector);
    std::printf("zav_credcheck %s: status %d\n", save ? "save" : "verify", status);
    return status;
}
