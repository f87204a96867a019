/*
 * Where zarvscan writes page N (from 1): a pattern with one %d, one file
 * for a job of one page, or a directory (DIR/page-N.jpg, .pnm for
 * uncompressed data, .raw for data that is neither).
 *
 * An --output without %d names a directory when it is one already, ends in
 * "/", or has no extension and does not exist (a new directory is made);
 * otherwise it is the file of the one page (x.jpg).
 */
#ifndef ZARVSCAN_PAGENAMES_H
#define ZARVSCAN_PAGENAMES_H

#include <filesystem>
#include <string>

namespace zarvscan {

// What a page file holds.
enum class PageKind { Jpeg, Pnm, Raw };

class PageNames {
public:
    enum class Form { Pattern, File, Directory };
    explicit PageNames(std::string output);
    Form form() const { return form_; }
    bool onePage() const { return form_ == Form::File; }
    // An output with a conversion other than one %d (%% stands for %) cannot name pages.
    bool valid() const { return conversions() <= 1; }
    // Whether uncompressed data goes out as a PNM image: always into a
    // directory, else when the name ends in .pnm, .pbm, .pgm or .ppm.
    bool wantsPnm() const;
    std::filesystem::path name(int number, PageKind kind) const;
    // Where the page files go (empty: the current directory).
    std::filesystem::path directory() const;

private:
    // The number of %d in the output, or 2 (too many) for any other conversion.
    int conversions() const;

    std::string output_;
    Form form_;
};

} // namespace zarvscan

#endif
