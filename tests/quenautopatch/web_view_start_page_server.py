"""Start page server for the web view tests.

Listens on a free loopback port, prints "port N" once it listens, then one line
"GET <path>" per request, each flushed at once so that the test can count them.
The start page pulls in one picture, /after-start-page.png; when that is
requested, the start page has been loaded and parsed.

With --stall the server takes every request and never answers it, as a
network that has gone quiet.
"""

import http.server
import sys
import time

STALL = "--stall" in sys.argv[1:]

PAGE = (b"<!doctype html><html><head><title>start</title></head><body>"
        b"<img src=\"/after-start-page.png\"></body></html>")
# A 1x1 transparent PNG.
PICTURE = bytes.fromhex(
    "89504e470d0a1a0a0000000d4948445200000001000000010806000000"
    "1f15c4890000000d49444154789c63000100000500010d0a2db40000000049454e44ae426082")


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        sys.stdout.write("GET %s\n" % self.path)
        sys.stdout.flush()
        if STALL:
            time.sleep(3600)
            return
        if self.path == "/":
            body, kind = PAGE, "text/html"
        elif self.path == "/after-start-page.png":
            body, kind = PICTURE, "image/png"
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer.daemon_threads = True
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
sys.stdout.write("port %d\n" % server.server_address[1])
sys.stdout.flush()
server.serve_forever()
