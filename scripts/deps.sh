#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, and any package named as an argument (the
# benchmark wrappers in bench/ add the packages of their comparison programs). Idempotent: apt-get
# update runs only when something is missing.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    libssl-dev libicu-dev libonig-dev libossp-uuid-dev zlib1g-dev libpam0g-dev
    openjdk-17-jdk-headless libgtest-dev libgmock-dev
    openssl passwd
    "$@"
)

# One query for all: a run with nothing missing stays quick.
declare -A have=()
while IFS=$'\t' read -r name status; do
    if [ "$status" = "install ok installed" ]; then have[$name]=1; fi
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
    if [ -z "${have[$p]:-}" ]; then missing+=("$p"); fi
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "deps: installing ${missing[*]}"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
