// Names from PCI id files in the pci.ids layout, for the PCI device database.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zav::pci {

// While one exists, each id file and folder is read once and kept: a table
// build looks up every function in the same files.
class IdFileCache {
  public:
    IdFileCache();
    ~IdFileCache();
    IdFileCache(const IdFileCache&) = delete;
    IdFileCache& operator=(const IdFileCache&) = delete;

  private:
    bool owner_;
};

// The agent's own id file ("/opt/zavdv/data/pci.ids").
const char* zavIdsPath();

} // namespace zav::pci
