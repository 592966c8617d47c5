#!/usr/bin/env python3
"""How soon a streamed answer fragment reaches the page: the real `murmel-app serve` asks a mock
OpenAI-compatible server on 127.0.0.1, which sends one delta and then waits; the page's poll of
GET /api/ai/jobs/{id} is played by a tight loop over one kept-alive connection. The figure is the
time from the mock's flush of the first delta to the first poll answer that holds it.

Usage: bench/ai_stream_bench.py BUILD_DIR DATA_FOLDER [QUESTIONS]
The service gets OpenAI as its provider (the mock's address, a dummy key, consent, every room
chosen) in DATA_FOLDER/ai/, which is put back as it was afterwards; its seal key goes to a
temporary HOME.
"""

import http.client
import http.server
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

build, data = sys.argv[1], sys.argv[2]
questions = int(sys.argv[3]) if len(sys.argv) > 3 else 20

first_flushed = {}  # question number -> monotonic time of the first delta's flush
seen = {}  # question number -> threading.Event set once the poll saw the delta
lock = threading.Lock()
counter = [0]


class Provider(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with lock:
            counter[0] += 1
            n = counter[0]
            seen[n] = threading.Event()
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        # Stamped before the write: the poll may see the delta before this thread runs again.
        first_flushed[n] = time.monotonic()
        self.wfile.write(b'data: {"choices":[{"delta":{"content":"\xec\xb2\xab"}}]}\n\n')
        self.wfile.flush()
        seen[n].wait(10)
        self.wfile.write(b'data: {"choices":[{"delta":{},"finish_reason":"stop"}]}\n\ndata: [DONE]\n\n')
        self.wfile.flush()
        self.close_connection = True


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


mock = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Provider)
threading.Thread(target=mock.serve_forever, daemon=True).start()
mock_base = f"http://127.0.0.1:{mock.server_address[1]}"

ai_folder = os.path.join(data, "ai")
saved = tempfile.mkdtemp(prefix="murmel-ai-bench-")
had_ai = os.path.isdir(ai_folder)
if had_ai:
    shutil.copytree(ai_folder, os.path.join(saved, "ai"))
home = os.path.join(saved, "home")
os.makedirs(home)
port = free_port()
env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
server = subprocess.Popen(
    [os.path.join(build, "bin", "murmel-app"), "--port", str(port), "--data-dir", data, "serve"],
    env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
server.stdout.readline()
conn = http.client.HTTPConnection("127.0.0.1", port)


def call(method, path, body=None):
    headers = {"X-Murmel": "ui", "Content-Type": "application/json"}
    conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
    answer = conn.getresponse()
    return answer.status, json.loads(answer.read())


try:
    while True:
        try:
            status, rooms = call("GET", "/api/v1/rooms?limit=500")
            break
        except OSError:
            time.sleep(0.1)
            conn = http.client.HTTPConnection("127.0.0.1", port)
    call("POST", "/api/ai/settings", {"provider": "openai", "key": "sk-bench-0000000000",
                                      "endpoint": mock_base + "/v1"})
    call("POST", "/api/ai/consent", {"provider": "openai", "accept": True})
    call("POST", "/api/ai/rooms", {"rooms": [room["slug"] for room in rooms["rooms"]]})
    delays = []
    for n in range(1, questions + 1):
        status, started = call("POST", "/api/ai/chat", {"question": "다음 주 회의는 언제야?"})
        if status != 200:
            raise SystemExit(f"chat refused: {started}")
        job = started["job"]
        while True:
            _, view = call("GET", f"/api/ai/jobs/{job}?from=0")
            if view["delta"]:
                delays.append((time.monotonic() - first_flushed[n]) * 1000)
                seen[n].set()
                break
        while view["status"] == "running":
            _, view = call("GET", f"/api/ai/jobs/{job}?from=0")
    delays.sort()
    print(f"first streamed byte to the delta in GET /api/ai/jobs/{{id}}: median {statistics.median(delays):.1f} ms, "
          f"fastest {delays[0]:.1f} ms, slowest {delays[-1]:.1f} ms over {len(delays)} questions; "
          f"floor 20 ms {'met' if statistics.median(delays) <= 20 else 'MISSED'}")
finally:
    server.terminate()
    server.wait()
    mock.shutdown()
    shutil.rmtree(ai_folder, ignore_errors=True)
    if had_ai:
        shutil.copytree(os.path.join(saved, "ai"), ai_folder)
    shutil.rmtree(saved, ignore_errors=True)
