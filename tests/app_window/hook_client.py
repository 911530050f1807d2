#!/usr/bin/env python3
"""Client of the application's test-only page hook (TAVLIN_TEST_HOOK_SOCKET)."""
import json
import socket
import sys


def ask(socket_path, page, body="", timeout_s=30.0):
    """Runs `body` as an async function body in `page`; returns the reply object."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(timeout_s)
        s.connect(socket_path)
        s.sendall((json.dumps({"page": page, "body": body}) + "\n").encode())
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    return json.loads(data)


if __name__ == "__main__":
    print(json.dumps(ask(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "")))
