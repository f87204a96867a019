/*
 * Parses a posted settings document into a ScanRequest and builds the XML answers as plain
 * strings. Reading goes from parseScanSettings through walk, which visits the tree in document
 * order and hands each element to take; take sets a field or returns an error text, and the first
 * such text ends the parse. Writing goes through the el helpers, which escape each value on its
 * way out. The functions share nothing but constants, so a call depends only on its arguments.
 */
#include "escldoc.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zarv::escl {

namespace {

constexpr const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
// The leading blanks matter: this is appended straight after an element name such as
// "<scan:ScannerStatus".
constexpr const char* kNamespaces =
    " xmlns:scan=\"http://schemas.hp.com/imaging/escl/2011/05/03\""
    " xmlns:pwg=\"http://www.pwg.org/schemas/2010/12/sm\"";
constexpr const char* kVersion = "2.63";

// Lets a unique_ptr own the libxml2 tree, so the early error returns in parseScanSettings release
// it too.
struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// libxml2 keeps the prefix apart from `name`, so "scan:Width" and "pwg:Width" both match "Width".
// The type is tested first because text and comment nodes sit in the same sibling lists.
bool named(const xmlNode* n, const char* local)
{
    return n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), local) == 0;
}

// Joins the direct text and CDATA children and strips blanks at both ends, so "\n  300 " gives
// "300". Text inside child elements is not included, and an element with nothing but blanks gives
// an empty string.
std::string textOf(const xmlNode* n)
{
    std::string s;
    for (const xmlNode* c = n->children; c; c = c->next)
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE)
            s += reinterpret_cast<const char*>(c->content);
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool toInt(const std::string& s, int& out)
{
    // Nine digits at most: 999999999 still fits a 32-bit int, so the cast below cannot overflow.
    if (s.empty() || s.size() > 9)
        return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    // `*end` catches trailing characters: "300dpi" stops at 'd' and is refused. `out` is written
    // only on success, so a bad value leaves the field as it was.
    if (*end || errno || v < 0)
        return false;
    out = static_cast<int>(v);
    return true;
}

// Reads one setting from element `n`; an empty string is success.
std::string take(const xmlNode* n, ScanRequest& r)
{
    // An element with a name not listed here is no error; it falls through to the empty return.
    // When a setting occurs twice, the later one in the document overwrites the earlier.
    std::string t = textOf(n);
    auto number = [&](int& field, const char* what) -> std::string {
        return toInt(t, field) ? std::string() : std::string(what) + " is not a number: '" + t + "'";
    };
    if (named(n, "InputSource")) {
        if (t == "Platen")
            r.source = Source::Platen;
        else if (t == "Feeder")
            r.source = Source::Feeder;
        else
            return "unknown input source '" + t + "'";
    } else if (named(n, "ColorMode")) {
        if (t == "RGB24")
            r.mode = ColorMode::Rgb24;
        else if (t == "Grayscale8")
            r.mode = ColorMode::Grayscale8;
        else if (t == "BlackAndWhite1")
            r.mode = ColorMode::BlackAndWhite1;
        else
            return "unknown colour mode '" + t + "'";
    } else if (named(n, "DocumentFormat") || named(n, "DocumentFormatExt")) {
        // Both element names set the same field, so if a client sends both with different values,
        // the one further down the document counts.
        if (t == "image/jpeg")
            r.format = Format::Jpeg;
        else if (t == "image/png")
            r.format = Format::Png;
        else if (t == "application/pdf")
            r.format = Format::Pdf;
        else
            return "unsupported document format '" + t + "'";
    } else if (named(n, "XResolution")) {
        return number(r.xResolution, "XResolution");
    } else if (named(n, "YResolution")) {
        return number(r.yResolution, "YResolution");
    } else if (named(n, "XOffset")) {
        return number(r.x, "XOffset");
    } else if (named(n, "YOffset")) {
        return number(r.y, "YOffset");
    } else if (named(n, "Width")) {
        return number(r.width, "Width");
    } else if (named(n, "Height")) {
        return number(r.height, "Height");
    } else if (named(n, "Duplex")) {
        // Any other text, including an empty element, means no duplex rather than an error.
        r.duplex = t == "true" || t == "1";
    } else if (named(n, "ContentRegionUnits")) {
        // A substring search, because the value may carry a prefix of its own, as in
        // "escl:ThreeHundredthsOfInches". Other units are refused since offsets and sizes are
        // stored without conversion.
        if (t.find("ThreeHundredthsOfInches") == std::string::npos)
            return "unsupported region units '" + t + "'";
    }
    return {};
}

