/*
 * The SANE backend end to end: Debian's scanimage, unchanged, loads the zarv
 * backend through SANE's dll backend (SANE_CONFIG_DIR names a test
 * configuration, LD_LIBRARY_PATH the build's backend) and scans through the
 * real daemon from the simulated USB scanner (and the simulated network
 * scanner).
 *
 * Expected images are made here from what the scanner was given to send
 * (raw pages as they are, JPEG pages through libjpeg), and the files
 * scanimage writes are decoded here, so a wrong conversion in the backend
 * cannot hide behind the same conversion in the test.
 */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <sane/sane.h>

#include "daemon_fixture.h"
#include "scan_bed.h"
#include "netsim.h"
#include "procfs.h"
#include "program.h"
#include "test_pages.h"
#include "testpage.h"
#include "usbsim.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zarv::client::describe;
using zarv::e2e::Daemon;
using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;
using namespace zarv::testpages;

constexpr auto kWait = 5s;
constexpr auto kRunWait = 60s; // one scanimage run
constexpr uint16_t kVid = 0x1209;
constexpr uint16_t kPid = 0x0001;
constexpr const char* kSerial = "SANE0001";
constexpr const char* kDevice = "zarv:usb:1209:0001:SANE0001";
constexpr const char* kConfigDir = "/opt/sanecfg";
constexpr const char* kOutDir = "/opt/out";
constexpr uint8_t kCodeLock = 0x05;
constexpr uint8_t kCodeFeeder = 0x04;
constexpr uint8_t kCodeStart = 0x01;
constexpr uint8_t kCodeAbort = 0x0F;
constexpr uint8_t kCodeUnlock = 0x06;
constexpr uint8_t kCodeProperties = 0x03;

// 50.8 mm by 25.4 mm at 100 dpi: 200 by 100 pixels, whatever the rounding.
constexpr int kDpi = 100;
constexpr int kWidth = 200, kHeight = 100;
const std::vector<std::string> kArea = {"--resolution", "100", "-x", "50.8", "-y", "25.4"};

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- decoders of scanimage's output ----

std::optional<Image> readPnm(const std::string& path)
{
    std::string f = readText(path);
    if (f.size() < 2 || f[0] != 'P')
        return std::nullopt;
    Image img;
    char kind = f[1];
    img.channels = kind == '6' ? 3 : 1;
    img.depth = kind == '4' ? 1 : 8;
    size_t pos = 2;
    int fields[3] = {0, 0, 0};
    int need = kind == '4' ? 2 : 3;
    for (int i = 0; i < need; ++i) {
        for (;;) { // whitespace and comments
            while (pos < f.size() && std::isspace(static_cast<unsigned char>(f[pos])))
                ++pos;
            if (pos < f.size() && f[pos] == '#') {
                while (pos < f.size() && f[pos] != '\n')
                    ++pos;
                continue;
            }
            break;
        }
        size_t end = pos;
        while (end < f.size() && std::isdigit(static_cast<unsigned char>(f[end])))
            ++end;
        fields[i] = std::atoi(f.substr(pos, end - pos).c_str());
        pos = end;
    }
    ++pos; // the one whitespace byte before the data
    img.width = fields[0];
    img.height = fields[1];
    img.data.assign(f.begin() + static_cast<long>(std::min(pos, f.size())), f.end());
    return img;
}

// Baseline TIFF as scanimage writes it: one image, uncompressed strips.
std::optional<Image> readTiff(const std::string& path)
{
    std::string f = readText(path);
    if (f.size() < 8 || (f.compare(0, 2, "II") != 0 && f.compare(0, 2, "MM") != 0))
        return std::nullopt;
    bool big = f[0] == 'M';
    auto u16 = [&](size_t o) {
        if (o + 2 > f.size())
            return 0u;
        uint32_t a = uint8_t(f[o]), b = uint8_t(f[o + 1]);
        return big ? a << 8 | b : b << 8 | a;
    };
    auto u32 = [&](size_t o) {
        if (o + 4 > f.size())
            return 0u;
        return big ? u16(o) << 16 | u16(o + 2) : u16(o + 2) << 16 | u16(o);
    };
    size_t ifd = u32(4);
    uint32_t n = u16(ifd);
    Image img;
    uint32_t compression = 1, spp = 1, bps = 1;
    std::vector<uint32_t> offsets, counts;
    for (uint32_t i = 0; i < n; ++i) {
        size_t e = ifd + 2 + i * 12;
        uint32_t tag = u16(e), type = u16(e + 2), count = u32(e + 4);
        auto value = [&](uint32_t k) {
            size_t width = type == 3 ? 2 : 4;
            size_t at = count * width <= 4 ? e + 8 : u32(e + 8);
            return type == 3 ? u16(at + k * 2) : u32(at + k * 4);
        };
        switch (tag) {
        case 256:
            img.width = static_cast<int>(value(0));
            break;
        case 257:
            img.height = static_cast<int>(value(0));
            break;
        case 258:
            bps = value(0);
            break;
        case 259:
            compression = value(0);
            break;
        case 277:
            spp = value(0);
            break;
        case 273:
            for (uint32_t k = 0; k < count; ++k)
                offsets.push_back(value(k));
            break;
        case 279:
            for (uint32_t k = 0; k < count; ++k)
                counts.push_back(value(k));
            break;
        default:
            break;
        }
    }
    if (compression != 1 || offsets.size() != counts.size())
        return std::nullopt;
    img.channels = static_cast<int>(spp);
    img.depth = static_cast<int>(bps);
    for (size_t k = 0; k < offsets.size(); ++k)
        img.data.insert(img.data.end(), f.begin() + offsets[k], f.begin() + offsets[k] + counts[k]);
    return img;
}

usbsim::Page pageOf(Bytes data, int w = kWidth, int h = kHeight)
{
    return zarv::testpages::pageOf(std::move(data), w, h);
}

uint32_t le32(const Bytes& b, size_t o)
{
    return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | uint32_t(b[o + 3]) << 24;
}
uint16_t le16(const Bytes& b, size_t o)
{
    return static_cast<uint16_t>(b[o] | b[o + 1] << 8);
}

struct Outcome {
    int status = -1; // exit status; -1: did not end normally
    std::string out, err;
    long peakRssKb = 0; // the process's resident peak (its VmHWM)
};

class SaneE2E : public zarv::e2e::ScanBed
{
protected:
    void SetUp() override
    {
        dev = &addScanner(zarv::e2e::namedScannerConfig(kVid, kPid, u"SANE0001"));
        ASSERT_NO_FATAL_FAILURE(startDaemon());
        fs::create_directories(kConfigDir);
        fs::create_directories(kOutDir);
        writeConfig("# the test's scanner\nusb 0x1209 0x0001\n");
        std::ofstream(std::string(kConfigDir) + "/dll.conf") << "zarv\n";
    }

    void TearDown() override
    {
        ScanBed::TearDown();
        std::error_code ec;
        fs::remove_all(kOutDir, ec);
    }

    static void writeConfig(const std::string& text)
    {
        std::ofstream(std::string(kConfigDir) + "/zarv.conf", std::ios::trunc) << text;
    }

    // Starts scanimage with `args` in the output directory.
    static testprog::Program spawn(const std::vector<std::string>& args, const std::string& tag)
    {
        return spawnProgram(ZARV_SCANIMAGE_PATH, args, tag, kConfigDir, true);
    }

    // Starts a SANE program with SANE's configuration in `configDir` and the
    // build's backend on the library path.
    // `leakCheck`: a sanitizer build reports leaks of the process (those of
    // saned and of SANE's net backend are not ours to judge).
    static testprog::Program spawnProgram(const char* program, const std::vector<std::string>& args,
                                          const std::string& tag, const char* configDir,
                                          bool leakCheck = false,
                                          const std::vector<std::string>& extraEnv = {},
                                          int endSignal = SIGKILL)
    {
        std::vector<std::string> env = extraEnv; // first, so that they win over the defaults below
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.rfind("SANE_", 0) == 0 || v.rfind("LD_PRELOAD=", 0) == 0 ||
                v.rfind("LD_LIBRARY_PATH=", 0) == 0 || v.rfind("ASAN_OPTIONS=", 0) == 0)
                continue;
            env.push_back(v);
        }
        env.push_back(std::string("SANE_CONFIG_DIR=") + configDir);
        env.push_back(std::string("LD_LIBRARY_PATH=") + ZARV_SANE_BACKEND_DIR);
        env.push_back("SANE_DEBUG_ZARV=3");
#ifdef ZARV_SANITIZER_RUNTIME
        // scanimage is not instrumented: the sanitizer runtime of the
        // backend has to come first.
        env.push_back(std::string("LD_PRELOAD=") + ZARV_SANITIZER_RUNTIME);
        // A runaway allocation ends the run rather than the machine.
        env.push_back(
            std::string("ASAN_OPTIONS=verify_asan_link_order=0:hard_rss_limit_mb=1024:detect_leaks=") +
            (leakCheck ? "1" : "0"));
