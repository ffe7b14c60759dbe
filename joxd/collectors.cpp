// Host data sources and record producers of the health-log daemon.
#include "collectors.h"

#include "feeders.h"
#include "hostCommand.h"
#include "hostFacts.h"
#include "logging.h"
#include "pciDb.h"
#include "swInstalled.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kLineSize = 1024;

// Completed-once flags of the periodic producers.
bool g_memoryDone = false, g_osUsageDone = false, g_procDone = false, g_volUsageDone = false;
// Kept between runs: physUsed is cleared before each sampling, while the other three fields hold
// their last reading when a command fails or its label is missing.
MemoryUsage g_memory;
// In record order: the two ps line counts, a slot written as 0, then the 1, 5 and 15 minute loads
// in hundredths.
uint32_t g_osUsage[6] = {};
// Filled by LOG_VOL_INFO and read by LOG_VOL_USAGE, which does nothing while it is empty. A
// volume's position here is also its index in both kinds of record.
std::vector<Volume> g_volumes;
size_t g_volumeCount = 0; // 0: list not built

// Drops every space and tab, inner ones included, so labels compare equal whatever their
// alignment: "  Load 1 Minute: 0.05" becomes "Load1Minute:0.05".
std::string SkipSpaces(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != ' ' && c != '\t')
            out += c;
    return out;
}

// Copies text into a fixed field, cut to its size.
template <size_t N> void Field(char (&out)[N], const std::string& text) {
    // One byte is held back for the terminator, so a 64-byte field takes at most 63 characters.
    size_t n = std::min(text.size(), N - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

// Splits at whitespace and stops after `most` words; the rest of the line is dropped, not joined
// to the last word. "a b c d" with most = 3 gives a, b, c. A blank line gives an empty list.
std::vector<std::string> Words(const std::string& line, size_t most) {
    std::vector<std::string> words;
    size_t i = 0;
    while (words.size() < most) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        if (i >= line.size())
            break;
        size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i])))
            ++i;
        words.push_back(line.substr(start, i - start));
    }
    return words;
}

// The label may stand anywhere in the line. Only spaces are skipped after it and a digit must
// follow, so a signed number is refused. On false, *value is left as it was, which callers use to
// keep an earlier reading.
bool ReadNumberAfter(const std::string& line, const char* label, uint64_t* value) {
    size_t at = line.find(label);
    if (at == std::string::npos)
        return false;
    const char* p = line.c_str() + at + std::strlen(label);
    while (*p == ' ')
        ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return false;
    *value = std::strtoull(p, nullptr, 10);
    return true;
}

} // namespace

// ------------------------------------------------------------ parsers

bool ParseHundredths(const char* text, uint32_t* value) {
    // A leading quote is passed over too, so a quoted CSV-style number parses. *value is written
    // only on success, so the caller's default survives text without a number.
    while (*text == ' ' || *text == '"')
        ++text;
    if (!std::isdigit(static_cast<unsigned char>(*text)))
        return false;
    uint64_t whole = 0;
    while (std::isdigit(static_cast<unsigned char>(*text)) && whole < 100000000)
        whole = whole * 10 + static_cast<uint64_t>(*text++ - '0');
    uint32_t fraction = 0;
    if (*text == '.') {
        ++text;
        // Runs exactly twice so that a short fraction is scaled: "1.5" gives 5, then 50, and the
        // result is 150; "0.05" gives 0, then 5, and the result is 5. Further digits are cut off,
        // not rounded.
        for (int i = 0; i < 2; ++i) {
            fraction *= 10;
            if (std::isdigit(static_cast<unsigned char>(*text)))
                fraction += static_cast<uint32_t>(*text++ - '0');
        }
    }
    *value = static_cast<uint32_t>(whole * 100 + fraction);
    return true;
}

// The first line that starts with the label settles the result, even if no number follows it;
// later lines are not tried.
bool FindLabelledHundredths(const std::vector<std::string>& lines, const char* label,
                            uint32_t* value) {
    // The colon is part of what is compared, so a label that merely begins another, longer label
    // does not match it.
    std::string want = SkipSpaces(label) + ":";
    for (const std::string& line : lines) {
        std::string compact = SkipSpaces(line);
        if (compact.compare(0, want.size(), want) == 0) {
            // The match was made on the compacted text, whose offsets differ from the original's,
            // so the colon is looked up again in the line itself.
            size_t colon = line.find(':');
            return ParseHundredths(line.c_str() + colon + 1, value);
        }
    }
    return false;
}

// Input is in KB and the shift by 10 turns it into MB: an estimate of 8388608 with 2097152 free
// gives physFree 2048 and physUsed 6144. If a label occurs twice, the later line counts.
void ParseMemoryComprehensive(const std::vector<std::string>& lines, MemoryUsage* usage,
                              bool* found) {
    uint64_t estimate = 0, freeKb = 0;
    bool haveEstimate = false, haveFree = false;
    for (const std::string& line : lines) {
        if (line.find("Physical memory estimate:") != std::string::npos)
            haveEstimate = ReadNumberAfter(line, "Physical memory estimate:", &estimate);
        else if (SkipSpaces(line).compare(0, 5, "Free:") == 0)
            haveFree = ReadNumberAfter(line, "Free:", &freeKb);
    }
    // The estimate is the whole memory: used is what is not free.
    usage->physUsed = 0;
    if (haveFree)
        usage->physFree = freeKb >> 10;
    // Both numbers are unsigned, so a free amount above the estimate would wrap to a huge value;
    // physUsed stays 0 in that case.
    if (haveEstimate && haveFree && estimate >= freeKb)
        usage->physUsed = (estimate - freeKb) >> 10;
    *found = haveEstimate || haveFree;
}

