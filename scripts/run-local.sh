#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole system on this machine,
# all on loopback: the development admin server with examples/devadmin.yaml,
# a demo exit node (examples/node.yaml, serving on 127.0.0.2:3001 and
# connecting out from there) and the client (examples/tarvex.yaml, local proxy
# on 127.0.0.1:3000). It starts a small local web server (HTTP and HTTPS),
# fetches its page through the client with curl over both, and leaves
# everything running until Ctrl-C, which stops all that it started. That web
# server is on loopback, so the demo node allows private targets
# (allowPrivateTargets in examples/node.yaml), which a real node refuses.
set -euo pipefail
cd "$(dirname "$0")/.."
# The demo runs two programs: a newcomer waits for those, not for the tests.
TARVEX_BUILD_TARGETS="tarvex tarvex-devadmin" ./scripts/build.sh

PROXY=127.0.0.1:3000
logs="$PWD/build/run-local"
rm -rf "$logs"
mkdir -p "$logs"
work="$(mktemp -d)"
pids=()
cleanup() {
  trap - EXIT INT TERM
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "stopping"; cleanup; exit 130' INT TERM

listening() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }
# Waits until host:port accepts connections; gives up after 30 seconds.
wait_for() {
  for _ in $(seq 1 300); do
    listening "$1" "$2" && return 0
    sleep 0.1
  done
  echo "$3 did not come up on $1:$2; logs in $logs" >&2
  exit 1
}
for addr in 127.0.0.1:8866 127.0.0.2:3001 127.0.0.1:3100 "$PROXY"; do
  if listening "${addr%:*}" "${addr#*:}"; then
    echo "$addr is already in use; stop what listens there first" >&2
    exit 1
  fi
done

build/tarvex-devadmin -listen 127.0.0.1:8866 -data examples/devadmin.yaml \
  >"$logs/devadmin.out" 2>&1 &
pids+=($!)
wait_for 127.0.0.1 8866 "the development admin server"
build/tarvex -log_dir "$logs" -conf examples/node.yaml >"$logs/node.out" 2>&1 &
pids+=($!)
build/tarvex -log_dir "$logs" -conf examples/tarvex.yaml >"$logs/client.out" 2>&1 &
pids+=($!)

# The local target: one page over HTTP and over HTTPS with a certificate
# made for 127.0.0.1, which curl is told to trust.
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" \
  -out "$work/cert.pem" 2>/dev/null
cat >"$work/target.py" <<'EOF'
import http.server, ssl, sys, threading

class Page(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ("hello from the local target, reached from %s\n"
                % self.client_address[0]).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

plain = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
tls = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
print(plain.server_address[1], tls.server_address[1], flush=True)
threading.Thread(target=plain.serve_forever, daemon=True).start()
tls.serve_forever()
EOF
python3 "$work/target.py" "$work/cert.pem" "$work/key.pem" >"$work/ports" &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/ports" ] && break; sleep 0.1; done
read -r http_port https_port <"$work/ports"

wait_for 127.0.0.2 3001 "the demo node"
wait_for "${PROXY%:*}" "${PROXY#*:}" "the client's local proxy"

echo
echo "== HTTP through the client: curl -x http://$PROXY http://127.0.0.1:$http_port/"
curl -sS --max-time 30 -x "http://$PROXY" "http://127.0.0.1:$http_port/"
echo "== HTTPS through the client (a CONNECT tunnel):"
echo "   curl --cacert cert.pem -x http://$PROXY https://127.0.0.1:$https_port/"
curl -sS --max-time 30 --cacert "$work/cert.pem" -x "http://$PROXY" \
  "https://127.0.0.1:$https_port/"
echo
echo "tarvex is running: the local HTTP/HTTPS proxy listens on $PROXY"
echo "(the demo node on 127.0.0.2:3001, the admin server on 127.0.0.1:8866;"
echo " logs in $logs). Ctrl-C stops everything."
wait
