/*
 * Where zarvscan writes page N (from 1): a pattern with one %d, or a
 * directory (DIR/page-N.jpg, or .raw for data that is no JPEG).
 */
#ifndef ZARVSCAN_PAGENAMES_H
#define ZARVSCAN_PAGENAMES_H

#include <filesystem>
#include <string>

namespace zarvscan {

class PageNames {
public:
    explicit PageNames(std::string output) : output_(std::move(output)) {}
    bool isPattern() const { return conversions() == 1; }
    // An output with a conversion other than one %d (%% stands for %) cannot name pages.
    bool valid() const { return conversions() <= 1; }
    std::filesystem::path name(int number, bool jpeg) const;
    std::filesystem::path directory() const;

private:
    // The number of %d in the output, or 2 (too many) for any other conversion.
    int conversions() const;

    std::string output_;
};

} // namespace zarvscan

#endif
