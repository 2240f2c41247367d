#!/usr/bin/env bash
# Compares the dynamic symbols a library defines with the functions its headers declare.
set -euo pipefail
lib=$1
shift
declared=$(grep -ohE 'KELPO_API [^(]*\b(KELPO(SIM)?_[A-Za-z]+)\(' "$@" | grep -oE 'KELPO(SIM)?_[A-Za-z]+\($' | tr -d '(' | sort -u)
exported=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort -u)
if [ "$declared" != "$exported" ]; then
    echo "exports of $lib differ from its headers:"
    diff <(echo "$declared") <(echo "$exported") || true
    exit 1
fi
echo "$(echo "$exported" | wc -l) exports, as declared"