#else
        (void)leakCheck;
#endif
        testprog::ProgramOptions o;
        o.env = env;
        o.cwd = kOutDir;
        o.endSignal = endSignal;
        o.stdoutPath = std::string(kConfigDir) + "/" + tag + ".out";
        o.stderrPath = std::string(kConfigDir) + "/" + tag + ".err";
        testprog::Program run(program, args, o);
        EXPECT_TRUE(run.started()) << run.error();
        return run;
    }

    // Waits for the program to end, for at most `bound` (then it is killed
    // and the test fails).
    Outcome finish(testprog::Program& run, milliseconds bound = kRunWait)
    {
        Outcome r;
        if (!run.started())
            return r;
        auto st = run.wait(bound);
        if (!st) {
            run.end();
            ADD_FAILURE() << "the program did not end by itself within " << bound.count() << " ms";
        }
        r.status = testprog::exitCode(st);
        r.peakRssKb = run.peakRssKb();
        r.out = run.out();
        r.err = run.err();
        return r;
    }

    Outcome finish(testprog::Program&& run, milliseconds bound = kRunWait)
    {
        return finish(run, bound);
    }

    Outcome scanimage(const std::vector<std::string>& args, const std::string& tag = "run")
    {
        testprog::Program run = spawn(args, tag);
        return finish(run);
    }

    static std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b)
    {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }

    // The lock requests the scanner received.
    std::vector<Bytes> requests(uint8_t code) const
    {
        std::vector<Bytes> out;
        for (auto& r : dev->scanner().requests())
            if (r.size() > 2 && r[1] == 0x53 && r[2] == code)
                out.push_back(r);
        return out;
    }

    static void expectScanDirEmpty()
    {
        EXPECT_EQ(Daemon::scanDirEntries(), std::vector<std::string>{}) << "spool files left behind";
    }

    usbsim::Device* dev = nullptr;
};

TEST_F(SaneE2E, ListsTheScannerByItsStableName)
{
    Outcome r = scanimage({"-L"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("device `zarv:usb:1209:0001:SANE0001' is a Kelmot Q227 Scanner flatbed scanner"),
              std::string::npos)
        << r.out;

    // A vendor entry without a product finds it too, once; an entry for
    // another vendor finds nothing, and a bad line is skipped.
    writeConfig("usb 1209\nusb 0x1209 0x0001\nusb 0x9abc 0x0001\nbogus line\n");
    r = scanimage({"-L"}, "vendor");
    EXPECT_EQ(r.status, 0) << r.err;
    size_t first = r.out.find(kDevice);
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kDevice, first + 1), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("line 4: unknown entry"), std::string::npos) << r.err;
}

TEST_F(SaneE2E, OptionsShowTheirConstraintsAndFollowModeAndSource)
{
    Outcome r = scanimage({"-d", kDevice, "-A"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* line :
         {"--mode Lineart|Gray|Color [Color]", "--resolution 75|100|150|200|300|600|1200dpi [300]",
          "--source Flatbed|ADF|ADF Duplex [Flatbed]", "-l 0..215.9mm [0]", "-t 0..297mm [0]",
          "-x 0..215.9mm [215.9]", "-y 0..297mm [297]", "--brightness 0..100 (in steps of 1) [50]",
          "--contrast 0..100 (in steps of 1) [50]"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;

    // The feeder stops at 600 dpi; black and white has no contrast.
    r = scanimage({"-d", kDevice, "--resolution", "1200", "--source", "ADF", "--mode", "Lineart", "-A"},
                  "adf");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("--resolution 75|100|150|200|300|600dpi [600]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--contrast 0..100 (in steps of 1) [inactive]"), std::string::npos) << r.out;

    // On the KW variant the daemon asks the scanner for one side only.
    const std::string marker = std::string(zarv::e2e::kScanDir) + "/kw_ctrl.cfg";
    std::ofstream{marker};
    r = scanimage({"-d", kDevice, "-A"}, "kw");
    fs::remove(marker);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("--source Flatbed|ADF [Flatbed]"), std::string::npos) << r.out;
}

TEST_F(SaneE2E, BackendTestOfScanimagePasses)
{
    usbsim::ScanJob job;
    job.pages.push_back(pageOf(usbsim::testPageRgb(0, kWidth, kHeight)));
    dev->scanner().setJob(job);
    Outcome r = scanimage(with({"-d", kDevice, "-T"}, kArea));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("stepped read, 3 bytes... \tPASS"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("FAIL"), std::string::npos) << r.err;
    expectScanDirEmpty();
}

TEST_F(SaneE2E, ColourFlatbedScanEqualsTheScannersPageInEveryFormat)
{
    Bytes rgb = usbsim::testPageRgb(0, kWidth, kHeight);
    usbsim::ScanJob job;
    job.pages.push_back(pageOf(rgb));
    job.recordPayload = 1000; // records that end mid-line
    dev->scanner().setJob(job);
    Image want{kWidth, kHeight, 3, 8, rgb};

    struct Case {
        const char* format;
        const char* file;
        std::optional<Image> (*read)(const std::string&);
    } cases[] = {{"pnm", "a.pnm", readPnm}, {"png", "a.png", readPng}, {"tiff", "a.tiff", readTiff}};
    for (const auto& c : cases) {
        std::string file = std::string(kOutDir) + "/" + c.file;
        Outcome r = scanimage(with({"-d", kDevice, std::string("--format=") + c.format, "-o", file}, kArea),
                              c.format);
        EXPECT_EQ(r.status, 0) << c.format << ": " << r.err;
        expectImage(c.read(file), want, c.format);
    }
    // The lock asked for that area, colour, flatbed.
    auto locks = requests(kCodeLock);
    ASSERT_EQ(locks.size(), 3u);
    const Bytes& l = locks.back();
    EXPECT_EQ(l[8], 3) << "depth";
    EXPECT_EQ(le32(l, 12), uint32_t(kWidth));
    EXPECT_EQ(le32(l, 16), uint32_t(kHeight));
    EXPECT_EQ(le16(l, 28), kDpi);
    EXPECT_EQ(le16(l, 30), kDpi);
    EXPECT_EQ(l[32], 1) << "flatbed";
    expectScanDirEmpty();
}

TEST_F(SaneE2E, JpegPageIsDecodedIntoRawLines)
{
    Bytes jpeg = usbsim::encodeJpeg(usbsim::testPageRgb(1, kWidth, kHeight), kWidth, kHeight);
    usbsim::ScanJob job;
    job.pages.push_back(pageOf(jpeg));
    job.recordPayload = 700;
    dev->scanner().setJob(job);
    std::string file = std::string(kOutDir) + "/j.pnm";
    Outcome r = scanimage(with({"-d", kDevice, "-o", file}, kArea));
    EXPECT_EQ(r.status, 0) << r.err;
    expectImage(readPnm(file), decodeJpeg(jpeg), "JPEG page");
}

TEST_F(SaneE2E, GreyAndLineartScans)
{
    // 51.562 mm at 100 dpi: 203 pixels, so lines end inside a byte.
    constexpr int w = 203;
    const std::vector<std::string> area = {"--resolution", "100", "-x", "51.562", "-y", "25.4"};
    struct Case {
        const char* mode;
        Bytes page;
        Image want;
        uint8_t depth; // as the lock asks
    } cases[] = {
        {"Gray", greyPage(w, kHeight), {w, kHeight, 1, 8, greyPage(w, kHeight)}, 2},
        {"Lineart", lineartPage(w, kHeight), {w, kHeight, 1, 1, lineartPage(w, kHeight)}, 1},
    };
    for (auto& c : cases) {
        usbsim::ScanJob job;
        job.pages.push_back(pageOf(c.page, w));
        dev->scanner().setJob(job);
        std::string file = std::string(kOutDir) + "/" + c.mode + ".pnm";
        Outcome r = scanimage(with({"-d", kDevice, "--mode", c.mode, "-o", file}, area), c.mode);
        EXPECT_EQ(r.status, 0) << c.mode << ": " << r.err;
        expectImage(readPnm(file), c.want, c.mode);
        auto locks = requests(kCodeLock);
        ASSERT_FALSE(locks.empty());
        EXPECT_EQ(locks.back()[8], c.depth) << c.mode;
    }
    expectScanDirEmpty();
}

TEST_F(SaneE2E, FeederBatchGivesEachPageAndEndsOnTheEmptyFeeder)
{
    // Three sheets in the feeder. A scanner that feeds one sheet per job, as
    // asked, makes three jobs; one that sends the whole stack in one job
    // makes one, and its later pages serve the later starts. Either way the
    // feeder is empty after the third sheet.
    struct Case {
        const char* name;
        int pagesPerJob;
        size_t jobs;
    } cases[] = {{"sheet by sheet", 1, 3}, {"whole stack", 3, 1}};
    // The feeder scans one side (the properties' sources: flatbed and feeder).
    usbsim::Answer oneSided;
    oneSided.body = {1, 2, 0, 3, 24, 8, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x03, 0};
    dev->scanner().setDefault(kCodeProperties, oneSided);
    std::vector<Bytes> jpegs;
    for (int p = 0; p < 3; ++p)
        jpegs.push_back(usbsim::encodeJpeg(usbsim::testPageRgb(p, kWidth, kHeight), kWidth, kHeight));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t startsBefore = dev->scanner().scansStarted();
        size_t locksBefore = requests(kCodeLock).size();
        usbsim::Answer loaded, empty;
        loaded.reserved = 2; // ADF_STATUS_LOADED
        empty.reserved = 1;  // ADF_STATUS_EMPTY
        dev->scanner().setDefault(kCodeFeeder, empty);
        for (size_t j = 0; j < c.jobs; ++j)
            dev->scanner().script(kCodeFeeder, loaded);
        usbsim::ScanJob job;
        job.recordPayload = 2000;
        for (int p = 0; p < c.pagesPerJob; ++p)
            job.pages.push_back(pageOf(jpegs[static_cast<size_t>(p)]));
        if (c.pagesPerJob == 1) {
            // Each job holds at its start until the test has put the next
            // sheet in place for the job after it.
            job.fault = usbsim::ScanJob::Fault::Hold;
            job.faultAfter = 0;
        }
        dev->scanner().setJob(job);
        testprog::Program run =
            spawn(with({"-d", kDevice, "--source", "ADF", "--batch=page%d.pnm"}, kArea), "batch");
        if (c.pagesPerJob == 1) {
            for (size_t p = 0; p < 3; ++p) {
                ASSERT_TRUE(dev->scanner().waitForHold(kRunWait)) << "job " << p;
                if (p + 1 < 3) {
                    usbsim::ScanJob next = job;
                    next.pages[0] = pageOf(jpegs[p + 1]);
                    dev->scanner().setJob(next);
                }
                dev->scanner().release();
            }
        }
        Outcome r = finish(run);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("scanimage: sane_start: Document feeder out of documents"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("Batch terminated, 3 pages scanned"), std::string::npos) << r.err;
        for (int p = 0; p < 3; ++p)
            expectImage(readPnm(std::string(kOutDir) + "/page" + std::to_string(p + 1) + ".pnm"),
                        decodeJpeg(jpegs[static_cast<size_t>(p)]), "page " + std::to_string(p + 1));
        EXPECT_FALSE(fs::exists(std::string(kOutDir) + "/page4.pnm"));
        EXPECT_EQ(dev->scanner().scansStarted() - startsBefore, c.jobs);
        // Every lock asks the feeder for a single sheet.
        auto locks = requests(kCodeLock);
        ASSERT_EQ(locks.size() - locksBefore, c.jobs);
        for (size_t i = locksBefore; i < locks.size(); ++i)
            EXPECT_EQ(locks[i][32], 4) << "feeder, single page";
        expectScanDirEmpty();
        std::error_code ec;
        for (int p = 1; p <= 3; ++p)
            fs::remove(std::string(kOutDir) + "/page" + std::to_string(p) + ".pnm", ec);
    }
}

