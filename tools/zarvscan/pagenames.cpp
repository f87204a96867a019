/*
 * Page file names from the --output pattern, file or directory.
 */
#include "pagenames.h"

#include <array>

namespace zarvscan {

namespace fs = std::filesystem;

// The form is fixed here and the order of tests matters: a single %d wins before the disk is
// looked at. The error_code overloads keep a failed lookup from throwing; it counts as "no".
PageNames::PageNames(std::string output) : output_(std::move(output)) {
    std::error_code ec;
    fs::path p(output_);
    if (conversions() == 1)
        form_ = Form::Pattern;
    else if (output_.empty() || output_.back() == '/' || fs::is_directory(p, ec))
        form_ = Form::Directory;
    else if (!p.has_extension() && !fs::exists(p, ec)) // a new directory; an existing file is a file
        form_ = Form::Directory;
    else
        form_ = Form::File;
}

// The comparison is case-sensitive, so ".PNM" does not match. Which of the four is given makes no
// difference to the content: the depth alone picks P4, P5 or P6.
bool PageNames::wantsPnm() const {
    if (form_ == Form::Directory) return true;
    std::string ext = fs::path(output_).extension().string();
    constexpr std::array<const char*, 4> kPnm = {".pnm", ".pbm", ".pgm", ".ppm"};
    for (const char* e : kPnm)
        if (ext == e) return true;
    return false;
}

fs::path PageNames::name(int number, PageKind kind) const {
    if (form_ == Form::File) return output_;
    if (form_ == Form::Directory) {
        const char* ext = kind == PageKind::Jpeg ? ".jpg" : kind == PageKind::Pnm ? ".pnm" : ".raw";
        return fs::path(output_) / ("page-" + std::to_string(number) + ext);
    }
    std::string out;
    for (size_t i = 0; i < output_.size(); ++i) {
        // With one valid %d, the only other conversion is %%, so "p%d-%%.jpg" becomes "p3-%.jpg"
        // for page 3.
        if (output_[i] == '%' && i + 1 < output_.size()) {
            out += output_[i + 1] == 'd' ? std::to_string(number) : std::string("%");
            ++i;
        } else {
            out += output_[i];
        }
    }
    return out;
}

fs::path PageNames::directory() const {
    return form_ == Form::Directory ? fs::path(output_) : fs::path(output_).parent_path();
}

int PageNames::conversions() const {
    int d = 0;
    for (size_t i = 0; i < output_.size(); ++i) {
        if (output_[i] != '%') continue;
        // A lone % at the end reads as '\0' and so is rejected as an unknown conversion.
        char next = i + 1 < output_.size() ? output_[i + 1] : '\0';
        if (next == 'd')
            ++d;
        else if (next != '%')
            return 2;
        // Skips the second character as well, so that "%%d" is an escaped % followed by a plain d
        // and counts as no conversion.
        ++i;
    }
    return d;
}

} // namespace zarvscan
