#!/usr/bin/env bash
# Our FTP client against curl and lftp on the same 1 GiB file from the same
# server (vsftpd on loopback, passive mode), in one run: the clients take
# turns within each round, in an order shuffled afresh for every round, and
# every mode prints, per client, the median throughput (and the range of the
# rounds), CPU seconds per GiB and peak memory, and the throughput ratios
# against our client.
#
# Modes:
#   file    download into a file (ours: the updater's call, Get to a file)
#   count   download into a stream that only counts (curl and lftp: /dev/null)
#   upload  upload from a file (curl -T, lftp put)
#   ftps    download into a file over explicit TLS with PROT P
# The count mode also runs the loopback TCP ceiling as a fourth client
# ("socat"): socat sending as many bytes as the file holds (from /dev/zero,
# so no file reading slows the sender) to socat draining them into
# /dev/null, with 1 MiB blocks at both ends (its CPU time is both ends).
#
#   bench/ftp_transfers.sh [--build DIR] [--rounds N] [--modes "file count upload ftps"]
#                          [--baseline PATH] [--syscalls] [--size-mib N] [--seed N]
#   --baseline PATH  another build of bench/ftp_transfer, run as the client
#                    "before" in the same rounds (before/after in one run)
#   --syscalls       instead of timing: one run of each client per mode under
#                    strace -f -c, printing the system calls per GiB
#   --seed N         the seed of the shuffled orders (printed; the same seed
#                    gives the same orders)
#
# Why shuffled, not rotated: a client writing 1 GiB finds the memory that
# the previous client's deleted file gave back, in the sizes that client
# wrote it in. With a rotation every client always followed the same other
# client. On this virtual machine, whose host takes back free memory, our
# FTPS download took 1.2 to 2.9 CPU seconds per GiB over five rotated runs
# and 1.05 to 1.66 over two shuffled ones.
#
# Needs curl, lftp, socat and strace (scripts/packages.d/bench.txt) and the
# test servers (scripts/servers/install). Figures go into issue notes; the
# machine should be quiet (the load average is printed before and after).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=$repo/build
rounds=5
modes="file count upload ftps"
baseline=
syscalls=0
size_mib=1024
seed=$RANDOM
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --modes) modes=$2; shift 2 ;;
    --baseline) baseline=$2; shift 2 ;;
    --syscalls) syscalls=1; shift ;;
    --size-mib) size_mib=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    *) echo "usage: see the top of $0" >&2; exit 2 ;;
  esac
done
ours="$build/bench/ftp_transfer"
[ -x "$ours" ] || { echo "build $ours first (cmake --build $build --target ftp_transfer)" >&2; exit 2; }
for tool in curl lftp socat strace openssl /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/packages.d/bench.txt)" >&2; exit 2; }
done
user=${VLK_FTP_USER:-vlkftp}; pass=${VLK_FTP_PASS:-vlk-test-pass}
ca=/opt/vlk-ftp-servers/pki/ca.pem
clients="ours curl lftp"
[ -n "$baseline" ] && clients="before $clients"

work=$(mktemp -d /tmp/vlk-bench-XXXXXX)
chmod 755 "$work"
mkdir "$work/srv" "$work/srv/up" "$work/out"
# The server writes uploads as the FTP account.
chown "$user" "$work/srv/up" 2>/dev/null || chmod 1777 "$work/srv/up"
state=
cleanup() {
  [ -n "$state" ] && "$repo/scripts/servers/stop" "$state" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
# Real data (not a hole), so the server reads pages as from a real file.
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/srv/big.bin"
chmod 644 "$work/srv/big.bin"
cp "$work/srv/big.bin" "$work/up.bin"
sync
gib=$(awk -v m="$size_mib" 'BEGIN { print m / 1024 }')
line=$("$repo/scripts/servers/start" vsftpd "$work/srv" --tls)
port=$(sed -n 's/.*port=\([0-9]*\).*/\1/p' <<<"$line")
state=$(sed -n 's/.*state=\([^ ]*\).*/\1/p' <<<"$line")
url="ftp://127.0.0.1:$port"
# The ceiling pair on a free port; the sender's connect is tried again (at
# most 500 times, 10 ms apart) until the receiver listens.
cat > "$work/ceiling.sh" <<CEILING
p=\$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
socat -u -b 1048576 TCP-LISTEN:\$p,bind=127.0.0.1,reuseaddr OPEN:/dev/null &
socat -u -b 1048576 OPEN:/dev/zero,readbytes=$((size_mib * 1024 * 1024)) TCP:127.0.0.1:\$p,retry=500,interval=0.01
wait
CEILING

# The command line of one client in one mode (run number $3 names files).
command_of() {
  local client=$1 mode=$2 n=$3 bin
  local out="$work/out/$client-$n.bin" up="up/$client-$n.bin"
  local lftp_open="set cmd:fail-exit yes; set xfer:clobber on; set net:max-retries 1;"
  case "$client" in
    socat) echo "bash $work/ceiling.sh" ;;
    ours|before)
      bin=$ours; [ "$client" = before ] && bin=$baseline
      case "$mode" in
        file) echo "$bin 127.0.0.1 $port $user $pass get big.bin $out" ;;
        count) echo "$bin 127.0.0.1 $port $user $pass get big.bin" ;;
        upload) echo "$bin 127.0.0.1 $port $user $pass put $work/up.bin $up" ;;
        ftps) echo "$bin 127.0.0.1 $port $user $pass get big.bin $out --tls $ca" ;;
      esac ;;
    curl)
      case "$mode" in
        file) echo "curl -sS -u $user:$pass -o $out $url/big.bin" ;;
        count) echo "curl -sS -u $user:$pass -o /dev/null $url/big.bin" ;;
        upload) echo "curl -sS -u $user:$pass -T $work/up.bin $url/$up" ;;
        ftps) echo "curl -sS --ssl-reqd --cacert $ca -u $user:$pass -o $out $url/big.bin" ;;
      esac ;;
    lftp)
      local plain="set ftp:ssl-allow no;"
      local tls="set ftp:ssl-force yes; set ftp:ssl-protect-data yes; set ssl:ca-file $ca;"
      local open="open -u $user,$pass -p $port 127.0.0.1"
      case "$mode" in
        file) echo "lftp -c '$lftp_open $plain $open; get big.bin -o $out'" ;;
        count) echo "lftp -c '$lftp_open $plain $open; get big.bin -o /dev/null'" ;;
        upload) echo "lftp -c '$lftp_open $plain $open; put $work/up.bin -o $up'" ;;
        ftps) echo "lftp -c '$lftp_open $tls $open; get big.bin -o $out'" ;;
      esac ;;
  esac
}