// Goes through siblings in a loop and through children by recursion, parent first. The root's
// children are depth 1, so a value in ScanRegions/ScanRegion sits at depth 3; elements below depth
// 4 are ignored without an error, which also bounds the recursion. With several regions, the
// values of the last one remain.
std::string walk(const xmlNode* first, ScanRequest& r, int depth)
{
    // ScanSettings nests at most ScanRegions/ScanRegion/value.
    if (depth > 4)
        return {};
    for (const xmlNode* n = first; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        // Containers such as ScanRegions pass through take as well; they match no setting there
        // and only their children have an effect.
        if (auto e = take(n, r); !e.empty())
            return e;
        if (auto e = walk(n->children, r, depth + 1); !e.empty())
            return e;
    }
    return {};
}

// Only the value is escaped. The name goes out as given, prefix included, so it must be a valid
// element name.
void el(std::string& out, const char* name, const std::string& value)
{
    out.append("<").append(name).append(">").append(xmlEscape(value)).append("</").append(name).append(">");
}

void el(std::string& out, const char* name, int value) { el(out, name, std::to_string(value)); }

// Writes one input's block; `tag` comes without its prefix, which is added here for both the
// opening and the closing tag. Platen, simplex and duplex blocks differ only in the tag and the
// resolutions, while the size limits come from the same Offer fields.
void inputCaps(std::string& x, const char* tag, const Offer& o, const std::vector<int>& resolutions)
{
    x.append("<scan:").append(tag).append(">");
    el(x, "scan:MinWidth", o.minSize);
    el(x, "scan:MaxWidth", o.maxWidth);
    el(x, "scan:MinHeight", o.minSize);
    el(x, "scan:MaxHeight", o.maxHeight);
    el(x, "scan:MaxScanRegions", 1);
    x += "<scan:SettingProfiles><scan:SettingProfile><scan:ColorModes>";
    for (auto m : {ColorMode::BlackAndWhite1, ColorMode::Grayscale8, ColorMode::Rgb24})
        el(x, "scan:ColorMode", colorModeName(m));
    x += "</scan:ColorModes><scan:DocumentFormats>";
    for (auto f : {Format::Jpeg, Format::Png, Format::Pdf}) {
        // Each format is listed under both element names, the same two that take accepts in a
        // request.
        el(x, "pwg:DocumentFormat", formatMime(f));
        el(x, "scan:DocumentFormatExt", formatMime(f));
    }
    x += "</scan:DocumentFormats><scan:SupportedResolutions><scan:DiscreteResolutions>";
    for (int r : resolutions) {
        x += "<scan:DiscreteResolution>";
        el(x, "scan:XResolution", r);
        el(x, "scan:YResolution", r);
        x += "</scan:DiscreteResolution>";
    }
    x += "</scan:DiscreteResolutions></scan:SupportedResolutions>";
    x += "<scan:ColorSpaces><scan:ColorSpace>RGB</scan:ColorSpace></scan:ColorSpaces>";
    x += "</scan:SettingProfile></scan:SettingProfiles>";
    x += "<scan:SupportedIntents>";
    for (const char* i : {"Document", "TextAndGraphic", "Photo", "Preview"})
        el(x, "scan:Intent", i);
    x += "</scan:SupportedIntents>";
    // Takes the last entry as the largest, so the list must be in ascending order: 75, 300, 600
    // gives 600. An empty list gives 0.
    int maxRes = resolutions.empty() ? 0 : resolutions.back();
    el(x, "scan:MaxOpticalXResolution", maxRes);
    el(x, "scan:MaxOpticalYResolution", maxRes);
    x.append("</scan:").append(tag).append(">");
}

} // namespace

// These spellings are advertised in the capabilities and compared literally in take, so a change
// here needs the same change there. A value outside the enum gives "RGB24".
const char* colorModeName(ColorMode m)
{
    switch (m) {
    case ColorMode::Rgb24: return "RGB24";
    case ColorMode::Grayscale8: return "Grayscale8";
    case ColorMode::BlackAndWhite1: return "BlackAndWhite1";
    }
    return "RGB24";
}

// The strings must stay in step with the formats take accepts; they also serve as the Content-Type
// of a page sent by nextDocument.
const char* formatMime(Format f)
{
    switch (f) {
    case Format::Jpeg: return "image/jpeg";
    case Format::Png: return "image/png";
    case Format::Pdf: return "application/pdf";
    }
    return "image/jpeg";
}

