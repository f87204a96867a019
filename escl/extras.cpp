/*
 * The scan page's side of zarv-escl: the page itself (built into the
 * binary), a small scanner icon for clients that show one, and the list
 * of scanners as JSON for the page's script.
 *
 * The JSON is written here rather than with a library: it is one flat
 * array of a few string and boolean fields.
 */
#include "resources.h"

#include <cstdio>

namespace zarv::escl {

extern const char* const kIndexHtml;

namespace {

std::string jsonEscape(std::string_view s)
{
    std::string o;
    for (char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += c;
        }
    }
    return o;
}

// A grey body with a light glass, drawn once.
std::string drawIcon()
{
    constexpr int kSize = 64;
    std::string out;
    PageConverter conv(PageShape{kSize, kSize, 72, ColorMode::Grayscale8}, Format::Png,
                       [&](const uint8_t* d, size_t n) {
                           out.append(reinterpret_cast<const char*>(d), n);
                           return true;
                       });
    std::vector<uint8_t> row(kSize);
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            bool body = y >= 20 && y < 52 && x >= 4 && x < 60;
            bool glass = y >= 24 && y < 32 && x >= 10 && x < 54;
            row[static_cast<size_t>(x)] = glass ? 220 : body ? 90 : 255;
        }
        conv.feed(row.data(), row.size());
    }
    conv.finish();
    return out;
}

} // namespace

std::string adfName(Feeder f)
{
    switch (f) {
    case Feeder::Loaded:
        return "ScannerAdfLoaded";
    case Feeder::Empty:
        return "ScannerAdfEmpty";
    case Feeder::Jammed:
        return "ScannerAdfJam";
    case Feeder::Unknown:
        return "";
    }
    return "";
}

Reply indexPage()
{
    return Reply{200, "text/html; charset=utf-8", kIndexHtml, {}};
}

Reply icon()
{
    static const std::string png = drawIcon();
    return Reply{200, "image/png", png, {}};
}

Reply scannersJson(const std::vector<std::shared_ptr<ScannerEntry>>& list)
{
    std::string j = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& e = *list[i];
        bool busy = !scannerFree(*list[i]);
        Feeder f = busy ? e.lastFeeder : feederState(e.id);
        j += i ? "," : "";
        j += "{\"name\":\"" + jsonEscape(e.id.make + " " + e.id.model) + "\",\"serial\":\"" +
             jsonEscape(e.id.usb ? e.id.serial : e.id.address) + "\",\"root\":\"" + jsonEscape(e.root) +
             "\",\"busy\":" + (busy ? "true" : "false") + ",\"duplex\":" + (e.duplex ? "true" : "false") +
             ",\"adf\":\"" + adfName(f) + "\"}";
    }
    j += "]\n";
    return Reply{200, "application/json", j, {}};
}

} // namespace zarv::escl
