#!/usr/bin/env python3
"""A webhook receiver for the tests: answers POSTs on a free loopback port
over HTTP, or HTTPS with the given certificate, and writes each request it
got to a file, one JSON object a line: {"attempt", "status", "path",
"authorization", "contentType", "body"} (the body as text). The first
--fail-first requests are answered 503; with --hold each request is held
that many seconds before its answer. Prints "listening PORT" once ready.

usage: webhook_receiver.py --record FILE [--port N] [--cert FILE --key FILE]
                           [--fail-first N] [--hold SECONDS]
"""
import argparse
import http.server
import json
import ssl
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--fail-first", type=int, default=0)
    parser.add_argument("--hold", type=float, default=0)
    options = parser.parse_args()
    lock = threading.Lock()
    attempts = [0]
    record = open(options.record, "a", encoding="utf-8")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length).decode("utf-8", "replace")
            if options.hold:
                time.sleep(options.hold)
            with lock:
                attempts[0] += 1
                status = 503 if attempts[0] <= options.fail_first else 204
                record.write(json.dumps({
                    "attempt": attempts[0], "status": status, "path": self.path,
                    "authorization": self.headers.get("Authorization"),
                    "contentType": self.headers.get("Content-Type"), "body": body,
                    "received": time.time()}, ensure_ascii=False) + "\n")
                record.flush()
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *arguments):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", options.port), Handler)
    if options.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("listening", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