std::variant<ScanRequest, std::string> parseScanSettings(std::string_view xml)
{
    // xmlReadMemory takes its size as an int, so a longer document is turned away before the cast.
    if (xml.size() > INT_MAX)
        return std::string("document too large");
    // No network, no external entities, no DTD loading; errors are ours to report.
    int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlDoc, DocFree> doc(
        xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "ScanSettings.xml", nullptr, options));
    if (!doc) {
        // The parser's message usually ends in a newline, which is cut off so that the text can be
        // used within a line.
        const xmlError* e = xmlGetLastError();
        std::string why = e && e->message ? e->message : "not well-formed";
        while (!why.empty() && why.back() == '\n')
            why.pop_back();
        return "malformed XML: " + why;
    }
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root || !named(root, "ScanSettings"))
        return std::string("the document is no ScanSettings");
    // Starts from the struct's defaults, so an element the client leaves out keeps its default,
    // such as 300 for the resolutions.
    ScanRequest r;
    if (auto e = walk(root->children, r, 1); !e.empty())
        return e;
    return r;
}

// Works byte by byte, so "a<b" becomes "a&lt;b" and text that is already escaped gets escaped
// again. The cast to unsigned keeps the bytes of UTF-8 sequences, which would be negative as
// signed chars. A carriage return is dropped with the other control characters.
std::string xmlEscape(std::string_view s)
{
    std::string o;
    for (char c : s) {
        switch (c) {
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '&': o += "&amp;"; break;
        case '"': o += "&quot;"; break;
        case '\'': o += "&apos;"; break;
        default:
            // Control characters have no place in XML 1.0 text.
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n')
                o += c;
        }
    }
    return o;
}

// Optional parts are left out rather than written empty: no AdminURI without an address, no Adf
// block without a feeder. `duplex` therefore shows only when `feeder` is set as well.
std::string capabilitiesXml(const Offer& o)
{
    std::string x = kHead;
    x.append("<scan:ScannerCapabilities").append(kNamespaces).append(">");
    el(x, "pwg:Version", kVersion);
    el(x, "pwg:MakeAndModel", o.makeAndModel);
    el(x, "pwg:SerialNumber", o.serial);
    el(x, "scan:UUID", o.uuid);
    if (!o.adminUri.empty())
        el(x, "scan:AdminURI", o.adminUri);
    x += "<scan:Platen>";
    inputCaps(x, "PlatenInputCaps", o, o.platenResolutions);
    x += "</scan:Platen>";
    if (o.feeder) {
        x += "<scan:Adf>";
        inputCaps(x, "AdfSimplexInputCaps", o, o.feederResolutions);
        if (o.duplex)
            inputCaps(x, "AdfDuplexInputCaps", o, o.feederResolutions);
        el(x, "scan:FeederCapacity", 50);
        x += "<scan:AdfOptions>";
        el(x, "scan:AdfOption", "DetectPaperLoaded");
        if (o.duplex)
            el(x, "scan:AdfOption", "Duplex");
        x += "</scan:AdfOptions></scan:Adf>";
    }
    x += "</scan:ScannerCapabilities>\n";
    return x;
}

// Lists the jobs in the order given. An empty `adfState`, which adfName returns for an unknown
// feeder, drops the AdfState element altogether.
std::string statusXml(bool busy, std::string_view adfState, const std::vector<JobReport>& jobs)
{
    std::string x = kHead;
    x.append("<scan:ScannerStatus").append(kNamespaces).append(">");
    el(x, "pwg:Version", kVersion);
    el(x, "pwg:State", busy ? "Processing" : "Idle");
    if (!adfState.empty())
        el(x, "scan:AdfState", std::string(adfState));
    x += "<scan:Jobs>";
    for (const auto& j : jobs) {
        x += "<scan:JobInfo>";
        el(x, "pwg:JobUri", j.uri);
        el(x, "pwg:JobUuid", j.uuid);
        el(x, "scan:Age", j.ageSeconds);
        el(x, "pwg:ImagesCompleted", j.imagesCompleted);
        el(x, "pwg:ImagesToTransfer", j.imagesToTransfer);
        el(x, "pwg:JobState", j.state);
        x += "<pwg:JobStateReasons>";
        el(x, "pwg:JobStateReason", j.reason);
        x += "</pwg:JobStateReasons></scan:JobInfo>";
    }
    x += "</scan:Jobs></scan:ScannerStatus>\n";
    return x;
}

// Width and height go out as stored, in whatever unit the caller filled in; nextDocument's side
// passes the page shape's values.
std::string imageInfoXml(const ImageInfo& i)
{
    std::string x = kHead;
    x.append("<scan:ScanImageInfo").append(kNamespaces).append(">");
    el(x, "pwg:JobUri", i.jobUri);
    el(x, "scan:ActualWidth", i.width);
    el(x, "scan:ActualHeight", i.height);
    el(x, "scan:ActualBytesPerLine", i.bytesPerLine);
    x += "</scan:ScanImageInfo>\n";
    return x;
}

} // namespace zarv::escl