// *found starts again at false, so after both parsers have run it speaks for these lines alone. A
// label that does not appear leaves its field untouched. Values go from KB to MB.
void ParseMemStats(const std::vector<std::string>& lines, MemoryUsage* usage, bool* found) {
    uint64_t value = 0;
    *found = false;
    for (const std::string& line : lines) {
        if (ReadNumberAfter(line, "reserved-memory:", &value)) {
            usage->virtUsed = value >> 10;
            *found = true;
        } else if (ReadNumberAfter(line, "available-memory:", &value)) {
            usage->virtFree = value >> 10;
            *found = true;
        }
    }
}

// Hands over the finished cell, then clears the per-cell state. Rows count from 0 but positions
// from 1, which lets EsxtopSampler use position 0 for "heading not seen".
void CsvCellReader::Emit() {
    m_cell(m_line, m_position, m_text);
    m_text.clear();
    m_any = false;
    ++m_position;
}

// All parsing state lives in members, so the input may be cut anywhere, even inside a quoted cell,
// and the next call carries on from there.
void CsvCellReader::Feed(const char* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        char c = data[i];
        // Inside quotes, commas and line ends are ordinary text. Past 4096 characters the surplus
        // is dropped but the cell goes on, so the positions of later cells stay right.
        if (m_quoted) {
            if (c == '"')
                m_quoted = false;
            else if (m_text.size() < 4096)
                m_text += c;
            continue;
        }
        if (c == '"') {
            m_quoted = true;
            // Marks that a cell has begun even if it stays empty, so that a lone "" at the end of
            // a row is still reported.
            m_any = true;
        } else if (c == ',') {
            Emit();
        } else if (c == '\n' || c == '\r') {
            // A position above 1 means a comma came before, so "a,b," still yields an empty third
            // cell. For "\r\n" the first character ends the row and the second finds nothing
            // pending at position 1, so the pair counts as one row end and blank lines are not
            // counted.
            if (m_any || !m_text.empty() || m_position > 1)
                Emit();
            if (m_position > 1) {
                ++m_line;
                m_position = 1;
            }
        } else if (m_text.size() < 4096) {
            m_text += c;
            m_any = true;
        }
    }
}

// Reports the last cell when the output stops without a line end. Nothing is pending after a
// complete row, so then this does nothing.
void CsvCellReader::Finish() {
    if (m_any || !m_text.empty())
        Emit();
}

// Rounds and limits to 0..100: "99.6" and "250" both give 100, "-3" gives 0, and text without a
// number gives 0.
uint8_t PercentByte(const std::string& cell) {
    const char* p = cell.c_str();
    while (*p == ' ' || *p == '"')
        ++p;
    char* end = nullptr;
    double v = std::strtod(p, &end);
    // Infinities and NaN have to go before the cast, because clamping does not remove a NaN and
    // converting one to an integer is undefined.
    if (end == p || !std::isfinite(v))
        return 0;
    v = std::round(v);
    return static_cast<uint8_t>(std::clamp(v, 0.0, 100.0));
}

// The callback holds `this`, so a sampler must stay where it was built; a copy would carry a
// reader that still writes into the first object. The processor count is clamped before it sizes
// the sample vectors.
EsxtopSampler::EsxtopSampler(int processors)
    : m_processors(std::clamp(processors, 0, kMaxProcessors)),
      m_reader([this](int line, int position, const std::string& text) {
          // Row 0 holds the headings and row 1 the values; later rows are ignored.
          if (line == 0) {
              // The first column whose heading has the text is kept as the start, and the columns
              // after it are taken as the following processors.
              if (m_usedStart == 0 && text.find("% Processor Time") != std::string::npos)
                  m_usedStart = position;
              if (m_utilStart == 0 && text.find("% Util Time") != std::string::npos)
                  m_utilStart = position;
          } else if (line == 1) {
              // With a start of 10 and 4 processors, positions 10 to 13 fill used[0] to used[3].
              // The range check also keeps the index inside the vector.
              if (m_usedStart && position >= m_usedStart && position < m_usedStart + m_processors)
                  m_sample.used[static_cast<size_t>(position - m_usedStart)] = PercentByte(text);
              if (m_utilStart && position >= m_utilStart && position < m_utilStart + m_processors)
                  m_sample.util[static_cast<size_t>(position - m_utilStart)] = PercentByte(text);
          }
      }) {
    m_sample.used.assign(static_cast<size_t>(m_processors), 0);
    m_sample.util.assign(static_cast<size_t>(m_processors), 0);
}

// The reader has to be flushed first, since the last value may still be pending. One heading is
// enough for true; the values of the other kind then stay 0.
bool EsxtopSampler::Finish(ProcessorSample* sample) {
    m_reader.Finish();
    *sample = m_sample;
    return m_usedStart != 0 || m_utilStart != 0;
}

