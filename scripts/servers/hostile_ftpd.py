#!/usr/bin/env python3
"""A misbehaving FTP server for the tests: it speaks just enough FTP (explicit
TLS included) for a client to log in and fetch one file in active mode, then
lies about the file's size, sends without end, stops sending without
closing the data connection, greets with any text (terminal escapes
included) or drips its replies. Every command is logged to --log."""
import argparse
import codecs
import os
import socket
import ssl
import sys
import threading
import time

CHUNK = 64 * 1024
# Even "without end" stops somewhere: 4 GiB, far past any client limit.
ENDLESS_CAP = 4 << 30
# A stalled transfer waits this long at most for the client to give up.
STALL_LIMIT = 120


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), help="require explicit TLS")
    p.add_argument("--announce-size", type=int, default=None, help="SIZE answers this for every file")
    p.add_argument("--send-bytes", type=int, default=None,
                   help="RETR sends this many bytes (the file's content repeated); -1: without end")
    p.add_argument("--stall", action="store_true", help="after sending, keep the data connection open and silent")
    p.add_argument("--cut-first", default=None, metavar="K:N",
                   help="the first K transfers of the server's run cut their data connection after N bytes (no TLS "
                        "closing record) and answer 426; the others end with one; SIZE then tells the file's size "
                        "and REST is honoured")
    p.add_argument("--greeting", default="220 Hostile test server ready.",
                   help="the greeting, with Python escapes (\\x1b, \\r\\n) decoded")
    p.add_argument("--drip", type=float, default=0,
                   help="every reply comes as two lines this many seconds apart, after as long a wait")
    a = p.parse_args()

    context = None
    if a.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.minimum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(a.tls[0], a.tls[1])
    log = open(a.log, "a", buffering=1)
    lock = threading.Lock()
    a.cuts_left, a.cut_after = (None, None)
    if a.cut_first:
        k, n = a.cut_first.split(":")
        a.cuts_left, a.cut_after = int(k), int(n)
    a.cut_lock = lock

    def record(text):
        with lock:
            log.write(text + "\n")

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", a.port))
    listener.listen(16)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=Session(conn, a, context, record).run, daemon=True).start()


