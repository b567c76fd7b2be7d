#!/usr/bin/env bash
# Configures the project with several key settings and checks which are
# refused and what the accepted ones compile in.
#   trusted-keys-configure.sh SOURCE_DIR CMAKE
set -uo pipefail
src=$1
cmake=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# configure NAME ARGS...: exit status of a configure-only run; output in $work/NAME.log.
configure() {
  local name=$1
  shift
  "$cmake" -S "$src" -B "$work/$name" -DVM3_BUILD_TESTS=OFF -DVM3_BUILD_BENCH=OFF -DVM3_BUILD_SAMPLE=OFF "$@" \
    > "$work/$name.log" 2>&1
}
expect_refused() { # name, text in the message, cmake arguments...
  local name=$1 text=$2
  shift 2
  if configure "$name" "$@"; then
    fail "$name: configured"
  elif ! tr -s ' \n' '  ' < "$work/$name.log" | grep -q "$text"; then
    fail "$name: no \"$text\" in: $(cat "$work/$name.log")"
  fi
}
generated() { cat "$work/$1/src/generated/trustedkeys.cpp"; }
der_of_hex() { grep -v '^#' "$1" | xxd -r -p > "$2"; }

der_of_hex "$src/tests/keys/demo_public_key.der.hex" "$work/demo.der"
der_of_hex "$src/tests/keys/next_public_key.der.hex" "$work/next.der"
openssl genrsa -out "$work/legacy.pem" 1024 2>/dev/null
openssl rsa -in "$work/legacy.pem" -RSAPublicKey_out -outform DER -out "$work/legacy.der" 2>/dev/null
openssl genrsa -out "$work/other.pem" 2048 2>/dev/null
openssl rsa -in "$work/other.pem" -RSAPublicKey_out -outform DER -out "$work/2048.der" 2>/dev/null
head -c 140 /dev/urandom > "$work/garbage.der"

expect_refused no-key "DEMO signing key"
expect_refused demo-key-named "DEMO signing key" -DVM3_SIGNATURE_PUBLIC_KEY="$work/demo.der"
expect_refused key-of-2048-bits "1024 bits (140 bytes) or 3072 bits" -DVM3_SIGNATURE_PUBLIC_KEY="$work/2048.der"
expect_refused garbage-key "1024 bits (140 bytes) or 3072 bits" -DVM3_SIGNATURE_PUBLIC_KEY="$work/garbage.der"
expect_refused missing-key "no such key file" -DVM3_SIGNATURE_PUBLIC_KEY="$work/none.der"
expect_refused key-twice "named twice" "-DVM3_SIGNATURE_PUBLIC_KEY=$work/next.der;$work/next.der"

if configure demo-allowed -DVM3_ALLOW_DEMO_KEY=ON; then
  tr -s ' \n' '  ' < "$work/demo-allowed.log" | grep -q "trusts the public DEMO signing key" \
    || fail "demo-allowed: no warning"
  generated demo-allowed | grep -q "return true;" || fail "demo-allowed: trustsDemoKey() is not true"
else
  fail "demo-allowed: refused: $(cat "$work/demo-allowed.log")"
fi

# The current and the next key, of either scheme: both compiled in, in order.
if configure two-keys "-DVM3_SIGNATURE_PUBLIC_KEY=$work/legacy.der;$work/next.der"; then
  grep -q "DEMO" "$work/two-keys.log" && fail "two-keys: mentions the demo key"
  generated two-keys | grep -q "return false;" || fail "two-keys: trustsDemoKey() is not false"
  [ "$(generated two-keys | grep -c 'static const unsigned char key')" = 2 ] || fail "two-keys: not two keys"
  generated two-keys | grep -q "key0\[\] = {0x30,0x81,0x89," || fail "two-keys: the legacy key is not first"
  generated two-keys | grep -q "key1\[\] = {0x30,0x82,0x01,0x8a," || fail "two-keys: the modern key is not second"
else
  fail "two-keys: refused: $(cat "$work/two-keys.log")"
fi

[ $failures -eq 0 ] && echo "all key settings behave"
exit $((failures > 0))