// Expects a heading row, a row of dashes and then one row per volume. The columns are cut by
// position, not by words, so a volume name may contain spaces. A missing heading gives an empty
// list.
std::vector<Volume> ParseFilesystemList(const std::vector<std::string>& lines) {
    std::vector<Volume> volumes;
    if (lines.size() < 2)
        return volumes;
    const std::string& head = lines[0];
    const std::string& dashes = lines[1];
    // Column extents from the dashes line; a heading belongs to the run it
    // stands over (sizes are right-aligned, so "Size" is at the run's end).
    struct Run {
        // Half-open: end is the first position after the last dash.
        size_t begin, end;
    };
    std::vector<Run> runs;
    for (size_t i = 0; i < dashes.size();) {
        if (dashes[i] != '-') {
            ++i;
            continue;
        }
        size_t b = i;
        while (i < dashes.size() && dashes[i] == '-')
            ++i;
        runs.push_back({b, i});
    }
    auto column = [&](const char* title, Run* out) {
        size_t at = head.find(title);
        if (at == std::string::npos)
            return false;
        // Tests for overlap, not for equal starts: "Size" at 80 to 84 over a run from 70 to 84
        // matches, since 80 < 84 and 84 > 70.
        for (const Run& r : runs)
            if (at < r.end && at + std::strlen(title) > r.begin) {
                *out = r;
                return true;
            }
        return false;
    };
    Run name{}, uuid{}, size{};
    if (!column("Volume", &name) || !column("UUID", &uuid) || !column("Size", &size))
        return volumes;
    // A line shorter than the column gives what is there, or an empty string, instead of an
    // out-of-range substr.
    auto cut = [](const std::string& line, const Run& r) {
        if (r.begin >= line.size())
            return std::string();
        return line.substr(r.begin, std::min(r.end, line.size()) - r.begin);
    };
    for (size_t i = 2; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.find_first_not_of(' ') == std::string::npos)
            continue;
        Volume v;
        // Counts the volumes kept so far, so skipped blank lines leave no gap in the numbering.
        v.index = static_cast<uint16_t>(volumes.size());
        Field(v.name, cut(line, name));
        trimToAlnum(v.name, sizeof v.name);
        Field(v.uuid, cut(line, uuid));
        trimToAlnum(v.uuid, sizeof v.uuid);
        std::string sizeText = cut(line, size);
        uint64_t bytes = std::strtoull(sizeText.c_str(), nullptr, 10);
        // 10737418240 becomes 10240 "MB". Exactly 1048576 is not above the limit and stays in
        // "Bytes", and a size that does not parse becomes 0 "Bytes".
        if (bytes > 1048576) {
            v.capacity = bytes >> 20;
            Field(v.unit, "MB");
        } else {
            v.capacity = bytes;
            Field(v.unit, "Bytes");
        }
        // Set from the start so that LOG_VOL_USAGE writes a first record for a new volume even if
        // df reports the usage it already holds.
        v.changed = 1;
        volumes.push_back(v);
    }
    return volumes;
}

// Skips the heading row and takes usage from the fifth word: "45%" is cut at the sign and read as
// 45. Rows of fewer than six words are ignored. The result counts the volumes whose usage moved.
int ApplyDfUsage(const std::vector<std::string>& lines, std::vector<Volume>* volumes) {
    int changed = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> w = Words(lines[i], 6);
        if (w.size() < 6)
            continue;
        int used = std::atoi(w[4].substr(0, w[4].find('%')).c_str());
        // The text after the last slash is the volume's identifier. It is cut and trimmed just as
        // ParseFilesystemList treats v.uuid, because the two are compared as exact strings.
        size_t slash = lines[i].rfind('/');
        if (slash == std::string::npos)
            continue;
        char uuid[64];
        Field(uuid, lines[i].substr(slash + 1));
        trimToAlnum(uuid, sizeof uuid);
        for (Volume& v : *volumes)
            if (std::strcmp(v.uuid, uuid) == 0 && v.usage != used) {
                v.usage = static_cast<uint8_t>(std::clamp(used, 0, 255));
                v.changed = 1;
                ++changed;
            }
    }
    return changed;
}

// After the heading row, the third word is the name and the fourth, which may be absent, the
// command. Reading stops at four words, so command arguments are left out.
std::vector<ProcessLine> ParsePsLines(const std::vector<std::string>& lines) {
    std::vector<ProcessLine> out;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> w = Words(lines[i], 4);
        if (w.size() < 3)
            continue;
        ProcessLine p;
        p.name = w[2].substr(0, 80);
        p.command = w.size() > 3 ? w[3].substr(0, 255) : "";
        out.push_back(p);
    }
    return out;
}

// Prefixes are tested at the very start of the line with their indentation, so a longer label that
// ends in "Version:" is not taken. The offsets 16 and 12 are the prefix lengths, and the first
// line with a value wins.
ModuleInfo ParseModuleGet(const std::vector<std::string>& lines) {
    ModuleInfo m;
    for (const std::string& line : lines) {
        if (line.rfind("   Module File: ", 0) == 0 && m.file.empty()) {
            auto w = Words(line.substr(16), 1);
            if (!w.empty())
                m.file = w[0].substr(0, 255);
        } else if (line.rfind("   Version: ", 0) == 0 && m.version.empty()) {
            auto w = Words(line.substr(12), 1);
            if (!w.empty())
                m.version = w[0].substr(0, 127);
        }
    }
    return m;
}

