"""An HTTP server that asks for Basic credentials and records them.

    auth_http.py PORT RECORD [DIR]

A request without an Authorization header is answered 401 with a Basic
challenge (wget sends credentials only after one). A request with one is
recorded in RECORD, one JSON line per request: {"path": ..., "auth": the
header's base64 text}, then answered with the file of that path under DIR,
or 404. HTTP/1.1 with a length on every answer, so that a client may reuse
the connection for its second request.
"""
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT, RECORD = int(sys.argv[1]), sys.argv[2]
ROOT = sys.argv[3] if len(sys.argv) > 3 else None
_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        auth = self.headers.get("Authorization")
        if not auth or not auth.startswith("Basic "):
            self._answer(401, headers=[("WWW-Authenticate", 'Basic realm="fw"')])
            return
        with _lock, open(RECORD, "a") as f:
            f.write(json.dumps({"path": self.path, "auth": auth[6:].strip()}) + "\n")
        path = os.path.join(ROOT, self.path.split("?")[0].lstrip("/")) if ROOT else None
        if path and os.path.isfile(path):
            with open(path, "rb") as f:
                self._answer(200, f.read())
        else:
            self._answer(404)

    def log_message(self, *args):
        pass


ThreadingHTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
