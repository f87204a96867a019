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

int mainProc();

/*
 * Command loop of one connection: reads codes and requests from `sock` and
 * answers them until the peer closes, a read fails or `flag` drops. Returns
 * without closing `sock`; the connection process closes it and exits.
 */
void serveCommands(int sock);

/* ---- debughooks.cpp ---- */

/* Debug output hooks of the main, connection and data processes; they set
 * up nothing, as the daemon writes nothing after start-up. */
bool ZarvInitDbg();
bool ZarvReopenDbg();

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

/* ---- jobs.cpp: the start and the abort of scan jobs ---- */

constexpr int ZARV_START_GATE_TIMEOUT_MS = 30000; /* data process waits this long for the start reply */
constexpr char ZARV_START_GATE_BYTE = 1;          /* through the gate: the start reply has been sent */

/* A network job is kept under its data connection (socketDataFd). */
void cmdUsbScanStart(int sock, const ZarvRequest *req, ssize_t len);
void cmdUsbScanAbort(int sock, const ZarvRequest *req, ssize_t len);
void cmdTcpScanStart(int sock, const ZarvRequest *req, ssize_t len);
void cmdTcpScanAbort(int sock, const ZarvRequest *req, ssize_t len);

/* ---- records.cpp: the data process and its record loop ---- */

constexpr int ZARV_RECORD_REPLY_TIMEOUT_MS = 60000; /* a record reply not delivered by then has failed */

typedef struct SpoolJob SpoolJob;

/* One record reply before it is laid out in the job's record format. */
typedef struct {
    int result;
    int length;    /* bytes of page data */
    int fileIndex; /* spool files opened before the record */
    ScanStatus st;
} SpoolReply;

/* What differs between the jobs of USB and network scanners. */
typedef struct {
    /* Reads one record into job->buf, its status into job->status and its
     * page-data length into *length; the record's result. */
    int (*readRecord)(SpoolJob *job, int *length);
    /* Sends one reply in the job's record layout; false when not delivered. */
    bool (*sendReply)(const SpoolJob *job, const SpoolReply *reply);
    /* Tells the scanner to stop a job that nobody reads any more. */
    void (*dropJob)(SpoolJob *job);
    bool firstRecordOpensPage; /* whatever the first record reports */
} SpoolKind;

struct SpoolJob {
    const SpoolKind *kind;
    int sock;
    int devfd;               /* USB: the device handle */
    ZarvSocket scanner;      /* network: the scanner and the job's data connection */
    int gateFd;              /* open while the job uses the scanner */
    const char *jobBase;
    int spoolFd;             /* current spool file, -1 when none is open */
    int pages;               /* spool files opened so far */
    int records;             /* records read so far */
    ScanStatus status;       /* USB: not reset between records */
    unsigned char *buf;      /* grown by the record reader, reused for every record */
    int capacity;            /* bytes at buf */
};

/* The two kinds of job. */
extern const SpoolKind USB_SPOOL;
extern const SpoolKind NET_SPOOL;

/* A job of `kind` before its data process runs it: no device, no data
 * connection, no spool file. */
SpoolJob zarvJobSetup(const SpoolKind *kind, int sock, const char *jobBase);

/* Body of the forked data process for the job `setup`, which reads the
 * job's end of the gate `gateFd`: runs the job when the start succeeded and
 * the start reply has been sent, and ends the process with status 0. */
[[noreturn]] void zarvDataProcess(SpoolJob setup, int startResult, int gateFd);

/* ---- jobtable.cpp: the running jobs and data connections of this connection ---- */

constexpr int ZARV_ABORT_REAP_TIMEOUT_MS = 5000;  /* abort waits this long for the killed process */
constexpr int ZARV_MAX_JOBS = 16;                 /* jobs of one connection running at once */
constexpr int ZARV_MAX_DATA_CONNECTIONS = 16;     /* open data connections of one connection */

/*
 * Running jobs of this connection, one per device handle: each with its data
 * process, a pidfd of it (readable once the process has ended), and the
 * connection's end of the job's gate (readable once the data process is done
 * with the scanner). Ended jobs are let go the next time the table is looked
 * at. A kept job owns its pidfd and gate and closes them when let go.
 */
/* Keeps a job of `devfd` (`gateFd` may be -1; `dataFd`, a network job's data
 * connection, or -1); false when the table is full. A network job's data
 * connection is closed and forgotten when the job is let go. */
bool zarvAddJob(int devfd, pid_t pid, int pidfd, int gateFd, int dataFd);
/* Whether a job of this connection still runs on `devfd`. */
bool zarvJobRunsOn(int devfd);
/* Whether the table has room for another job. */
bool zarvJobRoom();
/* Kills the job of `devfd`, if one still runs, and waits (bounded) for its
 * end, so it cannot create a spool file after a deletion that follows. */