// The first two rows are the heading and its underline; the module name is the first word of each
// row after them.
std::vector<std::string> ParseModuleList(const std::vector<std::string>& lines) {
    std::vector<std::string> names;
    for (size_t i = 2; i < lines.size(); ++i) {
        auto w = Words(lines[i], 1);
        if (!w.empty())
            names.push_back(w[0].substr(0, 79));
    }
    return names;
}

// Gives local time with nanoseconds padded to nine digits and the zone offset, so 5000 ns prints
// as ".000005000". A null or empty path, or one that cannot be examined, gives "", which goes into
// the record as an empty text.
std::string ModificationTime(const char* path) {
    struct stat st;
    if (path == nullptr || *path == '\0' || stat(path, &st) != 0)
        return "";
    struct tm local;
    time_t seconds = st.st_mtim.tv_sec;
    if (localtime_r(&seconds, &local) == nullptr)
        return "";
    char date[40], zone[8], out[80];
    strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    strftime(zone, sizeof zone, "%z", &local);
    snprintf(out, sizeof out, "%s.%09ld %s", date, static_cast<long>(st.st_mtim.tv_nsec), zone);
    return std::string(out).substr(0, 78);
}

std::string ServiceTimestamp(const std::string& command) {
    // A line without a command names no file: "/sbin/" itself is no program.
    if (command.empty())
        return "";
    // A command with a slash is taken as a path as it stands. A bare name is tried in the
    // directories below in order, and the first that yields a time wins.
    if (command.find('/') != std::string::npos)
        return ModificationTime(command.c_str());
    for (const char* dir : {"/sbin/", "/bin/", "/etc/", "/etc/init.d/"}) {
        std::string stamp = ModificationTime((dir + command).c_str());
        if (!stamp.empty())
            return stamp;
    }
    return "";
}

const char* ServiceVendor(const std::string& name) {
    // The tags may occur anywhere in the name, not just at its start.
    for (const char* own : {"pvx", "qrnd", "zavd", "zav-"})
        if (name.find(own) != std::string::npos)
            return "Corvale";
    return "VMware";
}

// Old content is cleared even if the command cannot start. On false, the lines read so far remain,
// and LOG_SERVICE and LOG_DRIVERS rely on this by judging the parsed lines rather than the result.
bool CommandLines(const char* command, std::vector<std::string>* lines) {
    lines->clear();
    zav::host::HostCommand c;
    if (!c.startShell(command))
        return false;
    char line[kLineSize];
    while (c.readLine(line, sizeof line))
        lines->push_back(line);
    return c.finish() == 0;
}

// Same contract as CommandLines, but takes an argument list ended by nullptr instead of one shell
// string.
bool CommandLinesArgv(const char* const* argv, std::vector<std::string>* lines) {
    lines->clear();
    zav::host::HostCommand c;
    if (!c.startArgv(argv))
        return false;
    char line[kLineSize];
    while (c.readLine(line, sizeof line))
        lines->push_back(line);
    return c.finish() == 0;
}

// ------------------------------------------------------------ producers

