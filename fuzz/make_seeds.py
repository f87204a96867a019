#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/.

Each seed is a small real input: a valid request of every command code and a
short client session, the scanner's answers and scan records of each kind,
the HTTP texts the unit tests use, data channel streams with each record
kind. Rerun after changing a record layout: python3 fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- client commands (little-endian records, natural alignment) ----

USB_FIND_DEV, USB_OPEN_DEV, USB_CLOSE_DEV, USB_CLEAR_DEV, USB_RESET_DEVEP = range(5)
USB_SCAN_START, USB_SCAN_ABORT, USB_SCAN_LOCK, USB_SCAN_UNLOCK = range(5, 9)
USB_SCAN_ADFSTATUS, USB_SCAN_POWERON, USB_SCAN_GETSIZES, USB_SCAN_DEVPROPERTIES = range(9, 13)
TCP_SEND_OSL, TCP_SCAN_START, TCP_SCAN_ABORT, TCP_SCAN_ADFST = range(13, 17)
TCP_SCAN_DEVPROPERTIES, USB_REOPEN_DEV, CMD_DELETE_FILE = range(17, 20)

SCAN_DIR = b"/opt/kelmot/kelmot-printer-q227//scan"
# The scanner node's handle in the command target: after standard input,
# output and error, the connection's socket pair and the two directories
# the search holds open while it opens the node.
HANDLE = 7
CONNECTION = 4  # the daemon's end of the connection: a handle no client may close


def text(s, width):
    return s.ljust(width, b"\0")[:width]


def setting(depth=24, comp=2, res=300, feeder=0, client=0):
    # bitDepth, compType, width, height, xStart, yStart, xRes, yRes,
    # feederEnabled, backgroundRemoval, its parameter, brightness, contrast, isClient
    return struct.pack("<B3xIIIIIHHBBBBBB2x", depth, comp, 2480, 3508, 0, 0, res, res,
                       feeder, 0, 0, 50, 50, client)


def zsock(fd, ip):
    return struct.pack("<i", fd) + text(ip, 16)


def cmd(code, body=b""):
    return struct.pack("<I", code) + body


def common(fd):
    return struct.pack("<i", fd)


requests = {
    "find": cmd(USB_FIND_DEV, struct.pack("<ii?3x", 0x1209, 0x0001, True)),
    "open": cmd(USB_OPEN_DEV, common(HANDLE)),
    "close": cmd(USB_CLOSE_DEV, common(HANDLE)),
    "clear": cmd(USB_CLEAR_DEV, struct.pack("<iI", HANDLE, 0x82)),
    "resetep": cmd(USB_RESET_DEVEP, struct.pack("<iI", HANDLE, 0x02)),
    "start": cmd(USB_SCAN_START, common(HANDLE)),
    "abort": cmd(USB_SCAN_ABORT, common(HANDLE) + text(SCAN_DIR + b"/kelmotscandata_2_0", 256)),
    "lock": cmd(USB_SCAN_LOCK, common(HANDLE) + setting()),
    "unlock": cmd(USB_SCAN_UNLOCK, common(HANDLE)),
    "adfstatus": cmd(USB_SCAN_ADFSTATUS, common(HANDLE)),
    "poweron": cmd(USB_SCAN_POWERON, common(HANDLE)),
    "getsizes": cmd(USB_SCAN_GETSIZES, common(HANDLE)),
    "devproperties": cmd(USB_SCAN_DEVPROPERTIES, common(HANDLE)),
    "tcp_osl": cmd(TCP_SEND_OSL, zsock(-1, b"127.0.0.2") + struct.pack("<i", 2)),
    "tcp_start": cmd(TCP_SCAN_START, zsock(-1, b"127.0.0.2") + setting(feeder=1)),
    "tcp_abort": cmd(TCP_SCAN_ABORT, zsock(7, b"127.0.0.2") + text(b"kelmotscandata_2_1", 256)),
    "tcp_adfst": cmd(TCP_SCAN_ADFST, zsock(-1, b"127.0.0.2")),
    "tcp_devproperties": cmd(TCP_SCAN_DEVPROPERTIES, zsock(-1, b"10.1.2.3")),
    "reopen": cmd(USB_REOPEN_DEV, struct.pack("<iii", HANDLE, 0x1209, 0x0001) + text(b"FUZZ-0001", 1024)),
    "delete": cmd(CMD_DELETE_FILE, text(SCAN_DIR + b"/kelmotscandata_2_0_1.tmp", 256)),
}