TEST_F(SaneE2E, EmptyFeederAnswersNoDocsWithoutStartingAScan)
{
    usbsim::Answer empty;
    empty.reserved = 1; // ADF_STATUS_EMPTY
    dev->scanner().setDefault(kCodeFeeder, empty);
    dev->scanner().setJob(usbsim::makeTestJob(1, false, kWidth, kHeight));
    Outcome r = scanimage(with({"-d", kDevice, "--source", "ADF", "--batch=page%d.pnm"}, kArea));
    EXPECT_NE(r.err.find("Document feeder out of documents"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(std::string(kOutDir) + "/page1.pnm"));
    EXPECT_TRUE(requests(kCodeStart).empty());
}

TEST_F(SaneE2E, InterruptMidPageAbortsTheJobAndTheNextScanWorks)
{
    // The scanner stops mid-page, or goes on sending while the interrupt
    // comes (what the killed job had not read is still on its way).
    struct Case {
        const char* name;
        bool hold;
    } cases[] = {{"scanner holding", true}, {"records flowing", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t abortsBefore = requests(kCodeAbort).size();
        usbsim::ScanJob job;
        job.pages.push_back(pageOf(usbsim::testPageRgb(0, kWidth, kHeight)));
        job.recordPayload = 1000;
        if (c.hold) {
            job.fault = usbsim::ScanJob::Fault::Hold;
            job.faultAfter = 10;
        } else {
            job.recordDelay = 20ms; // 60 records: a second or so
        }
        dev->scanner().setJob(job);
        testprog::Program run =
            spawn(with({"-d", kDevice, "-o", std::string(kOutDir) + "/cut.pnm"}, kArea), "cut");
        if (c.hold) {
            ASSERT_TRUE(dev->scanner().waitForHold(kRunWait)) << "the scan did not reach mid-page";
        } else {
            // Mid-page: the page's spool file has some of its data.
            ASSERT_TRUE(zarv::e2e::waitUntil(
                [] {
                    for (const auto& e : fs::directory_iterator(zarv::e2e::kScanDir))
                        if (e.is_regular_file() && e.file_size() >= 5000)
                            return true;
                    return false;
                },
                kRunWait));
        }
        ASSERT_EQ(Daemon::scanDirEntries().size(), 1u) << "the page's spool file";
        ::kill(run.pid(), SIGINT);
        Outcome r = finish(run);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("received signal 2"), std::string::npos) << r.err;
        EXPECT_EQ(requests(kCodeAbort).size(), abortsBefore + 1) << "the scanner was told to abort";
        EXPECT_TRUE(zarv::e2e::waitUntil([] { return Daemon::scanDirEntries().empty(); }, kWait));
        expectScanDirEmpty();
        EXPECT_TRUE(daemon->dataProcesses().empty()) << "the job's data process survived";

        Bytes rgb = usbsim::testPageRgb(2, kWidth, kHeight);
        usbsim::ScanJob next;
        next.pages.push_back(pageOf(rgb));
        dev->scanner().setJob(next);
        std::string file = std::string(kOutDir) + "/next.pnm";
        r = scanimage(with({"-d", kDevice, "-o", file}, kArea), "next");
        EXPECT_EQ(r.status, 0) << r.err;
        expectImage(readPnm(file), Image{kWidth, kHeight, 3, 8, rgb}, "the scan after the interrupt");
        expectScanDirEmpty();
    }
}

TEST_F(SaneE2E, SanedSharesTheScannerOverTheNetwork)
{
    // saned serves the test's SANE configuration (the zarv backend) on
    // 127.0.0.1; scanimage reaches it through SANE's net backend.
    constexpr uint16_t kSanedPort = 6566;
    constexpr const char* kNetConfigDir = "/opt/netcfg";
    std::ofstream(std::string(kConfigDir) + "/saned.conf") << "127.0.0.1\n";
    fs::create_directories(kNetConfigDir);
    std::ofstream(std::string(kNetConfigDir) + "/dll.conf") << "net\n";
    std::ofstream(std::string(kNetConfigDir) + "/net.conf") << "connect_timeout = 10\n127.0.0.1\n";
    Bytes rgb = usbsim::testPageRgb(1, kWidth, kHeight);
    usbsim::ScanJob job;
    job.pages.push_back(pageOf(rgb));
    dev->scanner().setJob(job);

    // Asked to stop when the test ends, then killed after the wait.
    testprog::Program saned =
        spawnProgram(ZARV_SANED_PATH, {"-l", "-e", "-b", "127.0.0.1", "-p", std::to_string(kSanedPort)},
                     "saned", kConfigDir, false, {}, SIGTERM);
    ASSERT_TRUE(saned.started());
    ASSERT_TRUE(zarv::e2e::waitUntil([&] { return zarv::e2e::listeningOn(kSanedPort); }, kWait))
        << "saned does not listen";

    const std::string name = std::string("net:127.0.0.1:") + kDevice;
    testprog::Program list = spawnProgram(ZARV_SCANIMAGE_PATH, {"-L"}, "net-list", kNetConfigDir);
    Outcome r = finish(list);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("device `" + name + "' is a Kelmot Q227 Scanner flatbed scanner"), std::string::npos)
        << r.out << r.err;

    std::string file = std::string(kOutDir) + "/net.pnm";
    testprog::Program scan =
        spawnProgram(ZARV_SCANIMAGE_PATH, with({"-d", name, "-o", file}, kArea), "net-scan", kNetConfigDir);
    r = finish(scan);
    EXPECT_EQ(r.status, 0) << r.err;
    expectImage(readPnm(file), Image{kWidth, kHeight, 3, 8, rgb}, "the page through saned");
    expectScanDirEmpty();
}

