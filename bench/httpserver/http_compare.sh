#!/usr/bin/env bash
# Compares bench_httpd (the HTTP file-server functions behind a test-only accept loop) with nginx on the same
# fixtures: (a) status and bytes of ranged requests through curl, (b) wrk throughput, paired run by run and
# printed as the median ratio ours/nginx. Everything listens on 127.0.0.1 only; each load run is bounded
# (wrk -t4 -c64, RUN_SECONDS each, default 4, ROUNDS rounds per target, default 5).
#
#   [ROUNDS=5] [RUN_SECONDS=4] bash bench/httpserver/http_compare.sh [build-dir]      (default: build)
# Needs nginx-light, wrk and curl; installs them when missing (as root or through sudo), else stops.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
httpd=$build/bench/httpserver/bench_httpd
ours_port=${OURS_PORT:-18461}
nginx_port=${NGINX_PORT:-18462}

if [[ ! -x $httpd ]]; then
  echo "bench_httpd is not built: cmake --build --preset default --target bench_httpd" >&2
  exit 1
fi

need=()
command -v curl >/dev/null || need+=(curl)
command -v wrk >/dev/null || need+=(wrk)
[[ -x /usr/sbin/nginx ]] || command -v nginx >/dev/null || need+=(nginx-light)
if [[ ${#need[@]} -gt 0 ]]; then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  if [[ -n $sudo ]] && ! command -v sudo >/dev/null; then
    echo "missing ${need[*]}, and neither root nor sudo is available to install them: stopping" >&2
    exit 1
  fi
  echo "installing: ${need[*]}"
  if ! { $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null; }; then
    echo "could not install ${need[*]}: stopping" >&2
    exit 1
  fi
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d /tmp/kinoport-httpcmp-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Fixtures: readable by nginx's unprivileged workers.
chmod 755 "$work"
fix=$work/fixtures
mkdir -p "$fix/folder" "$work/nginx/logs"
head -c 1000 /dev/urandom >"$fix/f1000.bin"
head -c 1024 /dev/urandom >"$fix/f1k.bin"
head -c 65536 /dev/urandom >"$fix/f64k.bin"
head -c 10485760 /dev/urandom >"$fix/f10m.bin"
for i in $(seq 0 999); do
  len=$((10 + i % 61))
  name=$(printf 'f%04d' "$i")
  while [[ ${#name} -lt $len ]]; do name="${name}x"; done
  : >"$fix/folder/${name:0:$len}"
done
chmod -R a+rX "$fix"

cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  server {
    listen 127.0.0.1:$nginx_port;
    root /;
    autoindex on;
  }
}
CONF

"$nginx_bin" -p "$work/nginx" -e "$work/nginx/logs/error.log" -c "$work/nginx/nginx.conf" &
pids+=($!)
"$httpd" --port "$ours_port" --workers 4 --seconds 900 >"$work/ours.log" 2>&1 &
pids+=($!)

wait_port() {
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "nothing answers on 127.0.0.1:$1" >&2
  exit 1
}
wait_port "$ours_port"
wait_port "$nginx_port"
ours=http://127.0.0.1:$ours_port
theirs=http://127.0.0.1:$nginx_port

# (a) Status and bytes. Rows where ours keeps its own documented answer are printed as expected divergences.
declare -A expected=(
  ["1000-"]="ours 206 bytes 1000-999/1000 with no body at the size"
  ["500-499"]="ours 206 with length 0 for an end one before the start"
  ["990-1010"]="ours 416 for an end past the size"
  ["-2000"]="ours 416 for a suffix longer than the file"
)
failures=0
fetch() {   # url range method out -> status
  local args=(-s -o "$4" -w '%{http_code}')
  [[ -n $2 ]] && args+=(-H "Range: bytes=$2")
  [[ $3 == HEAD ]] && args+=(-I)
  curl "${args[@]}" "$1" || true
}
echo "== curl: ours vs nginx on f1000.bin"
for row in "GET:" "GET:0-0" "GET:-100" "GET:100-199" "GET:990-1010" "GET:1000-" "GET:500-499" "GET:-2000" "HEAD:"; do
  method=${row%%:*}
  range=${row#*:}
  a=$(fetch "$ours$fix/f1000.bin" "$range" "$method" "$work/a.body")
  b=$(fetch "$theirs$fix/f1000.bin" "$range" "$method" "$work/b.body")
  label="$method ${range:-(no range)}"
  if [[ $a == "$b" ]]; then
    if [[ $method == GET && ($a == 200 || $a == 206) ]] && ! cmp -s "$work/a.body" "$work/b.body"; then
      echo "FAIL  $label: both $a but the bodies differ"
      failures=$((failures + 1))
    else
      echo "ok    $label: $a"
    fi
  elif [[ -n ${expected[$range]:-} ]]; then
    echo "expected  $label: ours $a, nginx $b (${expected[$range]})"
  else
    echo "FAIL  $label: ours $a, nginx $b"
    failures=$((failures + 1))
  fi
done
a=$(fetch "$ours$fix/folder/" "" GET "$work/a.body")
b=$(fetch "$theirs$fix/folder/" "" GET "$work/b.body")
if [[ $a == "$b" ]]; then echo "ok    folder page: $a"; else echo "FAIL  folder page: ours $a, nginx $b"; failures=$((failures + 1)); fi
a=$(fetch "$ours/etc/passwd%00.mov" "" GET "$work/a.body")
b=$(fetch "$theirs/etc/passwd%00.mov" "" GET "$work/b.body")
if [[ $a == 400 ]]; then echo "ok    %00 in the path: ours 400 (nginx $b)"; else echo "FAIL  %00 in the path: ours $a"; failures=$((failures + 1)); fi

# (b) Throughput, paired: ours and nginx alternate run by run (which goes first alternates too), so that drift
# on a shared machine lands in both; what is printed per target is the median of the per-round ratios with
# their minimum and maximum, and the median rates. Large bodies are expected well behind: ours reads each whole
# body into memory, nginx uses sendfile.
rounds=${ROUNDS:-5}
run_seconds=${RUN_SECONDS:-4}
echo "== wrk -t4 -c64 -d${run_seconds}s, $rounds rounds each: ours/nginx (median of the rounds)"
to_mb() {   # wrk's "Transfer/sec" value -> MB
  awk -v v="$1" 'BEGIN { n = v + 0; u = v; gsub(/[0-9.]/, "", u);
    if (u == "GB") n *= 1024; else if (u == "KB") n /= 1024; else if (u == "B") n /= 1048576; printf "%.2f", n }'
}
measure() {   # url -> "req/s MB/s"
  local out
  out=$(wrk -t4 -c64 -d"${run_seconds}s" "$1" 2>&1)
  local rps mbs
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  mbs=$(awk '/^Transfer\/sec:/ { print $2 }' <<<"$out")
  echo "${rps:-0} $(to_mb "${mbs:-0MB}")"
}
median() {   # numbers on stdin -> "median min max"
  sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "%s %s %s", v[int((NR + 1) / 2)], v[1], v[NR]; else printf "0 0 0" }'
}
for target in f1k.bin f64k.bin f10m.bin folder/; do
  rates=() theirs_rates=() ratios=() mb_ratios=()
  for ((r = 0; r < rounds; r++)); do
    if ((r % 2 == 0)); then
      read -r ar am <<<"$(measure "$ours$fix/$target")"
      read -r br bm <<<"$(measure "$theirs$fix/$target")"
    else
      read -r br bm <<<"$(measure "$theirs$fix/$target")"
      read -r ar am <<<"$(measure "$ours$fix/$target")"
    fi
    rates+=("$ar")
    theirs_rates+=("$br")
    ratios+=("$(awk -v a="$ar" -v b="$br" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')")
    mb_ratios+=("$(awk -v a="$am" -v b="$bm" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')")
  done
  read -r ra rmin rmax <<<"$(printf '%s\n' "${ratios[@]}" | median)"
  read -r ma _ _ <<<"$(printf '%s\n' "${mb_ratios[@]}" | median)"
  read -r oa _ _ <<<"$(printf '%s\n' "${rates[@]}" | median)"
  read -r ta _ _ <<<"$(printf '%s\n' "${theirs_rates[@]}" | median)"
  awk -v t="$target" -v oa="$oa" -v ta="$ta" -v ra="$ra" -v rmin="$rmin" -v rmax="$rmax" -v ma="$ma" -v n="$rounds" 'BEGIN {
    printf "%-9s req/s %10.1f / %10.1f   ours/nginx = %4.2f  (min %4.2f, max %4.2f, n=%d)   MB/s ours/nginx = %4.2f\n",
           t, oa, ta, ra, rmin, rmax, n, ma }'
done

if [[ $failures -gt 0 ]]; then
  echo "$failures unexpected difference(s)"
  exit 1
fi
