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
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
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
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>

#include "daemon_fixture.h"
#include "netsim.h"
#include "spawn_logged.h"
#include "test_pages.h"
#include "usbsim.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zarv::client::describe;
using zarv::e2e::Daemon;
using Bytes = std::vector<uint8_t>;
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
        case 256: img.width = static_cast<int>(value(0)); break;
        case 257: img.height = static_cast<int>(value(0)); break;
        case 258: bps = value(0); break;
        case 259: compression = value(0); break;
        case 277: spp = value(0); break;
        case 273: for (uint32_t k = 0; k < count; ++k) offsets.push_back(value(k)); break;
        case 279: for (uint32_t k = 0; k < count; ++k) counts.push_back(value(k)); break;
        default: break;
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

uint32_t le32(const Bytes& b, size_t o) { return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | uint32_t(b[o + 3]) << 24; }
uint16_t le16(const Bytes& b, size_t o) { return static_cast<uint16_t>(b[o] | b[o + 1] << 8); }

struct Outcome {
    int status = -1; // exit status; -1: did not end normally
    std::string out, err;
};

class SaneE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        bus = std::make_unique<usbsim::Bus>();
        usbsim::DeviceConfig config;
        config.vid = kVid;
        config.pid = kPid;
        config.manufacturer = u"Kelmot";
        config.product = u"Q227 Scanner";
        config.serial = u"SANE0001";
        dev = &bus->add(config);
        daemon = std::make_unique<Daemon>();
        ASSERT_TRUE(daemon->start()) << daemon->error();
        fs::create_directories(kConfigDir);
        fs::create_directories(kOutDir);
        writeConfig("# the test's scanner\nusb 0x1209 0x0001\n");
        std::ofstream(std::string(kConfigDir) + "/dll.conf") << "zarv\n";
    }

    void TearDown() override
    {
        daemon.reset();
        bus.reset();
        std::error_code ec;
        fs::remove_all(kOutDir, ec);
    }

    static void writeConfig(const std::string& text)
    {
        std::ofstream(std::string(kConfigDir) + "/zarv.conf", std::ios::trunc) << text;
    }

    // Starts scanimage with `args` in the output directory; returns its pid.
    pid_t spawn(const std::vector<std::string>& args, const std::string& tag)
    {
        return spawnProgram(ZARV_SCANIMAGE_PATH, args, tag, kConfigDir, true);
    }

    // Starts a SANE program with SANE's configuration in `configDir` and the
    // build's backend on the library path.
    // `leakCheck`: a sanitizer build reports leaks of the process (those of
    // saned and of SANE's net backend are not ours to judge).
    pid_t spawnProgram(const char* program, const std::vector<std::string>& args, const std::string& tag,
                       const char* configDir, bool leakCheck = false)
    {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.rfind("SANE_", 0) == 0 || v.rfind("LD_PRELOAD=", 0) == 0 || v.rfind("LD_LIBRARY_PATH=", 0) == 0 ||
                v.rfind("ASAN_OPTIONS=", 0) == 0)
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
        env.push_back(std::string("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=") + (leakCheck ? "1" : "0"));
#else
        (void)leakCheck;
#endif
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        outPath = std::string(kConfigDir) + "/" + tag + ".out";
        errPath = std::string(kConfigDir) + "/" + tag + ".err";
        return zarv::testspawn::spawnLogged(argv, env, kOutDir, outPath, errPath);
    }

    // Waits for scanimage to end (killing it after the bound).
    Outcome finish(pid_t pid)
    {
        Outcome r;
        if (pid <= 0)
            return r;
        int st = 0;
        bool ended = zarv::e2e::waitUntil([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, kRunWait);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            ADD_FAILURE() << "scanimage did not end within the wait";
        }
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = readText(outPath);
        r.err = readText(errPath);
        return r;
    }

    Outcome scanimage(const std::vector<std::string>& args, const std::string& tag = "run")
    {
        return finish(spawn(args, tag));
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

    std::unique_ptr<usbsim::Bus> bus;
    usbsim::Device* dev = nullptr;
    std::unique_ptr<Daemon> daemon;
    std::string outPath, errPath;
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
    for (const char* line : {"--mode Lineart|Gray|Color [Color]", "--resolution 75|100|150|200|300|600|1200dpi [300]",
                             "--source Flatbed|ADF [Flatbed]", "-l 0..215.9mm [0]", "-t 0..297mm [0]",
                             "-x 0..215.9mm [215.9]", "-y 0..297mm [297]", "--brightness 0..100 (in steps of 1) [50]",
                             "--contrast 0..100 (in steps of 1) [50]"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;

    // The feeder stops at 600 dpi; black and white has no contrast.
    r = scanimage({"-d", kDevice, "--resolution", "1200", "--source", "ADF", "--mode", "Lineart", "-A"}, "adf");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("--resolution 75|100|150|200|300|600dpi [600]"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--contrast 0..100 (in steps of 1) [inactive]"), std::string::npos) << r.out;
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
        Outcome r = scanimage(with({"-d", kDevice, std::string("--format=") + c.format, "-o", file}, kArea), c.format);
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
        pid_t pid = spawn(with({"-d", kDevice, "--source", "ADF", "--batch=page%d.pnm"}, kArea), "batch");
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
        Outcome r = finish(pid);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("scanimage: sane_start: Document feeder out of documents"), std::string::npos) << r.err;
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
        pid_t pid = spawn(with({"-d", kDevice, "-o", std::string(kOutDir) + "/cut.pnm"}, kArea), "cut");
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
        ::kill(pid, SIGINT);
        Outcome r = finish(pid);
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

    pid_t saned = spawnProgram(ZARV_SANED_PATH, {"-l", "-e", "-b", "127.0.0.1", "-p", std::to_string(kSanedPort)},
                               "saned", kConfigDir);
    ASSERT_GT(saned, 0);
    struct Stop {
        pid_t pid;
        ~Stop()
        {
            ::kill(pid, SIGTERM);
            if (!zarv::e2e::waitUntil([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, kWait)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } stop{saned};
    ASSERT_TRUE(zarv::e2e::waitUntil([&] { return zarv::e2e::listeningOn(kSanedPort); }, kWait))
        << "saned does not listen";

    const std::string name = std::string("net:127.0.0.1:") + kDevice;
    pid_t list = spawnProgram(ZARV_SCANIMAGE_PATH, {"-L"}, "net-list", kNetConfigDir);
    Outcome r = finish(list);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("device `" + name + "' is a Kelmot Q227 Scanner flatbed scanner"), std::string::npos)
        << r.out << r.err;

    std::string file = std::string(kOutDir) + "/net.pnm";
    pid_t scan = spawnProgram(ZARV_SCANIMAGE_PATH, with({"-d", name, "-o", file}, kArea), "net-scan", kNetConfigDir);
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
    EXPECT_NE(r.out.find("device `zarv:net:127.0.0.2' is a Kelmot network scanner flatbed scanner"), std::string::npos)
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

} // namespace