TEST_F(SaneE2E, ListsConfiguredNetworkScannersThatAnswer)
{
    // One network scanner answers on 127.0.0.2; nobody is at 127.0.0.9.
    netsim::Scanner scanner("127.0.0.2");
    writeConfig("usb 0x1209 0x0001\nnet 127.0.0.2\nnet 127.0.0.9\n");
    Outcome r = scanimage({"-L"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("device `zarv:net:127.0.0.2' is a Kelmot network scanner flatbed scanner"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(kDevice), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("127.0.0.9"), std::string::npos) << r.out;
    EXPECT_GE(scanner.connectionCount(netsim::kHttpPort), 1u) << "the capabilities were asked for";

    // Its options are there.
    r = scanimage({"-d", "zarv:net:127.0.0.2", "-A"}, "net-options");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("--mode Lineart|Gray|Color"), std::string::npos) << r.out;
}

TEST_F(SaneE2E, NetworkScannerScansInColourAndPassesTheBackendTest)
{
    netsim::Scanner scanner("127.0.0.2");
    writeConfig("net 127.0.0.2\n");
    const std::string device = "zarv:net:127.0.0.2";
    Bytes rgb = usbsim::testPageRgb(0, kWidth, kHeight);
    // No page marker: the job's first record opens page 0 and carries the
    // page's first block. Blocks end mid-line.
    netsim::DataJob job;
    for (size_t at = 0; at < rgb.size(); at += 1000) {
        size_t end = std::min(at + 1000, rgb.size());
        job.data(Bytes(rgb.begin() + static_cast<long>(at), rgb.begin() + static_cast<long>(end)));
    }
    scanner.scriptData(job.done());
    std::string file = std::string(kOutDir) + "/net.pnm";
    Outcome r = scanimage(with({"-d", device, "--format=pnm", "-o", file}, kArea), "net-scan");
    EXPECT_EQ(r.status, 0) << r.err;
    expectImage(readPnm(file), Image{kWidth, kHeight, 3, 8, rgb}, "the network scanner's page");
    EXPECT_EQ(scanner.connectionCount(netsim::kDataPort), 1u) << "one job, one data connection";
    EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
    expectScanDirEmpty();

    // scanimage's own test: every start is a job of its own, some of them
    // cancelled mid-page.
    for (int i = 0; i < 16; ++i)
        scanner.scriptData(netsim::pagesJob({rgb}, 1000));
    r = scanimage(with({"-d", device, "-T"}, kArea), "net-test");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("stepped read, 3 bytes... \tPASS"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("FAIL"), std::string::npos) << r.err;
    EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
    expectScanDirEmpty();
}

TEST_F(SaneE2E, ScannerFailuresReachTheFrontEndAsTheirStatus)
{
    struct Case {
        const char* name;
        usbsim::ScanJob::Fault fault; // mid-page, after two data records
        bool lockBusy;                // the scanner refuses the lock as busy
        const char* call;             // the SANE call that fails
        const char* message;          // scanimage's text for the status
    } cases[] = {
        {"jam", usbsim::ScanJob::Fault::Jam, false, "sane_read", "Document feeder jammed"},
        {"cancel", usbsim::ScanJob::Fault::Cancel, false, "sane_read", "Operation was canceled"},
        {"memory", usbsim::ScanJob::Fault::OutOfMemory, false, "sane_read", "Out of memory"},
        {"busy", usbsim::ScanJob::Fault::None, true, "sane_start", "Device busy"},
    };
    for (const auto& c : cases) {
        usbsim::ScanJob job;
        job.pages.push_back(pageOf(usbsim::testPageRgb(0, kWidth, kHeight)));
        job.recordPayload = 1000;
        job.fault = c.fault;
        job.faultAfter = 2;
        dev->scanner().setJob(job);
        if (c.lockBusy)
            dev->scanner().script(kCodeLock, usbsim::Answer::withFlags(0x88));
        Outcome r = scanimage(with({"-d", kDevice, "-o", std::string(kOutDir) + "/f.pnm"}, kArea), c.name);
        EXPECT_NE(r.status, 0) << c.name;
        std::string said = std::string("scanimage: ") + c.call + ": " + c.message;
        EXPECT_NE(r.err.find(said), std::string::npos) << c.name << ":\n" << r.err;
        expectScanDirEmpty();
    }
    // The busy lock started no scan.
    EXPECT_EQ(dev->scanner().scansStarted(), 3u);
}

TEST_F(SaneE2E, OneFeederPageEndsItsJobWithoutAnAbort)
{
    // scanimage without --batch takes one page and cancels. A job of one
    // sheet has ended by then, so nothing is aborted mid-stream and the
    // scanner is in step for the next scan.
    usbsim::ScanJob job;
    job.pages.push_back(pageOf(usbsim::testPageRgb(0, kWidth, kHeight)));
    dev->scanner().setJob(job);
    for (const char* tag : {"first", "second"}) {
        std::string file = std::string(kOutDir) + "/" + tag + ".pnm";
        Outcome r = scanimage(with({"-d", kDevice, "--source", "ADF", "-o", file}, kArea), tag);
        EXPECT_EQ(r.status, 0) << tag << ": " << r.err;
        expectImage(readPnm(file), Image{kWidth, kHeight, 3, 8, job.pages[0].data}, tag);
    }
    EXPECT_TRUE(requests(kCodeAbort).empty());
    EXPECT_EQ(requests(kCodeUnlock).size(), 2u) << "each job unlocked";
    expectScanDirEmpty();
}

TEST_F(SaneE2E, ShortSheetIsFilledWithWhiteAndSaysSo)
{
    // The scanner ends the page after half its lines: the rest is white,
    // and the run succeeds.
    Bytes half = usbsim::testPageRgb(0, kWidth, kHeight / 2);
    usbsim::ScanJob job;
    job.pages.push_back(pageOf(half));
    dev->scanner().setJob(job);
    std::string file = std::string(kOutDir) + "/half.pnm";
    // Debug level 1: failures and what the user should know of, such as this.
    Outcome r = finish(spawnProgram(ZARV_SCANIMAGE_PATH, with({"-d", kDevice, "-o", file}, kArea), "half",
                                    kConfigDir, true, {"SANE_DEBUG_ZARV=1"}));
    EXPECT_EQ(r.status, 0) << r.err;
    Bytes want = half;
    want.resize(static_cast<size_t>(kWidth) * kHeight * 3, 0xFF);
    expectImage(readPnm(file), Image{kWidth, kHeight, 3, 8, want}, "the short sheet");
    EXPECT_NE(
        r.err.find("[zarv] page 0 ended " + std::to_string(half.size()) + " bytes short; filled with white"),
        std::string::npos)
        << r.err;

    expectScanDirEmpty();
}

TEST_F(SaneE2E, OpeningTheDefaultScannerKeepsTheListTheFrontEndHolds)
{
    // The backend loaded as a front end loads it: the list it gave stays
    // valid until the front end asks for the next one.
    ::setenv("SANE_CONFIG_DIR", kConfigDir, 1);
    void* lib = ::dlopen(ZARV_SANE_BACKEND_DIR "/libsane-zarv.so.1", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    auto sym = [&](const char* name) { return ::dlsym(lib, name); };
    auto init = reinterpret_cast<SANE_Status (*)(SANE_Int*, SANE_Auth_Callback)>(sym("sane_zarv_init"));
    auto list =
        reinterpret_cast<SANE_Status (*)(const SANE_Device***, SANE_Bool)>(sym("sane_zarv_get_devices"));
    auto open = reinterpret_cast<SANE_Status (*)(SANE_String_Const, SANE_Handle*)>(sym("sane_zarv_open"));
    auto close = reinterpret_cast<void (*)(SANE_Handle)>(sym("sane_zarv_close"));
    auto exit = reinterpret_cast<void (*)()>(sym("sane_zarv_exit"));
    ASSERT_TRUE(init && list && open && close && exit);
    ASSERT_EQ(init(nullptr, nullptr), SANE_STATUS_GOOD);
    const SANE_Device** devices = nullptr;
    ASSERT_EQ(list(&devices, SANE_FALSE), SANE_STATUS_GOOD);
    ASSERT_NE(devices[0], nullptr);
    const SANE_Device* first = devices[0];
    const char* held = first->name; // as a front end keeps it
    const std::string name = held;
    SANE_Handle h = nullptr;
    EXPECT_EQ(open("", &h), SANE_STATUS_GOOD);
    ASSERT_EQ(devices[0], first);
    ASSERT_EQ(first->name, held) << "the list was rebuilt under the front end";
    EXPECT_EQ(std::string(held), name);
    EXPECT_EQ(devices[1], nullptr);
    if (h)
        close(h);
    exit();
    ::dlclose(lib);
}

// Whether process `pid` has a file named `name` open.
bool holdsOpen(pid_t pid, const std::string& name)
{
    for (auto& [fd, target] : procfs::descriptors(pid))
        if (fs::path(target).filename() == name)
            return true;
    return false;
}

TEST_F(SaneE2E, SpoolFileLeftAfterItsDeleteEndsThePageWithAnIoError)
{
    // The daemon cannot delete a directory that holds a file: once the
    // page's data is spooled and scanimage reads it, its spool file is
    // swapped for one. The page itself is whole (the backend reads on from
    // the file it has open).
    usbsim::ScanJob job;
    job.pages.push_back(pageOf(usbsim::testPageRgb(0, kWidth, kHeight)));
    job.recordPayload = 1000;
    job.fault = usbsim::ScanJob::Fault::Hold;
    job.faultAfter = job.pages[0].data.size() / job.recordPayload; // before the page's end
    dev->scanner().setJob(job);
    testprog::Program run =
        spawn(with({"-d", kDevice, "-o", std::string(kOutDir) + "/left.pnm"}, kArea), "left");
    ASSERT_TRUE(dev->scanner().waitForHold(kRunWait)) << "the scan did not reach the page's end";
    auto entries = Daemon::scanDirEntries();
    ASSERT_EQ(entries.size(), 1u) << "the page's spool file";
    const std::string spool = std::string(zarv::e2e::kScanDir) + "/" + entries[0];
    EXPECT_TRUE(zarv::e2e::waitUntil([&] { return holdsOpen(run.pid(), entries[0]); }, kWait))
        << "scanimage reads it";
    fs::remove(spool);
    fs::create_directory(spool);
    std::ofstream(spool + "/keep") << "x";
    dev->scanner().release();

    Outcome r = finish(run);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("scanimage: sane_read: Error during device I/O"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(entries[0] + " is still there after its delete"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_directory(spool));
    std::error_code ec;
    fs::remove_all(spool, ec);
    expectScanDirEmpty();
}

TEST_F(SaneE2E, PageAnnouncingMorePixelsThanAskedEndsWithAnIoErrorInLittleMemory)
{
    // A network scanner's page: a progressive JPEG of a few hundred bytes
    // whose header claims 65500 x 65500 pixels (decoding it would take some
    // 25 GB of coefficients), where the scan asked for 200 x 100.
    constexpr long kMaxPeakKb = 100 * 1024;
    const Bytes bomb = testpage::withAnnouncedSize(
        testpage::encodeJpeg(usbsim::testPageRgb(0, 16, 16), 16, 16, 90, true), 65500, 65500);
    ASSERT_LT(bomb.size(), 1000u);
    netsim::Scanner scanner("127.0.0.2");
    writeConfig("net 127.0.0.2\n");
    scanner.scriptData(netsim::pagesJob({bomb}, 1000));
    testprog::Program run =
        spawn(with({"-d", "zarv:net:127.0.0.2", "-o", std::string(kOutDir) + "/bomb.pnm"}, kArea), "bomb");
#ifndef ZARV_SANITIZER_RUNTIME
    // Should the page be decoded after all, the run ends at 1 GB rather
    // than the machine (the sanitizer build has its own limit).
    rlimit as{1L << 30, 1L << 30};
    EXPECT_EQ(::prlimit(run.pid(), RLIMIT_AS, &as, nullptr), 0) << std::strerror(errno);
#endif
    Outcome r = finish(run);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("scanimage: sane_read: Error during device I/O"), std::string::npos) << r.err;
    EXPECT_GT(r.peakRssKb, 0);
    EXPECT_LT(r.peakRssKb, kMaxPeakKb);
    EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
    expectScanDirEmpty();

    // zarvscan only copies pages: it hands on the same bytes.
    scanner.scriptData(netsim::pagesJob({bomb}, 1000));
    const std::string copy = std::string(kOutDir) + "/z-1.jpg";
    testprog::Program zarvscan = spawnProgram(
        ZARV_ZARVSCAN_PATH, {"scan", "--net", "127.0.0.2", "-o", std::string(kOutDir) + "/z-%d.jpg"},
        "zarvscan", kConfigDir);
    r = finish(zarvscan);
    EXPECT_EQ(r.status, 0) << r.err;
    Bytes withDpi = bomb; // the JFIF density it lacks set to the scan's 300 dpi
    const uint8_t dpi[] = {1, 300 >> 8, 300 & 0xFF, 300 >> 8, 300 & 0xFF};
    std::copy(std::begin(dpi), std::end(dpi), withDpi.begin() + 13);
    EXPECT_EQ(readText(copy), std::string(withDpi.begin(), withDpi.end()));
    expectScanDirEmpty();
}

// ---- a scanner that scans its document ----

// A grey JPEG file decoded as one channel (decodeJpeg gives three equal ones).
Image decodeGreyJpeg(const Bytes& jpeg)
{
    Image rgb = decodeJpeg(jpeg);
    Image grey{rgb.width, rgb.height, 1, 8, {}};
    for (size_t i = 0; i < rgb.data.size(); i += 3)
        grey.data.push_back(rgb.data[i]);
    return grey;
}

// Edges at whole pixels: 25.4 mm is 150 pixels at 150 dpi.
TEST_F(SaneE2E, ChosenAreaAtChosenResolutionIsThatPartOfTheDocument)
{
    dev->scanner().loadDocument({});
    const std::vector<std::string> area = {"--resolution", "150", "-l",   "25.4", "-t",
                                           "50.8",         "-x",  "25.4", "-y",   "12.7"};
    testpage::Scan lineart = testpage::areaScan(1, 150, 150, 300, 150, 75);
    testpage::Scan grey = testpage::areaScan(8, 150, 150, 300, 150, 75);
    testpage::Scan colour = testpage::areaScan(24, 150, 150, 300, 150, 75);
    colour.brightness = 70, colour.contrast = 30;
    struct Case {
        const char* mode;
        std::vector<std::string> levels;
        Image want; // lineart comes raw, grey and colour as JPEG files the backend decodes
    } cases[] = {
        {"Lineart", {}, {150, 75, 1, 1, testpage::raw(lineart)}},
        {"Gray", {}, decodeGreyJpeg(testpage::jpeg(grey, testpage::kDefaultQuality))},
        {"Color",
         {"--brightness", "70", "--contrast", "30"},
         decodeJpeg(testpage::jpeg(colour, testpage::kDefaultQuality))},
    };
    for (const Case& c : cases) {
        std::string file = std::string(kOutDir) + "/" + c.mode + ".pnm";
        Outcome r =
            scanimage(with(with({"-d", kDevice, "--mode", c.mode, "-o", file}, area), c.levels), c.mode);
        EXPECT_EQ(r.status, 0) << c.mode << ": " << r.err;
        expectImage(readPnm(file), c.want, c.mode);
    }
    expectScanDirEmpty();
}

TEST_F(SaneE2E, FeederBatchEndsWithTheStack)
{
    // Three sheets of a one-sided scanner; two sheets of a duplex scanner
    // (pages 1 to 4 printed on them) on both sides or on their fronts only,
    // USB and network, also on the KW variant, where the daemon asks a USB
    // scanner for one side (and contrast 0): the pages asked for, in order,
    // then the end of the batch.
    struct Case {
        const char* name;
        testpage::Stack stack;
        const char* source;
        std::vector<int> printed; // the printed page of each page scanned
        bool kw = false, network = false;
    } cases[] = {{"one-sided", {3, false}, "ADF", {1, 2, 3}},
                 {"duplex, both sides", {2, true}, "ADF Duplex", {1, 2, 3, 4}},
                 {"duplex, fronts", {2, true}, "ADF", {1, 3}},
                 {"duplex, KW variant", {2, true}, "ADF", {1, 3}, true},
                 {"network duplex, both sides", {2, true}, "ADF Duplex", {1, 2, 3, 4}, false, true},
                 {"network duplex, fronts", {2, true}, "ADF", {1, 3}, false, true}};
    const std::string marker = std::string(zarv::e2e::kScanDir) + "/kw_ctrl.cfg";
    netsim::Scanner net("127.0.0.2");
    writeConfig("usb 0x1209 0x0001\nnet 127.0.0.2\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kw)
            std::ofstream{marker};
        usbsim::Document doc;
        doc.stack = c.stack;
        dev->scanner().loadDocument(doc);
        netsim::Document netDoc;
        netDoc.stack = c.stack;
        net.loadDocument(netDoc);
        std::string dir = std::string(kOutDir) + "/batch";
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The top of each sheet, with its page number: 600 by 100 pixels at 75 dpi.
        Outcome r = scanimage({"-d", c.network ? "zarv:net:127.0.0.2" : kDevice, "--source", c.source, "--mode",
                               "Lineart", "--resolution", "75", "-x", "203.2", "-y", "33.8667",
                               "--batch=" + dir + "/sheet-%d.pnm"});
        fs::remove(marker);
        EXPECT_EQ(r.status, 0) << r.err;
        int pages = static_cast<int>(c.printed.size());
        EXPECT_NE(r.err.find("Batch terminated, " + std::to_string(pages) + " pages scanned"), std::string::npos)
            << r.err;
        for (int p = 1; p <= pages; ++p) {
            testpage::Scan top = testpage::areaScan(1, 75, 0, 0, 600, 100);
            top.page = c.printed[static_cast<size_t>(p - 1)];
            top.contrast = c.kw ? 0 : top.contrast;
            expectImage(readPnm(dir + "/sheet-" + std::to_string(p) + ".pnm"), {600, 100, 1, 1, testpage::raw(top)},
                        "sheet " + std::to_string(p));
        }
        if (!c.network) {
            EXPECT_EQ(dev->scanner().sheetsLeft(), 0);
        }
        expectScanDirEmpty();
    }
}

// A daemon that takes connections and never answers: a listening socket
// nobody accepts on.
struct HungDaemon {
    int fd = -1;
    HungDaemon()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(zarv::client::kDaemonPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
            ADD_FAILURE() << "cannot listen on the daemon's port: " << std::strerror(errno);
            ::close(fd);
            fd = -1;
        }
    }
    ~HungDaemon()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

TEST_F(SaneE2E, ListingEndsInBoundedTimeWhateverTheDaemonAndScannersDo)
{
    // Scanners at 127.0.0.3 to .5 are switched on but answer nothing; the
    // one at 127.0.0.2 answers.
    netsim::Scanner answering("127.0.0.2");
    std::vector<std::unique_ptr<netsim::Scanner>> silent;
    for (const char* ip : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
        silent.push_back(std::make_unique<netsim::Scanner>(ip));
        silent.back()->setHttpDefault(netsim::HttpKind::Capabilities, netsim::Reply::silence());
    }
    writeConfig("usb 0x1209 0x0001\nnet 127.0.0.3\nnet 127.0.0.2\nnet 127.0.0.4\nnet 127.0.0.5\n");

    // The daemon runs: the silent scanners are asked at once and left out
    // after the listing's bound; the others are listed.
    Outcome r = finish(spawn({"-L"}, "silent"), 6s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(kDevice), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("zarv:net:127.0.0.2"), std::string::npos) << r.out;
    for (const char* ip : {"127.0.0.3", "127.0.0.4", "127.0.0.5"})
        EXPECT_EQ(r.out.find(ip), std::string::npos) << r.out;

    // Nobody listens: no wait for a daemon that may come.
    daemon->stop();
    r = finish(spawn({"-L"}, "stopped"), 500ms);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("zarv:"), std::string::npos) << r.out;

    // A daemon that takes the connections and answers nothing.
    HungDaemon hung;
    r = finish(spawn({"-L"}, "hung"), 6s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("zarv:"), std::string::npos) << r.out;
    r = finish(spawn({"-d", kDevice, "-A"}, "hung-open"), 20s);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("open of device " + std::string(kDevice) + " failed"), std::string::npos) << r.err;
}

