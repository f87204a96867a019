/*
 * The scan directory: job base names, the spool files of a job's pages, and
 * their deletion by an abort's pattern or by a client's delete.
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

int deleteFileList(char *basePath, char *subStr)
{
    if (subStr == nullptr || subStr[0] == '\0')
        return 0;
    DIR *dir = opendir(basePath);
    if (dir == nullptr)
        return -1;
    struct dirent *e;
    while ((e = readdir(dir)) != nullptr) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        if (e->d_type != DT_REG)
            continue;
        char path[ZARV_SPOOL_PATH_LEN];
        int n = snprintf(path, sizeof(path), "%s/%s", basePath, e->d_name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(path))
            continue; /* a truncated path would name another file */
        if (strstr(path, subStr) != nullptr && !isVariantMarker(dirfd(dir), e->d_name))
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
    char pattern[ZARV_FILENAME_LEN + 1];
    copyField(pattern, fileNameField, ZARV_FILENAME_LEN);
    char scanDir[sizeof(ZARV_SCAN_DIR)];
    memcpy(scanDir, ZARV_SCAN_DIR, sizeof(scanDir));
    deleteFileList(scanDir, pattern);
}