namespace {

// Producers skip their turn while the status is nonzero; LOG_OS_SHUTDOWN is the exception and goes
// ahead regardless.
bool Resetting() { return GET_BB_STATUS() != 0; }

// Code descriptor, field descriptors and the code; false (logged) on failure.
bool Prepare(const char* producer, int code, bool periodic) {
    if (!InitFeeders())
        return false;
    const CatalogueCode& entry = CatalogueEntry(code);
    if (!doCodeDescriptor(g_bbClass, code, entry.level, kDescriptorFlags, entry.name)) {
        if (code != kCodeOsBoot)
            logInfoUnmasked("%s: doCodeDescriptor Failed [%d]\n", producer, 0);
        if (periodic)
            bb_reset(1);
        return false;
    }
    // A code without fields has no descriptor list to send, so the call is skipped rather than
    // made with size 0.
    if (!entry.fields.empty()) {
        std::vector<uint8_t> list = FieldDescriptors(g_bbClass, code);
        int rc = bb_descriptor_field(g_bbMainHandle, static_cast<int>(list.size()), list.data());
        if (rc != 0) {
            logInfoUnmasked("%s: bb_descriptor_field Failed [%d]\n", producer, rc);
            return false;
        }
    }
    // Comes last because bb_log takes no code argument: the record that follows goes out under the
    // code set here.
    int rc = bb_code_set(g_bbMainHandle, code);
    if (rc != 0) {
        logInfoUnmasked("%s: bb_code_set Failed [%d]\n", producer, rc);
        if (periodic)
            bb_reset(1);
        return false;
    }
    return true;
}

// Logs its own failure, so callers just count or react. An empty record is allowed; the boot and
// shutdown events send one.
bool Write(const char* producer, const std::vector<uint8_t>& record) {
    int rc = bb_log(g_bbMainHandle, record.data(), static_cast<int>(record.size()));
    if (rc != 0) {
        logInfoUnmasked("%s: bb_log Failed [%d]\n", producer, rc);
        return false;
    }
    return true;
}

// Appends the low byte first whatever the host's byte order, and without padding: a uint16_t of
// 0x1234 adds 34 12. Callers name T explicitly because it fixes the width in the record.
template <typename T> void Put(std::vector<uint8_t>& r, T value) {
    for (size_t i = 0; i < sizeof(T); ++i)
        r.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
}

// The terminator is stored too, so "ab" takes three bytes and an empty text still takes one, which
// keeps the texts after it in their places.
void PutText(std::vector<uint8_t>& r, const char* text) {
    r.insert(r.end(), text, text + std::strlen(text));
    r.push_back(0);
}

// Only a root-owned regular file, never followed through a link.
bool BootMarkerPresent() {
    struct stat st;
    // If the marker cannot be examined it counts as absent, and the boot event is logged.
    return lstat(kBootMarker, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0;
}

// The file stays empty, as only its presence matters. Refusing links agrees with the check in
// BootMarkerPresent. If creation fails, the next LOG_OS_BOOT logs the event again.
void CreateBootMarker() {
    int fd = open(kBootMarker, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
}

} // namespace

// Lets the four periodic producers print their "Logging Completed" line once more; it does not
// affect which records are written.
void ClearCompletedOnce() { g_memoryDone = g_osUsageDone = g_procDone = g_volUsageDone = false; }

void LOG_OS_BOOT() {
    if (Resetting() || BootMarkerPresent())
        return;
    if (!Prepare("LOG_OS_BOOT", kCodeOsBoot, false))
        return;
    if (!Write("LOG_OS_BOOT", {}))
        return;
    // Made only after the write succeeded, so a failed attempt leaves no marker and a later call
    // tries again.
    CreateBootMarker();
    logInfoUnmasked("LOG_OS_BOOT: Completed logging successfully.\n");
}

void LOG_OS_SHUTDOWN() {
    if (!Prepare("LOG_OS_SHUTDOWN", kCodeOsShutdown, false))
        return;
    Write("LOG_OS_SHUTDOWN", {});
}

void LOG_OS_INFO() {
    if (Resetting() || !Prepare("LOG_OS_INFO", kCodeOsInfo, false))
        return;
    DistroId d;
    getDistro(&d);
    // A fixed head of 14 bytes, two single bytes and six 16-bit values, followed by two terminated
    // texts and one more zero byte.
    std::vector<uint8_t> r = {5, 5};
    Put<uint16_t>(r, 64);
    Put<uint16_t>(r, 0);
    Put<uint16_t>(r, 0);
    // Keeps the low 16 bits of the build number: 70000 is stored as 4464.
    Put<uint16_t>(r, static_cast<uint16_t>(d.buildNumber & 0xFFFF));
    Put<uint16_t>(r, 0);
    Put<uint16_t>(r, 0);
    PutText(r, d.productName);
    PutText(r, d.versionText);
    r.push_back(0);
    if (r.size() > static_cast<size_t>(kFeederRecordSize)) {
        logInfoUnmasked("LOG_OS_INFO: blob_sz [%d] exceeds Max [%d]\n", static_cast<int>(r.size()),
                        kFeederRecordSize);
        return;
    }
    Write("LOG_OS_INFO", r);
}

void LOG_SOFTWARE() {
    if (Resetting() || !Prepare("LOG_SOFTWARE", kCodeSoftware, false))
        return;
    // The lock covers the whole time the rows are read. Their texts are copied into the batch, so
    // the slower BMC writes can wait until after the unlock.
    if (lock_swtbl_mutex() != 0) {
        logInfoUnmasked("LOG_SOFTWARE: lock_swtbl_mutex Failed\n");
        return;
    }
    uint32_t count = 0;
    sw_installed_entry* rows = get_software_installed_table(&count);
    if (rows == nullptr || count == 0) {
        logInfoUnmasked("LOG_SOFTWARE: No software info.  pSWTbl [%p] swcount [%d]\n",
                        static_cast<void*>(rows), static_cast<int>(count));
        unlock_swtbl_mutex();
        return;
    }
    std::vector<std::vector<uint8_t>> batch;
    for (uint32_t i = 0; i < count; ++i) {
        const sw_installed_entry& e = rows[i];
        std::vector<uint8_t> r = BatchRecord(0, {e.vendor, e.name, e.version, e.installDate, e.name});
        if (r.size() > static_cast<size_t>(kFeederRecordSize)) {
            logInfoUnmasked("LOG_SOFTWARE: blob_sz [%d] exceeds Max [%d]\n",
                            static_cast<int>(r.size()), kFeederRecordSize);
            // A record over the limit ends the collecting; the rows gathered before it are still
            // written, and the closing message shows the shortfall.
            break;
        }
        batch.push_back(std::move(r));
    }
    unlock_swtbl_mutex();
    int written = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
        // The flags depend on the final batch size, known only once collecting is over. The
        // records are therefore built with 0 and byte 0 is filled in here.
        uint16_t flags = BatchFlags(i, batch.size());
        batch[i][0] = static_cast<uint8_t>(flags);
        written += Write("LOG_SOFTWARE", batch[i]) ? 1 : 0;
    }
    logInfoUnmasked("LOG_SOFTWARE: Successfully logged [%d] out of [%d] software packages.\n",
                    written, static_cast<int>(count));
}

void LOG_SERVICE() {
    if (Resetting() || !Prepare("LOG_SERVICE", kCodeService, false))
        return;
    std::vector<std::string> lines;
    CommandLines("ps -Ccu 2>/dev/null", &lines);
    std::vector<ProcessLine> processes = ParsePsLines(lines);
    if (processes.empty()) {
        logInfoUnmasked("LOG_SERVICE: No Processes Found.\n");
        return;
    }
    std::vector<std::vector<uint8_t>> batch;
    for (const ProcessLine& p : processes) {
        // The constant "N/A" fills the third text so that the time and vendor keep their places.
        std::vector<uint8_t> r = BatchRecord(
            0, {p.name, p.command, "N/A", ServiceTimestamp(p.command), ServiceVendor(p.name)});
        if (r.size() > static_cast<size_t>(kFeederRecordSize)) {
            logInfoUnmasked("LOG_SERVICE: total blob_sz exceeded Max Blob Size\n");
            break;
        }
        batch.push_back(std::move(r));
    }
    int written = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
        batch[i][0] = static_cast<uint8_t>(BatchFlags(i, batch.size()));
        written += Write("LOG_SERVICE", batch[i]) ? 1 : 0;
    }
    logInfoUnmasked("LOG_SERVICE: Successfully logged [%d] out of [%d] processes.\n", written,
                    static_cast<int>(processes.size()));
}