def session(name, client, osl=b"", http=b"", data=b""):
    """The client's bytes, then the network scanner's answers on its ports."""
    write("fuzz_commands", name, struct.pack("<H", len(client)) + client + struct.pack("<H", len(osl)) + osl
          + struct.pack("<H", len(http)) + http + data)


def http_response(body):
    return (b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n"
            b"Connection: close\r\n\r\n" % len(body)) + body


osl_answer = b"<?xml version=\"1.0\"?>\r\n<response requestID=\"10003\">\r\n  <value>adf=1</value>\r\n</response>\r\n"
osl_answer = struct.pack(">I", len(osl_answer)) + osl_answer
net_job = (b"ZARVDATA000004000000" + b"oooo" + b"NEWFILE          \n" + b"BLOCK 000002 DATA\n" + b"hh"
           + b"BLOCK 000008 DATA\n" + b"pagedata" + b"JOBDONE          \n")
answers = {
    "tcp_osl": {"osl": osl_answer},
    "tcp_start": {"http": http_response(b"RESULT=0\r\n"), "data": net_job},
    "tcp_abort": {"http": http_response(b"RESULT=0\r\n")},
    "tcp_adfst": {"http": http_response(b"ADFSTATUS=2")},
}
for name, data in requests.items():
    session("code-" + name, data, **answers.get(name, {}))
r = requests
session("session-scan", r["find"] + r["lock"] + r["adfstatus"] + r["start"] + r["delete"] + r["unlock"] + r["close"])
session("session-abort", r["find"] + r["lock"] + r["start"] + r["abort"] + r["close"])
session("session-reopen", r["find"] + r["reopen"] + r["devproperties"] + r["poweron"])
session("session-net", cmd(TCP_SCAN_DEVPROPERTIES, zsock(-1, b"127.0.0.2")) + r["tcp_adfst"] + r["tcp_start"]
        + r["tcp_abort"], http=http_response(b"DUPLEX=true\r\nCOLOR=COLOR\r\nMINRES=75\r\nRESULT=0\r\nADFSTATUS=1"),
        data=net_job)
session("short-request", cmd(USB_SCAN_LOCK, common(HANDLE) + setting()[:10]))
session("close-own-connection", cmd(USB_CLOSE_DEV, common(CONNECTION)) + r["getsizes"])
session("no-command", cmd(20) + cmd(0xFFFFFFFF) + r["getsizes"])

# ---- the scanner's USB answers: 8-byte header, body behind it ----

ESC, CLASS, POWER = 0x1B, 0x53, 0x44
CODE_START, CODE_RECORD, CODE_PROPS, CODE_ADF, CODE_LOCK = 0x01, 0x02, 0x03, 0x04, 0x05
CODE_UNLOCK, CODE_SIZES, CODE_ABORT = 0x06, 0x0A, 0x0F
GOOD, BUSY, FAILED = 0x80, 0x88, 0x89
FAILS, GONE = 0xFFFF, 0xFFFE


def header(cls, code, size=0, flags=GOOD, reserved=0):
    return struct.pack("<BBBBHBB", ESC, cls, code, 0, size, flags, reserved)


def record(status, data=0):
    body = struct.pack("<BBBIIIII", status, 0, 0, 2480, 3508, 0, 0, 0)
    return header(CLASS, CODE_RECORD, 23 + data, 0) + body


def transfers(*items):
    out = b""
    for t in items:
        out += struct.pack("<H", t) if isinstance(t, int) else struct.pack("<H", len(t)) + t
    return out


def usb(name, kw, which, *items):
    write("fuzz_usb_record", name, bytes([(which << 1) | kw]) + transfers(*items))


page = bytes(range(200))
for kw in (0, 1):
    v = "kw-" if kw else ""
    if kw:
        # The KW variant reads the header, then the body behind it.
        recs = lambda st, n=0: (record(st, n)[:8], record(st, n)[8:])
    else:
        recs = lambda st, n=0: (record(st, n),)
    usb(v + "job", kw, 0, *recs(8), *recs(9), *recs(0, len(page)), page, *recs(7), *recs(1))
    usb(v + "job-cancelled", kw, 0, *recs(9), header(CLASS, CODE_ABORT), *recs(1))
    usb(v + "job-stray-answers", kw, 0, header(CLASS, CODE_LOCK), b"\x00\xffpage bytes", *recs(9), *recs(5))
    usb(v + "job-stall-then-gone", kw, 0, *recs(9), FAILS, *recs(0, 64), FAILS, GONE)
    usb(v + "start", kw, 1, *recs(1), header(CLASS, CODE_START))
    props = struct.pack("<BB?BBBIHB", 1, 2, False, 3, 0, 0, 0x11223344, 0x5566, 7)
    usb(v + "properties", kw, 2, header(CLASS, CODE_PROPS, len(props)) + props)
    usb(v + "adf", kw, 3, header(CLASS, CODE_ABORT), header(CLASS, CODE_ADF, reserved=2))
    usb(v + "lock-busy", kw, 4, header(CLASS, CODE_LOCK, flags=BUSY))
    usb(v + "unlock-failed", kw, 5, header(CLASS, CODE_UNLOCK, flags=FAILED))
    usb(v + "sizes-long-body", kw, 6, header(CLASS, CODE_SIZES, 300))
    usb(v + "poweron", kw, 7, header(POWER, 0x04, 1) + b"\x05")

