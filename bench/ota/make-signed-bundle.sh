#!/usr/bin/env bash
# Writes a signed bundle directory of the real shape for the verification benchmark:
#   OUT/www/...        775 files from make-bundle.py
#   OUT/manifest.json  listing every file with its size and SHA-256 (from sha256sum)
#   OUT/manifest.sig   Ed25519 signature by a key generated here (openssl)
#   OUT/pubkey.b64     that key's public half, for ota_verify_bench
#   OUT/files.txt      the www paths, one per line, for the sha256sum baseline
# Usage: make-signed-bundle.sh MAKE_BUNDLE_PY OUT [--scale F]
set -euo pipefail
make_bundle=$1 out=$2
shift 2
rm -rf "$out"
mkdir -p "$out/www"
python3 "$make_bundle" "$out/www" "$@" >/dev/null
(cd "$out/www" && find . -type f | sed 's|^\./||' | LC_ALL=C sort) > "$out/files.txt"
python3 - "$out" <<'PY'
import json, os, subprocess, sys
out = sys.argv[1]
paths = open(os.path.join(out, "files.txt")).read().split("\n")[:-1]
sums = {}
for line in subprocess.run(["sha256sum", "--"] + paths, cwd=os.path.join(out, "www"), check=True,
                           capture_output=True, text=True).stdout.splitlines():
    sums[line[66:]] = line[:64]
files = [{"path": p, "sha256": sums[p], "size": os.path.getsize(os.path.join(out, "www", p))} for p in paths]
manifest = {"schema": 1, "bundleVersion": "1.59.0+bench", "createdAt": "2030-01-01T00:00:00.000Z",
            "appVersion": "1.58.0", "nativeApiLevel": 2, "files": files}
open(os.path.join(out, "manifest.json"), "w").write(json.dumps(manifest, indent=2))
PY
openssl genpkey -algorithm ed25519 -out "$out/key.pem"
openssl pkey -in "$out/key.pem" -pubout -outform DER | tail -c 32 | base64 -w0 > "$out/pubkey.b64"
openssl pkeyutl -sign -inkey "$out/key.pem" -rawin -in "$out/manifest.json" | base64 -w0 > "$out/manifest.sig"
echo "$(wc -l < "$out/files.txt") files, $(du -sb "$out/www" | cut -f1) bytes in $out"