class Session:
    def __init__(self, conn, args, context, record):
        self.conn = conn
        self.args = args
        self.context = context
        self.record = record
        self.pending = b""
        self.user = None
        self.logged_in = False
        self.protected = False
        self.data_address = None
        self.sent = 0

    def reply(self, text):
        if self.args.drip > 0:
            # Each line well within any read time-out, the whole slow.
            time.sleep(self.args.drip)
            self.conn.sendall((text[:3] + "-Please wait.\r\n").encode())
            time.sleep(self.args.drip)
        self.conn.sendall((text + "\r\n").encode("utf-8", "surrogateescape"))

    def read_line(self):
        while b"\n" not in self.pending:
            chunk = self.conn.recv(4096)
            if not chunk:
                return None
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return line.rstrip(b"\r").decode("utf-8", "replace")

    def run(self):
        try:
            self.reply(codecs.decode(self.args.greeting, "unicode_escape"))
            while True:
                line = self.read_line()
                if line is None:
                    return
                verb, _, arg = line.partition(" ")
                verb = verb.upper()
                self.record(line if verb != "PASS" else "PASS ***")
                if not self.handle(verb, arg):
                    return
        except (OSError, ssl.SSLError):
            return
        finally:
            self.conn.close()

    def handle(self, verb, arg):
        if verb == "AUTH" and self.context is not None and arg.upper() == "TLS":
            self.reply("234 Proceed with negotiation.")
            self.conn = self.context.wrap_socket(self.conn, server_side=True)
        elif verb in ("USER", "PASS") and self.context is not None and not isinstance(self.conn, ssl.SSLSocket):
            self.reply("530 TLS is required.")
        elif verb == "USER":
            self.user = arg
            self.reply("331 Password please.")
        elif verb == "PASS":
            self.logged_in = self.user == self.args.user and arg == self.args.password
            self.reply("230 Logged in." if self.logged_in else "530 Login incorrect.")
        elif verb == "QUIT":
            self.reply("221 Bye.")
            return False
        elif verb == "FEAT":
            tls = "\r\n AUTH TLS\r\n PBSZ\r\n PROT" if self.context is not None else ""
            self.reply("211-Features:" + tls + "\r\n SIZE\r\n211 End")
        elif not self.logged_in and verb not in ("PBSZ", "PROT", "HOST"):
            self.reply("530 Please log in.")
        elif verb == "PBSZ":
            self.reply("200 PBSZ=0")
        elif verb == "PROT":
            self.protected = arg.upper() == "P"
            self.reply("200 Protection level set.")
        elif verb in ("TYPE", "OPTS", "NOOP"):
            self.reply("200 OK.")
        elif verb == "SYST":
            self.reply("215 UNIX Type: L8")
        elif verb == "SIZE":
            size = self.args.announce_size
            if size is None and self.args.cut_first:
                try:
                    size = os.path.getsize(self.args.dir + "/" + arg.lstrip("/"))
                except OSError:
                    size = None
            self.reply("213 %d" % size if size is not None else "550 No size.")
        elif verb == "REST" and self.args.cut_first:
            self.offset = int(arg)
            self.reply("350 Restarting at %d." % self.offset)
        elif verb == "PORT":
            parts = arg.split(",")
            self.data_address = (".".join(parts[:4]), int(parts[4]) * 256 + int(parts[5]))
            self.reply("200 PORT command successful.")
        elif verb == "EPRT":
            fields = arg.split(arg[0])
            self.data_address = (fields[2], int(fields[3]))
            self.reply("200 EPRT command successful.")
        elif verb == "RETR":
            self.retrieve(arg)
        elif verb == "ABOR":
            self.reply("226 Abort done.")
        else:
            self.reply("502 Command not implemented.")
        return True

    def retrieve(self, name):
        try:
            with open(self.args.dir + "/" + name.lstrip("/"), "rb") as f:
                content = f.read()
        except OSError:
            self.reply("550 No such file.")
            return
        if self.data_address is None:
            self.reply("425 Use PORT first.")
            return
        self.reply("150 Opening BINARY mode data connection.")
        data = socket.create_connection(self.data_address, timeout=30)
        try:
            if self.protected:
                data = self.context.wrap_socket(data, server_side=True)
            data.settimeout(None)
            count = self.args.send_bytes if self.args.send_bytes is not None else len(content)
            offset, self.offset = getattr(self, "offset", 0), 0
            if self.args.cut_first:
                content = content[offset:]
                count = len(content)
                with self.args.cut_lock:
                    cut = self.args.cuts_left > 0
                    self.args.cuts_left -= 1 if cut else 0
                if cut:
                    count = min(count, self.args.cut_after)
            self.sent = 0
            self.send(data, content or b"\0", count)
            sent = self.sent
            if self.args.cut_first and cut:
                # Cut: the connection closes without TLS's closing record, so
                # the client must not take what came for the whole file.
                self.record("cut after %d bytes from %d" % (sent, offset))
                self.reply("426 Connection cut; transfer aborted.")
                return
            if isinstance(data, ssl.SSLSocket) and self.args.cut_first:
                # An orderly end says so with TLS's closing record.
                data.settimeout(5)
                data = data.unwrap()
            if self.args.stall:
                # Nothing more, and no close: the client must give up by itself.
                data.settimeout(STALL_LIMIT)
                while data.recv(4096):
                    pass
                self.record("stalled after %d bytes until the client closed" % sent)
                self.reply("426 Transfer ended by the client.")
            else:
                self.record("sent %d bytes" % sent)
                self.reply("226 Transfer complete.")
        except (OSError, ssl.SSLError) as e:
            self.record("data connection ended after %d bytes: %s" % (self.sent, e))
            self.reply("426 Connection closed; transfer aborted.")
        finally:
            data.close()

    def send(self, data, content, count):
        limit = ENDLESS_CAP if count < 0 else count
        while self.sent < limit:
            offset = self.sent % len(content)
            piece = content[offset:offset + min(CHUNK, limit - self.sent)]
            data.sendall(piece)
            self.sent += len(piece)


if __name__ == "__main__":
    sys.exit(main())
