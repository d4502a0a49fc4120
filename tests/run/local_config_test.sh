#!/usr/bin/env bash
# scripts/local-config: what it creates on first use, what it keeps, what it renews and what it
# refuses. Usage: local_config_test.sh SOURCE_DIR
set -euo pipefail

source_dir="${1:?usage: local_config_test.sh SOURCE_DIR}"
script="$source_dir/scripts/local-config"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
mode_of() { stat -c '%a' "$1"; }
expect_mode() { # path mode
    local actual
    actual="$(mode_of "$1")"
    [[ "$actual" == "$2" ]] || fail "$1 has mode $actual, expected $2"
}
fingerprint() { cat "$@" | sha256sum | cut -d' ' -f1; }

# Reads config.json's settings into `cfg` with whichever of node or python3 is there.
declare -A cfg
read_config() { # file
    local name value
    cfg=()
    while IFS=$'\t' read -r name value; do
        cfg[$name]="$value"
    done < <(if command -v node >/dev/null; then
        node -e 'const o = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"));
                 for (const [k, v] of Object.entries(o)) console.log(k + "\t" + v);' "$1"
    else
        python3 -c 'import json, sys
for k, v in json.load(open(sys.argv[1])).items(): print(k + "\t" + str(v))' "$1"
    fi) || true
    [[ ${#cfg[@]} -gt 0 ]] || fail "$1 is not a JSON object with settings"
}

# A folder name with a space and a double quote: config.json must still be valid JSON.
dir="$tmp/data \"home\"/tessaly-local"
app="$tmp/app"
mkdir -p "$app"

# --- first use, under a permissive umask: the files must be private anyway ----------------------
(umask 000 && "$script" --dir "$dir" --app-config "$app/config.json" --port 47443) >"$tmp/first.out" ||
    fail "first call failed: $(cat "$tmp/first.out")"

expect_mode "$dir" 700
expect_mode "$dir/transport.key" 600
expect_mode "$dir/ca.key" 600
expect_mode "$dir/server.key" 600
expect_mode "$dir/service-data" 700
expect_mode "$app/config.json" 600
[[ -z "$(find "$dir" -name '.new.*')" ]] || fail "a temporary folder was left in $dir"

key="$(cat "$dir/transport.key")"
[[ "$key" =~ ^[A-Za-z0-9+/]{43}=$ ]] || fail "transport key is not 44 Base64 characters: ${#key} characters"
(($(printf '%s' "$key" | base64 -d | wc -c) == 32)) || fail "transport key does not decode to 32 bytes"

openssl verify -CAfile "$dir/ca.pem" -purpose sslserver -verify_hostname localhost "$dir/server.pem" >/dev/null ||
    fail "server certificate does not verify for localhost against the local CA"
openssl verify -CAfile "$dir/ca.pem" -purpose sslserver -verify_ip 127.0.0.1 "$dir/server.pem" >/dev/null ||
    fail "server certificate does not verify for 127.0.0.1 against the local CA"
openssl verify -CAfile "$dir/ca.pem" -verify_hostname example.org "$dir/server.pem" >/dev/null 2>&1 &&
    fail "server certificate verifies for a host it was not made for"
openssl x509 -in "$dir/ca.pem" -noout -text | grep -q 'CA:TRUE' || fail "the CA certificate is not marked as a CA"
openssl x509 -in "$dir/server.pem" -noout -text | grep -q 'CA:FALSE' || fail "the server certificate is marked as a CA"
openssl x509 -in "$dir/ca.pem" -noout -checkend $((5 * 365 * 86400)) >/dev/null || fail "the CA expires within 5 years"
openssl x509 -in "$dir/server.pem" -noout -checkend $((365 * 86400)) >/dev/null ||
    fail "the server certificate expires within a year"
[[ "$(openssl x509 -in "$dir/server.pem" -noout -pubkey)" == "$(openssl pkey -in "$dir/server.key" -pubout)" ]] ||
    fail "server.key does not belong to server.pem"

check_config() { # port
    read_config "$app/config.json"
    [[ "${cfg[serviceBaseUrl]-}" == "https://localhost:$1" ]] || fail "serviceBaseUrl: ${cfg[serviceBaseUrl]-}"
    [[ "${cfg[transportKey]-}" == "$key" ]] || fail "config.json's transportKey differs from transport.key"
    [[ "${cfg[caCertificates]-}" == "$dir/ca.pem" ]] || fail "caCertificates: ${cfg[caCertificates]-}"
    [[ "${cfg[updateArchiveUrl]-}" == "https://localhost:$1/apps/tessaly/app-archive.json" ]] ||
        fail "updateArchiveUrl: ${cfg[updateArchiveUrl]-}"
    [[ "${cfg[makerUrl]-}" == https://* ]] || fail "makerUrl: ${cfg[makerUrl]-}"
}
check_config 47443

# --- a second call keeps everything and rewrites config.json --------------------------------------
before="$(fingerprint "$dir/transport.key" "$dir/ca.pem" "$dir/ca.key" "$dir/server.pem" "$dir/server.key")"
touch "$dir/service-data/tessaly.db"
"$script" --dir "$dir" --app-config "$app/config.json" --port 50001 >"$tmp/second.out" || fail "second call failed"
[[ "$before" == "$(fingerprint "$dir/transport.key" "$dir/ca.pem" "$dir/ca.key" "$dir/server.pem" "$dir/server.key")" ]] ||
    fail "a second call changed the key or the certificates"
[[ -s "$tmp/second.out" ]] && fail "a second call reported changes: $(cat "$tmp/second.out")"
[[ -f "$dir/service-data/tessaly.db" ]] || fail "the service's data did not survive a second call"
check_config 50001

# Modes widened by someone are narrowed again.
chmod 644 "$dir/transport.key" "$dir/server.key"
"$script" --dir "$dir" >/dev/null || fail "call after chmod failed"
expect_mode "$dir/transport.key" 600
expect_mode "$dir/server.key" 600

# --- a server certificate about to expire is issued anew; the CA stays ------------------------------
ca_before="$(fingerprint "$dir/ca.pem")"
# Same names and key as the real one, so its near expiry is the only fault.
printf 'subjectAltName = DNS:localhost, IP:127.0.0.1\nextendedKeyUsage = serverAuth\n' >"$tmp/short.ext"
openssl req -new -key "$dir/server.key" -subj /CN=localhost -out "$tmp/short.csr"
openssl x509 -req -in "$tmp/short.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -set_serial 7 -days 2 \
    -extfile "$tmp/short.ext" -out "$tmp/short.pem" 2>/dev/null
openssl verify -CAfile "$dir/ca.pem" -verify_hostname localhost "$tmp/short.pem" >/dev/null ||
    fail "the short-lived fixture certificate does not verify"
cp "$tmp/short.pem" "$dir/server.pem"
"$script" --dir "$dir" >/dev/null || fail "renewal call failed"
openssl x509 -in "$dir/server.pem" -noout -checkend $((365 * 86400)) >/dev/null ||
    fail "a server certificate valid for 2 days was not renewed"
openssl verify -CAfile "$dir/ca.pem" -verify_hostname localhost "$dir/server.pem" >/dev/null ||
    fail "the renewed server certificate does not verify"
[[ "$ca_before" == "$(fingerprint "$dir/ca.pem")" ]] || fail "renewing the server certificate replaced the CA"

# --- a lost CA key: new CA, and a server certificate that chains to it --------------------------
server_before="$(fingerprint "$dir/server.pem")"
rm "$dir/ca.key"
"$script" --dir "$dir" >/dev/null || fail "call without ca.key failed"
[[ -f "$dir/ca.key" ]] || fail "no new CA key"
[[ "$server_before" != "$(fingerprint "$dir/server.pem")" ]] || fail "the server certificate of the lost CA was kept"
openssl verify -CAfile "$dir/ca.pem" -verify_hostname localhost "$dir/server.pem" >/dev/null ||
    fail "the server certificate does not chain to the new CA"
[[ "$(cat "$dir/transport.key")" == "$key" ]] || fail "a new CA changed the transport key"

# --- a damaged transport key is refused, never replaced -------------------------------------------
printf 'not-a-key\n' >"$dir/transport.key"
if "$script" --dir "$dir" --app-config "$app/config.json" --port 47443 >/dev/null 2>"$tmp/bad.err"; then
    fail "a damaged transport key was accepted"
fi
grep -q 'transport.key' "$tmp/bad.err" || fail "the error does not name the key file: $(cat "$tmp/bad.err")"
[[ "$(cat "$dir/transport.key")" == "not-a-key" ]] || fail "a damaged transport key was overwritten"
read_config "$app/config.json"
[[ "${cfg[transportKey]-}" == "$key" ]] || fail "config.json was rewritten with a damaged key"

# --- command-line refusals ----------------------------------------------------------------------
for args in "--port 47443" "--app-config $app/x.json" "--app-config $app/x.json --port 70000" \
    "--app-config $app/x.json --port 0" "--app-config $tmp/missing/config.json --port 1" "--bogus"; do
    # shellcheck disable=SC2086
    if "$script" --dir "$tmp/other" $args >/dev/null 2>&1; then
        fail "accepted: $args"
    fi
done
[[ -e "$app/x.json" ]] && fail "a refused call wrote config.json"

if ((failures)); then
    echo "local-config: $failures problem(s)" >&2
    exit 1
fi
echo "local-config: all checks passed"
