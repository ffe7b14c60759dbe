// Parsers of host command output: df and ps lines, release dates, software
// classification, the memory figures of vsish and the host version. The
// first byte picks the parser; the rest is the command's output.
#include "fuzzWraps.h"
#include "hostFacts.h"
#include "data_access/hostOsData.h"

#include <cstring>
#include <sstream>
#include <string>

namespace {
void eachLine(const std::string& text, void (*fn)(const std::string&)) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        fn(line);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t pick = data[0];
    ++data;
    --size;
    std::string text(reinterpret_cast<const char*>(data), size);
    using namespace zav::hostos;
    switch (pick % 6) {
    case 0:
        eachLine(text, [](const std::string& l) {
            DfLine d;
            (void)parseDfLine(l.c_str(), &d);
        });
        break;
    case 1: {
        std::istringstream in(text);
        std::string header, line;
        std::getline(in, header);
        int column = psCommandColumn(header.c_str());
        while (std::getline(in, line)) {
            PsLine p;
            (void)parsePsLine(line.c_str(), column, &p);
        }
        break;
    }
    case 2: {
        uint8_t out[8];
        releaseDateToDateAndTime(text.c_str(), out);
        break;
    }
    case 3: {
        size_t cut = text.find('\n');
        std::string vendor = text.substr(0, cut);
        std::string name = cut == std::string::npos ? "" : text.substr(cut + 1);
        (void)installedType(vendor.c_str(), name.c_str());
        (void)isMakerVendor(vendor.c_str());
        (void)swVerExcluded(name.c_str());
        (void)swVerClassify(vendor.c_str(), name.c_str());
        break;
    }
    case 4: {
        zavfuzz::setCommandOutput(data, size);
        HostMemInfo mem;
        (void)getMemInfoFromVsish(&mem);
        break;
    }
    case 5: {
        char buf[256];
        size_t n = text.size() < sizeof buf - 1 ? text.size() : sizeof buf - 1;
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
        trimToAlnum(buf, sizeof buf);
        std::memcpy(buf, text.data(), n);
        buf[n] = '\0';
        truncAtParen(buf, sizeof buf);
        rtrimNonPrint(buf);
        zavfuzz::setCommandOutput(data, size);
        DistroId d;
        zav::host::buildDistro(&d);
        break;
    }
    }
    zavfuzz::setCommandOutput(nullptr, 0);
    return 0;
}
