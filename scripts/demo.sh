#!/usr/bin/env bash
# The main job: installs what is missing, builds, then starts the example daemons on their embedded default
# configurations (everything under a temporary directory), exercises them and stops them cleanly.
# The example daemons' embedded configurations set "log_stderr": the lines they log before detaching
# (a refused start among them) appear here, indented, as "<ident>[<pid>]: <level>: <file>:<line> <text>".
set -euo pipefail
cd "$(dirname "$0")/.."
step() { printf '\n== %s\n' "$*"; }
# Indents what a daemon prints, so that its lines stand apart from the demo's own.
indent() { sed -u 's/^/    /'; }

step "installing what is missing (scripts/install-deps.sh)"
bash scripts/install-deps.sh python3
demo=$(mktemp -d /tmp/zantdaemon-demo.XXXXXX)
export ZANTDAEMON_DEMO_DIR=$demo
trap 'pid=$(cat "$demo"/*.pid 2>/dev/null || true); [ -z "$pid" ] || kill -9 $pid 2>/dev/null || true; rm -rf "$demo"' EXIT
# One line per tenth of the build, naming what it is at.
build_progress() {
  awk '{ if (match($0, /^\[ *[0-9]+%\]/)) { p = substr($0, 2, RLENGTH - 3) + 0
           if (p >= shown + 10 || (p == 100 && shown < 100)) {
             shown = p; printf "    %3d%%  %s\n", p, substr($0, RLENGTH + 2); fflush() } } }'
}
step "building into build/ with $(nproc) jobs"
if ! bash scripts/build.sh build 2>&1 | tee "$demo/build.log" | build_progress; then
  tail -n 40 "$demo/build.log"
  echo "the build failed (whole log above in part, configure log in build.configure.log)"
  exit 1
fi
bin=build/examples

step "daemon life cycle (lifecycle_daemon, embedded configuration, files in $demo)"
"$bin/lifecycle_daemon" | indent
pid=$(cat "$demo/lifecycle.pid")
echo "started: the launcher returned once the pid file held $pid"
echo "detached: session leader $(awk '{print $6}' /proc/$pid/stat), working directory $(readlink /proc/$pid/cwd)"
echo "a second start, with its log line on standard error:"
if "$bin/lifecycle_daemon" 2>&1 | indent; [ "${PIPESTATUS[0]}" -eq 0 ]; then
  echo "unexpected: a second instance started"; exit 1
fi
echo "second start refused (exit status 1): the pid file names a live daemon"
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
# The live children of a process (pid list), read from /proc.
children_of() {
  local stat line fields
  for stat in /proc/[0-9]*/stat; do
    { read -r line < "$stat"; } 2>/dev/null || continue  # the process may be gone already
    read -ra fields <<< "${line##*) }"
    if [ "${fields[1]}" = "$1" ] && [ "${fields[0]}" != Z ]; then echo "${stat//[^0-9]/}"; fi
  done | sort -n | tr '\n' ' '
}
# Waits until a pid has ended.
wait_gone() {
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.05; done
  return 1
}

step "echo daemon with thread workers (echo_daemon, embedded configuration: unix socket in $demo)"
"$bin/echo_daemon" | indent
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
echo "configuration: $(cat "$demo/echo-tcp.json")"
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