void zarvKillJobOf(int devfd);
/* A job still reading from a data connection that a start closes can no
 * longer be named: the number may come back with the next descriptor. */
void zarvUnnameJobOf(int fd);

/*
 * Every data connection a network start opened here and nobody has closed
 * yet. A descriptor that a client names in a network start or abort is
 * closed only when it is one of these: the client's own connection, a device
 * handle or a pidfd is never closed on a client's word.
 */
bool zarvDataConnectionRoom();
/* Keeps `fd`; false when it is no descriptor or there is no room. */
bool zarvKeepDataConnection(int fd);
/* Takes `fd` out of the table, which its caller closes next; false when it
 * is no open data connection of this connection. */
bool zarvTakeDataConnection(int fd);

/*
 * Waits, without bound, until the client connection `sock` has something to
 * read (or has closed or failed), letting go of every job that ends
 * meanwhile, so a finished network job's data connection is closed at once
 * and not at the client's next command. False when a signal broke the wait.
 */
bool zarvAwaitClient(int sock);

/* In a new data process: it keeps the standard descriptors and the `count`
 * of `keep` (at most 8) that its job uses, and closes everything else it
 * inherited: other jobs' descriptors, so an abort's close reaches that
 * job's scanner, and every other device handle, so no copy here keeps a
 * device held for a handle that the client has closed. */
void zarvDropInheritedJobs(const int *keep, size_t count);

/* Whether `fd` is the pidfd or gate of a job kept in the table, or a data
 * connection of a network job of this connection. */
bool zarvJobDescriptor(int fd);
/* Whether `fd` is one of this process's own descriptors that no client
 * handle may close: the client connection `sock`, or a descriptor of its
 * jobs. */
bool zarvOwnDescriptor(int sock, int fd);

/* ---- devicehold.cpp: the device holds of this connection's handles ---- */

constexpr int ZARV_MAX_HELD_DEVICES = 64; /* holds one connection keeps beyond a command */

/* How a scanner command stands with the device of its handle. */
typedef enum {
    ZARV_DEVICE_BUSY,   /* another handle holds it: answer 3, touch nothing */
    ZARV_DEVICE_HELD,   /* this handle holds it from a lock or start */
    ZARV_DEVICE_TAKEN,  /* nobody held it; this command holds it now */
    ZARV_DEVICE_UNHELD, /* no hold to be had (no open handle): the command runs as it is */
} ZarvDeviceAccess;

/* Before a scanner command on `devfd`: takes hold of the device unless
 * another handle holds it. */
ZarvDeviceAccess zarvAccessDevice(int devfd);
/* After the command: a hold it took is kept when `keep` (a lock or start
 * that succeeded), else let go. */
void zarvFinishAccess(int devfd, ZarvDeviceAccess access, bool keep);
/* An unlock: the handle lets go of its device. */
void zarvReleaseDevice(int devfd);
/* A handle about to be closed: its hold ends with its last descriptor (the
 * connection's, or a running job's after it). */
void zarvForgetDevice(int devfd);

/* ---- scandir.cpp: job names, spool files, deletion ---- */

constexpr const char ZARV_JOB_BASE_FMT[] = "/opt/kelmot/kelmot-printer-q227//scan/kelmotscandata_%d_%d";
constexpr const char ZARV_SPOOL_FILE_FMT[] = "%s_%d.tmp";
constexpr size_t ZARV_SPOOL_PATH_LEN = 256;

/* Numbers the scan jobs of this connection process. */
extern int filename_index;

/* The next job base name of this connection process into `out` (`len`
 * bytes), from its process id and filename_index, which advances. */
void zarvNextJobBase(char *out, size_t len);

/* Creates the spool file of `page` of the job `jobBase` ("%s_%d.tmp") as a
 * new file: whatever entry stands at that name is removed first (a link
 * itself, never its target; an empty directory). -1 when the name cannot be
 * freed or the file cannot be created. */
int zarvOpenSpool(const char *jobBase, int page);

/* Deletes the page files of the job `jobName` directly in `basePath`: the
 * regular files named by its last component, "_", a page number and ".tmp".
 * A directory part of `jobName` must name `basePath` itself (a name without
 * one is taken as in it). 0, or -1 when the directory cannot be opened. */
int deleteFileList(char *basePath, char *jobName);

/* An abort's deletion: the page files in the scan directory of the job that
 * the request's file name field names (nothing for an empty one). */
void zarvDeleteJobFiles(const char *fileNameField);

/*
 * Removes `fileName` (a file, a link itself, or an empty directory) when it
 * lies inside the scan directory once its parent is resolved. Returns 0 when
 * removed, 1 when the path is refused (outside, malformed, its parent cannot
 * be opened, or it names the variant marker), -1 when the removal itself
 * failed.
 */
int zarvRemoveScanEntry(const char *fileName);

void cmdDeleteFile(int sock, const ZarvRequest *req, ssize_t len);

#endif
