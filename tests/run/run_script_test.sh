#!/usr/bin/env bash
# ./run --no-build against the real service and a stand-in app: the service is up and trusted
# before the app starts, stops when the app exits or when ./run is stopped, and a second run
# reuses key, certificates and data. Usage: run_script_test.sh SOURCE_DIR SERVICE_EXECUTABLE
set -euo pipefail

source_dir="${1:?usage: run_script_test.sh SOURCE_DIR SERVICE_EXECUTABLE}"
service_bin="${2:?usage: run_script_test.sh SOURCE_DIR SERVICE_EXECUTABLE}"
tmp="$(mktemp -d)"
started_pids=()
cleanup() {
    local pid
    for pid in "${started_pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

export HOME="$tmp/home"
export XDG_DATA_HOME="$tmp/data"
export TESSALY_PORT=0
local_dir="$XDG_DATA_HOME/tessaly-local"
mkdir -p "$HOME"

# A build folder with the real service and a stand-in app. The app records what it found:
# its config.json, whether the service answered TLS with a certificate the configured CA
# vouches for, and its own process id; then it waits for $tmp/release or exits at once.
build="$tmp/build"
mkdir -p "$build/src/service" "$build/src/app"
ln -s "$(realpath "$service_bin")" "$build/src/service/tessaly-service"
cat >"$build/src/app/tessaly" <<'EOF'
#!/usr/bin/env bash
out="$STANDIN_OUT"
here="$(dirname "$0")"
cp "$here/config.json" "$out/config.json"
ca="$(sed -n 's/.*"caCertificates": "\(.*\)".*/\1/p' "$here/config.json")"
hostport="$(sed -n 's|.*"serviceBaseUrl": "https://\(.*\)".*|\1|p' "$here/config.json")"
echo "$hostport" >"$out/hostport"
openssl s_client -CAfile "$ca" -connect "$hostport" -servername localhost -verify_hostname localhost \
    -verify_return_error </dev/null >"$out/tls.txt" 2>&1
echo $? >"$out/tls.status"
echo $$ >"$out/pid"
if [[ "${STANDIN_WAIT:-}" == 1 ]]; then
    touch "$out/ready"
    while [[ ! -e "$out/release" ]]; do sleep 0.1; done
fi
exit 7
EOF
chmod +x "$build/src/app/tessaly"

new_run_dir() {
    STANDIN_OUT="$tmp/run$1"
    export STANDIN_OUT
    mkdir -p "$STANDIN_OUT"
}
# True while something accepts connections on the loopback port.
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_for_file() { # file tenths
    local i
    for ((i = 0; i < $2; i++)); do
        [[ -e "$1" ]] && return 0
        sleep 0.1
    done
    return 1
}
check_stopped_service() { # run-dir
    local hostport port
    hostport="$(cat "$1/hostport" 2>/dev/null)" || {
        fail "the app did not see a service address"
        return
    }
    port="${hostport##*:}"
    port_open "$port" && fail "the service still accepts connections on port $port after ./run ended"
    tail -n 1 "$local_dir/service.log" | grep -qx 'stopped' || fail "the service did not stop cleanly: $(tail -n 3 "$local_dir/service.log")"
}

# --- first run: the app exits by itself -------------------------------------------------------------
new_run_dir 1
status=0
"$source_dir/run" --no-build --build-dir "$build" >"$tmp/run1.out" 2>&1 || status=$?
[[ "$status" == 7 ]] || fail "./run did not pass on the app's exit status 7 (got $status): $(cat "$tmp/run1.out")"
[[ "$(cat "$STANDIN_OUT/tls.status" 2>/dev/null)" == 0 ]] ||
    fail "the app could not reach the service over verified TLS: $(tail -n 5 "$STANDIN_OUT/tls.txt" 2>/dev/null)"
grep -q "Verify return code: 0" "$STANDIN_OUT/tls.txt" 2>/dev/null || fail "TLS verification did not succeed"
grep -q "\"transportKey\": \"$(cat "$local_dir/transport.key")\"" "$STANDIN_OUT/config.json" 2>/dev/null ||
    fail "the app's config.json does not hold the service's transport key"
[[ "$(stat -c '%a' "$build/src/app/config.json")" == 600 ]] || fail "config.json is not private"
check_stopped_service "$STANDIN_OUT"
[[ -f "$local_dir/service-data/data.key" ]] || fail "the service did not keep its data in $local_dir/service-data"

material="$(cat "$local_dir"/{transport.key,ca.pem,server.pem,server.key,service-data/data.key} | sha256sum)"

# --- second run: stopped with SIGTERM while the app runs -------------------------------------------
new_run_dir 2
export STANDIN_WAIT=1
"$source_dir/run" --no-build --build-dir "$build" >"$tmp/run2.out" 2>&1 &
run_pid=$!
started_pids+=("$run_pid")
if wait_for_file "$STANDIN_OUT/ready" 150; then
    app_pid="$(cat "$STANDIN_OUT/pid")"
    started_pids+=("$app_pid")
    kill -TERM "$run_pid"
    status=0
    wait "$run_pid" || status=$?
    [[ "$status" == 143 ]] || fail "./run stopped by SIGTERM exited with $status: $(cat "$tmp/run2.out")"
    kill -0 "$app_pid" 2>/dev/null && fail "the app outlived ./run"
    check_stopped_service "$STANDIN_OUT"
else
    fail "the app of the second run did not start: $(cat "$tmp/run2.out")"
fi
unset STANDIN_WAIT
[[ "$material" == "$(cat "$local_dir"/{transport.key,ca.pem,server.pem,server.key,service-data/data.key} | sha256sum)" ]] ||
    fail "a second run changed the key, the certificate or the service's data key"
[[ -f "$local_dir/service.log.1" ]] || fail "the first run's service log was not kept as service.log.1"

# --- a busy port: a clear error with the service's own words, and no app --------------------------
new_run_dir 3
exec 4>"$tmp/blocker.log"
"$service_bin" --listen 127.0.0.1:0 --data "$tmp/blocker-data" --transport-key-file "$local_dir/transport.key" >&4 2>&1 &
blocker=$!
started_pids+=("$blocker")
if wait_for_file "$tmp/blocker.log" 10 && for ((i = 0; i < 100; i++)); do
    grep -q '^listening on ' "$tmp/blocker.log" && break
    sleep 0.1
done && grep -q '^listening on ' "$tmp/blocker.log"; then
    busy="$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$tmp/blocker.log")"
    status=0
    TESSALY_PORT="$busy" "$source_dir/run" --no-build --build-dir "$build" >"$tmp/run3.out" 2>&1 || status=$?
    [[ "$status" == 1 ]] || fail "./run on a busy port exited with $status"
    grep -q "Address already in use" "$tmp/run3.out" || fail "the service's reason is not shown: $(cat "$tmp/run3.out")"
    grep -q "TESSALY_PORT" "$tmp/run3.out" || fail "no hint at TESSALY_PORT: $(cat "$tmp/run3.out")"
    [[ -e "$STANDIN_OUT/pid" ]] && fail "the app was started although the service did not come up"
else
    fail "the blocking service did not start: $(cat "$tmp/blocker.log")"
fi
kill -TERM "$blocker" 2>/dev/null || true
wait "$blocker" 2>/dev/null || true
exec 4>&-

# --- the app missing from the build folder --------------------------------------------------------
rm "$build/src/app/tessaly"
if "$source_dir/run" --no-build --build-dir "$build" >"$tmp/run4.out" 2>&1; then
    fail "./run succeeded without an app"
fi
grep -q "app is not built" "$tmp/run4.out" || fail "no clear error without an app: $(cat "$tmp/run4.out")"

if ((failures)); then
    echo "run: $failures problem(s)" >&2
    exit 1
fi
echo "run: all checks passed"
