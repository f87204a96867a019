/*
 * Incremental JPEG decoding: page data is fed as it reaches the spool file
 * and decoded lines come out as soon as the data for them is there, without
 * waiting for the page's end. libjpeg-turbo's suspending data source does
 * the work: when the fed bytes run out the decoder stops where it is and
 * goes on once more bytes arrive.
 *
 * A page comes from a scanner, which may send anything: a few hundred bytes
 * can announce an image of billions of pixels, and a progressive one makes
 * libjpeg hold coefficients for all of them. So the stream refuses an image
 * larger than its limits as soon as the header is read, and caps libjpeg's
 * working memory; either ends the decoding as refused().
 */
#ifndef ZARV_SANE_JPEGSTREAM_H
#define ZARV_SANE_JPEGSTREAM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zarv::sane {

// The largest image a stream accepts, and libjpeg's working memory: by
// default what the largest accepted image needs when it is progressive.
struct JpegLimits {
    long maxWidth = 65535, maxHeight = 65535;
    long maxMemory = 0; // bytes; 0: follows from the largest image
};

class JpegStream
{
public:
    explicit JpegStream(const JpegLimits& limits = {});
    ~JpegStream();
    JpegStream(const JpegStream&) = delete;
    JpegStream& operator=(const JpegStream&) = delete;

    void feed(const uint8_t* data, size_t n);
    // No more data will come: a truncated image ends where its data ends.
    void finish();
    // The next decoded line, when its data is there; false when not (yet).
    // A line holds width() * components() bytes.
    bool nextLine(std::vector<uint8_t>& line);

    bool failed() const;
    // Failed because the image is larger than the limits, or needs more
    // memory than they allow.
    bool refused() const;
    const std::string& error() const;
    bool headerRead() const;
    int width() const; // valid once headerRead()
    int height() const;
    int components() const; // 1 grey or 3 RGB
    bool done() const;      // every line has come out (or the image ended early)

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace zarv::sane

#endif