void LOG_DRIVERS() {
    if (Resetting())
        return;
    std::vector<std::string> lines;
    // The listing runs before Prepare, so a host with no modules to report causes no BMC traffic.
    CommandLines("localcli system module list", &lines);
    std::vector<std::string> names = ParseModuleList(lines);
    if (names.empty()) {
        logInfoUnmasked("LOG_DRIVERS: No Drivers Found.\n");
        return;
    }
    if (!Prepare("LOG_DRIVER", kCodeDriver, false))
        return;
    std::vector<PciDeviceInfo> pci;
    int pciCount = getPciDeviceCount(0);
    // PCI data is an extra: without it the drivers are still logged, with an empty device list.
    if (pciCount > 0) {
        pci.resize(static_cast<size_t>(pciCount));
        if (getPciDeviceInfo(pci.data(), pciCount, 0) != 0) {
            logInfoUnmasked("LOG_DRIVERS: getPciDeviceInfo() Failed\n");
            pci.clear();
        }
    }
    int total = static_cast<int>(names.size());
    std::vector<std::vector<uint8_t>> batch;
    for (const std::string& name : names) {
        const char* argv[] = {"/sbin/localcli", "system", "module", "get", "-m", name.c_str(),
                              nullptr};
        std::vector<std::string> get;
        bool ran = CommandLinesArgv(argv, &get);
        ModuleInfo info = ParseModuleGet(get);
        if (info.file.empty()) {
            if (ran || !get.empty())
                --total; // no module file: not a driver of ours to count
            continue;
        }
        sw_installed_entry row;
        const char* vendor = "VMware";
        // The vendor comes from the installed-software row with the module's name; the default
        // stays if there is no such row or its vendor is empty.
        if (get_software_installed_entry(name.c_str(), &row) == 0 && row.vendor[0] != '\0')
            vendor = row.vendor;
        std::string devices;
        for (const PciDeviceInfo& d : pci) {
            // Compares just the length of the module name, so it is a prefix test: module "nvme"
            // also matches a device whose driver is "nvme_pcie".
            if (std::strncmp(d.driverName, name.c_str(), name.size()) != 0)
                continue;
            char one[32];
            snprintf(one, sizeof one, "%04x:%02x:%02x:%02x", d.segment, d.bus, d.device,
                     d.function);
            std::string next = devices.empty() ? one : devices + " " + one;
            // Tested before the address is accepted, so the list ends on a whole one. At 13
            // characters each plus a space between, 36 devices make 503 characters and a 37th
            // would pass 511.
            if (next.size() > 511)
                break;
            devices = next;
        }
        std::vector<uint8_t> r = BatchRecord(
            0, {name, info.file, info.version, ModificationTime(info.file.c_str()), vendor, devices});
        r.push_back(0);
        r.push_back(0);
        if (r.size() > static_cast<size_t>(kFeederRecordSize)) {
            logInfoUnmasked("LOG_DRIVER: blob_sz exceeded Max Blob Size\n");
            break;
        }
        batch.push_back(std::move(r));
    }
    int failed = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
        batch[i][0] = static_cast<uint8_t>(BatchFlags(i, batch.size()));
        failed += Write("LOG_DRIVER", batch[i]) ? 0 : 1;
    }
    logInfoUnmasked("LOG_DRIVERS: Successfully logged [%d] out of [%d] drivers.\n", total - failed,
                    total);
}

void LOG_OS_USAGE() {
    if (Resetting() || !Prepare("LOG_OS_USAGE", kCodeOsUsage, true))
        return;
    long cartels = 0, worlds = 0;
    zav::host::commandNumber("ps -C | wc -l", &cartels);
    zav::host::commandNumber("ps | wc -l", &worlds);
    g_osUsage[0] = static_cast<uint32_t>(cartels);
    g_osUsage[1] = static_cast<uint32_t>(worlds);
    g_osUsage[2] = 0;
    std::vector<std::string> lines;
    CommandLines("localcli system process stats load get", &lines);
    // A label that is missing or has no number leaves its 0 here, so the record keeps its full six
    // values.
    uint32_t l1 = 0, l5 = 0, l15 = 0;
    FindLabelledHundredths(lines, "Load 1 Minute", &l1);
    FindLabelledHundredths(lines, "Load 5 Minutes", &l5);
    FindLabelledHundredths(lines, "Load 15 Minutes", &l15);
    // Loads are stored in hundredths: 1.25 becomes 125.
    g_osUsage[3] = l1;
    g_osUsage[4] = l5;
    g_osUsage[5] = l15;
    std::vector<uint8_t> r;
    for (uint32_t v : g_osUsage)
        Put<uint32_t>(r, v);
    bool ok = Write("LOG_OS_USAGE", r);
    // Called whether or not the write succeeded.
    bb_reset(0);
    if (ok && !g_osUsageDone) {
        g_osUsageDone = true;
        logInfoUnmasked("LOG_OS_USAGE: Logging Completed \n");
    }
}

