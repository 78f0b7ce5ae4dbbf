#!/bin/sh
# Times `harbek-server selftest` the way an operator runs it: wall time and peak resident memory of each run,
# and the Argon2id hashes it computes, counted by a wrapper around libargon2's argon2id_hash_raw that is
# preloaded into the process (one password derivation is two such hashes).
#
#   bench/selftest_time.sh build/bench/server/harbek-server [runs]
set -eu
exe=${1:?usage: bench/selftest_time.sh path/to/harbek-server [runs]}
runs=${2:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/count.c" <<'EOF'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>

typedef int (*hash_raw)(uint32_t, uint32_t, uint32_t, const void*, size_t, const void*, size_t, void*, size_t);
static atomic_int calls;

int argon2id_hash_raw(uint32_t t, uint32_t m, uint32_t p, const void* pwd, size_t pwdlen, const void* salt,
                      size_t saltlen, void* hash, size_t hashlen) {
  static hash_raw real;
  if (!real) {
    real = (hash_raw)dlsym(RTLD_NEXT, "argon2id_hash_raw");
  }
  atomic_fetch_add(&calls, 1);
  return real(t, m, p, pwd, pwdlen, salt, saltlen, hash, hashlen);
}

__attribute__((destructor)) static void report(void) { fprintf(stderr, "argon2id hashes: %d\n", calls); }
EOF
cc -shared -fPIC -O2 -o "$work/count.so" "$work/count.c" -ldl

i=1
while [ "$i" -le "$runs" ]; do
  # The sanitized build wants its runtime first; the wrapper only forwards one call.
  if ! /usr/bin/time -f 'time: %e s wall, %M KiB peak resident' env LD_PRELOAD="$work/count.so" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}:verify_asan_link_order=0" "$exe" selftest >"$work/out" 2>"$work/err"; then
    tail -n 20 "$work/err"
    exit 1
  fi
  echo "run $i: $(tail -n 1 "$work/out"); $(grep '^time: ' "$work/err"); $(grep '^argon2id hashes: ' "$work/err")"
  i=$((i + 1))
done
