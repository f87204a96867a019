// Reads a fuzz input front to back: bytes, little-endian 16-bit numbers and
// runs of bytes, with zeros once the input is used up. The seeds in
// corpus/ are written in these terms (see make_seeds.py).
#ifndef ZARV_FUZZ_INPUT_H
#define ZARV_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace fuzzin {

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), left_(size) {}
    bool empty() const { return left_ == 0; }
    size_t left() const { return left_; }
    uint8_t byte()
    {
        if (left_ == 0)
            return 0;
        left_--;
        return *p_++;
    }
    uint16_t u16()
    {
        uint16_t lo = byte();
        return static_cast<uint16_t>(lo | byte() << 8);
    }
    std::vector<uint8_t> take(size_t n)
    {
        if (n > left_)
            n = left_;
        std::vector<uint8_t> v(p_, p_ + n);
        p_ += n;
        left_ -= n;
        return v;
    }

private:
    const uint8_t* p_;
    size_t left_;
};

// A property the code under test must keep; a violation is a finding.
#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);     \
            abort();                                                                      \
        }                                                                                 \
    } while (0)

// Whether `st` is one of the statuses the daemon's operations return.
inline bool knownStatus(int st)
{
    return st == 0 || (st >= 2 && st <= 6) || st == 9 || st == 10;
}

// Ends the process unless it runs in scripts/sandbox (a private /opt, /dev
// and network, whose process 1 is bwrap): the targets write into the scan
// directory, make device nodes and let the daemon's commands act.
void requireSandbox();

// Creates or removes the KW variant marker in the scan directory.
void setMarker(bool present);

} // namespace fuzzin

#endif
