/*
 * Cross-file declarations of the scan daemon, grouped by the source file
 * that defines them.
 *
 * The daemon is a tree of forked processes that share no memory: every
 * variable below exists once per process, and a child starts with a copy of
 * its parent's values (a connection process therefore starts with no job).
 */
#ifndef ZARV_DAEMONHELPER_H
#define ZARV_DAEMONHELPER_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "commDef.h"
#include "zarvio.h"

/* ---- main.cpp ---- */

void create_daemon();
void handler(int sig);

/* ---- server.cpp: listening and connection processes (replies leave through
 * serverTcpSendWithRetry of zarvio.h) ---- */

constexpr const char ZARV_LISTEN_ADDR[] = "127.0.0.1";
constexpr unsigned short ZARV_LISTEN_PORT = 55200;
constexpr int ZARV_LISTEN_BACKLOG = 20;
/* A request record that comes in pieces is waited for: at most this long
 * without a byte, and this long in all, after its code. */
constexpr int ZARV_REQUEST_IDLE_MS = 1000;
constexpr int ZARV_REQUEST_WAIT_MS = 5000;

/* Running flag of this process; only the SIGQUIT handler clears it. */
extern volatile sig_atomic_t flag;

bool ZarvInitDbg();
bool ZarvReopenDbg();
int mainProc();

/*
 * Command loop of one connection: reads codes and requests from `sock` and
 * answers them until the peer closes, a read fails or `flag` drops. Returns
 * without closing `sock`; the connection process closes it and exits.
 */
void serveCommands(int sock);

/* Whether `fd` is one of this process's own descriptors that no client
 * handle may close (the client connection, the pidfds and gates of its
 * jobs). */
bool zarvOwnDescriptor(int fd);

/* ---- commands.cpp: one handler per command ---- */

/* Space for any request record; a handler reads the member of its code. */
typedef union {
    USBFindDevReq findDev;
    USBCommonReq common;
    USBClearDevEpReq clearDevEp;
    USBResetDevEpReq resetDevEp;
    USBScanLockReq scanLock;
    USBScanAbortReq scanAbort;
    USBReopenDevReq reopenDev;
    CmdDeleteFileReq deleteFile;
    TCPCommonReq tcpCommon;
    TCPOSLReq tcpOsl;
    TCPScanStartReq tcpScanStart;
    TCPScanAbortReq tcpScanAbort;
} ZarvRequest;

/*
 * A command handler gets the connection socket, the request buffer and the
 * number of bytes of the record that arrived within the request wait (which
 * may fall short of the record; every handler checks it before anything
 * else).
 */
typedef void (*ZarvCommandHandler)(int sock, const ZarvRequest *req, ssize_t len);

typedef struct {
    size_t reqLen;              /* request record size of the code */
    ZarvCommandHandler handle;
} ZarvCommand;

/* Indexed by command code, 0 to CMD_DELETE_FILE. */
extern const ZarvCommand zarvCommandTable[CMD_CODE_COUNT];

constexpr int ZARV_NO_HANDLE = -1; /* the fd of a reopen reply that found no match */

/* Copies a received text field of `width` bytes into `out` (width + 1
 * bytes), terminated; a field without terminator is taken whole. */
void zarvCopyField(char *out, const char *field, size_t width);

/* ---- spool.cpp: USB and network scan jobs, spool files, deletion ---- */

constexpr const char ZARV_JOB_BASE_FMT[] = "/opt/kelmot/kelmot-printer-q227//scan/kelmotscandata_%d_%d";
constexpr const char ZARV_SPOOL_FILE_FMT[] = "%s_%d.tmp";
constexpr size_t ZARV_SPOOL_PATH_LEN = 256;
constexpr int ZARV_START_GATE_TIMEOUT_MS = 30000; /* data process waits this long for the start reply */
constexpr int ZARV_ABORT_REAP_TIMEOUT_MS = 5000;  /* abort waits this long for the killed process */
constexpr int ZARV_MAX_JOBS = 16;                 /* jobs of one connection running at once */
constexpr int ZARV_MAX_DATA_CONNECTIONS = 16;     /* open data connections of one connection */
constexpr int ZARV_RECORD_REPLY_TIMEOUT_MS = 60000; /* a record reply not delivered by then has failed */

/* Numbers the scan jobs of this connection process. */
extern int filename_index;

/*
 * Running jobs of this connection, one per device handle: each with its data
 * process, a pidfd of it (readable once the process has ended), and the
 * connection's end of the job's gate (readable once the data process is done
 * with the scanner). Ended jobs are let go the next time the table is looked
 * at. A kept job owns its pidfd and gate and closes them when let go.
 */
/* Keeps a job of `devfd` (`gateFd` may be -1); false when the table is full. */
bool zarvAddJob(int devfd, pid_t pid, int pidfd, int gateFd);
/* Whether a job of this connection still runs on `devfd`. */
bool zarvJobRunsOn(int devfd);
/* Whether `fd` is the pidfd or gate of a job kept in the table, or a data
 * connection of a network job of this connection. */
bool zarvJobDescriptor(int fd);

/* A network job is kept under its data connection (socketDataFd). */
void cmdUsbScanStart(int sock, const ZarvRequest *req, ssize_t len);
void cmdUsbScanAbort(int sock, const ZarvRequest *req, ssize_t len);
void cmdTcpScanStart(int sock, const ZarvRequest *req, ssize_t len);
void cmdTcpScanAbort(int sock, const ZarvRequest *req, ssize_t len);
void cmdDeleteFile(int sock, const ZarvRequest *req, ssize_t len);

/* Deletes the regular files directly in `basePath` whose full path contains
 * `subStr`, passing over the variant marker; 0, or -1 when the directory
 * cannot be opened. */
int deleteFileList(char *basePath, char *subStr);

/* Creates the spool file of `page` of the job `jobBase` ("%s_%d.tmp") as a
 * new file: whatever entry stands at that name is removed first (a link
 * itself, never its target; an empty directory). -1 when the name cannot be
 * freed or the file cannot be created. */
int zarvOpenSpool(const char *jobBase, int page);

/*
 * Removes `fileName` (a file, a link itself, or an empty directory) when it
 * lies inside the scan directory once its parent is resolved. Returns 0 when
 * removed, 1 when the path is refused (outside, malformed, its parent cannot
 * be opened, or it names the variant marker), -1 when the removal itself
 * failed.
 */
int zarvRemoveScanEntry(const char *fileName);

#endif