# ---- string descriptors: the language list, then the string ----


def utf16(s):
    b = s.encode("utf-16-le")
    return bytes([len(b) + 2, 3]) + b


langs = bytes([4, 3, 0x09, 0x04])
write("fuzz_usb_string", "serial", bytes([255]) + transfers(langs, utf16("KQ227-0001")))
write("fuzz_usb_string", "small-buffer", bytes([5]) + transfers(langs, utf16("Kelmot")))
write("fuzz_usb_string", "non-latin", bytes([64]) + transfers(langs, utf16("Q227 \u20ac\u00e9")))
write("fuzz_usb_string", "odd-length", bytes([64]) + transfers(langs, bytes([7, 3, 0x41, 0, 0x42, 0, 0x43])))
write("fuzz_usb_string", "truncated", bytes([64]) + transfers(langs, bytes([40, 3, 0x41, 0])))
write("fuzz_usb_string", "wrong-type", bytes([64]) + transfers(langs, bytes([6, 2, 0x41, 0, 0x42, 0])))
write("fuzz_usb_string", "no-languages", bytes([64]) + transfers(bytes([2, 3]), utf16("x")))
write("fuzz_usb_string", "fails", bytes([64]) + transfers(langs, FAILS))

# ---- HTTP responses ----


def http(body, status=200):
    reason = {200: "OK", 404: "Not Found"}.get(status, "Error")
    return (f"HTTP/1.1 {status} {reason}\r\nContent-Type: text/plain\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}").encode()


caps = ("DUPLEX=true\r\nCOLOR=COLOR\r\nMINRES=75\r\nMAXRES=1200\r\nWIDTH_FORMAT=1\r\nFAMILY=3\r\n"
        "PERMPROFILES=false\r\nPROFILE=ENABLED\r\nMAX_WIDTH=2550\r\nMAX_HEIGHT=4200\r\nBASIC_RESOLUTION=300\r\n")
write("fuzz_http", "capabilities", http(caps))
write("fuzz_http", "capabilities-odd", http("==COLOR=COLOR\r\rDUPLEX\nMINRES= -75x\r\nPROFILE=DISABLED"))
write("fuzz_http", "cr-after-cr", b"HEAD\r\rKEY=1")
write("fuzz_http", "feeder", http("ADFSTATUS=2"))
write("fuzz_http", "feeder-jam", http("ADFSTATUS=3"))
write("fuzz_http", "not-found", http("", 404))

for name, body, status in (("accepted", "RESULT=0\r\n", 200), ("busy", "RESULT=91\r\n", 200),
                           ("bad-field", "RESULT=1\r\n", 200), ("error-page", "RESULT=91", 503),
                           ("second-line", "STATE=IDLE\r\nRESULT=91", 200), ("no-digits", "RESULT=", 200)):
    write("fuzz_http_result", name, b"\0" + http(body, status))
write("fuzz_http_result", "in-pieces", bytes([7]) + http("RESULT=91\r\n"))
write("fuzz_http_result", "marker-in-head", b"\0HTTP/1.1 200 OK\r\nX-RESULT=91\r\n\r\nSTATE=1")
write("fuzz_http_result", "zero-byte", b"\0HTTP/1.1 200 OK\r\n\0\r\nRESULT=0")

# ---- data channel streams ----


def block(data):
    return b"BLOCK %06d DATA\n" % len(data) + data


NEWFILE = b"NEWFILE          \n"
JOBDONE = b"JOBDONE          \n"
JOBCANCEL = b"JOBCANCEL        \n"
write("fuzz_data", "job", NEWFILE + block(b"page header") + block(bytes(range(256)) * 2) + block(b"x" * 40)
      + NEWFILE + block(b"") + block(b"second page") + JOBDONE)
