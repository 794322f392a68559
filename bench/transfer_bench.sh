#!/usr/bin/env bash
# Transfer benchmark: one upload and one download of a random file through
# pellar-client and pellar-server on 127.0.0.1, and a TFTP get and put of the same
# file through atftp/atftpd as a baseline, in the same run.
#
#   bench/transfer_bench.sh [BUILD_DIR]
#
# BUILD_DIR holds src/client/pellar-client and src/server/pellar-server
# (default: build-bench beside this folder). Environment:
#   SIZE_MIB=32          size of the file (1..63: TFTP block numbers must not wrap)
#   TRANSFER_TIMEOUT=300 seconds allowed for each transfer
#   KEEP=1               keep the scratch folder (its path is printed)
#   TFTP_OPTIONS='--option "blksize 1024" --option "windowsize 64"' (word-split; see below)
#
# Missing tools (atftp, atftpd, GNU time) are installed with apt-get when run as root.
# Everything started here (server, atftpd, clients) is stopped on exit.
set -euo pipefail

SCRIPT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD_DIR=${1:-$SCRIPT_DIR/../build-bench}
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
CLIENT=$BUILD_DIR/src/client/pellar-client
SERVER=$BUILD_DIR/src/server/pellar-server
SIZE_MIB=${SIZE_MIB:-32}
TRANSFER_TIMEOUT=${TRANSFER_TIMEOUT:-300}
RUN_LIMIT=$((TRANSFER_TIMEOUT * 4 + 120))   # hard ceiling for every background process
NAME=bench-${SIZE_MIB}M.bin
SIZE_BYTES=$((SIZE_MIB * 1048576))
REFERENCE_MBPS=6.5536   # 64 chunks x 1024 bytes per 10 ms pass

die() { echo "transfer_bench: $*" >&2; exit 1; }
note() { echo "== $*" >&2; }

if ! [[ $SIZE_MIB =~ ^[0-9]+$ ]] || ((SIZE_MIB < 1 || SIZE_MIB > 63)); then die "SIZE_MIB must be 1..63"; fi
[[ -x $CLIENT && -x $SERVER ]] || die "no pellar-client/pellar-server in $BUILD_DIR (build them first)"

