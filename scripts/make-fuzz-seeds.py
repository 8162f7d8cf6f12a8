#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small valid input in the target's own format: program output (ls, a full-screen
editor, a shell prompt with semantic marks), every OSC kind, kitty graphics commands, reports and
queries, host frames, LZ4 blocks. The output is committed; run this again after changing it.
fuzz_preferences keeps its hand-written seeds; fuzz_restore_snapshot keeps checkpoint records that
BrivantEngine.snapshot() wrote (a library snapshot inside cannot be written from here).
"""

import base64
import json
import os
import random
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus")

ESC = "\x1b"
CSI = ESC + "["
ST = ESC + "\\"


def osc(body, end="\x07"):
    return ESC + "]" + body + end


def apc_g(body):
    return ESC + "_G" + body + ST


# ---- Terminal output ------------------------------------------------------------------------


def ls_color():
    entries = [
        ("01;34", "bin"), ("01;34", "docs"), ("01;32", "build.sh"), ("01;36", "latest"),
        ("00", "README.md"), ("01;31", "release.tar.gz"), ("01;35", "logo.png"),
        ("40;33;01", "tty0"), ("37;41", "setuid"), ("34;42", "shared"),
    ]
    out = ""
    for colour, name in entries:
        out += f"{CSI}0m{CSI}{colour}m{name}{CSI}0m  "
    out += "\r\n"
    # ls -l form: a wrapped long line, a symlink, erase to end of line.
    out += "total 48\r\n"
    for i, (colour, name) in enumerate(entries):
        out += (f"-rw-r--r-- 1 user user {1000 + i * 37:6d} Dec 19 09:{i:02d} "
                f"{CSI}{colour}m{name}{CSI}0m{CSI}K\r\n")
    out += f"lrwxrwxrwx 1 user user 5 Dec 19 09:20 {CSI}01;36mlatest{CSI}0m -> {CSI}01;34mbin{CSI}0m\r\n"
    return out


def editor_session():
    rows, cols = 24, 80
    out = f"{CSI}?1049h{CSI}22;0;0t{CSI}?1h{ESC}={CSI}H{CSI}2J{CSI}?2004h{CSI}?1000h{CSI}?1006h"
    out += f"{CSI}1;{rows - 1}r{CSI}?25l"
    text = ["#include <stdio.h>", "", "int main(void) {", '  printf("h\u00e9llo, \u4e16\u754c\\n");',
            "  return 0;", "}"]
    for y, line in enumerate(text, 1):
        out += f"{CSI}{y};1H{CSI}38;5;130m{y:3d} {CSI}m{line}{CSI}K"
    for y in range(len(text) + 1, rows - 1):
        out += f"{CSI}{y};1H{CSI}94m~{CSI}m{CSI}K"
    out += f"{CSI}{rows - 1};1H{CSI}7m main.c{' ' * 50}1,1  All {CSI}27m"
    out += f"{CSI}{rows};1H-- INSERT --{CSI}K{CSI}3;17H{CSI}?25h{CSI}6 q"
    # Scroll inside the region, insert and delete lines and characters, a tab stop.
    out += f"{CSI}5;1H{CSI}2L{CSI}1M{CSI}3@xyz{CSI}2P{CSI}4X{ESC}M{ESC}D{ESC}7{CSI}10;10H{ESC}8"
    out += f"{CSI}3g{ESC}H\t{CSI}2S{CSI}1T{CSI}?7l{'w' * (cols + 5)}{CSI}?7h"
    out += f"{CSI}?69h{CSI}5;40s{CSI}10;20H{CSI}3L{CSI}?69l"
    out += f"{CSI}r{CSI}?1006l{CSI}?1000l{CSI}?2004l{CSI}0 q{CSI}?1049l{CSI}23;0;0t"
    return out


def shell_prompt():
    out = ""
    for i, (cmd, output, status) in enumerate([
            ("ls", "a  b  c", 0), ("false", "", 1), ("make -j4", "[ 10%] Building\r\n[100%] Linking", 0)]):
        out += osc("133;A") + osc("7;file://host/home/user/src")
        out += osc(f"2;user@host: ~/src")
        out += f"{CSI}1;32muser@host{CSI}0m:{CSI}1;34m~/src{CSI}0m$ " + osc("133;B")
        out += cmd + "\r\n" + osc(f"133;C;cmdline={cmd}") + output + ("\r\n" if output else "")
        out += osc(f"133;D;{status}", ST)
    out += osc("133;A;aid=1;cl=m") + "> " + osc("133;B") + osc("133;L") + osc("133;P;k=r") + "right"
    return out


def sgr_heavy():
    out = ""
    for n in range(0, 108):
        out += f"{CSI}{n}m{n:3d}{CSI}0m "
    out += "\r\n"
    for n in range(0, 256, 5):
        out += f"{CSI}38;5;{n}m#{CSI}48;5;{255 - n}m {CSI}m"
    out += "\r\n"
    for r in range(0, 256, 32):
        out += f"{CSI}38;2;{r};{255 - r};128m\u2588{CSI}48:2::{r}:0:{255 - r}m\u2584{CSI}m"
    out += "\r\n"
    for style in range(0, 6):
        out += f"{CSI}4:{style}m{CSI}58;2;255;0;{style * 40}mline{CSI}59m{CSI}24m "
    out += f"{CSI}1;2;3;4;5;7;8;9;53mall{CSI}22;23;24;25;27;28;29;55m off{CSI}m\r\n"
    return out


def unicode_text():
    return ("ascii \u00e9\u00e8 \u4e2d\u6587\u5b57 \U0001F600 \U0001F469\u200d\U0001F4BB "
            "e\u0301 \U0001F1FA\U0001F1F8 \u2764\ufe0f \u0915\u094d\u0937 "
            "\ud55c\uae00 \U0001F44D\U0001F3FD tab\tend\r\n"
            "\u2500\u2502\u250c\u2510 box " + ESC + "(0lqqk\r\nx  x\r\nmqqj" + ESC + "(B\r\n"
            + CSI + "?2027h" + "\U0001F469\u200d\U0001F467 " + CSI + "?2027l\r\n")


def every_osc():
    bodies = [
        "0;title", "1;icon", "2;window title", "4;1;rgb:ff/00/00;2;?", "4;258;?", "5;1;?",
        "7;file:///tmp", "8;id=a;https://example.com", "8;;", "9;Notified", "9;4;1;40",
        "9;4;3", "9;4;0", "9;1;10", "9;2;box", "10;?", "11;rgb:10/20/30", "12;?", "13;red",
        "21;foreground=?;background=#102030;cursor", "22;pointer", "52;c;aGVsbG8=", "52;c;?",
        "66;s=2:w=3;hi", "99;i=1;Hello", "104;1;3", "104", "105;2", "110", "111", "112",
        "133;A", "133;B", "133;C;cmdline=ls", "133;D;0", "777;notify;Title;Body",
        "1337;CurrentDir=/tmp", "1337;Copy=:aGk=", "3008;start=abc;x=1", "3008;end=abc",
        "5522;type=read", "3;x",
    ]
    out = ""
    for i, b in enumerate(bodies):
        out += osc(b, ST if i % 2 else "\x07")
    return out


def reports_and_queries():
    return (f"{CSI}c{CSI}>c{CSI}=c{CSI}5n{CSI}6n{CSI}?6n{CSI}?2004$p{CSI}4$p{CSI}?996n"
            f"{ESC}P$qm{ST}{ESC}P$qr{ST}{ESC}P$q q{ST}{ESC}P+q544E;636F6C6F7273{ST}{CSI}>q"
            f"{CSI}14t{CSI}16t{CSI}18t{CSI}21t{CSI}?u{CSI}>1u{CSI}?u{CSI}<u{CSI}=5;1u\x05"
            f"{CSI}?1$p{CSI}?25$p{CSI}>0;1m{CSI}?4m{CSI}1;1;1;3;3*y{CSI}x")


def kitty_graphics():
    rgb = base64.b64encode(bytes(range(12))).decode()
    rgba = base64.b64encode(bytes([255, 0, 0, 255] * 4)).decode()
    half = base64.b64encode(bytes([0, 128, 255] * 8)).decode()
    out = apc_g(f"a=T,f=24,s=2,v=2,i=1;{rgb}")
    out += apc_g(f"a=q,i=31,s=1,v=1,f=32;{base64.b64encode(bytes(4)).decode()}")
    out += apc_g(f"a=t,f=32,s=2,v=2,i=2,q=1;{rgba}")
    out += apc_g("a=p,i=2,p=3,c=4,r=2,z=-1")
    out += apc_g(f"a=t,f=24,s=4,v=2,i=3,m=1;{half[:16]}") + apc_g(f"m=0;{half[16:]}")
    out += apc_g("a=p,i=3,U=1,c=2,r=1")
    # A Unicode placeholder for image 3 (id in the foreground colour), row and column marks.
    out += f"{CSI}38;5;3m\U0010EEEE\u0305\u0305\U0010EEEE\u0305\u030d{CSI}39m\r\n"
    out += apc_g("a=d,d=i,i=1") + apc_g("a=d,d=p,x=1,y=1") + apc_g("a=d,d=A")
    out += apc_g("a=T,f=100,i=9;iVBORw0KGgo=")  # a truncated PNG: an error reply
    return out


def scrolled_text():
    return "".join(f"line {i} {'word ' * (i % 9)}\r\n" for i in range(60))


VT_SEEDS = {
    "ls-color": ls_color(),
    "editor": editor_session(),
    "shell-prompt": shell_prompt(),
    "sgr": sgr_heavy(),
    "unicode": unicode_text(),
    "osc-every-kind": every_osc(),
    "reports": reports_and_queries(),
    "kitty-graphics": kitty_graphics(),
    "scrollback": scrolled_text(),
}


def vt(name):
    return VT_SEEDS[name].encode("utf-8")


# ---- LZ4 blocks -----------------------------------------------------------------------------


def lz4_block(data):
    """A greedy LZ4 block compressor (4-byte hash matches; the last 5 bytes stay literals)."""
    out = bytearray()
    table = {}
    i = anchor = 0
    n = len(data)

    def length(v):
        while v >= 255:
            out.append(255)
            v -= 255
        out.append(v)

    def sequence(lit, match_len, offset):
        token_lit = min(len(lit), 15)
        token_match = 0 if match_len is None else min(match_len - 4, 15)
        out.append(token_lit << 4 | token_match)
        if len(lit) >= 15:
            length(len(lit) - 15)
        out.extend(lit)
        if match_len is not None:
            out.extend(struct.pack("<H", offset))
            if match_len - 4 >= 15:
                length(match_len - 4 - 15)

    while i + 12 <= n:
        key = data[i:i + 4]
        cand = table.get(key)
        table[key] = i
        if cand is not None and i - cand <= 0xFFFF:
            m = 4
            while i + m < n - 5 and data[cand + m] == data[i + m]:
                m += 1
            sequence(data[anchor:i], m, i - cand)
            i += m
            anchor = i
        else:
            i += 1
    sequence(data[anchor:], None, 0)
    return bytes(out)


def lz4_seed(content):
    # The target reads the output length (in units of 4 bytes) from the first two bytes.
    content += b"\0" * (-len(content) % 4)
    return struct.pack(">H", len(content) // 4) + lz4_block(content)


# ---- Host frames ----------------------------------------------------------------------------


def frame(obj):
    payload = json.dumps(obj, separators=(",", ":")).encode()
    return struct.pack(">I", len(payload)) + payload


# ---- Corpora --------------------------------------------------------------------------------


def pseudo_random(seed, n):
    rng = random.Random(seed)
    return bytes(rng.randrange(256) for _ in range(n))


def corpora():
    c = {}
    vt_names = list(VT_SEEDS)
    c["fuzz_parser"] = {n: vt(n) for n in vt_names}
    c["fuzz_format"] = {n: bytes([i % 4]) + vt(n) for i, n in enumerate(vt_names)}
    c["fuzz_stream"] = {n: bytes([i % 4, 7 + i]) + vt(n) for i, n in enumerate(vt_names)}
    # First byte: columns 1 + b % 40, rows 1 + (b >> 4) % 12.
    dims = [0x5F, 0xB3, 0x27, 0x00, 0xFF, 0x8A, 0x6C, 0x49, 0xD1]
    c["fuzz_stream_terminal"] = {n: bytes([dims[i]]) + vt(n) for i, n in enumerate(vt_names)}
    c["fuzz_vt_write"] = {n: bytes([i * 7]) + vt(n) for i, n in enumerate(vt_names)}
    c["fuzz_utf8"] = {
        "unicode": vt("unicode"), "ascii-esc": b"plain ascii text\x1b[m more", "sgr": vt("sgr"),
        "mixed-widths": "\u00e9\u4e2d\U0001F600a\u0301".encode() * 8,
        "invalid": b"ok \xc3\x28 \xe2\x82 \xf0\x9f\x98 \xed\xa0\x80 \xf4\x90\x80\x80 \xff end",
    }
    c["fuzz_log_emitter"] = {
        "short": b"\x05a message",
        "long": b"\xff" + b"x" * 3000,
        "fragments": b"".join(bytes([k]) + b"y" * 40 for k in (1, 2, 130, 0, 7)),
    }
    # OSC: config (with allocator, unknown limit 2048, byte limit 4096, terminator from the top
    # bits), knob, body.
    osc_bodies = {
        "title": "0;title", "palette": "4;1;rgb:ff/00/00;2;?", "pwd": "7;file:///tmp",
        "hyperlink": "8;id=a;https://example.com/x", "hyperlink-end": "8;;",
        "notify": "9;Done", "progress": "9;4;1;40", "colour-query": "10;?;?",
        "kitty-colour": "21;foreground=?;background=#102030", "mouse-shape": "22;pointer",
        "clipboard": "52;c;aGVsbG8=", "text-size": "66;s=2:w=3;hi",
        "kitty-notify": "99;i=1;Hello", "reset-palette": "104;1;3", "reset-special": "105;2",
        "reset-fg": "110", "prompt": "133;C;cmdline=ls", "rxvt": "777;notify;T;B",
        "iterm2": "1337;CurrentDir=/tmp", "context": "3008;start=abc;x=1",
        "dnd": "5522;type=read", "unknown": "3;x",
    }
    c["fuzz_osc"] = {
        n: bytes([0x15 | ((i % 3) << 6), i]) + b.encode() for i, (n, b) in enumerate(osc_bodies.items())
    }
    rgb = base64.b64encode(bytes(range(12))).decode()
    c["fuzz_kitty_command"] = {
        "transmit-display": f"a=T,f=24,s=2,v=2,i=1;{rgb}".encode(),
        "query": b"a=q,i=31,s=1,v=1,f=32;AAAAAA==",
        "chunk-first": f"a=t,f=24,s=2,v=2,i=5,m=1;{rgb[:8]}".encode(),
        "chunk-last": f"m=0;{rgb[8:]}".encode(),
        "place": b"a=p,i=2,p=3,c=4,r=2,x=1,y=2,w=3,h=4,X=1,Y=2,z=-5,C=1",
        "virtual-place": b"a=p,i=3,U=1,c=2,r=1,q=2",
        "delete": b"a=d,d=I,i=7",
        "file": b"a=t,t=f,f=100,i=4;" + base64.b64encode(b"/tmp/img.png"),
        "compressed": b"a=T,o=z,f=32,s=1,v=1,i=6;eJxjYGBgAAAABAAB",
        "animation": b"a=f,i=1,r=2,z=40,c=1",
        "compose": b"a=c,i=1,r=1,c=2",
    }
    text = ("\r\n".join(f"{i:04d} the quick brown fox jumps over the lazy dog" for i in range(40))).encode()
    c["fuzz_lz4"] = {
        "text": lz4_seed(text),
        "vt": lz4_seed(vt("sgr")),
        "runs": lz4_seed(b"\0" * 2000 + b"ab" * 300 + bytes(range(256))),
        "literals": lz4_seed(bytes(range(200))),
    }
    c["fuzz_host_frames"] = {
        "ping": b"\x00" + frame({"method": "ping", "version": 1}),
        "two-requests": b"\x03" + frame({"id": 1, "method": "listSessions"})
        + frame({"id": 2, "method": "write", "session": "00000000-0000-0000-0000-000000000001",
                 "data": "aGk="}),
        "create": b"\x07" + frame({
            "id": 3, "method": "createSession", "token": "t",
            "arguments": ["-l", "-c", "echo hi"], "environment": {"TERM": "xterm-256color",
                                                               "LANG": "C.UTF-8"},
            "size": {"columns": 80, "rows": 24}, "directory": "/home/user"}),
        "nested": b"\x10" + frame({"a": [{}, [], {"b": [1, 2.5, -3, True, None, "\u00e9\n"]}]}),
    }
    c["fuzz_host_requests"] = host_request_seeds()
    activity = [
        {"state": "prompt", "revision": 1, "promptGeneration": 2},
        {"state": "running", "revision": 7, "promptGeneration": 3, "lastCommand": "make -j4",
         "reportedTitle": "build", "reportedDirectory": "/home/user/src"},
        {"state": "prompt", "revision": 9, "promptGeneration": 4, "exitCode": 1,
         "lastCommand": "false"},
        {"state": "unknown", "revision": 0, "promptGeneration": 0},
    ]
    c["fuzz_terminal_activity"] = {
        f"activity-{i}": json.dumps(a, separators=(",", ":")).encode() for i, a in enumerate(activity)
    }
    c["fuzz_context_requests"] = context_request_seeds()
    # Operation-driven targets: every byte picks an operation or its argument, so varied bytes
    # of a few lengths reach every operation.
    for target in ("fuzz_page_ops", "fuzz_terminal_ops", "fuzz_kitty_storage"):
        c[target] = {f"ops-{n}": pseudo_random(f"{target}-{n}", n) for n in (48, 160, 400)}
    c["fuzz_c_api"] = c_api_seeds()
    return c


# ---- Host requests --------------------------------------------------------------------------

# Keep in step with fuzz/fuzz_host_requests.cpp: one request object per line, "$window": 1 for
# the second window, session ...0001 a /bin/cat owned by the first window.
PERSISTENT = "00000000-0000-4000-8000-000000000001"
OTHER = "00000000-0000-4000-8000-0000000000a2"


def host_request_seeds():
    def lines(*requests):
        return "\n".join(json.dumps(r, separators=(",", ":")) for r in requests).encode()

    def configuration(**changes):
        c = {"executable": "/bin/sh", "directory": "/", "arguments": ["-c", "true"],
             "environment": {"LANG": "C.UTF-8"}}
        c.update(changes)
        return c

    s = {"session": PERSISTENT}
    return {
        "host-wide": lines({"method": "ping", "request": 7}, {"method": "getState"},
                           {"method": "setState", "data": "aGVsbG8=", "request": "s"},
                           {"method": "getState", "request": 1}, {"method": "shutdown"},
                           {"method": "setState"}),
        "unauthorized": lines({"method": "ping", "token": "x"}, {"method": "ping", "version": 2},
                              {"method": "ping", "version": "1"}),
        "echo-and-acknowledge": lines(
            dict(s, method="input", data=base64.b64encode(b"hello\n").decode(), request=1),
            dict(s, method="ackOutput"), dict(s, method="ackOutput", request=2),
            dict(s, method="checkpoint", request=3)),
        "resize": lines(dict(s, method="resize", columns=300, rows=2, cellWidth=300,
                             cellHeight=-1, request=1),
                        dict(s, method="resize"), dict(s, method="resize", columns="80")),
        "attach-race": lines(dict(s, method="detach"), dict(s, method="attach", **{"$window": 1}),
                             dict(s, method="attach"), dict(s, method="input", data="",
                                                            **{"$window": 1}),
                             dict(s, method="detach", **{"$window": 1}), dict(s, method="attach")),
        "create-and-close": lines(
            {"method": "create", "session": OTHER, "configuration": configuration(),
             "columns": 0, "rows": 100000, "request": "c"},
            {"method": "ackOutput", "session": OTHER}, {"method": "attach", "session": OTHER},
            {"method": "close", "session": OTHER, "request": "x"}),
        "create-refused": lines(
            {"method": "create", "session": OTHER, "configuration": configuration(
                arguments=["x"] * 65)},
            {"method": "create", "session": OTHER, "configuration": configuration(directory="tmp")},
            {"method": "create", "session": OTHER,
             "configuration": configuration(environment={"A=B": "c"})},
            {"method": "create", "session": OTHER,
             "configuration": configuration(arguments=["a\u0000b"])},
            {"method": "create", "session": PERSISTENT, "configuration": configuration()}),
        "identity": lines({"method": "frobnicate"}, {"session": PERSISTENT},
                          {"method": "attach", "session": "nope"},
                          {"method": "input", "session": OTHER, "data": "aGk="},
                          {"method": "frobnicate", "session": PERSISTENT, "$window": 1}),
        "input-limits": lines(dict(s, method="input", data="aGk"), dict(s, method="input", data=5),
                              dict(s, method="input")),
    }


# ---- Agent bridge requests ------------------------------------------------------------------

# Keep in step with fuzz/fuzz_context_requests.cpp: its two panes and their tab.
PANE_A = "00000000-0000-4000-8000-0000000000A1"
PANE_B = "00000000-0000-4000-8000-0000000000B2"
TAB = "00000000-0000-4000-8000-0000000000C3"


def context_request_seeds():
    def req(method, **arguments):
        return {"method": method, "arguments": arguments}

    def on(pane, method, **arguments):
        return req(method, pane_id=pane, tab_id=TAB, **arguments)

    message = on(PANE_A, "send_message", request_id="m1", to_pane_id=PANE_B, to_tab_id=TAB,
                 text="build is green")
    label = on(PANE_A, "set_context", request_id="c1", task=" review ", owner="agent-1")
    seeds = {
        "list": req("list_panes"),
        "coordination": req("coordination", operation="rooms"),
        "workspace-replay": [req("workspace", request_id="w", split="right")] * 2
        + [req("workspace", request_id="w", split="left")],
        "get-context": on(PANE_A, "get_context"),
        "read-output": on(PANE_B, "read_output"),
        "read-history": on(PANE_A, "read_history", after_cursor=3),
        "messages": [message, message, on(PANE_B, "read_messages", after_sequence=0)],
        "label": [label, label, on(PANE_A, "get_context")],
        "send-text": on(PANE_A, "send_text", request_id="t", expected_input_revision=0,
                        text="ls\n", submit=True),
        "send-keys": on(PANE_B, "send_keys", request_id="k", expected_input_revision=1e20,
                        keys=["CTRL+C", "ENTER"]),
        "execute": on(PANE_A, "execute", request_id="x", command="echo hi"),
        "stale": req("get_context", pane_id=PANE_A, tab_id=PANE_B),
        "envelope": [{"method": "list_panes"}, {"arguments": {}}, [1, {"a": None}], "text"],
    }
    return {name: json.dumps(seed, separators=(",", ":"), ensure_ascii=False).encode()
            for name, seed in seeds.items()}


# ---- The C interface ------------------------------------------------------------------------

# Keep in step with fuzz/fuzz_c_api.cpp: two bytes for the first size, then operations, each a
# byte (value % 8) followed by its arguments.
OP_WRITE, OP_RESIZE, OP_SCROLL, OP_FORMAT, OP_SET, OP_GET, OP_GRID_REF, OP_CONFIG = range(8)


def write_ops(data):
    out = b""
    for at in range(0, len(data), 255):
        piece = data[at:at + 255]
        out += bytes([OP_WRITE, len(piece)]) + piece
    return out


def c_api_seeds():
    # Every callback on, every answer given; then the program's output.
    start = bytes([79, 23, OP_CONFIG, 1, 0x1F, 6, 70, 0x20])
    # Resize to 1x1, 500x300 and back to 80x24; the viewport with every tag; select all and
    # format in every kind, from a given range and from the terminal's selection.
    tail = bytes([OP_RESIZE, 0, OP_RESIZE, 1, OP_RESIZE, 2])
    for tag in range(6):
        tail += bytes([OP_SCROLL, tag, 0xFD])
    for a in (0x00, 0x01, 0x02, 0x13, 0x15, 0x26, 0x31, 0x4C):
        tail += bytes([OP_FORMAT, a])
    # Options with read-back: title, pwd, colours, palette, a mode, terminal name (also empty
    # and NULL), then queries of every kind and a few grid references.
    sets = b""
    sets += bytes([OP_SET, 9, 0, 5]) + b"title"
    sets += bytes([OP_SET, 10, 0, 4]) + b"/tmp"
    sets += bytes([OP_SET, 11, 0, 10, 20, 30, OP_SET, 12, 0, 1, 2, 3, OP_SET, 13, 0xFF])
    sets += bytes([OP_SET, 14, 0, 7, OP_SET, 34, 1, 12, OP_SET, 33, 0, 13])
    sets += bytes([OP_SET, 37, 0, 4]) + b"vesk" + bytes([OP_SET, 37, 0xFF, OP_SET, 37, 0x40, 3])
    sets += bytes([OP_SET, 17, 0, 2]) + b"0123456789" + bytes([OP_SET, 28, 3, 1, OP_SET, 21, 0])
    gets = b"".join(bytes([OP_GET, k, 0]) for k in range(44))
    grid = b"".join(bytes([OP_GRID_REF, tag, 3, 2, 0]) for tag in (0, 1, 2, 3, 0x82))
    seeds = {}
    for name in ("ls-color", "editor", "shell-prompt", "reports", "kitty-graphics",
                 "osc-every-kind", "scrollback"):
        seeds[name] = start + write_ops(vt(name)) + tail + grid
    seeds["options"] = start + write_ops(vt("sgr")) + sets + gets + tail
    return seeds


def main():
    only = set(sys.argv[1:])
    for target, seeds in corpora().items():
        if only and target not in only:
            continue
        d = os.path.join(ROOT, target)
        os.makedirs(d, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
