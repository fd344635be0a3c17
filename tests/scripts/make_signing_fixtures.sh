#!/usr/bin/env bash
# Makes a throw-away code-signing world for the signature tests and the demo:
# a trusted test root with an intermediate CA, publishers, a time-stamping
# authority, an untrusted root, a CRL, and executables (with version
# resources) signed in every way the check must tell apart.
#   make_signing_fixtures.sh OUTDIR MAKE_TEST_PE
set -euo pipefail
out=$1
make_pe=$2
mkdir -p "$out"
cd "$out"
rm -rf ca && mkdir -p ca/new

cat > ca/openssl.cnf <<'CNF'
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = ./ca
database = $dir/index.txt
new_certs_dir = $dir/new
serial = $dir/serial
default_md = sha256
default_crl_days = 3650
crlnumber = $dir/crlnumber
policy = any
unique_subject = no
copy_extensions = none
[ any ]
commonName = supplied
organizationName = optional
countryName = optional
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = unused
[ root ]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ inter ]
basicConstraints = critical, CA:true, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ codesign ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ serveronly ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ tsa ]
basicConstraints = CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
: > ca/index.txt
echo 1000 > ca/serial
echo 01 > ca/crlnumber

q() { "$@" >/dev/null 2>&1 || { echo "make_signing_fixtures: failed: $*" >&2; "$@"; exit 1; }; }

# cert NAME SUBJECT EXT ISSUER(or -self) START END [DIGEST]
cert() {
  local name=$1 subj=$2 ext=$3 issuer=$4 start=$5 end=$6 md=${7:-sha256}
  q openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$name.key"
  q openssl req -new -config ca/openssl.cnf -key "$name.key" -subj "$subj" -out "ca/$name.csr"
  if [ "$issuer" = "-self" ]; then
    q openssl ca -batch -config ca/openssl.cnf -selfsign -keyfile "$name.key" -in "ca/$name.csr" \
      -extensions "$ext" -startdate "$start" -enddate "$end" -notext -out "$name.pem"
  else
    q openssl ca -batch -config ca/openssl.cnf -cert "$issuer.pem" -keyfile "$issuer.key" -in "ca/$name.csr" \
      -extensions "$ext" -startdate "$start" -enddate "$end" -md "$md" -notext -out "$name.pem"
  fi
}

old=20190101000000Z
far=20450101000000Z
cert root "/CN=VLK Test Root CA/O=VLK Test" root -self $old $far
cert inter "/CN=VLK Test Code Signing CA/O=VLK Test" inter root $old $far
cert publisher "/CN=VLK Test Publisher/O=VLK Test" codesign inter $old $far
cert other "/CN=Other Test Publisher/O=Elsewhere" codesign inter $old $far
# The expected common name in another organisation, from the same CA.
cert otherorg "/CN=VLK Test Publisher/O=Someone Else" codesign inter $old $far
cert revoked "/CN=VLK Test Publisher/O=VLK Test" codesign inter $old $far
cert sha1cert "/CN=VLK Test Publisher/O=VLK Test" codesign inter $old $far sha1
cert serveronly "/CN=VLK Test Publisher/O=VLK Test" serveronly inter $old $far
cert expired "/CN=VLK Test Publisher/O=VLK Test" codesign inter 20200101000000Z 20210101000000Z
cert tsa "/CN=VLK Test Time Stamping/O=VLK Test" tsa root $old $far
cert stranger-root "/CN=Stranger Root CA/O=Stranger" root -self $old $far
cert stranger "/CN=VLK Test Publisher/O=VLK Test" codesign stranger-root $old $far
cert stranger-tsa "/CN=Stranger Time Stamping/O=Stranger" tsa stranger-root $old $far

# The intermediate revokes one publisher certificate; the roots file with
# that CRL, and a folder of trusted files holding the same.
q openssl ca -batch -config ca/openssl.cnf -cert inter.pem -keyfile inter.key -revoke revoked.pem
q openssl ca -batch -config ca/openssl.cnf -cert inter.pem -keyfile inter.key -gencrl -out inter-crl.pem
cat root.pem inter-crl.pem > root-with-crl.pem
rm -rf trusted && mkdir trusted && cp root.pem inter-crl.pem trusted/