void LOG_MEMORY_USAGE() {
    if (Resetting() || !Prepare("LOG_MEMORY_USAGE", kCodeMemoryUsage, true))
        return;
    std::vector<std::string> lines;
    bool found = false;
    g_memory.physUsed = 0;
    if (!CommandLines("vsish -e get /memory/comprehensive", &lines))
        logInfoUnmasked("LOG_MEMORY_USAGE: getMemoryUsage: vsish get cmd Failed!\n");
    else
        ParseMemoryComprehensive(lines, &g_memory, &found);
    // The exit status of a pipeline is that of its last command, so failure here usually means
    // that grep found no matching line.
    if (!CommandLines("vsish -e cat /sched/globalStats/memory/memStats | grep memory", &lines))
        logInfoUnmasked("LOG_MEMORY_USAGE: getMemoryUsage: vsish cat cmd Failed!\n");
    else
        ParseMemStats(lines, &g_memory, &found);
    // Four 64-bit values, 32 bytes in all, written even when a command failed, with the values
    // described at g_memory.
    std::vector<uint8_t> r;
    Put<uint64_t>(r, g_memory.physUsed);
    Put<uint64_t>(r, g_memory.physFree);
    Put<uint64_t>(r, g_memory.virtUsed);
    Put<uint64_t>(r, g_memory.virtFree);
    bool ok = Write("LOG_MEMORY_USAGE", r);
    bb_reset(0);
    if (ok && !g_memoryDone) {
        g_memoryDone = true;
        logInfoUnmasked("LOG_MEMORY_USAGE: Logging Completed \n");
    }
}

void LOG_PROC_USAGE() {
    if (Resetting())
        return;
    long count = 0;
    std::vector<std::string> lines;
    if (!CommandLines("localcli hardware cpu list | grep CPU: | wc -l", &lines)) {
        logInfoUnmasked("LOG_PROC_USAGE: get_totalCPUs system cmd failed.\n");
        return;
    }
    // The pipeline ends in wc, which succeeds even when localcli fails, so the status proves
    // little. The text is checked for a leading digit, and a count of 0 ends the run below.
    std::string first = lines.empty() ? "" : lines[0];
    size_t lead = first.find_first_not_of(' ');
    if (lead == std::string::npos || !std::isdigit(static_cast<unsigned char>(first[lead]))) {
        logInfoUnmasked("LOG_PROC_USAGE: get_totalCPUs() unexpected value in cmd output. Cmd may "
                        "have failed. Skip proc.\n");
        return;
    }
    count = std::min<long>(std::strtol(first.c_str() + lead, nullptr, 10), kMaxProcessors);
    if (count <= 0)
        return;
    // These steps follow Prepare, but are written out because the field list depends on the
    // processor count and is uploaded in parts.
    if (!InitFeeders())
        return;
    const CatalogueCode& entry = CatalogueEntry(kCodeProcUsage);
    if (!doCodeDescriptor(g_bbClass, kCodeProcUsage, entry.level, kDescriptorFlags, entry.name)) {
        logInfoUnmasked("LOG_PROC_USAGE: doCodeDescriptor Failed [%d]\n", 0);
        bb_reset(1);
        return;
    }
    // Static, so the notice appears once in the life of the process; ClearCompletedOnce does not
    // bring it back.
    static bool toldCap = false;
    if (count > kMaxDescribedProcessors && !toldCap) {
        toldCap = true;
        logInfoUnmasked("LOG_PROC_USAGE: %ld processors; the first %d are described and logged\n",
                        count, kMaxDescribedProcessors);
    }
    // The same number sizes the descriptors, the sampler and the record, which have to agree on
    // how many processors are present.
    int described = static_cast<int>(std::min<long>(count, kMaxDescribedProcessors));
    int part = 0;
    int rc = UploadFieldDescriptors(FieldDescriptors(g_bbClass, kCodeProcUsage, described), &part);
    if (rc != 0) {
        logInfoUnmasked("LOG_PROC_USAGE: bb_descriptor_field%d Failed [%d]\n", part > 1 ? 2 : 1,
                        rc);
        return;
    }
    rc = bb_code_set(g_bbMainHandle, kCodeProcUsage);
    if (rc != 0) {
        logInfoUnmasked("LOG_PROC_USAGE: bb_code_set Failed [%d]\n", rc);
        bb_reset(1);
        return;
    }
    zav::host::HostCommand esxtop;
    if (!esxtop.startShell("esxtop -c /opt/zavdv/data/esxtoprc -b -n 1")) {
        logInfoUnmasked("LOG_PROC_USAGE: get_usage system cmd failed.\n");
        bb_reset(1);
        return;
    }
    EsxtopSampler sampler(described);
    char piece[1024];
    // Read as raw pieces, not lines, since a row with a column for every counter can outgrow a
    // line buffer. The sampler joins cells that are split between two pieces.
    for (size_t n; (n = esxtop.readBytes(piece, sizeof piece)) > 0;)
        sampler.Feed(piece, n);
    esxtop.finish();
    ProcessorSample sample;
    if (!sampler.Finish(&sample)) {
        logInfoUnmasked("LOG_PROC_USAGE: get_usage system cmd failed.\n");
        bb_reset(1);
        return;
    }
    // Two bytes per processor, used then util, so processor n starts at byte 2 * n.
    std::vector<uint8_t> r;
    for (int n = 0; n < described; ++n) {
        r.push_back(sample.used[static_cast<size_t>(n)]);
        r.push_back(sample.util[static_cast<size_t>(n)]);
    }
    bool ok = Write("LOG_PROC_USAGE", r);
    bb_reset(0);
    if (ok && !g_procDone) {
        g_procDone = true;
        logInfoUnmasked("LOG_PROC_USAGE: Logging Completed \n");
    }
}

