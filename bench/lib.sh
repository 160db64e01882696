# shellcheck shell=bash disable=SC2034  # globals are for the sourcing script
# Shared helpers for the whole-server benchmarks. Source it from a bench script:
#
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
#
# Everything here talks to loopback addresses only. Every process a helper starts and
# every scratch directory it makes is registered for clean-up, run in reverse order when
# the calling script exits (normally, on an error, or on Ctrl-C).
#
# Globals set by the helpers (read them after the call):
#   BENCH_ROOT           the repository root
#   BENCH_SCRATCH        a fresh scratch directory    (bench_scratch)
#   BENCH_SERVER_BIN     the server binary            (bench_build_server)
#   BENCH_SERVER_PID     BENCH_SERVER_PORT            (bench_server_start)
#   BENCH_NGINX_PID      BENCH_NGINX_PORT  BENCH_NGINX_DIR   (bench_nginx_start)

BENCH_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BENCH_HOST=127.0.0.1

# --- messages and clean-up -------------------------------------------------------------

bench_log() { printf '[bench] %s\n' "$*" >&2; }
bench_die() {
  printf '[bench] error: %s\n' "$*" >&2
  exit 1
}

_bench_cleanups=()

# bench_on_exit CMD...: run CMD (one string, evaluated) when the script exits.
bench_on_exit() { _bench_cleanups+=("$*"); }