TEST_F(SaneE2E, OptionsFollowWhatTheScannerSaysItCanDo)
{
    // A legal-size duplex network scanner of 100 to 600 dpi that has no
    // colour, and a USB scanner whose properties name its feeder alone.
    netsim::Scanner scanner("127.0.0.2");
    scanner.setCapabilities("DUPLEX=true\r\nCOLOR=GRAY\r\nMINRES=100\r\nMAXRES=600\r\nWIDTH_FORMAT=1\r\n"
                            "FAMILY=3\r\nPERMPROFILES=false\r\nPROFILE=ENABLED\r\nMAX_WIDTH=2550\r\n"
                            "MAX_HEIGHT=4200\r\nBASIC_RESOLUTION=300\r\n");
    usbsim::Answer props; // as the scanner's own answer, sources 0x02
    props.body = {1, 2, 0, 3, 24, 8, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x66, 0x55, 0x02, 0};
    dev->scanner().setDefault(0x03, props);
    writeConfig("usb 0x1209 0x0001\nnet 127.0.0.2\n");
    struct Case {
        const char* device;
        std::vector<std::string> lines;
    } cases[] = {
        {"zarv:net:127.0.0.2",
         {"--mode Lineart|Gray [Gray]", "--resolution 100|150|200|300|600dpi [300]",
          "--source Flatbed|ADF|ADF Duplex [Flatbed]", "-x 0..215.9mm [215.9]", "-y 0..355.6mm [355.6]"}},
        {kDevice, {"--mode Lineart|Gray|Color [Color]", "--source ADF [ADF]", "-y 0..297mm [297]"}},
    };
    for (const auto& c : cases) {
        Outcome r = scanimage({"-d", c.device, "-A"}, "options");
        ASSERT_EQ(r.status, 0) << c.device << ": " << r.err;
        for (const auto& line : c.lines)
            EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
    }
}

