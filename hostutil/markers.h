// Marker files in /opt/zavdv/tmp through which the programs signal each other.
#pragma once

namespace zav::marker {

inline constexpr const char* kDir = "/opt/zavdv/tmp";
inline constexpr const char* kZavdRestart = "/opt/zavdv/tmp/zavdrestart.text";
inline constexpr const char* kJoxdRestart = "/opt/zavdv/tmp/joxdrestart.text";
inline constexpr const char* kZavShutdown = "/opt/zavdv/tmp/shutdown_zav";
inline constexpr const char* kQrnrevRestart = "/opt/zavdv/tmp/qrnrevrestart.text";
inline constexpr const char* kQrnrevRunning = "/opt/zavdv/tmp/qrnrevrunning.text";
inline constexpr const char* kQrnrevZavStop = "/opt/zavdv/tmp/qrnrevzavstop.text";
inline constexpr const char* kQrnrevBmcStop = "/opt/zavdv/tmp/qrnrevbmcstop.text";

// Creates an empty marker; an existing file is left as it is. Failures are
// not reported: the request is simply lost, as with a failed "touch".
void create(const char* path);
bool exists(const char* path);
// Result of the removal: 0, or -1 when it did not exist.
int remove(const char* path);

} // namespace zav::marker

extern "C" {
int isQrnrevRunning(void);
void setQrnrevRunning(void);
int clearQrnrevRunning(void);
void requestQrnrevStop(void);
int isQrnrevZavStop(void);
int isQrnrevBmcStop(void);
int clearQrnrevZavStop(void);
int clearQrnrevBmcStop(void);
}