_bench_run_cleanups() {
  local i
  for ((i = ${#_bench_cleanups[@]} - 1; i >= 0; i--)); do
    eval "${_bench_cleanups[i]}" || true
  done
  _bench_cleanups=()
}
trap _bench_run_cleanups EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# bench_scratch: make a scratch directory and set BENCH_SCRATCH to its path; removed at
# exit unless BENCH_KEEP=1. (Not to be called in $(...): the clean-up would be lost.)
bench_scratch() {
  BENCH_SCRATCH="$(mktemp -d "${TMPDIR:-/tmp}/tarrow-bench.XXXXXX")" || bench_die "mktemp failed"
  if [ "${BENCH_KEEP:-0}" = 1 ]; then
    bench_on_exit "bench_log 'scratch kept: $BENCH_SCRATCH'"
  else
    bench_on_exit "rm -rf '$BENCH_SCRATCH'"
  fi
}

# --- dependencies and build --------------------------------------------------------------

# bench_install_deps: the project's own installer (idempotent, quick when all is there).
bench_install_deps() {
  bash "$BENCH_ROOT/scripts/install-deps.sh" || bench_die "scripts/install-deps.sh failed"
}

# bench_build_server [BUILD_DIR]: Release build of ostrevaine-server (default build dir
# $BENCH_BUILD_DIR or <root>/build-bench). Sets BENCH_SERVER_BIN.
bench_build_server() {
  local dir="${1:-${BENCH_BUILD_DIR:-$BENCH_ROOT/build-bench}}"
  local log
  log="$(mktemp "${TMPDIR:-/tmp}/tarrow-build.XXXXXX")"
  bench_log "building ostrevaine-server in $dir"
  if ! { cmake -S "$BENCH_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
    ninja -C "$dir" ostrevaine-server; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    rm -f "$log"
    bench_die "build failed"
  fi
  rm -f "$log"
  BENCH_SERVER_BIN="$dir/ostrevaine-server"
  [ -x "$BENCH_SERVER_BIN" ] || bench_die "no binary at $BENCH_SERVER_BIN"
}

# bench_prepare BUILD TOOL...: the common start of a benchmark: install what it needs,
# check the tools, build the server (BUILD=1) or take the existing build, and warn when
# the machine is busy. Sets BENCH_SERVER_BIN and LOAD_BEFORE (the three load averages).
bench_prepare() {
  local build="$1" tool
  shift
  bench_install_deps
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || bench_die "$tool not found"
  done
  if [ "$build" = 1 ]; then
    bench_build_server ""
  else
    BENCH_SERVER_BIN="${BENCH_BUILD_DIR:-$BENCH_ROOT/build-bench}/ostrevaine-server"
    [ -x "$BENCH_SERVER_BIN" ] || bench_die "no binary at $BENCH_SERVER_BIN (drop --no-build)"
  fi
  # Other work on the machine skews every figure: say so when there is some.
  LOAD_BEFORE="$(cut -d' ' -f1-3 /proc/loadavg)"
  if awk -v l="${LOAD_BEFORE%% *}" 'BEGIN { exit !(l > 0.5) }'; then
    bench_log "warning: load average is ${LOAD_BEFORE%% *} before the run; figures will be skewed"
  fi
}

# --- ports and processes -----------------------------------------------------------------

# bench_port_open PORT: true when something accepts connections on 127.0.0.1:PORT.
bench_port_open() {
  (exec 3<>"/dev/tcp/$BENCH_HOST/$1") 2>/dev/null
}

# bench_free_port: print a loopback TCP port that nothing listens on right now. (Another
# process may still take it before we bind: the start helpers retry on another port.)
bench_free_port() {
  local p i
  for ((i = 0; i < 200; i++)); do
    p=$((20000 + (RANDOM * 32768 + RANDOM) % 40000))
    if command -v ss >/dev/null 2>&1; then
      ss -Htln "sport = :$p" 2>/dev/null | grep -q . && continue
    fi
    bench_port_open "$p" && continue
    printf '%s\n' "$p"
    return 0
  done
  bench_die "no free loopback port found"
}

# bench_wait_port PORT [TIMEOUT_S [PID]]: wait until 127.0.0.1:PORT accepts connections.
# Fails at the timeout (default 15 s) or as soon as PID (when given) has exited.
bench_wait_port() {
  local port="$1" timeout="${2:-15}" pid="${3:-}"
  local deadline=$((SECONDS + timeout))
  while ! bench_port_open "$port"; do
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    if ((SECONDS >= deadline)); then return 1; fi
    sleep 0.05
  done
}

# bench_stop_pid PID [TIMEOUT_S]: SIGTERM, wait, then SIGKILL. Only for processes this
# script started.
bench_stop_pid() {
  local pid="$1" timeout="${2:-10}" i
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < timeout * 20; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    bench_log "pid $pid did not stop on SIGTERM; killing it"
    kill -KILL "$pid" 2>/dev/null
  fi
  wait "$pid" 2>/dev/null || true
}

# bench_proc_status PID FIELD: one value from /proc/PID/status (FIELD e.g. Threads).
# Prints nothing when the process or the field is gone.
bench_proc_status() {
  awk -v f="$2:" '$1 == f { print $2; exit }' "/proc/$1/status" 2>/dev/null
}

# bench_mem_kb PID FIELD: a memory figure in kB (FIELD: VmHWM = peak resident set,
# VmRSS = resident set now).
bench_mem_kb() { bench_proc_status "$1" "$2"; }

# bench_cpu_ticks PID: user + system CPU time of the process (all its threads, live and
# ended) in clock ticks (getconf CLK_TCK per second).
bench_cpu_ticks() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  stat="${stat##*) }"  # fields from the 3rd on; the command name may hold spaces
  awk '{ print $12 + $13 }' <<<"$stat"
}

# bench_children PID: the direct children of PID, one per line.
bench_children() {
  local f k v rest
  for f in /proc/[0-9]*/status; do
    # Processes come and go while we look: a vanished file is skipped, not an error.
    { while read -r k v rest; do
      if [ "$k" = PPid: ]; then
        if [ "$v" = "$1" ]; then f="${f%/status}"; echo "${f#/proc/}"; fi
        break
      fi
    done <"$f"; } 2>/dev/null || true
  done
}

# bench_mem_tree_kb PID FIELD: FIELD summed over PID and its direct children (nginx's
# master and workers; shared pages count once per process).
bench_mem_tree_kb() {
  local total=0 p v
  for p in "$1" $(bench_children "$1"); do
    v="$(bench_mem_kb "$p" "$2")"
    total=$((total + ${v:-0}))
  done
  printf '%s\n' "$total"
}

# bench_cpu_tree_ticks PID: bench_cpu_ticks summed over PID and its direct children.
bench_cpu_tree_ticks() {
  local total=0 p v
  for p in "$1" $(bench_children "$1"); do
    v="$(bench_cpu_ticks "$p")"
    total=$((total + ${v:-0}))
  done
  printf '%s\n' "$total"
}

# bench_machine_ticks: "BUSY TOTAL" CPU ticks of the whole machine, from /proc/stat.
bench_machine_ticks() {
  awk '$1 == "cpu" { busy = $2 + $3 + $4 + $7 + $8 + $9; print busy, busy + $5 + $6; exit }' /proc/stat
}

# bench_fmt_kb KB: "12.3 MiB".
bench_fmt_kb() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }

# --- the server --------------------------------------------------------------------------

# bench_server_start DATA_DIR LOG_FILE [EXTRA_ARGS...]: start ostrevaine-server on a free
# loopback port with DATA_DIR, its standard error (one line per request) to LOG_FILE.
# Sets BENCH_SERVER_PID and BENCH_SERVER_PORT; stopped at exit.
bench_server_start() {
  local data="$1" log="$2" try port pid
  shift 2
  [ -n "${BENCH_SERVER_BIN:-}" ] || bench_die "bench_server_start before bench_build_server"
  mkdir -p "$data"
  for try in 1 2 3 4 5; do
    port="$(bench_free_port)"
    "$BENCH_SERVER_BIN" -data "$data" -addr "$BENCH_HOST:$port" -no-discovery "$@" \
      </dev/null >>"$log" 2>&1 &
    pid=$!
    if bench_wait_port "$port" 30 "$pid"; then
      BENCH_SERVER_PID="$pid"
      BENCH_SERVER_PORT="$port"
      bench_on_exit "bench_stop_pid $pid"
      return 0
    fi
    bench_stop_pid "$pid" 2
    bench_log "server did not come up on port $port (try $try); last log lines:"
    tail -n 5 "$log" >&2
  done
  bench_die "could not start ostrevaine-server"
}

# bench_server_stop: stop the server started by bench_server_start (also done at exit).
bench_server_stop() {
  bench_stop_pid "${BENCH_SERVER_PID:-}"
  BENCH_SERVER_PID=""
}

# --- a private nginx ---------------------------------------------------------------------

# bench_nginx_start DIR SERVER_BODY_FILE [HTTP_EXTRA_FILE]: start a private nginx whose
# prefix, config, pid file, logs and temp dirs all live in DIR (made if missing). It
# listens on a free loopback port with TLS and HTTP/2:
#     listen 127.0.0.1:PORT ssl http2;
# SERVER_BODY_FILE holds the rest of the server { } block (certificates, locations);
# HTTP_EXTRA_FILE, when given, is pasted into http { } before it. The system nginx
# service is never touched. Sets BENCH_NGINX_PID and BENCH_NGINX_PORT; stopped at exit.
# Worker count: $BENCH_NGINX_WORKERS (default auto).
bench_nginx_start() {
  local dir="$1" body="$2" extra="${3:-}" try port pid
  command -v nginx >/dev/null 2>&1 || bench_die "nginx not installed (scripts/install-deps.sh)"
  mkdir -p "$dir/logs" "$dir/temp"
  dir="$(cd "$dir" && pwd)"
  for try in 1 2 3 4 5; do
    port="$(bench_free_port)"
    {
      cat <<EOF
worker_processes ${BENCH_NGINX_WORKERS:-auto};
error_log $dir/logs/error.log warn;
lock_file $dir/nginx.lock;
events { worker_connections 4096; }
http {
  access_log $dir/logs/access.log;
  client_body_temp_path $dir/temp/body;
  proxy_temp_path $dir/temp/proxy;
  fastcgi_temp_path $dir/temp/fastcgi;
  uwsgi_temp_path $dir/temp/uwsgi;
  scgi_temp_path $dir/temp/scgi;
  # Like the server under test: no cap on requests per connection, no short idle cut.
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  http2_idle_timeout 300s;
EOF
      [ -n "$extra" ] && cat "$extra"
      printf '  server {\n    listen %s:%s ssl http2;\n' "$BENCH_HOST" "$port"
      cat "$body"
      printf '  }\n}\n'
    } >"$dir/nginx.conf"
    _bench_nginx() { nginx -e "$dir/logs/error.log" -p "$dir" -c "$dir/nginx.conf" -g "pid $dir/nginx.pid;" "$@"; }
    if ! _bench_nginx -t >"$dir/logs/configtest.log" 2>&1; then
      cat "$dir/logs/configtest.log" >&2
      bench_die "nginx rejected $dir/nginx.conf"
    fi
    rm -f "$dir/nginx.pid"
    # Daemonises: the master writes its pid to $dir/nginx.pid once it listens.
    if _bench_nginx </dev/null >>"$dir/logs/start.log" 2>&1; then
      pid="$(cat "$dir/nginx.pid" 2>/dev/null || true)"
      if [ -n "$pid" ] && bench_wait_port "$port" 15 "$pid"; then
        BENCH_NGINX_PID="$pid"
        BENCH_NGINX_PORT="$port"
        BENCH_NGINX_DIR="$dir"
        bench_on_exit "bench_nginx_stop_dir '$dir' $pid"
        return 0
      fi
      [ -n "$pid" ] && bench_nginx_stop_dir "$dir" "$pid"
    fi
    bench_log "nginx did not come up on port $port (try $try)"
    tail -n 5 "$dir/logs/error.log" "$dir/logs/start.log" >&2 2>/dev/null
  done
  bench_die "could not start nginx"
}

# bench_nginx_stop_dir DIR PID: graceful quit of the private nginx in DIR, then SIGKILL of
# its master and workers if they are still there after 10 s.
bench_nginx_stop_dir() {
  local dir="$1" pid="$2" i kids
  kill -0 "$pid" 2>/dev/null || return 0
  kids="$(bench_children "$pid")"
  nginx -e "$dir/logs/error.log" -p "$dir" -c "$dir/nginx.conf" -g "pid $dir/nginx.pid;" \
    -s quit >/dev/null 2>&1 || kill -QUIT "$pid" 2>/dev/null
  for ((i = 0; i < 200; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "$pid" 2>/dev/null; then
    bench_log "nginx $pid did not quit; killing it"
    # shellcheck disable=SC2086  # one pid per word
    kill -KILL "$pid" $kids 2>/dev/null
  fi
}

# bench_nginx_stop: stop the nginx started by bench_nginx_start (also done at exit).
bench_nginx_stop() {
  [ -n "${BENCH_NGINX_PID:-}" ] || return 0
  bench_nginx_stop_dir "$BENCH_NGINX_DIR" "$BENCH_NGINX_PID"
  BENCH_NGINX_PID=""
}

# --- small measuring helpers -------------------------------------------------------------

# bench_parse_size SIZE: bytes for "2G", "512M", "1GiB", "100k" or a plain byte count
# (K, M, G, T are powers of 1024). Prints nothing and fails on anything else.
bench_parse_size() {
  local s="${1,,}" n unit
  s="${s%ib}"
  s="${s%b}"
  [[ "$s" =~ ^([0-9]+)([kmgt]?)$ ]] || return 1
  n="${BASH_REMATCH[1]}"
  unit="${BASH_REMATCH[2]}"
  case "$unit" in
    k) n=$((n << 10)) ;;
    m) n=$((n << 20)) ;;
    g) n=$((n << 30)) ;;
    t) n=$((n << 40)) ;;
  esac
  ((n > 0)) || return 1
  printf '%s\n' "$n"
}

# bench_now_ns: the monotonic-enough wall clock in nanoseconds.
bench_now_ns() { date +%s%N; }

# bench_reset_hwm PID: start VmHWM of PID afresh from its present resident set
# (/proc/PID/clear_refs, value 5), so that a later read is the peak of what came after.
# Fails where the kernel or the permissions do not allow it.
bench_reset_hwm() {
  { printf '5\n' >"/proc/$1/clear_refs"; } 2>/dev/null
}

# bench_self_ticks: sets BENCH_SELF_TICKS to the CPU time of the calling shell and its
# ended children (curl, sha256sum, ...) in clock ticks. Runs `times` in the current
# shell: a subshell would see none of it. Not to be called in $(...).
bench_self_ticks() {
  local f
  f="$(mktemp "${TMPDIR:-/tmp}/tarrow-times.XXXXXX")"
  times >"$f"
  BENCH_SELF_TICKS="$(awk -v t="$(getconf CLK_TCK)" '{ for (i = 1; i <= NF; i++) { split($i, a, /[ms]/); s += a[1] * 60 + a[2] } }
    END { printf "%d", s * t }' "$f")"
  rm -f "$f"
}

# bench_tls_suite PORT [S_CLIENT_ARGS...]: the TLS 1.3 suite (or TLS 1.2 cipher) that
# 127.0.0.1:PORT picks for a client offering OpenSSL's defaults, as openssl s_client
# reports it; empty when it cannot tell.
bench_tls_suite() {
  local port="$1"
  shift
  timeout 10 openssl s_client -connect "$BENCH_HOST:$port" "$@" </dev/null 2>&1 |
    awk '/Cipher is/ { print $NF; exit }' || true
}

# bench_nginx_suite_conf SUITE: the nginx directive that limits it to SUITE (TLS 1.3
# suites need ssl_conf_command; older ciphers ssl_ciphers); empty for an unknown suite.
bench_nginx_suite_conf() {
  case "$1" in
    TLS_*) printf 'ssl_conf_command Ciphersuites %s;\n' "$1" ;;
    "" | "(NONE)") ;;
    *) printf 'ssl_ciphers %s;\n' "$1" ;;
  esac
}