TEST_F(SaneE2E, JobWithoutAPageFailsTheStartAndLeavesNoSpoolFile)
{
    // The flatbed always has a page: a job without one is a fault of the
    // scanner. An empty feeder is no fault. A network job's first record
    // opens page 0 even when it ends the job, so the daemon made a file.
    netsim::Scanner scanner("127.0.0.2");
    scanner.setFeederStatus('2'); // loaded
    writeConfig("usb 0x1209 0x0001\nnet 127.0.0.2\n");
    struct Case {
        const char* device;
        const char* source;
        const char* message;
    } cases[] = {
        {kDevice, "Flatbed", "scanimage: sane_start: Error during device I/O"},
        {kDevice, "ADF", "scanimage: sane_start: Document feeder out of documents"},
        {"zarv:net:127.0.0.2", "Flatbed", "scanimage: sane_start: Error during device I/O"},
        {"zarv:net:127.0.0.2", "ADF", "scanimage: sane_start: Document feeder out of documents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device) + " " + c.source);
        dev->scanner().setJob(usbsim::ScanJob{});
        scanner.scriptData(netsim::DataJob().done());
        Outcome r = scanimage(
            with({"-d", c.device, "--source", c.source, "-o", std::string(kOutDir) + "/none.pnm"}, kArea),
            "none");
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
        expectScanDirEmpty();
    }
}

TEST_F(SaneE2E, CancelDuringANetworkStartAbortsTheJobItStarted)
{
    // The scanner holds its answer to the start; scanimage is interrupted
    // meanwhile, and the job the answer starts is aborted at once.
    netsim::Scanner scanner("127.0.0.2");
    writeConfig("net 127.0.0.2\n");
    netsim::Reply held;
    held.segments.push_back({netsim::httpResponse("RESULT=0\r\n"), 0ms, true});
    scanner.scriptHttp(netsim::HttpKind::ScanStart, held);
    scanner.scriptData(netsim::pagesJob({usbsim::testPageRgb(0, kWidth, kHeight)}, 1000).pause(3s));
    testprog::Program run =
        spawn(with({"-d", "zarv:net:127.0.0.2", "-o", std::string(kOutDir) + "/c.pnm"}, kArea), "cancel");
    auto asked = [&](netsim::HttpKind kind) {
        auto reqs = scanner.httpRequests();
        return std::any_of(reqs.begin(), reqs.end(),
                           [&](const netsim::HttpRequest& q) { return q.kind == kind; });
    };
    ASSERT_TRUE(zarv::e2e::waitUntil([&] { return asked(netsim::HttpKind::ScanStart); }, kRunWait));
    ::kill(run.pid(), SIGINT);
    scanner.release();
    Outcome r = finish(run);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("scanimage: sane_start: Operation was cancel"), std::string::npos) << r.err;
    EXPECT_TRUE(asked(netsim::HttpKind::ScanAbort)) << "the scanner was told to abort";
    EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
    expectScanDirEmpty();
}