// The zero count makes the next LOG_VOL_INFO rebuild the list; until then LOG_VOL_USAGE has
// nothing to do.
void FreeVolumeList() {
    g_volumes.clear();
    g_volumeCount = 0;
}

void LOG_VOL_INFO() {
    if (Resetting())
        return;
    std::vector<std::string> lines;
    if (!CommandLines("localcli storage filesystem list", &lines)) {
        logInfoUnmasked("LOG_VOL_INFO: getVolCount(): system cmd failed.\n");
        return;
    }
    // The two heading rows are taken off, so five lines mean three volumes. An unchanged count
    // ends the run here without another upload.
    size_t count = lines.size() >= 3 ? lines.size() - 2 : 0;
    if (g_volumeCount != 0 && count == g_volumeCount)
        return;
    // Cleared before Prepare so that a failure there leaves the count at 0 and the next call
    // starts over.
    FreeVolumeList();
    if (!Prepare("LOG_VOL_INFO", kCodeVolInfo, false))
        return;
    g_volumes = ParseFilesystemList(lines);
    g_volumeCount = g_volumes.size();
    for (const Volume& v : g_volumes) {
        std::vector<uint8_t> r;
        Put<uint16_t>(r, v.index);
        Put<uint64_t>(r, v.capacity);
        PutText(r, v.uuid);
        PutText(r, v.name);
        PutText(r, v.unit);
        if (r.size() > static_cast<size_t>(kFeederRecordSize)) {
            logInfoUnmasked("LOG_VOL_INFO: blob_sz for volume info exceeded Max Blob Size\n");
            break;
        }
        Write("LOG_VOL_INFO", r);
    }
    logInfoUnmasked("LOG_VOL_INFO: Logging completed.\n");
}

void LOG_VOL_USAGE() {
    if (Resetting() || g_volumes.empty())
        return;
    std::vector<std::string> lines;
    if (!CommandLines("df -u", &lines)) {
        logInfoUnmasked("LOG_VOL_USAGE: getVolumeUsage(): system cmd failed.\n");
        return;
    }
    ApplyDfUsage(lines, &g_volumes);
    // Looks at the flags rather than at the number ApplyDfUsage returns, because a volume whose
    // write failed earlier is still pending although its usage has not moved.
    bool any = std::any_of(g_volumes.begin(), g_volumes.end(),
                           [](const Volume& v) { return v.changed != 0; });
    if (!any)
        return;
    if (!InitFeeders())
        return;
    const CatalogueCode& entry = CatalogueEntry(kCodeVolUsage);
    if (!doCodeDescriptor(g_bbClass, kCodeVolUsage, entry.level, kDescriptorFlags, entry.name)) {
        logInfoUnmasked("LOG_VOL_USAGE: doCodeDescriptor Failed [%d]\n", 0);
        bb_reset(1);
        return;
    }
    std::vector<uint8_t> list = FieldDescriptors(g_bbClass, kCodeVolUsage);
    int rc = bb_descriptor_field(g_bbMainHandle, static_cast<int>(list.size()), list.data());
    if (rc != 0) {
        logInfoUnmasked("LOG_VOL_USAGE: bb_descriptor_field Failed [%d]\n", rc);
        return;
    }
    bool wrote = false;
    for (Volume& v : g_volumes) {
        if (!v.changed)
            continue;
        // Set again for each volume, since bb_reset(0) follows each record.
        rc = bb_code_set(g_bbMainHandle, kCodeVolUsage);
        if (rc != 0) {
            logInfoUnmasked("LOG_VOL_USAGE: bb_code_set Failed [%d]\n", rc);
            bb_reset(1);
            return;
        }
        std::vector<uint8_t> r = {v.usage};
        PutText(r, v.uuid);
        // Pads with zeros after the usage byte and the terminated identifier: a 36-character one
        // uses 38 bytes and the record becomes 102. The new size is always the larger, so no text
        // is cut.
        r.resize(std::strlen(v.uuid) + 66, 0);
        // The instance is the index that LOG_VOL_INFO put in the volume's own record, which ties
        // the two together.
        rc = bb_log_instance(g_bbMainHandle, v.index, r.data(), static_cast<int>(r.size()));
        bb_reset(0);
        if (rc != 0) {
            logInfoUnmasked("LOG_VOL_USAGE: bb_log_instance Failed [%d]\n", rc);
            // The changed flag stays set, so this volume is tried again on the next run while the
            // others go on.
            continue;
        }
        v.changed = 0;
        wrote = true;
    }
    if (wrote && !g_volUsageDone) {
        g_volUsageDone = true;
        logInfoUnmasked("LOG_VOL_USAGE: Logging Completed \n");
    }
}
