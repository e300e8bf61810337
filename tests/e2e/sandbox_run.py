"""Runs one program inside the sandbox (see sandbox.sh) and records what it did.

Started by harness.py as: sandbox.sh ROOT python3 sandbox_run.py ROOT/plan.json
It binds /dev/log to catch syslog lines, starts the stand-in engine when
asked, runs the program with the netlink redirect preloaded, performs the
scripted actions (wait for output, send a signal, sleep), and writes
ROOT/result.json.
"""
import base64
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time


def b64(data):
    return base64.b64encode(data).decode()


def main():
    with open(sys.argv[1]) as f:
        plan = json.load(f)
    root = plan["root"]
    if plan.get("tmpfs"):
        # A small RAM-backed /tmp, as on the router, private to this run.
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=1777" % plan["tmpfs"], "tmpfs",
                        "/tmp"], check=True)

    syslog = []
    log_sock = None
    if plan.get("syslog", True):
        if os.path.lexists("/dev/log"):
            os.unlink("/dev/log")
        log_sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        log_sock.bind("/dev/log")
        os.chmod("/dev/log", 0o666)

        def catch():
            while True:
                try:
                    data = log_sock.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                syslog.append(data)

        threading.Thread(target=catch, daemon=True).start()

    engine = None
    env = dict(os.environ)
    env.update(plan.get("env", {}))
    eng = plan.get("engine")
    if eng:
        sock_path = os.path.join(root, "engine.sock")
        engine = subprocess.Popen(
            [eng["path"], "--socket", sock_path, "--log", os.path.join(root, "engine.log")]
            + eng.get("args", []))
        deadline = time.time() + 10
        while not os.path.exists(sock_path):
            if time.time() > deadline or engine.poll() is not None:
                raise SystemExit("stand-in engine did not start")
            time.sleep(0.01)
        env["DIP_ENGINE_SOCKET"] = sock_path
    if plan.get("preload"):
        env["LD_PRELOAD"] = plan["preload"]
        # The sanitizer runtime need not come first once our redirect is in.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"

    proc = subprocess.Popen(plan["argv"], env=env, cwd=plan.get("cwd", root),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    out = bytearray()
    err = bytearray()
    cond = threading.Condition()

    def pump(stream, buf):
        while True:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                break
            with cond:
                buf.extend(chunk)
                cond.notify_all()

    threads = [threading.Thread(target=pump, args=(proc.stdout, out), daemon=True),
               threading.Thread(target=pump, args=(proc.stderr, err), daemon=True)]
    for t in threads:
        t.start()

    failed_action = None
    for action in plan.get("actions", []):
        kind = action[0]
        if kind == "wait_output":
            text = action[1].encode()
            deadline = time.time() + action[2]
            with cond:
                while text not in out and time.time() < deadline and proc.poll() is None:
                    cond.wait(0.05)
                if text not in out:
                    failed_action = action
                    break
        elif kind == "signal":
            proc.send_signal(action[1])
        elif kind == "sleep":
            time.sleep(action[1])

    timed_out = False
    try:
        proc.wait(timeout=plan.get("timeout", 60))
    except subprocess.TimeoutExpired:
        timed_out = True
        proc.kill()
        proc.wait()
    for t in threads:
        t.join(5)

    if engine:
        time.sleep(0.1)  # let the last datagrams land
        engine.send_signal(signal.SIGTERM)
        engine.wait(10)
    time.sleep(0.05)

    result = {
        "returncode": proc.returncode,
        "tmp_after": sorted(os.listdir("/tmp")),
        "stdout": b64(bytes(out)),
        "stderr": b64(bytes(err)),
        "syslog": [b64(d) for d in syslog],
        "timed_out": timed_out,
        "failed_action": failed_action,
    }
    with open(os.path.join(root, "result.json"), "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main()