# Chains as the signer ships them: leaf first, then the intermediate.
for c in publisher other otherorg revoked sha1cert serveronly expired; do cat "$c.pem" inter.pem > "$c-chain.pem"; done
cp stranger.pem stranger-chain.pem
cat tsa.pem root.pem > tsa-chain.pem
cat stranger-tsa.pem stranger-root.pem > stranger-tsa-chain.pem

# Version 2 is the program the tests serve; version 1 an older one.
q "$make_pe" unsigned.exe --payload "VLK Quorvelan test build" --version 2.0.0.0
q "$make_pe" unsigned-old.exe --payload "VLK Quorvelan old test build" --version 1.0.0.0
q "$make_pe" unsigned-noversion.exe --payload "VLK Quorvelan test build without a version"
q "$make_pe" unsigned64.exe --payload "VLK Quorvelan 64-bit test build" --64 --version 2.0.0.0
# Large enough that a rate-limited download shows its progress for seconds.
q "$make_pe" unsigned-large.exe --payload "VLK Quorvelan large test build" --size 3000000 --version 2.0.0.0

# sign NAME CHAIN KEY [extra osslsigncode options]
sign() {
  local name=$1 chain=$2 key=$3
  shift 3
  rm -f "$name.exe"
  local input=unsigned.exe
  if [ "${1:-}" = "--in" ]; then input=$2; shift 2; fi
  q osslsigncode sign -certs "$chain" -key "$key" -h sha256 -n "VLK Quorvelan" "$@" \
    -in "$input" -out "$name.exe"
}
in_2020=1591012800   # 2020-06-01, inside the expired certificate's life
sign signed-good publisher-chain.pem publisher.key
sign signed-sha1 publisher-chain.pem publisher.key -h sha1
sign signed-old publisher-chain.pem publisher.key --in unsigned-old.exe
sign signed-noversion publisher-chain.pem publisher.key --in unsigned-noversion.exe
sign signed-good64 publisher-chain.pem publisher.key --in unsigned64.exe
sign signed-large publisher-chain.pem publisher.key --in unsigned-large.exe
sign signed-other other-chain.pem other.key
sign signed-otherorg otherorg-chain.pem otherorg.key
sign signed-revoked revoked-chain.pem revoked.key
sign signed-sha1cert sha1cert-chain.pem sha1cert.key
sign signed-serveronly serveronly-chain.pem serveronly.key
sign signed-stranger stranger-chain.pem stranger.key
sign signed-expired expired-chain.pem expired.key -time $in_2020
sign signed-expired-ts expired-chain.pem expired.key -time $in_2020 \
  -TSA-certs tsa-chain.pem -TSA-key tsa.key -TSA-time $in_2020
sign signed-expired-stranger-ts expired-chain.pem expired.key -time $in_2020 \
  -TSA-certs stranger-tsa-chain.pem -TSA-key stranger-tsa.key -TSA-time $in_2020
# A second signature nested in the good one's (as dual signing does): by the
# publisher again; by a stranger with a root nobody configured, bearing its
# own description and link; by another publisher of the trusted CA; with
# SHA-1; and a good one followed by the stranger's.
sign signed-nested-good publisher-chain.pem publisher.key --in signed-good.exe -nest -h sha512
sign signed-nested-stranger stranger-chain.pem stranger.key --in signed-good.exe -nest \
  -n "Critical security update - run now" -i "http://attacker.invalid/install"
sign signed-nested-other other-chain.pem other.key --in signed-good.exe -nest
sign signed-nested-sha1 publisher-chain.pem publisher.key --in signed-good.exe -nest -h sha1
sign signed-nested-good-stranger stranger-chain.pem stranger.key --in signed-nested-good.exe -nest
# A kilobyte of data no signature covers, among the unsigned attributes.
rm -f signed-blob.exe
q osslsigncode add -addUnauthenticatedBlob -in signed-good.exe -out signed-blob.exe

# The publisher's certificate and public key as DER, for the readers of both.
openssl x509 -in publisher.pem -outform DER > publisher.der
openssl x509 -in publisher.pem -pubkey -noout | openssl pkey -pubin -outform DER > publisher-key.der

# Pins of the publisher: SHA-256 of its certificate and of its public key.
openssl x509 -in publisher.pem -outform DER | openssl dgst -sha256 -r | cut -c1-64 > publisher-cert.sha256
openssl x509 -in publisher.pem -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r |
  cut -c1-64 > publisher-key.sha256
echo ok
