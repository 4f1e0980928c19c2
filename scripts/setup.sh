#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: does
# nothing when they are all present; runs apt-get update once otherwise.
set -euo pipefail
pkgs=(cmake g++ make pkg-config binutils libre2-dev libisal-dev libabsl-dev libgtest-dev libgmock-dev
      libbenchmark-dev python3 python3-dev python3-pytest python3-setuptools python3-wheel python3-pip
      python3-lmdb clang-19 libclang-rt-19-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi
