// Host data sources of the health-log daemon: the parsers of host command
// output (pure, for tests) and the record producers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

inline constexpr int kMaxProcessors = 1024;
inline constexpr const char* kBootMarker = "/tmp/joxboot.marker";

// A decimal "a.b" as hundredths (0.05 gives 5, 1.234 gives 123); false when
// the text holds no number.
bool ParseHundredths(const char* text, uint32_t* value);
// The value after a label in "label: value" lines, spaces in the label not
// counted ("Load 1 Minute" finds "Load1Minute: 0.02").
bool FindLabelledHundredths(const std::vector<std::string>& lines, const char* label,
                            uint32_t* value);

struct MemoryUsage {
    uint64_t physUsed = 0, physFree = 0, virtUsed = 0, virtFree = 0; // MB
};
// "Physical memory estimate:" and "Free:" lines (KB).
void ParseMemoryComprehensive(const std::vector<std::string>& lines, MemoryUsage* usage,
                              bool* found);
// "reserved-memory:" and "available-memory:" lines (KB).
void ParseMemStats(const std::vector<std::string>& lines, MemoryUsage* usage, bool* found);

// Splits comma-separated, double-quoted cells fed in pieces of any size: a
// cell cut by a piece boundary is carried to the next piece.
class CsvCellReader {
  public:
    // cell(line from 0, position from 1, text without quotes)
    explicit CsvCellReader(std::function<void(int, int, const std::string&)> cell)
        : m_cell(std::move(cell)) {}
    void Feed(const char* data, size_t length);
    void Finish();

  private:
    void Emit();
    std::function<void(int, int, const std::string&)> m_cell;
    std::string m_text;
    bool m_quoted = false;
    bool m_any = false;
    int m_line = 0;
    int m_position = 1;
};

// Whole percentage of a data cell, rounded and held to 0..100.
uint8_t PercentByte(const std::string& cell);

struct ProcessorSample {
    std::vector<uint8_t> used, util;
};
// The sample of `processors` processors from esxtop's batch output.
class EsxtopSampler {
  public:
    explicit EsxtopSampler(int processors);
    void Feed(const char* data, size_t length) { m_reader.Feed(data, length); }
    // False when the heading named no processor cells.
    bool Finish(ProcessorSample* sample);

  private:
    int m_processors;
    int m_usedStart = 0, m_utilStart = 0;
    ProcessorSample m_sample;
    CsvCellReader m_reader;
};

struct Volume {
    uint16_t index = 0;
    uint64_t capacity = 0;
    char uuid[64] = {};
    char name[64] = {};
    char unit[16] = {};
    uint8_t usage = 0;
    uint8_t changed = 0;
};
// The volumes of "localcli storage filesystem list" (heading, dashes, rows).
std::vector<Volume> ParseFilesystemList(const std::vector<std::string>& lines);
// Applies "df -u" lines to the volumes; returns how many changed.
int ApplyDfUsage(const std::vector<std::string>& lines, std::vector<Volume>* volumes);

struct ProcessLine {
    std::string name, command;
};
// "ps -Ccu" lines after the heading: the third and fourth words (a line
// without a third word is left out).
std::vector<ProcessLine> ParsePsLines(const std::vector<std::string>& lines);
struct ModuleInfo {
    std::string file, version;
};
ModuleInfo ParseModuleGet(const std::vector<std::string>& lines);
// First words of "localcli system module list" after its two heading lines.
std::vector<std::string> ParseModuleList(const std::vector<std::string>& lines);

// stat(2)'s modification time as "stat -c %y" prints it; "" when none.
std::string ModificationTime(const char* path);
// A process's timestamp: its command as a path, else under /sbin, /bin,
// /etc and /etc/init.d in turn; "" for none or no command.
std::string ServiceTimestamp(const std::string& command);
// "Corvale" for the suite's own processes, else "VMware".
const char* ServiceVendor(const std::string& name);

// Host command output through the one helper (fixed text via the shell).
bool CommandLines(const char* command, std::vector<std::string>* lines);
bool CommandLinesArgv(const char* const* argv, std::vector<std::string>* lines);

// Producers.
void LOG_OS_BOOT();
void LOG_OS_SHUTDOWN();
void LOG_OS_INFO();
void LOG_SOFTWARE();
void LOG_SERVICE();
void LOG_DRIVERS();
void LOG_OS_USAGE();
void LOG_MEMORY_USAGE();
void LOG_PROC_USAGE();
void LOG_VOL_INFO();
void LOG_VOL_USAGE();
void FreeVolumeList();
void ClearCompletedOnce();