# What a run leaves behind goes before the next run, outside the timing,
# and so do the disk writes still pending from it: otherwise the kernel
# writes one client's file back while the next client runs, on the same two
# cores.
tidy() { rm -f "$work"/out/*.bin "$work"/srv/up/*.bin; sync; }

# Checks that a run moved the whole file.
check() {
  local client=$1 mode=$2 n=$3 want
  want=$(stat -c %s "$work/srv/big.bin")
  case "$mode" in
    file|ftps) [ "$(stat -c %s "$work/out/$client-$n.bin" 2>/dev/null)" = "$want" ] ;;
    upload) [ "$(stat -c %s "$work/srv/up/$client-$n.bin" 2>/dev/null)" = "$want" ] ;;
    count) true ;;
  esac || { echo "$client $mode: incomplete transfer" >&2; exit 1; }
}

# "seconds cpu_seconds peak_kib" of one command.
measure() {
  local out
  out=$( { /usr/bin/time -f "TIME %e %U %S %M" bash -c "exec $1" >/dev/null; } 2>&1 | grep '^TIME' ) ||
    { echo "failed: $1" >&2; exit 1; }
  awk '{ printf "%s %.3f %s\n", $2, $3 + $4, $5 }' <<<"$out"
}

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg); file $size_mib MiB; $rounds rounds; seed $seed; vsftpd port $port"

if [ $syscalls -eq 1 ]; then
  for mode in $modes; do
    for client in $clients; do
      tidy
      cmd=$(command_of "$client" "$mode" 0)
      strace -f -c -o "$work/strace.txt" bash -c "exec $cmd" >/dev/null
      check "$client" "$mode" 0
      echo "== $mode $client: system calls per GiB (top 8; total)"
      # The summary line ("total") has the same columns as the others.
      awk -v g="$gib" '$1 ~ /^[0-9.]+$/ && NF >= 5 { name = $NF; calls = $4; printf "%s %d\n", name, calls / g }' \
        "$work/strace.txt" |
        sort -k2 -n -r | head -9 | awk '{ printf "  %-16s %10d\n", $1, $2 }'
    done
  done
  exit 0
fi

declare -A results mbps cpu peak spread
for mode in $modes; do
  these=$clients
  [ "$mode" = count ] && these="$clients socat"
  for ((r = 0; r < rounds; r++)); do
    # A byte stream of the seed, mode and round drives shuf, so a seed
    # repeats a run's orders.
    read -r -a order <<<"$(tr ' ' '\n' <<<"$these" |
      shuf --random-source=<(openssl enc -aes-128-ctr -pass "pass:$seed.$mode.$r" -nosalt -pbkdf2 </dev/zero 2>/dev/null) |
      tr '\n' ' ')"
    for client in "${order[@]}"; do
      tidy
      results[$mode.$client]+="$(measure "$(command_of "$client" "$mode" "$r")")"$'\n'
      check "$client" "$mode" "$r"
    done
  done
  tidy
  for client in $these; do
    data=${results[$mode.$client]}
    t=$(cut -d' ' -f1 <<<"$data" | grep . | median)
    mbps[$client]=$(awk -v g="$gib" -v t="$t" 'BEGIN { printf "%.1f", g * 1024 / t }')
    # The spread of the rounds, slowest to fastest: on a shared machine one
    # round can be far off, and a median of a few rounds says little alone.
    spread[$client]=$(cut -d' ' -f1 <<<"$data" | grep . | sort -g |
      awk -v g="$gib" 'NR == 1 { fast = $1 } { slow = $1 } END { printf "%.0f-%.0f", g * 1024 / slow, g * 1024 / fast }')
    cpu[$client]=$(cut -d' ' -f2 <<<"$data" | grep . | median | awk -v g="$gib" '{ printf "%.2f", $1 / g }')
    peak[$client]=$(cut -d' ' -f3 <<<"$data" | grep . | median | awk '{ printf "%.1f", $1 / 1024 }')
  done
  echo "== $mode (median of $rounds)"
  for client in $these; do
    ratio=$(awk -v o="${mbps[ours]}" -v c="${mbps[$client]}" 'BEGIN { printf "%.2f", o / c }')
    printf "  %-7s %8s MiB/s (%9s)  cpu %5s s/GiB  peak %6s MiB  ours/this %s\n" \
      "$client" "${mbps[$client]}" "${spread[$client]}" "${cpu[$client]}" "${peak[$client]}" "$ratio"
  done
done

echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
