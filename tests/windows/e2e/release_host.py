#!/usr/bin/env python3
"""The restic release host as the agent reaches it through a web proxy, on the loopback.

It is the proxy named by https_proxy: a CONNECT to <host>:443 is answered, and the tunnel is then
served here over TLS with a certificate for that host (signed by a test CA that the Wine prefix
trusts), as plain files below --root: a GET of /a/b answers <root>/a/b. Anything else is refused.
The agent under test is the one handed out, unchanged: its release site stays the real one.

Prints one line {"port": N} on standard output when ready; each request is logged as one line
"<host> <method> <path> <status>" to --log.
"""
import argparse
import json
import os
import socket
import ssl
import sys
import threading


def read_head(stream):
    """The request line and headers, up to the blank line; None when the peer closed."""
    lines = []
    while True:
        line = stream.readline(65537)
        if not line:
            return None
        if len(line) > 65536 or len(lines) > 100:
            raise ValueError("request head too long")
        if line in (b"\r\n", b"\n"):
            return lines
        lines.append(line.decode("latin-1").rstrip("\r\n"))


class Host:
    def __init__(self, root, context, hosts, log):
        self.root = os.path.realpath(root)
        self.context = context
        self.hosts = hosts
        self.log_file = log
        self.lock = threading.Lock()

    def log(self, text):
        with self.lock:
            with open(self.log_file, "a", encoding="utf-8") as f:
                f.write(text + "\n")

    def serve(self, conn):
        with conn:
            raw = conn.makefile("rb")
            head = read_head(raw)
            if not head:
                return
            method, target, _ = (head[0].split(" ") + ["", ""])[:3]
            host, _, port = target.rpartition(":")
            if method != "CONNECT" or port != "443" or host not in self.hosts:
                self.log(f"- {method} {target} 403")
                conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            with self.context.wrap_socket(conn, server_side=True) as tls:
                self.files(host, tls)

    def files(self, host, tls):
        stream = tls.makefile("rb")
        while True:
            head = read_head(stream)
            if not head:
                return
            method, path = (head[0].split(" ") + ["", ""])[:2]
            path = path.split("?", 1)[0]
            local = os.path.realpath(os.path.join(self.root, path.lstrip("/")))
            if method == "GET" and local.startswith(self.root + os.sep) and os.path.isfile(local):
                with open(local, "rb") as f:
                    body = f.read()
                status = "200 OK"
            else:
                body = b"not found\n"
                status = "404 Not Found"
            self.log(f"{host} {method} {path} {status.split()[0]}")
            tls.sendall(f"HTTP/1.1 {status}\r\nContent-Length: {len(body)}\r\n"
                        "Content-Type: application/octet-stream\r\n\r\n".encode("ascii") + body)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--cert", required=True, help="PEM: the host's certificate and its key")
    p.add_argument("--host", action="append", required=True, help="a host name it serves")
    p.add_argument("--log", required=True)
    args = p.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert)
    host = Host(args.root, context, set(args.host), args.log)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(json.dumps({"port": listener.getsockname()[1]}), flush=True)

    def serve(conn):
        try:
            host.serve(conn)
        except (OSError, ValueError, ssl.SSLError) as e:
            host.log(f"- error {e}")

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
