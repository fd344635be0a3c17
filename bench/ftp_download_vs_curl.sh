#!/usr/bin/env bash
# Downloads the same 1 GiB file over loopback with our client (ftp_get) and
# with curl, alternating, several runs per mode, and prints for each mode the
# median throughput, CPU seconds per GiB and peak memory of both, and the
# throughput ratio (ours / curl). The "prot-p" mode downloads over explicit
# TLS with a protected data connection (curl: --ftp-ssl-reqd).
#   bench/ftp_download_vs_curl.sh [BUILD_DIR] [RUNS] [SERVER_KIND]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${1:-$repo/build}
runs=${2:-5}
kind=${3:-vsftpd}
client="$build/bench/ftp_get"
[ -x "$client" ] || { echo "build $client first (cmake --build $build --target ftp_get)" >&2; exit 2; }
user=${VLK_FTP_USER:-vlkftp}; pass=${VLK_FTP_PASS:-vlk-test-pass}

dir=$(mktemp -d /tmp/vlk-bench-XXXXXX)
chmod 755 "$dir"
state=
cleanup() {
  [ -n "$state" ] && "$repo/scripts/servers/stop" "$state" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
# Real data (not a hole) so the server reads pages like a real file.
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$dir/big.bin"
chmod 644 "$dir/big.bin"
line=$("$repo/scripts/servers/start" "$kind" "$dir" --tls)
ca=/opt/vlk-ftp-servers/pki/ca.pem
port=$(sed -n 's/.*port=\([0-9]*\).*/\1/p' <<<"$line")
state=$(sed -n 's/.*state=\([^ ]*\).*/\1/p' <<<"$line")

# Prints "seconds cpu_seconds peak_kib" of one command (whose output is dropped).
measure() {
  local out
  out=$( { /usr/bin/time -f "TIME %e %U %S %M" "$@" >/dev/null; } 2>&1 | grep '^TIME' )
  awk '{ printf "%s %.3f %s\n", $2, $3 + $4, $5 }' <<<"$out"
}

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

gib=1
for mode in ${VLK_BENCH_MODES:-passive active prot-p}; do
  ours=(); theirs=()
  ourflags=(); curlflags=()
  if [ "$mode" = active ]; then ourflags=(--active); curlflags=(-P 127.0.0.1); fi
  if [ "$mode" = prot-p ]; then ourflags=(--tls "$ca"); curlflags=(--ftp-ssl-reqd --cacert "$ca"); fi
  : > "$dir/ours.txt"; : > "$dir/curl.txt"
  for ((i = 0; i < runs; i++)); do
    measure "$client" 127.0.0.1 "$port" "$user" "$pass" big.bin "${ourflags[@]}" >> "$dir/ours.txt"
    measure curl -s -o /dev/null "${curlflags[@]}" -u "$user:$pass" "ftp://127.0.0.1:$port/big.bin" >> "$dir/curl.txt"
  done
  o_t=$(cut -d' ' -f1 "$dir/ours.txt" | median); c_t=$(cut -d' ' -f1 "$dir/curl.txt" | median)
  o_c=$(cut -d' ' -f2 "$dir/ours.txt" | median); c_c=$(cut -d' ' -f2 "$dir/curl.txt" | median)
  o_m=$(cut -d' ' -f3 "$dir/ours.txt" | median); c_m=$(cut -d' ' -f3 "$dir/curl.txt" | median)
  awk -v m="$mode" -v ot="$o_t" -v ct="$c_t" -v oc="$o_c" -v cc="$c_c" -v om="$o_m" -v cm="$c_m" -v g="$gib" -v n="$runs" 'BEGIN {
    printf "%-7s ours: %7.1f MiB/s  cpu %.2f s/GiB  peak %.1f MiB | curl: %7.1f MiB/s  cpu %.2f s/GiB  peak %.1f MiB | throughput ratio %.2f (median of %d)\n",
      m, g * 1024 / ot, oc / g, om / 1024, g * 1024 / ct, cc / g, cm / 1024, ct / ot, n }'
done