step "echo daemon with child-process workers (echo_daemon --prefork: mode \"prefork\", unix socket in $demo)"
"$bin/echo_daemon" --prefork | indent
pf_pid=$(cat "$demo/echo-prefork.pid")
wait_listening "$demo/echo-prefork.sock"
before=$(children_of "$pf_pid")
echo "started: pid $pf_pid; one child process per worker: $before"
for child in $before; do
  echo "  child $child: session leader $(read -r l < /proc/$child/stat; read -ra f <<< "${l##*) }"; echo "${f[3]}"), open descriptors $(ls /proc/$child/fd | wc -l) (its channel to the pool)"
done
echo "echo_client, three connections (each child is replaced after serving 2):"
for message in "served by a child" "through the pool's socket pair" "by a fresh child"; do
  "$bin/echo_client" "$demo/echo-prefork.sock" "$message"
done
after=$before
for _ in $(seq 100); do after=$(children_of "$pf_pid"); [ "$after" != "$before" ] && break; sleep 0.05; done
echo "children now: $after"

step "stop the prefork echo daemon with SIGTERM: its children end once their channel closes"
kill -TERM "$pf_pid"
wait_gone "$pf_pid" || { echo "the prefork echo daemon did not stop"; exit 1; }
for child in $after; do wait_gone "$child" || { echo "child $child was left running"; exit 1; }; done
echo "gone: daemon $pf_pid and children $after"
for f in echo-prefork.pid echo-prefork.sock; do
  [ ! -e "$demo/$f" ] && echo "gone: $demo/$f" || { echo "left behind: $demo/$f"; exit 1; }
done

step "overload: one worker, \"max_queued\" 8, \"queue_timeout\" 300 ms (examples/echo_worker_overload.json, files in $demo)"
python3 - "$demo" <<'PY'
import json, sys
config = json.load(open("examples/echo_worker_overload.json"))
for key, name in (("sock_path", "overload.sock"), ("pid_path", "overload.pid"), ("status_path", "overload.status")):
    config[key] = sys.argv[1] + "/" + name
json.dump(config, open(sys.argv[1] + "/overload.json", "w"))
PY
echo "configuration: $(cat "$demo/overload.json")"
"$bin/echo_daemon" "$demo/overload.json"
ov_pid=$(cat "$demo/overload.pid")
wait_listening "$demo/overload.sock"
echo "started: pid $ov_pid; one client holds the only worker, three more come one after the other:"
python3 - "$demo/overload.sock" <<'PY'
import socket, struct, sys, time
def ask(s, message):
    s.sendall(struct.pack(">I", len(message)) + message)
    header = s.recv(4, socket.MSG_WAITALL)
    if len(header) < 4:
        return None
    return s.recv(struct.unpack(">I", header)[0], socket.MSG_WAITALL)
holder = socket.socket(socket.AF_UNIX)
holder.connect(sys.argv[1])
print('  holder: sent "hold", reply "%s" (it keeps the worker)' % ask(holder, b"hold").decode())
for i in range(3):
    c = socket.socket(socket.AF_UNIX)
    c.settimeout(5)
    c.connect(sys.argv[1])
    start = time.monotonic()
    reply = ask(c, b"queued")
    closed = c.recv(1) == b""
    print('  client %d: reply "%s" after %d ms, then %s' % (i + 1, reply.decode() if reply else "(none)",
          (time.monotonic() - start) * 1000, "closed by the daemon" if closed else "still open"))
    c.close()
holder.close()
PY
echo "the counters after it (build/zantdaemon-status):"
build/zantdaemon-status "$demo/overload.status" | sed -n '/^oldest queued/,/^process:/p' | grep -v '^process:' | indent
echo "the connections shed, by reason (build/zantdaemon-status --metrics):"
build/zantdaemon-status --metrics "$demo/overload.status" | grep '^zantdaemon_connections_shed_total' | indent
kill -TERM "$ov_pid"
wait_gone "$ov_pid" || { echo "the overload echo daemon did not stop"; exit 1; }

# ---- configuration check ----
step "checking configurations before a start (build/zantdaemon-check)"
python3 - "$demo" <<'PY'
import json, sys
good = json.load(open("examples/echo_worker.json"))
good.update(sock_path=sys.argv[1] + "/checked.sock", pid_path=sys.argv[1] + "/checked.pid")
json.dump(good, open(sys.argv[1] + "/good.json", "w"))
typo = dict(good, min_workers=good["min_worker"], sock_type="unix", log_stderr=True, log_ident="echo-typo")
del typo["min_worker"]
json.dump(typo, open(sys.argv[1] + "/typo.json", "w"))
PY
echo "a good file ($demo/good.json, from examples/echo_worker.json): every setting as read, defaults marked"
build/zantdaemon-check "$demo/good.json" 2>&1 | indent
echo "a file with a typo and an unknown sock_type ($demo/typo.json): $(cat "$demo/typo.json")"
if build/zantdaemon-check "$demo/typo.json" 2>&1 >/dev/null | indent; [ "${PIPESTATUS[0]}" -eq 0 ]; then
  echo "unexpected: the check accepted it"; exit 1
fi
echo "zantdaemon-check exited with 1; starting echo_daemon on it anyway logs the same, then refuses:"
if "$bin/echo_daemon" "$demo/typo.json" 2>&1 | indent; [ "${PIPESTATUS[0]}" -eq 0 ]; then
  echo "unexpected: the daemon started"; exit 1
fi
[ ! -e "$demo/checked.pid" ] && echo "refused at Init (exit status 2): no pid file, no socket"

# ---- prefork process manager ----
step "prefork echo daemon (prefork_daemon, embedded configuration, files in $demo)"
wait_children() {  # master count [old pids]: until it has count children, none of them among the old ones
  for _ in $(seq 200); do
    now=$(children_of "$1")
    if [ "$(echo $now | wc -w)" -eq "$2" ]; then
      fresh=1; for p in $now; do case " ${3:-} " in *" $p "*) fresh=0 ;; esac; done
      [ "$fresh" = 1 ] && { echo "$now"; return 0; }
    fi
    sleep 0.05
  done
  echo "children of $1 did not settle: $(children_of "$1")" >&2; return 1
}
"$bin/prefork_daemon" | indent
master=$(cat "$demo/prefork.pid")
echo "started: the launcher returned once the pid file held $master"
first=$(wait_children "$master" 2)
echo "master $master forked min_worker children: $first"
"$bin/echo_client" "$demo/prefork.sock" "hello" "framed echo"
kill -HUP "$master"
second=$(wait_children "$master" 2 "$first")
echo "SIGHUP: every child replaced, new children: $second"
"$bin/echo_client" "$demo/prefork.sock" "after the reload"
kill -TERM "$master"
for _ in $(seq 200); do kill -0 "$master" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$master" 2>/dev/null; then echo "prefork daemon did not stop"; exit 1; fi
[ -z "$(children_of "$master")" ] && echo "SIGTERM: master and children gone"
[ ! -e "$demo/prefork.pid" ] && echo "SIGTERM: pid file removed"
[ -e "$demo/stopped-by-15" ] && echo "SIGTERM: kill callback ran with signal 15"
step "the prefork manager in the foreground, as under a supervisor (\"daemonize\": false, \"log_stderr\": true)"
python3 - "$demo" <<'PY'
import json, sys
config = json.load(open("examples/echo_prefork_foreground.json"))
config.update(sock_path=sys.argv[1] + "/fg.sock", pid_path=sys.argv[1] + "/fg.pid", log_stderr=True,
              log_ident="echo-fg", max_worker=4, max_free_worker=2)
