#!/usr/bin/env bash
# Replays the regression inputs of every fuzz target, then fuzzes each for a
# fixed time. Fails on any crash that fuzz/known-faults does not name.
#
#   fuzz/run.sh BUILD SECONDS [TARGET...]
#
# BUILD is the sanitizer build folder (its fuzz/fuzz_* programs are run); SECONDS
# the fuzzing time per target (0: replay only). FUZZ_JOBS targets run at once
# (default 2). Crash inputs are kept in BUILD/fuzz/artifacts/TARGET/ and
# printed in base64, so that a CI log holds them.
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: fuzz/run.sh BUILD SECONDS [TARGET...]}
seconds=${2:?usage: fuzz/run.sh BUILD SECONDS [TARGET...]}
shift 2
jobs=${FUZZ_JOBS:-2}
targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/*_fuzz.cpp; do
    f=${f##*/}
    targets+=("${f%_fuzz.cpp}")
  done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]]; then
  for s in llvm-symbolizer-15 llvm-symbolizer; do
    if p=$(command -v "$s"); then
      export ASAN_SYMBOLIZER_PATH=$p
      break
    fi
  done
fi

# The known fault a crash report shows, if fuzz/known-faults lists it for the
# target ("TARGET TEXT": TEXT appears in the report).
known_fault() {
  local target=$1 report=$2 t text
  [[ -f fuzz/known-faults ]] || return 1
  while read -r t text; do
    [[ -z $t || $t == \#* || $t != "$target" ]] && continue
    if grep -qF -- "$text" "$report"; then
      echo "$text"
      return 0
    fi
  done <fuzz/known-faults
  return 1
}

# Shows a crash: the end of its report, where its input is, and the input.
show_crash() {
  local target=$1 report=$2 input=$3
  echo "---- fuzz_$target: crash report"
  grep -v '^#[0-9]\+\s\+\(NEW\|REDUCE\|pulse\|INITED\|RELOAD\)' "$report" | tail -n 60
  echo "---- input: $input ($(stat -c %s "$input") bytes)"
  if (($(stat -c %s "$input") <= 65536)); then
    echo "---- base64 (keep it: base64 -d > fuzz/regressions/$target/NAME)"
    base64 -w 76 "$input"
  fi
  echo "----"
}

# One target: replay, then fuzz; writes its verdict to $out.status.
run_target() {
  local t=$1 out=$2 bin=$build/fuzz/fuzz_$t
  local art=$build/fuzz/artifacts/$t/ corpus=$build/fuzz/corpus/$t
  mkdir -p "$art" "$corpus"
  if [[ ! -x $bin ]]; then
    echo "fuzz_$t: not built ($bin)"
    echo fail >"$out.status"
    return
  fi
  local failed=0 f log=$out.log
  for f in fuzz/regressions/"$t"/*; do
    [[ -f $f ]] || continue
    if "$bin" -runs=1 -timeout=10 "$f" >"$log" 2>&1; then
      continue
    fi
    if fault=$(known_fault "$t" "$log"); then
      echo "fuzz_$t: $f still fails with a known fault ($fault)"
    else
      echo "fuzz_$t: regression input $f fails"
      show_crash "$t" "$log" "$f"
      failed=1
    fi
  done

  # Fuzz for the time given, in a child process that goes on after a crash;
  # then every crash input of this run is replayed and judged.
  if ((failed == 0 && seconds > 0)); then
    local before start=$SECONDS
    before=$(ls "$art")
    "$bin" "$corpus" "fuzz/corpus/$t" -fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
      -max_total_time="$seconds" -timeout=5 -max_len=8192 -rss_limit_mb=2048 \
      -artifact_prefix="$art" >"$log" 2>&1
    echo "fuzz_$t: fuzzed $((SECONDS - start)) s, $(grep -o 'cov: [0-9]*' "$log" | tail -n 1)"
    local input
    for input in $(ls "$art"); do
      grep -qxF "$input" <<<"$before" && continue
      "$bin" -runs=1 -timeout=10 "$art$input" >"$log" 2>&1 && continue
      if fault=$(known_fault "$t" "$log"); then
        echo "fuzz_$t: found a known fault again ($fault): $art$input"
      else
        echo "fuzz_$t: crash"
        show_crash "$t" "$log" "$art$input"
        failed=1
      fi
    done
  fi
  ((failed)) && echo fail >"$out.status" || echo ok >"$out.status"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
running=0
for t in "${targets[@]}"; do
  (run_target "$t" "$tmp/$t" >"$tmp/$t.out" 2>&1; cat "$tmp/$t.out") &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n
    running=$((running - 1))
  fi
done
wait

status=0
for t in "${targets[@]}"; do
  if [[ $(cat "$tmp/$t.status" 2>/dev/null) != ok ]]; then
    echo "fuzz: fuzz_$t FAILED"
    status=1
  fi
done
((status == 0)) && echo "fuzz: ${#targets[@]} targets passed"
exit $status
