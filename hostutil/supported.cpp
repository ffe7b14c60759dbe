#include "supported.h"

#include "hostFlags.h"
#include "logging.h"

#include <cstdio>

using zav::supported::kStatusCache;

extern "C" int checkSystemSupported(void) {
    if (g_isVyr7OrAbove)
        return 1;
    logDebug("utils: check if system is supported...\n");
    logDebug("utils: Looking for file [%s]...\n", kStatusCache);
    if (zav::log::isRootOwnedFile(kStatusCache)) {
        logDebug("utils: Found file\n");
        FILE* f = fopen(kStatusCache, "r");
        if (f != nullptr) {
            char line[128] = {0};
            int generation = 0;
            if (fgets(line, sizeof line, f) != nullptr && sscanf(line, "Vyr%d", &generation) != 1)
                generation = 0;
            logDebug("utils: Read from file Vyr status [%d]\n", generation);
            fclose(f);
            if (generation == 6) {
                logDebug("utils: Detected Vyr6. System IS supported...\n");
                return 1;
            }
            return 0;
        }
        logDebug("utils: Failed to open file [%s]. Will pull info directly from vyr...\n",
                 kStatusCache);
    } else {
        logDebug("utils: File not Found.  Pulling info from Vyr...\n");
    }
    // The BMC channel is not part of this build yet, so the BMC cannot be asked.
    logInfo("get vyrStatus Failed: openMP() failed.\n");
    logDebug("utils: returning system supported flag = [%d].\n", 0);
    return 0;
}
