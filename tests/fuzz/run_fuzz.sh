#!/bin/sh
# Fuzzes one target of a fuzz build for a while, starting from its seed corpus.
#   run_fuzz.sh <build dir> <target> <seconds> <work dir> [max_len]
# New inputs go to <work dir>/<target>/corpus, findings to <work dir>/<target>/.
# Crashes, leaks and timeouts are recorded and fuzzing goes on (fork mode;
# FORK=n runs n jobs at once).
set -eu
build=$1; target=$2; secs=$3; work=$4; maxlen=${5:-4096}
here=$(cd "$(dirname "$0")" && pwd)
out=$work/$target
mkdir -p "$out/corpus"
cd "$out"
exec "$build/tests/fuzz/fuzz_$target" -fork="${FORK:-1}" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
  -max_total_time="$secs" -max_len="$maxlen" -rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10 \
  -dict="$here/dict/$target.dict" -artifact_prefix="$out/" -print_final_stats=1 \
  "$out/corpus" "$here/corpus/$target"
