/*
 * Page file names from the --output pattern or directory.
 */
#include "pagenames.h"

namespace zarvscan {

namespace fs = std::filesystem;

fs::path PageNames::name(int number, bool jpeg) const {
    if (!isPattern()) return fs::path(output_) / ("page-" + std::to_string(number) + (jpeg ? ".jpg" : ".raw"));
    std::string out;
    for (size_t i = 0; i < output_.size(); ++i) {
        if (output_[i] == '%' && i + 1 < output_.size()) {
            out += output_[i + 1] == 'd' ? std::to_string(number) : std::string("%");
            ++i;
        } else {
            out += output_[i];
        }
    }
    return out;
}

fs::path PageNames::directory() const { return isPattern() ? fs::path(output_).parent_path() : fs::path(output_); }

int PageNames::conversions() const {
    int d = 0;
    for (size_t i = 0; i < output_.size(); ++i) {
        if (output_[i] != '%') continue;
        char next = i + 1 < output_.size() ? output_[i + 1] : '\0';
        if (next == 'd')
            ++d;
        else if (next != '%')
            return 2;
        ++i;
    }
    return d;
}

} // namespace zarvscan
