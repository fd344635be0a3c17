#!/usr/bin/env python3
"""A pyftpdlib server for the tests: one account, one root folder, optional TLS."""
import argparse
import logging

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--address", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--passive", type=int, nargs=2)
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    p.add_argument("--tls-required", action="store_true")
    a = p.parse_args()

    authorizer = DummyAuthorizer()
    authorizer.add_user(a.user, a.password, a.dir, perm="elradfmwMT")
    handler = FTPHandler
    if a.tls:
        from pyftpdlib.handlers import TLS_FTPHandler
        from OpenSSL import SSL
        handler = TLS_FTPHandler
        handler.certfile = a.tls[0]
        handler.keyfile = a.tls[1]
        handler.tls_control_required = a.tls_required
        handler.tls_data_required = a.tls_required
        ctx = handler.get_ssl_context()
        # Without a session id context resumed data-connection handshakes fail.
        ctx.set_session_id(b"vlk-tests")
    handler.authorizer = authorizer
    handler.banner = "pyftpdlib ready."
    if a.passive:
        handler.passive_ports = range(a.passive[0], a.passive[1] + 1)
    logging.basicConfig(level=logging.WARNING)
    server = FTPServer((a.address, a.port), handler)
    server.max_cons = 64
    server.serve_forever()


if __name__ == "__main__":
    main()