write("fuzz_data", "cancelled", NEWFILE + block(b"h") + block(b"data") + JOBCANCEL)
write("fuzz_data", "odd-lengths", b"BLOCK -00001 DATA\n" + b"BLOCK  +12ab DATA\n")
write("fuzz_data", "almost-marker", b"NEWFILE         X\n" + b"\0" * 32)
write("fuzz_data", "short-block", block(b"0123456789")[:20])
write("fuzz_data", "osl-answer", b"\0\0\0\x10<value>Q227</v>")
write("fuzz_data", "osl-too-long", b"\0\0\x20\x01")

# ---- SANE option calls: option byte, flags byte (action in bits 0-1), value ----

OPT_MODE, OPT_RESOLUTION, OPT_SOURCE, OPT_TL_X, OPT_BR_Y = 3, 4, 5, 7, 10  # the number plus one
GET, SET = 0, 1


def option_call(opt, flags, value=b""):
    return bytes([opt, flags]) + value


def word(v):
    return struct.pack("<i", v)


write("fuzz_sane_options", "extreme-words",
      option_call(OPT_RESOLUTION, SET, word(-2147483648)) + option_call(OPT_TL_X, SET, word(2147483647))
      + option_call(OPT_BR_Y, SET, word(-1)) + option_call(OPT_RESOLUTION, GET, word(0)))
write("fuzz_sane_options", "mode-and-source",
      option_call(OPT_MODE, SET, text(b"lineart", 8)) + option_call(OPT_SOURCE, SET, text(b"ADF", 8))
      + option_call(OPT_RESOLUTION, SET, word(1200)) + option_call(OPT_MODE, GET, bytes(8)))
write("fuzz_sane_options", "unterminated", option_call(OPT_MODE, SET, b"GrayGray") + option_call(OPT_SOURCE, SET, b"Flatbed!"))

# ---- the eSCL server: ScanSettings documents and client requests ----

SETTINGS = (b'<?xml version="1.0" encoding="UTF-8"?><scan:ScanSettings '
            b'xmlns:scan="http://schemas.hp.com/imaging/escl/2011/05/03" xmlns:pwg="http://www.pwg.org/schemas/2010/12/sm">'
            b'<pwg:Version>2.63</pwg:Version><pwg:ScanRegions><pwg:ScanRegion>'
            b'<pwg:ContentRegionUnits>escl:ThreeHundredthsOfInches</pwg:ContentRegionUnits>'
            b'<pwg:XOffset>0</pwg:XOffset><pwg:YOffset>0</pwg:YOffset><pwg:Width>2550</pwg:Width>'
            b'<pwg:Height>3508</pwg:Height></pwg:ScanRegion></pwg:ScanRegions><pwg:InputSource>Feeder</pwg:InputSource>'
            b'<scan:ColorMode>RGB24</scan:ColorMode><scan:DocumentFormatExt>image/png</scan:DocumentFormatExt>'
            b'<scan:XResolution>300</scan:XResolution><scan:YResolution>300</scan:YResolution>'
            b'<scan:Duplex>true</scan:Duplex></scan:ScanSettings>')
write("fuzz_escl_settings", "full", SETTINGS)
write("fuzz_escl_settings", "bare", b"<ScanSettings><ColorMode>Grayscale8</ColorMode></ScanSettings>")
write("fuzz_escl_settings", "entity", b'<!DOCTYPE s [<!ENTITY a "aaaa"><!ENTITY b "&a;&a;&a;">]>'
      b"<ScanSettings><ColorMode>&b;</ColorMode></ScanSettings>")
write("fuzz_escl_settings", "cdata", b"<ScanSettings><XResolution><![CDATA[150]]></XResolution></ScanSettings>")

ROOT = b"/usb-1209-0001-ESCL0001/eSCL"
write("fuzz_escl_request", "status", b"GET " + ROOT + b"/ScannerStatus HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
write("fuzz_escl_request", "post", b"POST " + ROOT + b"/ScanJobs HTTP/1.1\r\nContent-Type: text/xml\r\n"
      b"Content-Length: %d\r\n\r\n" % len(SETTINGS[:200]) + SETTINGS[:200])
write("fuzz_escl_request", "pipelined", b"GET / HTTP/1.1\r\n\r\nGET /eSCL/ScannerCapabilities HTTP/1.0\n"
      b"Connection: keep-alive\n\nDELETE " + ROOT + b"/ScanJobs/x HTTP/1.1\r\n\r\n")
write("fuzz_escl_request", "chunked", b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n")
write("fuzz_escl_request", "short-body", b"POST / HTTP/1.1\r\nContent-Length: 50\r\n\r\n<a/>")