json.dump(config, open(sys.argv[1] + "/fg.json", "w"))
PY
echo "configuration: $(cat "$demo/fg.json")"
"$bin/prefork_daemon" "$demo/fg.json" 2>"$demo/fg.log" &
fg=$!
wait_listening "$demo/fg.sock"
fg_children=$(wait_children "$fg" 2)
echo "master $fg serves in the foreground; ps names it \"$(cat /proc/$fg/comm)\", its children:"
for c in $fg_children; do echo "  $c \"$(cat /proc/$c/comm)\""; done
"$bin/echo_client" "$demo/fg.sock" "from the foreground"
echo "a second foreground start on the same pid file ($(cat "$demo/fg.pid")):"
if "$bin/prefork_daemon" "$demo/fg.json" 2>&1 | indent; [ "${PIPESTATUS[0]}" -eq 0 ]; then
  echo "unexpected: a second master started"; exit 1
fi
echo "refused (exit status 1): one instance per pid file in the foreground too"
kill -HUP "$fg"
wait_children "$fg" 2 "$fg_children" >/dev/null
kill -TERM "$fg"
wait "$fg" && echo "SIGTERM: Run() returned, exit status 0"
echo "what it logged on standard error (a supervisor's journal would hold the same):"
indent < "$demo/fg.log"

