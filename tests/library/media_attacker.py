#!/usr/bin/env python3
"""Holds connections to a loopback port the way a hostile local program could: many that never
say anything, and some that trickle bytes one at a time. Ends by itself after the given seconds."""
import resource
import socket
import sys
import time

port, idle_count, trickle_count, seconds = (int(a) for a in sys.argv[1:5])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
want = idle_count + trickle_count + 64
if soft < want:
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))


def connect():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    except OSError:
        s.close()
        return None
    return s


idle = [c for c in (connect() for _ in range(idle_count)) if c]
tricklers = [c for c in (connect() for _ in range(trickle_count)) if c]
print(f"holding {len(idle)} idle and {len(tricklers)} trickling", flush=True)
# A TLS record header, then the rest of whatever a handshake would be, a byte at a time.
payload = b"\x16\x03\x01\x02\x00" + b"\x01" * 600
end = time.monotonic() + seconds
step = 0
while time.monotonic() < end:
    for s in tricklers:
        try:
            s.send(payload[step % len(payload):step % len(payload) + 1])
        except OSError:
            pass
    step += 1
    time.sleep(0.5)
for s in idle + tricklers:
    s.close()
