// Small file-system helpers for the daemon unit tests; every test runs in a
// sandbox with a private /opt, so the fixed scan directory can be made freely.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zarvtest {

namespace fs = std::filesystem;

// The scan directory as the daemon spells it, and as the file system has it.
inline const std::string kScanDir = "/opt/kelmot/kelmot-printer-q227//scan";
inline const fs::path kScanPath = "/opt/kelmot/kelmot-printer-q227/scan";

inline void writeFile(const fs::path &p, const std::string &content)
{
    std::ofstream(p, std::ios::binary) << content;
}

inline std::string readFile(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// True also for a dangling link, which exists as an entry.
inline bool entryExists(const fs::path &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

} // namespace zarvtest