# ---- tools ---------------------------------------------------------------------------
missing=()
for pkg in atftp atftpd time; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if ((${#missing[@]})); then
    ((EUID == 0)) || die "missing packages ${missing[*]} and not root to install them"
    note "installing ${missing[*]}"
    timeout 300 apt-get update -qq || true
    # policy-rc.d keeps the package scripts from starting atftpd as a service.
    policy=/usr/sbin/policy-rc.d
    made_policy=0
    if [[ ! -e $policy ]]; then
        printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && made_policy=1
    fi
    DEBIAN_FRONTEND=noninteractive timeout 600 apt-get install -y -qq "${missing[@]}" >&2 || {
        ((made_policy)) && rm -f "$policy"
        die "apt-get install ${missing[*]} failed"
    }
    ((made_policy)) && rm -f "$policy"
fi
# The package may have enabled a system service; this benchmark runs its own atftpd.
if [[ -d /run/systemd/system ]] && command -v systemctl >/dev/null; then
    timeout 30 systemctl disable --now atftpd.socket atftpd.service >/dev/null 2>&1 || true
fi
for tool in atftp atftpd /usr/bin/time sha256sum; do
    command -v "$tool" >/dev/null || die "$tool not found"
done

# ---- scratch space and cleanup -------------------------------------------------------
WORK=$(mktemp -d /tmp/pellar-transfer-bench.XXXXXX)
chmod 755 "$WORK"   # atftpd drops to nobody and must reach its folder
PIDS=()             # every background process started here, stopped in this order reversed

stop_pid() {  # stop_pid PID: TERM, a bounded wait, then KILL
    local pid=$1 i
    kill -0 "$pid" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    local rc=$? i
    exec 7>&- 8>&- || true
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do stop_pid "${PIDS[i]}"; done
    if [[ ${KEEP:-0} == 1 || $rc == 1 ]]; then  # kept after a failure, not an interrupt
        echo "scratch folder kept: $WORK" >&2
    else
        rm -rf "$WORK"
    fi
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- helpers -------------------------------------------------------------------------
now() { echo "$EPOCHREALTIME"; }

port_bound() {  # port_bound PORT: some socket has bound this UDP port
    grep -qi "^ *[0-9]*: [0-9A-F]*:$(printf '%04X' "$1") " /proc/net/udp /proc/net/udp6 2>/dev/null
}

wait_port_bound() {  # wait_port_bound PORT SECONDS PID
    local i
    for ((i = 0; i < $2 * 20; i++)); do
        port_bound "$1" && return 0
        kill -0 "$3" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}

free_udp_port() {  # a loopback UDP port nobody has bound, from a pseudo-random start
    local p i
    p=$((20000 + (RANDOM * 7 + $$) % 30000))
    for ((i = 0; i < 200; i++, p++)); do
        if ! port_bound "$p"; then
            echo "$p"
            return 0
        fi
    done
    die "no free UDP port found"
}

wait_for_line() {  # wait_for_line FILE TEXT SECONDS PID: 0 once TEXT is in FILE
    local file=$1 text=$2 limit=$3 pid=${4:-} deadline
    deadline=$((SECONDS + limit))
    while ((SECONDS < deadline)); do
        grep -qF -- "$text" "$file" 2>/dev/null && return 0
        if [[ -n $pid ]] && ! kill -0 "$pid" 2>/dev/null; then
            grep -qF -- "$text" "$file" 2>/dev/null && return 0
            return 1
        fi
        sleep 0.02
    done
    return 1
}

wait_exit() {  # wait_exit PID SECONDS: 0 if PID ended in time
    local pid=$1 limit=$2 i
    for ((i = 0; i < limit * 20; i++)); do
        kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
        sleep 0.05
    done
    return 1
}

stamp_lines() {  # stamp_lines DONE_TEXT NOTIFY_FIFO: each input line prefixed with the time it was
    # read; "done" goes to NOTIFY_FIFO when a line holds DONE_TEXT, "eof" at the end. The
    # waiter blocks on that fifo, so nothing polls while a transfer is timed.
    local line done_text=$1 notify=$2 told=0
    while IFS= read -r line || [[ -n $line ]]; do
        printf '%s %s\n' "$EPOCHREALTIME" "$line"
        if ((!told)) && [[ $line == *"$done_text"* ]]; then
            echo done >"$notify"
            told=1
        fi
    done
    echo eof >"$notify"
}

first_stamp() {  # first_stamp FILE TEXT: timestamp of the first line holding TEXT
    grep -F -- "$2" "$1" | head -n 1 | cut -d' ' -f1
}

time_field() {  # time_field FILE LABEL: a value from /usr/bin/time -v
    grep -F "$2" "$1" | head -n 1 | awk -F': ' '{print $2}'
}

child_of() {  # child_of PID: the first child of PID (the program under timeout)
    local i kids
    for ((i = 0; i < 100; i++)); do
        kids=$(cat "/proc/$1/task/$1/children" 2>/dev/null || true)
        [[ -n $kids ]] && { echo "${kids%% *}"; return 0; }
        sleep 0.02
    done
    return 1
}

proc_cpu() {  # proc_cpu PID: user+sys seconds so far
    local ticks
    ticks=$(getconf CLK_TCK)
    awk -v t="$ticks" '{sub(/.*\) /, ""); print ($12 + $13) / t}' "/proc/$1/stat" 2>/dev/null || echo 0
}

calc() { awk "BEGIN { printf \"%.3f\", $* }"; }

# ---- test file and servers -----------------------------------------------------------
note "machine: $(uptime)"
mkdir -p "$WORK/source" "$WORK/data" "$WORK/tftp" "$WORK/up" "$WORK/down" "$WORK/tftpget" "$WORK/tftpput"
chmod 777 "$WORK/tftp"
SOURCE=$WORK/source/$NAME
head -c "$SIZE_BYTES" /dev/urandom >"$SOURCE"
chmod 644 "$SOURCE"
SUM=$(sha256sum "$SOURCE" | cut -d' ' -f1)
note "file $NAME: $SIZE_BYTES bytes, sha256 $SUM"

PELLAR_PORT=$(free_udp_port)
max_upload=$((SIZE_MIB > 64 ? SIZE_MIB : 64))M
timeout -k 5 "$RUN_LIMIT" "$SERVER" -listen "127.0.0.1:$PELLAR_PORT" -data "$WORK/data" \
    -max-upload-bytes "$max_upload" </dev/null 2>"$WORK/server.log" >&2 &
PIDS+=($!)
SERVER_WRAPPER=$!
wait_for_line "$WORK/server.log" "listening" 10 "$SERVER_WRAPPER" ||
    { cat "$WORK/server.log" >&2; die "pellar-server did not start"; }
SERVER_PID=$(child_of "$SERVER_WRAPPER") || die "cannot find the pellar-server process"
note "pellar-server on 127.0.0.1:$PELLAR_PORT (pid $SERVER_PID)"

# ---- one pellar client run -----------------------------------------------------------
# run_client DIR USER COMMAND START_TEXT DONE_TEXT: runs a client in DIR, sends
# COMMAND, waits for DONE_TEXT, sends /quit. Sets T_START and T_DONE.
run_client() {
    local dir=$1 user=$2 command=$3 start_text=$4 done_text=$5 client_wrapper stamper word=
    rm -f "$dir/in.fifo" "$dir/out.fifo" "$dir/done.fifo"
    mkfifo "$dir/in.fifo" "$dir/out.fifo" "$dir/done.fifo"
    # Opened read-write, a fifo never blocks on opening and never reaches its end until closed.
    exec 7<>"$dir/in.fifo"
    exec 8<>"$dir/done.fifo"
    stamp_lines "$done_text" "$dir/done.fifo" <"$dir/out.fifo" >"$dir/client.log" &
    PIDS+=($!)
    stamper=$!
    (cd "$dir" && exec timeout -k 5 "$((TRANSFER_TIMEOUT + 60))" /usr/bin/time -v -o "$dir/time.txt" \
        "$CLIENT" -server "127.0.0.1:$PELLAR_PORT" -username "$user") <"$dir/in.fifo" >"$dir/out.fifo" 2>&1 &
    PIDS+=($!)
    client_wrapper=$!
    printf '%s\n' "$command" >&7
    read -r -t "$TRANSFER_TIMEOUT" -u 8 word || true
    if [[ $word != done ]]; then
        wait_exit "$stamper" 10 || true
        tail -c 2000 "$dir/client.log" >&2 || true
        die "'$command' did not finish within ${TRANSFER_TIMEOUT}s"
    fi
    printf '/quit\n' >&7
    exec 7>&-
    wait_exit "$client_wrapper" 20 || die "client did not quit within 20s after /quit"
    wait_exit "$stamper" 10 || true
    exec 8>&-
    T_START=$(first_stamp "$dir/client.log" "$start_text")
    T_DONE=$(first_stamp "$dir/client.log" "$done_text")
    [[ -n $T_START && -n $T_DONE ]] || die "start or end line missing in $dir/client.log"
}

wait_for_file() {  # wait_for_file PATH SECONDS: the file exists with the full size
    local deadline=$((SECONDS + $2))
    while ((SECONDS < deadline)); do
        [[ -f $1 && $(stat -c %s "$1") == "$SIZE_BYTES" ]] && return 0
        sleep 0.05
    done
    return 1
}

declare -A MBPS CPU RSS WALL SRVCPU CHECK

record_times() {  # record_times KEY DIR START END: rate and wall time, and the CPU and RSS
    # that /usr/bin/time -v wrote to DIR/time.txt
    local key=$1 dir=$2 user sys rss
    WALL[$key]=$(calc "$4 - $3")
    MBPS[$key]=$(calc "$SIZE_BYTES / ($4 - $3) / 1000000")
    user=$(time_field "$dir/time.txt" "User time (seconds)")
    sys=$(time_field "$dir/time.txt" "System time (seconds)")
    rss=$(time_field "$dir/time.txt" "Maximum resident set size (kbytes)")
    CPU[$key]=$(calc "$user + $sys")
    RSS[$key]=$(calc "$rss / 1024")
}

record_client() {  # record_client KEY DIR SERVER_CPU_BEFORE
    record_times "$1" "$2" "$T_START" "$T_DONE"
    SRVCPU[$1]=$(calc "$(proc_cpu "$SERVER_PID") - $3")
}

# ---- pellar upload -------------------------------------------------------------------
cp "$SOURCE" "$WORK/up/$NAME"
note "pellar upload"
before=$(proc_cpu "$SERVER_PID")
run_client "$WORK/up" "benchup$$" "/send $NAME" "Uploading '$NAME'" "Upload complete for '$NAME'"
record_client up "$WORK/up" "$before"
if wait_for_file "$WORK/data/files/$NAME" 30 &&
    [[ $(sha256sum "$WORK/data/files/$NAME" | cut -d' ' -f1) == "$SUM" ]]; then
    CHECK[up]=ok
else
    CHECK[up]=MISMATCH
fi

# ---- pellar download -----------------------------------------------------------------
note "pellar download"
before=$(proc_cpu "$SERVER_PID")
run_client "$WORK/down" "benchdown$$" "/get $NAME" "Incoming file from server: '$NAME'" \
    "Successfully saved file to downloads/$NAME"
record_client down "$WORK/down" "$before"
if wait_for_file "$WORK/down/downloads/$NAME" 10 &&
    [[ $(sha256sum "$WORK/down/downloads/$NAME" | cut -d' ' -f1) == "$SUM" ]]; then
    CHECK[down]=ok
else
    CHECK[down]=MISMATCH
fi

# ---- TFTP baseline -------------------------------------------------------------------
TFTP_PORT=$(free_udp_port)
cp "$SOURCE" "$WORK/tftp/$NAME"
chmod 644 "$WORK/tftp/$NAME"
timeout -k 5 "$RUN_LIMIT" atftpd --daemon --no-fork --port "$TFTP_PORT" --bind-address 127.0.0.1 \
    --logfile - --verbose=5 "$WORK/tftp" >"$WORK/atftpd.log" 2>&1 &
PIDS+=($!)
ATFTPD_WRAPPER=$!
wait_port_bound "$TFTP_PORT" 10 "$ATFTPD_WRAPPER" ||
    { cat "$WORK/atftpd.log" >&2; die "atftpd did not start"; }
note "atftpd on 127.0.0.1:$TFTP_PORT"

# Which options does this atftp/atftpd pair agree on? A traced get of a small file
# shows the server's OACK; windowsize falls away if it is not in it.
printf 'probe\n' >"$WORK/tftp/probe.txt"
chmod 644 "$WORK/tftp/probe.txt"
if [[ -n ${TFTP_OPTIONS:-} ]]; then
    eval "TFTP_ARGS=($TFTP_OPTIONS)"
else
    TFTP_ARGS=(--option "blksize 1024" --option "windowsize 64")
    (cd "$WORK/tftpget" && timeout 20 atftp "${TFTP_ARGS[@]}" --trace -g -r probe.txt -l probe.txt \
        127.0.0.1 "$TFTP_PORT") >"$WORK/tftp-probe.log" 2>&1 || true
    if ! grep -q 'OACK.*windowsize: 64' "$WORK/tftp-probe.log"; then
        note "windowsize not acknowledged (see below); falling back to blksize 1024 alone"
        cat "$WORK/tftp-probe.log" >&2
        TFTP_ARGS=(--option "blksize 1024")
    fi
    rm -f "$WORK/tftpget/probe.txt"
fi
OACK=$(grep -m1 'received OACK' "$WORK/tftp-probe.log" 2>/dev/null || echo "(no probe)")
note "atftp options: ${TFTP_ARGS[*]}; probe: $OACK"

run_tftp() {  # run_tftp KEY DIR ARGS...: a timed atftp transfer
    local key=$1 dir=$2 t0 t1
    shift 2
    t0=$(now)
    (cd "$dir" && timeout -k 5 "$TRANSFER_TIMEOUT" /usr/bin/time -v -o "$dir/time.txt" \
        atftp "${TFTP_ARGS[@]}" "$@" 127.0.0.1 "$TFTP_PORT") >"$dir/atftp.log" 2>&1 ||
        { cat "$dir/atftp.log" >&2; die "atftp $* failed"; }
    t1=$(now)
    record_times "$key" "$dir" "$t0" "$t1"
    SRVCPU[$key]=-
}

note "tftp get"
run_tftp tget "$WORK/tftpget" -g -r "$NAME" -l "$NAME"
[[ $(sha256sum "$WORK/tftpget/$NAME" | cut -d' ' -f1) == "$SUM" ]] && CHECK[tget]=ok || CHECK[tget]=MISMATCH

note "tftp put"
cp "$SOURCE" "$WORK/tftpput/$NAME"
run_tftp tput "$WORK/tftpput" -p -l "$NAME" -r "put-$NAME"
if wait_for_file "$WORK/tftp/put-$NAME" 10 &&
    [[ $(sha256sum "$WORK/tftp/put-$NAME" | cut -d' ' -f1) == "$SUM" ]]; then
    CHECK[tput]=ok
else
    CHECK[tput]=MISMATCH
fi

# ---- report --------------------------------------------------------------------------
echo
echo "$SIZE_MIB MiB over 127.0.0.1; MB = 10^6 bytes; load: $(uptime | sed 's/.*load average/load average/')"
printf '%-26s %9s %9s %13s %14s %12s %7s\n' direction "MB/s" "wall s" "client CPU s" "client RSS MiB" \
    "server CPU s" sha256
row() { printf '%-26s %9s %9s %13s %14s %12s %7s\n' "$1" "${MBPS[$2]}" "${WALL[$2]}" "${CPU[$2]}" \
    "${RSS[$2]}" "${SRVCPU[$2]}" "${CHECK[$2]}"; }
row "pellar upload" up
row "pellar download" down
row "tftp put (upload)" tput
row "tftp get (download)" tget
echo "atftp options: ${TFTP_ARGS[*]}"
echo "pellar upload / $REFERENCE_MBPS MB/s (64 x 1024 B per 10 ms): $(calc "${MBPS[up]} / $REFERENCE_MBPS")"
echo "pellar wall time: from the \"Uploading '\" / \"Incoming file\" line to the completion line;"
echo "client CPU and RSS: the whole client process (connect to /quit), from /usr/bin/time -v."

for key in up down tget tput; do
    [[ ${CHECK[$key]} == ok ]] || die "checksum mismatch ($key)"
done
