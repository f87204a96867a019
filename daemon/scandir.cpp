/*
 * The scan directory: job base names, the spool files of a job's pages, and
 * their deletion by an abort or by a client's delete.
 *
 * An abort deletes by exact name, never by pattern: the pages of its own job
 * and nothing else, so the abort of job 1 leaves the pages of job 10 that a
 * client may not have copied yet, and a short name takes nothing.
 *
 * Every removal acts on what was checked: a delete resolves the parent of
 * the name it is given, checks that the directory it holds open lies in the
 * scan directory, and removes the entry relative to that descriptor. The
 * variant marker is never removed by either path.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemonHelper.h"
#include "zarvpaths.h"

int filename_index = 0;

static_assert(std::string_view(ZARV_JOB_BASE_FMT).starts_with(ZARV_SCAN_DIR),
              "job base names lie in the scan directory");

/* Copies a received text field of `width` bytes into `out` (width + 1
 * bytes), terminated; a field without terminator is taken whole. */
static void copyField(char *out, const char *field, size_t width)
{
    size_t n = strnlen(field, width);
    memcpy(out, field, n);
    out[n] = '\0';
}

/* ---- names and spool files ---- */

void zarvNextJobBase(char *out, size_t len)
{
    snprintf(out, len, ZARV_JOB_BASE_FMT, static_cast<int>(getpid()), filename_index);
    filename_index++;
}

int zarvOpenSpool(const char *jobBase, int page)
{
    char path[ZARV_SPOOL_PATH_LEN];
    int n = snprintf(path, sizeof(path), ZARV_SPOOL_FILE_FMT, jobBase, page);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(path))
        return -1;
    /* Whatever stands at the name goes first: a link is removed itself, so
     * the page never reaches a file elsewhere, and a FIFO or device cannot
     * block the open or take the data. What cannot be removed (a directory
     * with entries, an entry planted again meanwhile) makes the exclusive
     * create fail. */
    if (unlink(path) < 0 && errno == EISDIR)
        rmdir(path);
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

/* ---- deletion ---- */

/* Whether the directory open at `dirFd` is the scan directory itself. */
static bool isScanDir(int dirFd)
{
    struct stat dir, scan;
    return fstat(dirFd, &dir) == 0 && stat(ZARV_SCAN_DIR, &scan) == 0 && dir.st_dev == scan.st_dev &&
           dir.st_ino == scan.st_ino;
}

/* The variant marker switches the exchanges of every process at once, a
 * running job's included; neither deletion path ever removes it. */
static bool isVariantMarker(int dirFd, const char *name)
{
    return strcmp(name, ZARV_KW_MARKER_NAME) == 0 && isScanDir(dirFd);
}

/* Whether `text` is a page number as spool names carry it ("%d" of a
 * page, so no sign and no leading zero). */
