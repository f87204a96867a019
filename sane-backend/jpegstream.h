/*
 * Incremental JPEG decoding: page data is fed as it reaches the spool file
 * and decoded lines come out as soon as the data for them is there, without
 * waiting for the page's end. libjpeg-turbo's suspending data source does
 * the work: when the fed bytes run out the decoder stops where it is and
 * goes on once more bytes arrive.
 */
#ifndef ZARV_SANE_JPEGSTREAM_H
#define ZARV_SANE_JPEGSTREAM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zarv::sane {

class JpegStream {
public:
    JpegStream();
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
    const std::string& error() const;
    bool headerRead() const;
    int width() const;      // valid once headerRead()
    int height() const;
    int components() const; // 1 grey or 3 RGB
    bool done() const;      // every line has come out (or the image ended early)

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

// Whether page data starts like a JPEG file (start-of-image marker).
bool looksLikeJpeg(const uint8_t* data, size_t n);

} // namespace zarv::sane

#endif