TEST_F(SaneE2E, ScannersOfOneModelWithoutSerialNumbersGetNamesOfTheirOwn)
{
    std::vector<usbsim::Device*> plain;
    for (int address : {3, 4}) {
        usbsim::DeviceConfig config;
        config.address = address;
        config.manufacturer = u"Kelmot";
        config.product = u"Q227 Scanner";
        plain.push_back(&bus->add(config));
        plain.back()->scanner().setJob(usbsim::makeTestJob(1, false, kWidth, kHeight));
    }
    Outcome r = scanimage({"-L"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string first = "zarv:usb:1209:0001:", second = "zarv:usb:1209:0001:#2";
    EXPECT_NE(r.out.find("`" + first + "'"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("`" + second + "'"), std::string::npos) << r.out;

    // Each name scans from a scanner of its own.
    std::vector<size_t> starts;
    for (const auto& name : {first, second}) {
        r = scanimage(with({"-d", name, "-o", std::string(kOutDir) + "/p.pnm"}, kArea), "scan");
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        starts.push_back(plain[0]->scanner().scansStarted());
    }
    EXPECT_EQ(plain[0]->scanner().scansStarted() + plain[1]->scanner().scansStarted(), 2u);
    EXPECT_EQ(plain[0]->scanner().scansStarted(), 1u);
    EXPECT_EQ(dev->scanner().scansStarted(), 0u);
    expectScanDirEmpty();
}

// The backend loaded into this process as a front end loads it, for the
// calls whose order a front end program cannot be made to keep.
struct LoadedBackend {
    void* lib = nullptr;
    SANE_Status (*init)(SANE_Int*, SANE_Auth_Callback) = nullptr;
    void (*exit)() = nullptr;
    SANE_Status (*open)(SANE_String_Const, SANE_Handle*) = nullptr;
    void (*close)(SANE_Handle) = nullptr;
    const SANE_Option_Descriptor* (*describe)(SANE_Handle, SANE_Int) = nullptr;
    SANE_Status (*control)(SANE_Handle, SANE_Int, SANE_Action, void*, SANE_Int*) = nullptr;
    SANE_Status (*start)(SANE_Handle) = nullptr;
    SANE_Status (*read)(SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*) = nullptr;
    void (*cancel)(SANE_Handle) = nullptr;

    bool load(const char* configDir)
    {
        ::setenv("SANE_CONFIG_DIR", configDir, 1);
        lib = ::dlopen(ZARV_SANE_BACKEND_DIR "/libsane-zarv.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            ADD_FAILURE() << ::dlerror();
            return false;
        }
        bind(init, "sane_zarv_init"), bind(exit, "sane_zarv_exit"), bind(open, "sane_zarv_open");
        bind(close, "sane_zarv_close"), bind(describe, "sane_zarv_get_option_descriptor");
        bind(control, "sane_zarv_control_option"), bind(start, "sane_zarv_start");
        bind(read, "sane_zarv_read"), bind(cancel, "sane_zarv_cancel");
        return init && exit && open && close && describe && control && start && read && cancel &&
               init(nullptr, nullptr) == SANE_STATUS_GOOD;
    }
    template <class F> void bind(F& f, const char* name) { f = reinterpret_cast<F>(::dlsym(lib, name)); }
    ~LoadedBackend()
    {
        if (!lib)
            return;
        if (exit)
            exit();
        ::dlclose(lib);
    }

    // Sets the option `name` to `value` (a word, or a string's text).
    SANE_Status set(SANE_Handle h, const std::string& name, void* value)
    {
        for (SANE_Int n = 1; const SANE_Option_Descriptor* d = describe(h, n); ++n)
            if (d->name && name == d->name)
                return control(h, n, SANE_ACTION_SET_VALUE, value, nullptr);
        return SANE_STATUS_INVAL;
    }
    // A handle on `device` with the test's small area, from `source`.
    SANE_Status openSmall(const char* device, const char* source, SANE_Handle& h)
    {
        SANE_Status st = open(device, &h);
        if (st != SANE_STATUS_GOOD)
            return st;
        SANE_Word dpi = kDpi, brx = SANE_FIX(50.8), bry = SANE_FIX(25.4);
        std::string src = source;
        for (SANE_Status o : {set(h, "resolution", &dpi), set(h, "br-x", &brx), set(h, "br-y", &bry),
                              set(h, "source", src.data())})
            if (o != SANE_STATUS_GOOD)
                return o;
        return SANE_STATUS_GOOD;
    }
    // Reads the page being scanned to its end: its bytes, and the status that ended it.
    SANE_Status readPage(SANE_Handle h, size_t& bytes)
    {
        SANE_Byte buf[4096];
        SANE_Int len = 0;
        SANE_Status st;
        bytes = 0;
        while ((st = read(h, buf, sizeof buf, &len)) == SANE_STATUS_GOOD)
            bytes += static_cast<size_t>(len);
        return st;
    }
};

// Another program holding the test's scanner: its own connection to the
// daemon, and the scanner locked on it.
void lockFromAnotherProgram(const Daemon& daemon, std::optional<zarv::client::Client>& other)
{
    auto conn = daemon.connect(kWait);
    ASSERT_TRUE(conn.ok()) << describe(conn.error());
    other.emplace(std::move(conn).value());
    auto found = other->findDevices(kVid, kPid, true);
    ASSERT_TRUE(found.ok() && found->count == 1);
    int fd = found->devices[0].fd;
    ASSERT_EQ(other->openDevice(fd).valueOr(-1), SANE_STATUS_GOOD);
    ASSERT_EQ(other->lock(fd, zarv::client::toSettingInfo({})).valueOr(-1), SANE_STATUS_GOOD);
}

TEST_F(SaneE2E, SecondClientOfAUsbScannerIsBusyUntilTheFirstLetsGo)
{
    // The daemon gives a USB scanner to one client at a time. The other
    // client meets that as "busy" where a front end does: opening the
    // scanner, and starting on a handle opened before the scanner was
    // taken (the flatbed's lock, or the feeder's status first). Once the
    // first lets go, the waiting handle scans its page.
    struct Case {
        const char* name;
        bool holdByHandle;  // the first is another handle's running job; else another program's lock
        const char* source; // of the waiting handle
    } cases[] = {{"lock of another program", false, "Flatbed"}, {"job of another handle", true, "ADF"}};
    LoadedBackend sane;
    ASSERT_TRUE(sane.load(kConfigDir));
    const size_t kPageBytes = static_cast<size_t>(kWidth) * kHeight * 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SANE_Handle waiting = nullptr, first = nullptr, late = nullptr;
        ASSERT_EQ(sane.openSmall(kDevice, c.source, waiting), SANE_STATUS_GOOD);
        std::optional<zarv::client::Client> other;
        if (c.holdByHandle) {
            usbsim::ScanJob held;
            held.pages.push_back(pageOf(usbsim::testPageRgb(0, kWidth, kHeight)));
            held.recordPayload = 1000;
            held.fault = usbsim::ScanJob::Fault::Hold;
            held.faultAfter = 2;
            dev->scanner().setJob(held);
            ASSERT_EQ(sane.openSmall(kDevice, "Flatbed", first), SANE_STATUS_GOOD);
            ASSERT_EQ(sane.start(first), SANE_STATUS_GOOD);
            ASSERT_TRUE(dev->scanner().waitForHold(kWait));
        } else {
            ASSERT_NO_FATAL_FAILURE(lockFromAnotherProgram(*daemon, other));
        }

        EXPECT_EQ(sane.start(waiting), SANE_STATUS_DEVICE_BUSY);
        EXPECT_EQ(sane.open(kDevice, &late), SANE_STATUS_DEVICE_BUSY);

        if (first) {
            sane.cancel(first);
            sane.close(first);
        } else {
            other.reset(); // its connection closes: the daemon lets go of its lock
        }
        dev->scanner().setJob(usbsim::makeTestJob(1, false, kWidth, kHeight));
        // A closed connection's hold ends once the daemon has seen it close.
        SANE_Status started = SANE_STATUS_DEVICE_BUSY;
        EXPECT_TRUE(zarv::e2e::waitUntil(
            [&] { return (started = sane.start(waiting)) != SANE_STATUS_DEVICE_BUSY; }, kWait));
        ASSERT_EQ(started, SANE_STATUS_GOOD) << "once the first let go";
        size_t bytes = 0;
        EXPECT_EQ(sane.readPage(waiting, bytes), SANE_STATUS_EOF);
        EXPECT_EQ(bytes, kPageBytes);
        sane.cancel(waiting);
        sane.close(waiting);
        expectScanDirEmpty();
    }
}

#ifdef ZARV_SIMPLE_SCAN_PATH
// A screenshot of X display `display` (xwd's dump of the root window, in
// its 32-bit TrueColor form) as a PNG file.
bool screenshot(const std::string& display, const std::string& png)
{
    const std::string dump = std::string(kConfigDir) + "/screen.xwd";
    std::string cmd = std::string(ZARV_XWD_PATH) + " -root -silent -display " + display + " -out " + dump;
    if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << cmd << " failed";
        return false;
    }
    std::string f = readText(dump);
    auto be32 = [&](size_t i) {
        size_t o = i * 4;
        return o + 4 > f.size() ? 0u
                                : uint32_t(uint8_t(f[o])) << 24 | uint8_t(f[o + 1]) << 16 |
                                      uint8_t(f[o + 2]) << 8 | uint8_t(f[o + 3]);
    };
    uint32_t headerSize = be32(0), width = be32(4), height = be32(5), lsbFirst = be32(7) == 0, bpp = be32(11),
             bpl = be32(12), ncolors = be32(19);
    // Pixels of 3 or 4 bytes, blue first when the dump is least significant
    // byte first (xwd names 24 bits for both).
    size_t pixels = headerSize + ncolors * 12;
    size_t stride = width ? bpl / width : 0;
    if (bpp < 24 || (stride != 3 && stride != 4) || pixels + size_t(bpl) * height > f.size()) {
        ADD_FAILURE() << "not a TrueColor dump: " << bpp << " bits, " << bpl << " bytes a line";
        return false;
    }
    Bytes rgb;
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* p = reinterpret_cast<const uint8_t*>(&f[pixels + size_t(y) * bpl + x * stride]);
            if (lsbFirst)
                rgb.insert(rgb.end(), {p[2], p[1], p[0]});
            else
                rgb.insert(rgb.end(), {p[stride - 3], p[stride - 2], p[stride - 1]});
        }
    png_image img;
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    img.width = width;
    img.height = height;
    img.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&img, png.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

// Runs a program to its end (bounded); its exit status.
int run(const std::vector<std::string>& args, std::string* out = nullptr)
{
    std::string cmd;
    for (const auto& a : args)
        cmd += "'" + a + "' ";
    cmd = "timeout 10 " + cmd + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p)
        return -1;
    char buf[256];
    std::string text;
    while (std::fgets(buf, sizeof buf, p))
        text += buf;
    if (out)
        *out = text;
    int st = ::pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Debian's desktop front end on a virtual display: it lists both kinds of
// scanner and scans a page from the first. Slow (a GTK program's start), so
// it runs under a label of its own.
TEST_F(SaneE2E, DISABLED_DesktopFrontEndListsBothKindsAndScansAPage)
{
    netsim::Scanner scanner("127.0.0.2");
    writeConfig("usb 0x1209 0x0001\nnet 127.0.0.2\n");
    // The page fills the whole bed at 300 dpi, simple-scan's default.
    constexpr int kPageW = 2550, kPageH = 3508;
    usbsim::ScanJob job;
    job.pages.push_back(
        pageOf(usbsim::encodeJpeg(usbsim::testPageRgb(0, kPageW, kPageH), kPageW, kPageH), kPageW, kPageH));
    job.recordPayload = 65536;
    dev->scanner().setJob(job);

    // The X server picks a free display and says which on its standard output.
    // Both it and the front end get SIGTERM first when the test ends.
    testprog::Program x =
        spawnProgram(ZARV_XVFB_PATH, {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                     "xvfb", kConfigDir, false, {}, SIGTERM);
    const std::string xOut = std::string(kConfigDir) + "/xvfb.out";
    ASSERT_TRUE(
        zarv::e2e::waitUntil([&] { return readText(xOut).find('\n') != std::string::npos; }, kRunWait));
    std::string display = readText(xOut);
    display.erase(display.find('\n'));
    display.insert(0, 1, ':');
    std::string displayVar = "DISPLAY=";
    displayVar += display;

    // Its state and settings stay in the sandbox.
    const std::string home = std::string(kConfigDir) + "/home";
    fs::create_directories(home);
    testprog::Program app =
        spawnProgram(ZARV_SIMPLE_SCAN_PATH, {"--debug"}, "simple-scan", kConfigDir, false,
                     {displayVar, "HOME=" + home, "XDG_CONFIG_HOME=" + home, "XDG_CACHE_HOME=" + home,
                      "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1"},
                     SIGTERM);
    const std::string log = std::string(kConfigDir) + "/simple-scan.err";
    // Both scanners reach its list.
    ASSERT_TRUE(zarv::e2e::waitUntil(
        [&] {
            std::string t = readText(log);
            return t.find("name=\"zarv:usb:1209:0001:SANE0001\"") != std::string::npos &&
                   t.find("name=\"zarv:net:127.0.0.2\"") != std::string::npos;
        },
        kRunWait))
        << readText(log);

    // Ctrl+1 scans a single page from the selected (first) scanner.
    ::setenv("DISPLAY", display.c_str(), 1); // for xdotool and xwd
    std::string window;
    ASSERT_TRUE(zarv::e2e::waitUntil(
        [&] {
            return run({ZARV_XDOTOOL_PATH, "search", "--onlyvisible", "--name", "Document Scanner"},
                       &window) == 0;
        },
        kRunWait));
    window = window.substr(0, window.find('\n'));
    EXPECT_EQ(run({ZARV_XDOTOOL_PATH, "windowfocus", "--sync", window}), 0);
    EXPECT_EQ(run({ZARV_XDOTOOL_PATH, "key", "--clearmodifiers", "ctrl+1"}), 0);
    ASSERT_TRUE(zarv::e2e::waitUntil(
        [&] {
            return readText(log).find("sane_read (") != std::string::npos &&
                   readText(log).find("SANE_STATUS_EOF") != std::string::npos;
        },
        kRunWait))
        << readText(log);
    EXPECT_EQ(dev->scanner().scansStarted(), 1u);
    EXPECT_TRUE(zarv::e2e::waitUntil([] { return Daemon::scanDirEntries().empty(); }, kWait));
    // The page as the user sees it, for the documentation.
    std::this_thread::sleep_for(1s); // the page is drawn after its last line
    EXPECT_TRUE(screenshot(display, ZARV_SCREENSHOT_PATH));
}
#endif

// Takes all but `leave` bytes of the scan directory's file system with one
// file; false when it has less room than that.
bool takeRoomLeaving(const std::string& file, long long leave)
{
    struct statvfs vfs;
    if (::statvfs(zarv::e2e::kScanDir, &vfs) != 0)
        return false;
    long long avail = static_cast<long long>(vfs.f_bavail) * static_cast<long long>(vfs.f_frsize);
    if (avail <= leave)
        return false;
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = ::posix_fallocate(fd, 0, avail - leave) == 0;
    ::close(fd);
    return ok;
}

// Runs in a sandbox whose scan directory is a small file system of its own
// (the test "zarv_e2e_sane_small_disk"), so a spool write really falls short.
TEST_F(SaneE2E, DISABLED_SmallDiskShortfallOnTheSecondPageFailsThatPage)
{
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(zarv::e2e::kScanDir, &vfs), 0);
    ASSERT_LT(static_cast<long long>(vfs.f_blocks) * static_cast<long long>(vfs.f_frsize), 1LL << 20)
        << "the scan directory is not the small file system";
    // Two sheets from the feeder of a network scanner that scans one side;
    // the scanner holds after the second page's first block (the first
    // page's file is deleted by then), and meanwhile the disk fills to a few
    // blocks of room.
    netsim::Scanner scanner("127.0.0.2");
    scanner.setCapabilities("DUPLEX=false\r\nCOLOR=COLOR\r\nMINRES=75\r\nMAXRES=1200\r\nWIDTH_FORMAT=1\r\n"
                            "FAMILY=3\r\nMAX_WIDTH=2550\r\nMAX_HEIGHT=4200\r\nBASIC_RESOLUTION=300\r\n");
    scanner.setFeederStatus('2');
    writeConfig("net 127.0.0.2\n");
    constexpr size_t kBlock = 1000;
    Bytes one = usbsim::testPageRgb(0, kWidth, kHeight), two = usbsim::testPageRgb(1, kWidth, kHeight);
    scanner.scriptData(netsim::DataJob()
                           .page()
                           .pageData(one, kBlock)
                           .page()
                           .data(Bytes(two.begin(), two.begin() + kBlock))
                           .hold()
                           .pageData(Bytes(two.begin() + kBlock, two.end()), kBlock)
                           .done());
    testprog::Program run =
        spawn(with({"-d", "zarv:net:127.0.0.2", "--source", "ADF", "--batch=page%d.pnm"}, kArea), "short");
    const std::string filler = std::string(zarv::e2e::kScanDir) + "/filler";
    // The second page's file (page index 1), alone: the first page's own
    // first block is no sign of it.
    ASSERT_TRUE(zarv::e2e::waitUntil(
        [&] {
            auto names = Daemon::scanDirEntries();
            std::error_code ec;
            return names.size() == 1 && names[0].ends_with("_1.tmp") &&
                   fs::file_size(std::string(zarv::e2e::kScanDir) + "/" + names[0], ec) == kBlock;
        },
        kRunWait))
        << "the second page has not begun alone";
    ASSERT_TRUE(takeRoomLeaving(filler, 8192)) << std::strerror(errno);
    scanner.release();
    Outcome r = finish(run);
    fs::remove(filler);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("scanimage: sane_read: Error during device I/O"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[zarv] page 1 lost data"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[zarv] page 0 lost data"), std::string::npos) << r.err;
    expectImage(readPnm(std::string(kOutDir) + "/page1.pnm"), Image{kWidth, kHeight, 3, 8, one},
                "the first page");
    EXPECT_TRUE(daemon->waitForDataCount(0, kWait));
    expectScanDirEmpty();
}

} // namespace