static bool isPageNumber(std::string_view text)
{
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

/* Whether `entry` is the spool name of a page of the job `job`: the job
 * name, "_", a page number and ".tmp", nothing more or less. */
static bool isPageOfJob(std::string_view entry, std::string_view job)
{
    constexpr std::string_view suffix = ".tmp";
    if (!entry.starts_with(job) || entry.size() < job.size() + 1 + suffix.size() || !entry.ends_with(suffix))
        return false;
    std::string_view rest = entry.substr(job.size());
    if (rest[0] != '_')
        return false;
    return isPageNumber(rest.substr(1, rest.size() - 1 - suffix.size()));
}

static_assert(!std::string_view(ZARV_KW_MARKER_NAME).ends_with(".tmp"),
              "no page name can be the variant marker's");

/* Whether the directory part of `jobName` (up to `slash`) names the
 * directory open at `dirFd`; a name without one is taken as in it. */
static bool namesDirectory(int dirFd, const char *jobName, const char *slash)
{
    if (slash == nullptr)
        return true;
    char dirPath[ZARV_FILENAME_LEN + 1];
    int n = snprintf(dirPath, sizeof(dirPath), "%.*s", static_cast<int>(slash - jobName), jobName);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(dirPath))
        return false;
    struct stat named, open;
    return stat(n == 0 ? "/" : dirPath, &named) == 0 && fstat(dirFd, &open) == 0 &&
           named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

static bool isRegularEntry(int dirFd, const struct dirent *e)
{
    if (e->d_type != DT_UNKNOWN)
        return e->d_type == DT_REG;
    struct stat st;
    return fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

int deleteFileList(char *basePath, char *jobName)
{
    if (jobName == nullptr || jobName[0] == '\0')
        return 0;
    const char *slash = strrchr(jobName, '/');
    std::string_view job = slash != nullptr ? slash + 1 : jobName;
    if (job.empty())
        return 0;
    DIR *dir = opendir(basePath);
    if (dir == nullptr)
        return -1;
    if (namesDirectory(dirfd(dir), jobName, slash)) {
        struct dirent *e;
        while ((e = readdir(dir)) != nullptr)
            if (isPageOfJob(e->d_name, job) && isRegularEntry(dirfd(dir), e))
                unlinkat(dirfd(dir), e->d_name, 0);
    }
    closedir(dir);
    return 0;
}

/* Whether `dirPath` (resolved) is the scan directory or lies below it. */
static bool insideScanDir(const char *dirPath)
{
    char scanReal[PATH_MAX];
    if (realpath(ZARV_SCAN_DIR, scanReal) == nullptr)
        return false;
    size_t n = strlen(scanReal);
    return strncmp(dirPath, scanReal, n) == 0 && (dirPath[n] == '\0' || dirPath[n] == '/');
}

/* Real location of the directory open at `dirFd`, as the kernel sees it. */
static bool descriptorPath(int dirFd, char *out, size_t outLen)
{
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", dirFd);
    ssize_t n = readlink(link, out, outLen - 1);
    if (n <= 0)
        return false;
    out[n] = '\0';
    return true;
}

/*
 * Splits `fileName` into its parent directory and last component, and opens
 * the parent, following every link on the way (the last component is never
 * followed). Returns the directory descriptor, or -1 for a name without a
 * usable last component or a parent that cannot be opened.
 */
static int openParent(const char *fileName, const char **base)
{
    const char *slash = strrchr(fileName, '/');
    *base = slash != nullptr ? slash + 1 : fileName;
    if (**base == '\0' || strcmp(*base, ".") == 0 || strcmp(*base, "..") == 0)
        return -1;
    char parent[ZARV_FILENAME_LEN + 1];
    if (slash == nullptr)
        snprintf(parent, sizeof(parent), ".");
    else if (slash == fileName)
        snprintf(parent, sizeof(parent), "/");
    else
        snprintf(parent, sizeof(parent), "%.*s", static_cast<int>(slash - fileName), fileName);
    return open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int zarvRemoveScanEntry(const char *fileName)
{
    const char *base = nullptr;
    int dirFd = openParent(fileName, &base);
    if (dirFd < 0)
        return 1;
    /* The check names the directory actually held open, so the removal
     * below acts on what was checked even if a path component changes. */
    char real[PATH_MAX];
    int rc = 1;
    if (descriptorPath(dirFd, real, sizeof(real)) && insideScanDir(real) &&
        !isVariantMarker(dirFd, base)) {
        rc = unlinkat(dirFd, base, 0);
        if (rc < 0 && errno == EISDIR)
            rc = unlinkat(dirFd, base, AT_REMOVEDIR);
        rc = rc < 0 ? -1 : 0;
    }
    close(dirFd);
    return rc;
}

void cmdDeleteFile(int sock, const ZarvRequest *req, ssize_t len)
{
    (void)sock; /* this command never answers */
    if (!zarv_request_whole(len, sizeof(req->deleteFile)))
        return;
    char name[ZARV_FILENAME_LEN + 1];
    copyField(name, req->deleteFile.fileName, ZARV_FILENAME_LEN);
    zarvRemoveScanEntry(name);
}

void zarvDeleteJobFiles(const char *fileNameField)
{
    char jobName[ZARV_FILENAME_LEN + 1];
    copyField(jobName, fileNameField, ZARV_FILENAME_LEN);
    char scanDir[sizeof(ZARV_SCAN_DIR)];
    memcpy(scanDir, ZARV_SCAN_DIR, sizeof(scanDir));
    deleteFileList(scanDir, jobName);
}
