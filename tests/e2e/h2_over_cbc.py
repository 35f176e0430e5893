"""Agrees h2 over TLS 1.2 with an AES-CBC suite and prints the error code of
the GOAWAY the server answers with (RFC 9113 9.2.2), e.g. "goaway 12".

usage: h2_over_cbc.py PORT CA_FILE
"""
import socket
import ssl
import sys

import h2.config
import h2.connection
import h2.events

port, ca = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=ca)
ctx.maximum_version = ssl.TLSVersion.TLSv1_2
ctx.set_ciphers("ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA")
ctx.set_alpn_protocols(["h2"])
with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
    with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
        print("cipher", tls.cipher()[0], "alpn", tls.selected_alpn_protocol())
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
        conn.initiate_connection()
        tls.sendall(conn.data_to_send())
        while True:
            try:
                data = tls.recv(65536)
            except (ConnectionError, ssl.SSLError):
                data = b""
            if not data:
                print("closed without GOAWAY")
                break
            events = conn.receive_data(data)
            done = [e for e in events if isinstance(e, h2.events.ConnectionTerminated)]
            if done:
                print("goaway", int(done[0].error_code))
                break
