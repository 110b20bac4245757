#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), as root or through sudo.
# Usage: tools/setup.sh [--for-tests]
#   --for-tests: also what only the test command needs: Debian's chromium for the page test,
#   slurm-wlm and munge (with iproute2 and util-linux) for the two-node Slurm cluster of
#   tools/slurm-local.sh, on which the stress runner's --slurm is tested.
# patch is for every build: the planted peers are the shipped ones with patches applied at
# build time (planted/apply.sh); the other packages do not bring it in.
set -euo pipefail

packages=(g++ cmake ninja-build lld clang libclang-rt-14-dev libgtest-dev libgmock-dev googletest
          libbenchmark-dev libboost1.81-dev libboost-context1.81-dev libfmt-dev clang-format-14 patch)
if [[ "${1:-}" == "--for-tests" ]]; then
  packages+=(chromium slurm-wlm munge iproute2 util-linux)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "setup: need root (or sudo) to install: ${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