# ---- hand-off ----
# A small live load (8 looping clients, a new connection per packet) on a daemon while it hands its
# sockets to a successor (the same program and configuration); prints what the clients saw.
handoff_demo() {  # label program config.json socket pidfile status_socket
  python3 - "$@" <<'PY'
import json, os, socket, struct, sys, threading, time
label, program, config, sock, pidfile, status = sys.argv[1:]
def read_pid():
    try:
        return int(open(pidfile).read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0
def exchange(payload):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(10)
    try:
        s.connect(sock)
        s.sendall(struct.pack(">I", len(payload)) + payload)
        head = b""
        while len(head) < 4:
            chunk = s.recv(4 - len(head))
            if not chunk:
                return False
            head += chunk
        body = b""
        while len(body) < struct.unpack(">I", head)[0]:
            chunk = s.recv(4096)
            if not chunk:
                return False
            body += chunk
        return body == payload
    except OSError:
        return False
    finally:
        s.close()
old = read_pid()
print(f"{label}: pid {old} serves; 8 clients loop on {sock}")
stop = False
counts = {"served": 0, "failed": 0}
lock = threading.Lock()
def client(i):
    while not stop:
        ok = exchange(b"client %d" % i)
        with lock:
            counts["served" if ok else "failed"] += 1
threads = [threading.Thread(target=client, args=(i,)) for i in range(8)]
for t in threads:
    t.start()
time.sleep(0.5)
s = socket.socket(socket.AF_UNIX)
s.connect(status)
s.sendall(b"POST /handoff HTTP/1.0\r\n\r\n")
print("POST /handoff on the status socket:", s.recv(200).split(b"\r\n")[0].decode())
s.close()
deadline = time.time() + 30
while time.time() < deadline and (read_pid() in (0, old) or os.path.exists(f"/proc/{old}")):
    time.sleep(0.02)
new = read_pid()
time.sleep(0.5)
stop = True
for t in threads:
    t.join()
print(f"successor: pid {new} (the pid file switched), pid {old} gone: {not os.path.exists(f'/proc/{old}')}")
print(f"requests served {counts['served']}, failed {counts['failed']}")
PY
}
step "hand-off to a successor under a small live load (\"handoff\": true), both models"
python3 - "$demo" <<'PY'
import json, sys
d = sys.argv[1]
for name, mode in (("handoff-pool", "worker"), ("handoff-spm", "prefork")):
    json.dump({"sock_path": f"{d}/{name}.sock", "pid_path": f"{d}/{name}.pid", "status_path": f"{d}/{name}-status.sock",
               "mode": mode, "min_worker": 2, "max_worker": 4, "stop_timeout": 5, "handoff": True,
               "log_ident": name}, open(f"{d}/{name}.json", "w"))
PY
echo "configuration: $(cat "$demo/handoff-pool.json")"
"$bin/echo_daemon" "$demo/handoff-pool.json" | indent
handoff_demo "worker-pool daemon (echo_daemon, thread workers)" "$bin/echo_daemon" "$demo/handoff-pool.json" \
  "$demo/handoff-pool.sock" "$demo/handoff-pool.pid" "$demo/handoff-pool-status.sock" | indent
echo "its status after the hand-off (the successor's own counters start at 0; the old one completed it):"
build/zantdaemon-status "$demo/handoff-pool-status.sock" | grep -E '^(worker-pool|workers|hand-offs)' | indent
kill -TERM "$(cat "$demo/handoff-pool.pid")"
"$bin/prefork_daemon" "$demo/handoff-spm.json" | indent
handoff_demo "prefork manager (prefork_daemon)" "$bin/prefork_daemon" "$demo/handoff-spm.json" \
  "$demo/handoff-spm.sock" "$demo/handoff-spm.pid" "$demo/handoff-spm-status.sock" | indent
kill -TERM "$(cat "$demo/handoff-spm.pid")"

# ---- privileges ----
step "started as root, serving as an unprivileged user (\"user\", \"group\", \"no_new_privs\", \"rlimit_nofile\")"
if [ "$(id -u)" != 0 ]; then
  echo "skipped: this part needs the demo to run as root (it runs as uid $(id -u))"
else
  user=$(getent passwd 65534 | cut -d: -f1); user=${user:-65534}
  group=$(getent group 65534 | cut -d: -f1); group=${group:-65534}
  # The daemon's files in a directory of the user's own: the dropped daemon must remove them at its stop.
  chmod o+x "$demo"
  install -d -o 65534 -g 65534 "$demo/run"
  python3 - "$demo" "$user" "$group" <<'PY'
import json, sys
d, user, group = sys.argv[1:]
json.dump({"sock_path": d + "/run/echo.sock", "pid_path": d + "/run/echo.pid", "status_path": d + "/run/status.sock",
           "mode": "prefork", "min_worker": 2, "max_worker": 2, "log_stderr": True, "log_ident": "echo-user",
           "user": user, "group": group, "no_new_privs": True, "rlimit_nofile": 4096},
          open(d + "/user.json", "w"))
PY
  echo "configuration: $(cat "$demo/user.json")"
  echo "what zantdaemon-check says the start would do:"
  build/zantdaemon-check "$demo/user.json" 2>&1 | sed -n '/the start would:/,$p' | indent
  "$bin/echo_daemon" "$demo/user.json" | indent
  upid=$(cat "$demo/run/echo.pid")
  ukids=$(wait_children "$upid" 2)
  show_ids() {
    for p in "$@"; do
      printf '  %-7s %s\n' "$p" "$(grep -E '^(Uid|Gid|Groups|NoNewPrivs):' /proc/$p/status | tr -s '\t ' ' ' | tr '\n' ';')"
    done
  }
  echo "daemon $upid and its children, from /proc/PID/status:"
  show_ids "$upid" $ukids
  "$bin/echo_client" "$demo/run/echo.sock" "served by uid 65534"
  echo "its files (the socket and the pid file handed to the user):"
  ls -l "$demo/run" | tail -n +2 | indent
  echo "zantdaemon-status: $(build/zantdaemon-status "$demo/run/status.sock" | grep '^process:')"
  kill -HUP "$upid"
  ukids2=$(wait_children "$upid" 2 "$ukids")
  echo "SIGHUP: children replaced, the new ones keep the ids:"
  show_ids $ukids2
  kill -TERM "$upid"
  wait_gone "$upid"
  left=$(ls -A "$demo/run")
  [ -z "$left" ] && echo "SIGTERM: the dropped daemon removed its pid file, socket and status socket (run/ is empty)"
  [ -n "$left" ] && echo "left behind: $left"
fi
step "done"
