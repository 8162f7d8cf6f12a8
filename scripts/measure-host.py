#!/usr/bin/env python3
"""Threads, descriptors and resident memory of a running session host under load.

Usage: scripts/measure-host.py path/to/vesk-session-host [--windows 1,100,1000] [--memory]

Starts the host on a private endpoint, connects the given numbers of windows (each sends one
"ping"), and prints the host's threads, open descriptors and RSS for each. With --memory it also
prints RSS before, during and after eight clients that send 90 MiB of a 96 MiB frame and are
killed, after one 48 MiB "setState", and after a 96 MiB frame of empty objects.
Use a release build: the sanitizers' allocator keeps freed memory on purpose.
"""

import base64
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

TOKEN = "c" * 64


def frame(payload: bytes) -> bytes:
    return struct.pack(">I", len(payload)) + payload


def request(method: str, **keys) -> bytes:
    body = {"token": TOKEN, "version": 1, "method": method}
    body.update(keys)
    return frame(json.dumps(body, separators=(",", ":")).encode())


def status(pid: int) -> dict:
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.strip()
    out["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    return out


def report(label: str, pid: int) -> None:
    s = status(pid)
    rss_mib = int(s["VmRSS"].split()[0]) / 1024
    print(f"{label:<44} threads {s['Threads']:>5}  fds {s['fds']:>5}  RSS {rss_mib:8.1f} MiB",
          flush=True)


def connect(path: str) -> socket.socket:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    return s


def settle(seconds: float = 1.0) -> None:
    time.sleep(seconds)


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    binary = sys.argv[1]
    windows = [1, 100, 1000]
    if "--windows" in sys.argv:
        windows = [int(n) for n in sys.argv[sys.argv.index("--windows") + 1].split(",")]
    memory = "--memory" in sys.argv

    directory = tempfile.mkdtemp(prefix="vesk-measure-")
    os.chmod(directory, 0o700)
    sock = os.path.join(directory, "run", "host.sock")
    endpoint = os.path.join(directory, "e.json")
    with open(endpoint, "w") as f:
        json.dump({"socket": sock, "token": TOKEN}, f)
    os.chmod(endpoint, 0o600)
    host = subprocess.Popen([binary, endpoint], stderr=subprocess.PIPE)
    try:
        for _ in range(1000):
            try:
                connect(sock).close()
                break
            except OSError:
                time.sleep(0.01)
        settle(0.3)
        report("idle", host.pid)
        for n in windows:
            clients = []
            for _ in range(n):
                c = connect(sock)
                c.sendall(request("ping"))
                clients.append(c)
            settle()
            report(f"{n} connected windows", host.pid)
            for c in clients:
                c.close()
            settle()
        report("all windows closed", host.pid)

        if memory:
            big = 96 << 20
            sent = 90 << 20
            payload = b'{"a":"' + b"x" * (sent - 6)
            children = []
            for _ in range(8):
                pid = os.fork()
                if pid == 0:
                    c = connect(sock)
                    c.sendall(struct.pack(">I", big) + payload)
                    time.sleep(60)
                    os._exit(0)
                children.append(pid)
            time.sleep(4)
            report("8 clients holding 90 MiB of a 96 MiB frame", host.pid)
            for pid in children:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            settle(2)
            report("after the 8 clients were killed", host.pid)

            c = connect(sock)
            c.sendall(request("setState", data=base64.b64encode(b"\0" * (48 << 20)).decode()))
            settle(3)
            report("after a 48 MiB setState (window open)", host.pid)
            c.close()
            settle(2)
            report("after its window closed", host.pid)

            c = connect(sock)
            bomb = b'{"a":[' + b",".join([b"{}"] * ((96 << 20) // 3 - 4)) + b"]}"
            try:
                c.sendall(frame(bomb[: 96 << 20]) if len(bomb) > (96 << 20) else frame(bomb))
            except OSError:
                pass  # the host closed the connection at the value bound
            settle(3)
            report("after a 96 MiB frame of empty objects", host.pid)
            c.close()
            settle(2)
            report("after its window closed", host.pid)
    finally:
        host.send_signal(signal.SIGTERM)
        try:
            host.wait(10)
        except subprocess.TimeoutExpired:
            host.kill()
        err = host.stderr.read().decode(errors="replace")
        if err:
            print("host stderr:", err[:2000])
        subprocess.run(["rm", "-rf", directory])
    return 0


if __name__ == "__main__":
    sys.exit(main())
