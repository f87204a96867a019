/*
 * Generated page data for the simulated scanners, USB and network alike:
 * each page is a colour gradient with page-number bars (page p shows p+1
 * dark bars in its top band), so a person opening a spooled page sees at
 * once which page it is and that it is whole.
 */
#ifndef ZARV_TESTPAGE_H
#define ZARV_TESTPAGE_H

#include <cstdint>
#include <vector>

namespace testpage {

// Raw RGB of page `page` (0-based), width x height x 3 bytes.
std::vector<uint8_t> rgb(int page, int width, int height);
// RGB of width x height pixels as a JPEG file in memory (baseline, or
// progressive); throws std::invalid_argument when the size does not match.
std::vector<uint8_t> encodeJpeg(const std::vector<uint8_t>& rgb, int width, int height, int quality = 90,
                                bool progressive = false);
// The same JPEG file with its frame header announcing another size, as a
// hostile scanner may send it: a few hundred bytes that claim any image.
std::vector<uint8_t> withAnnouncedSize(std::vector<uint8_t> jpeg, int width, int height);
// Page `page` as the scanner sends it: JPEG-encoded when `jpeg` (a viewable
// .jpg), raw RGB otherwise.
std::vector<uint8_t> page(int page, bool jpeg, int width = 320, int height = 240);

} // namespace testpage

#endif
