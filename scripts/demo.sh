#!/usr/bin/env bash
# The main job: installs what is missing, builds, then starts the example daemons on their embedded default
# configurations (everything under a temporary directory), exercises them and stops them cleanly.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh python3
bash scripts/build.sh build >/dev/null
bin=build/examples
demo=$(mktemp -d /tmp/zantdaemon-demo.XXXXXX)
export ZANTDAEMON_DEMO_DIR=$demo
trap 'pid=$(cat "$demo"/*.pid 2>/dev/null || true); [ -z "$pid" ] || kill -9 $pid 2>/dev/null || true; rm -rf "$demo"' EXIT

step() { printf '\n== %s\n' "$*"; }

step "daemon life cycle (lifecycle_daemon, embedded configuration, files in $demo)"
"$bin/lifecycle_daemon"
pid=$(cat "$demo/lifecycle.pid")
echo "started: the launcher returned once the pid file held $pid"
echo "detached: session leader $(awk '{print $6}' /proc/$pid/stat), working directory $(readlink /proc/$pid/cwd)"
if "$bin/lifecycle_daemon" 2>/dev/null; then echo "unexpected: a second instance started"; exit 1; fi
echo "second start refused: the pid file names a live daemon"
kill -USR1 "$pid"; kill -USR1 "$pid"
echo "SIGUSR1 twice: debug output switched on and off again"
kill -TERM "$pid"
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$pid" 2>/dev/null; then echo "daemon did not stop"; exit 1; fi
[ ! -e "$demo/lifecycle.pid" ] && echo "SIGTERM: pid file removed"
[ -e "$demo/stopped-by-15" ] && echo "SIGTERM: kill callback ran with signal 15"
# Waits until something accepts connections at a unix socket path or a TCP port on 127.0.0.1.
wait_listening() {
  python3 - "$1" <<'PY'
import socket, sys, time
target = sys.argv[1]
for _ in range(100):
    s = socket.socket(socket.AF_UNIX if target.startswith("/") else socket.AF_INET)
    try:
        s.connect(target if target.startswith("/") else ("127.0.0.1", int(target)))
        sys.exit(0)
    except OSError:
        time.sleep(0.05)
    finally:
        s.close()
sys.exit(1)
PY
}
# Waits until a pid has ended.
wait_gone() {
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done
  return 1
}

step "echo daemon with thread workers (echo_daemon, embedded configuration: unix socket in $demo)"
"$bin/echo_daemon"
pid=$(cat "$demo/echo.pid")
wait_listening "$demo/echo.sock"
echo "started: pid $pid listens on $demo/echo.sock ($(stat -c %A "$demo/echo.sock"))"
echo "echo_client over the unix socket (DomainSockConnection, one packet per message):"
"$bin/echo_client" "$demo/echo.sock" "hello" "framed packets" "come back unchanged"

step "the same daemon on TCP 127.0.0.1 (examples/echo_worker_tcp.json, pid file and a free port in $demo)"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
python3 - "$demo" "$port" <<'PY'
import json, sys
config = json.load(open("examples/echo_worker_tcp.json"))
config["pid_path"] = sys.argv[1] + "/echo-tcp.pid"
config["sock_port"] = int(sys.argv[2])
json.dump(config, open(sys.argv[1] + "/echo-tcp.json", "w"))
PY
"$bin/echo_daemon" "$demo/echo-tcp.json"
tcp_pid=$(cat "$demo/echo-tcp.pid")
wait_listening "$port"
echo "started: pid $tcp_pid listens on 127.0.0.1:$port; a few lines of python3 as the client:"
python3 - "$port" <<'PY'
import socket, struct, sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5) as s:
    for message in (b"over TCP", b"4-byte big-endian length, then the payload"):
        s.sendall(struct.pack(">I", len(message)) + message)
        header = s.recv(4, socket.MSG_WAITALL)
        reply = s.recv(struct.unpack(">I", header)[0], socket.MSG_WAITALL)
        print('sent "%s", reply "%s"' % (message.decode(), reply.decode()))
PY

step "stop both echo daemons with SIGTERM"
kill -TERM "$pid" "$tcp_pid"
wait_gone "$pid" && wait_gone "$tcp_pid" || { echo "an echo daemon did not stop"; exit 1; }
for f in echo.pid echo.sock echo-tcp.pid; do
  [ ! -e "$demo/$f" ] && echo "gone: $demo/$f" || { echo "left behind: $demo/$f"; exit 1; }
done

step "done"
