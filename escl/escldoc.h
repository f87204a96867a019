/*
 * The eSCL documents: the ScanSettings a client posts (read with libxml2)
 * and the ScannerCapabilities, ScannerStatus and ScanImageInfo the server
 * sends (written here; they are fixed shapes with a few values).
 *
 * Elements are matched by their local names, whatever prefix a client binds
 * to the eSCL and PWG namespaces: clients differ in prefixes, not in names.
 * Sizes are in three-hundredths of an inch, as eSCL counts them.
 */
#ifndef ZARV_ESCL_ESCLDOC_H
#define ZARV_ESCL_ESCLDOC_H

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarv::escl {

constexpr int kUnitsPerInch = 300;

enum class Source { Platen, Feeder };
enum class ColorMode { Rgb24, Grayscale8, BlackAndWhite1 };
enum class Format { Jpeg, Png, Pdf };

const char* colorModeName(ColorMode m);
const char* formatMime(Format f);

struct ScanRequest {
    Source source = Source::Platen;
    ColorMode mode = ColorMode::Rgb24;
    Format format = Format::Jpeg;
    int xResolution = 300, yResolution = 300;
    int x = 0, y = 0;          // offset of the region
    int width = 0, height = 0; // 0: as far as the input reaches
    bool duplex = false;
};

// A ScanSettings document, or why it is not one (malformed XML, a value
// that is no number, an unknown colour mode or format).
std::variant<ScanRequest, std::string> parseScanSettings(std::string_view xml);

// What one scanner offers, as the capabilities document shows it.
struct Offer {
    std::string makeAndModel, serial, uuid, adminUri;
    int maxWidth = 2550, maxHeight = 3508; // the bed
    int minSize = 16;
    std::vector<int> platenResolutions, feederResolutions;
    bool feeder = true, duplex = false;
};

std::string capabilitiesXml(const Offer& o);

struct JobReport {
    std::string uri, uuid;
    int ageSeconds = 0;
    int imagesCompleted = 0, imagesToTransfer = 0;
    std::string state;  // Processing, Completed, Canceled, Aborted
    std::string reason; // JobScanning, JobCompletedSuccessfully, JobCanceledByUser, ...
};

std::string statusXml(bool busy, std::string_view adfState, const std::vector<JobReport>& jobs);

struct ImageInfo {
    std::string jobUri;
    int width = 0, height = 0, bytesPerLine = 0;
};
std::string imageInfoXml(const ImageInfo& i);

// Text with the five XML special characters escaped.
std::string xmlEscape(std::string_view s);

} // namespace zarv::escl

#endif
