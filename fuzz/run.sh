#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each on its seed
# corpus for a bounded time, all three side by side.
#   FUZZ_SECONDS     time per target (default 90)
#   FUZZ_BUILD_DIR   build directory (default build/fuzz)
# Exits non-zero when a target finds a fault; the input that caused it is
# left in $FUZZ_BUILD_DIR/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."

secs=${FUZZ_SECONDS:-90}
build=${FUZZ_BUILD_DIR:-build/fuzz}

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target fuzz_guid fuzz_efivar fuzz_pe_digest fuzz_seeds

work=$build/corpus
rm -rf "$build/artifacts" "$build/logs"
mkdir -p "$build/artifacts" "$build/logs"
for t in guid efivar pe_digest; do
  mkdir -p "$work/$t"
  if [ -d "fuzz/corpus/$t" ]; then cp fuzz/corpus/"$t"/* "$work/$t/"; fi
done
# Variable files kept in the repo, as path, NUL, data (the attribute word dropped).
for f in samples/*-*; do
  [ -f "$f" ] && [ "${f%.efi}" = "$f" ] || continue
  { printf '%s\0' "$f"; tail -c +5 "$f"; } >"$work/efivar/sample-$(basename "$f")"
done
# Images made by the test image builder, and every image fixture kept in the repo.
"$build/fuzz/fuzz_seeds" "$work/pe_digest"
while IFS= read -r -d '' f; do
  cp "$f" "$work/pe_digest/fixture-$(basename "$f")"
done < <(find . -path ./build -prune -o -type f \( -name '*.efi' -o -name '*.EFI' \) -size -1024k -print0)

declare -A max_len=([guid]=256 [efivar]=4096 [pe_digest]=65536)
pids=()
for t in guid efivar pe_digest; do
  # -close_fd_mask=3: the refusal lines of the code under test are not news;
  # libFuzzer keeps its own report and the sanitizers' on a private descriptor.
  "$build/fuzz/fuzz_$t" "$work/$t" \
    -max_total_time="$secs" -max_len="${max_len[$t]}" -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=3 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" >"$build/logs/$t.log" 2>&1 &
  pids+=($!)
done

status=0
i=0
for t in guid efivar pe_digest; do
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/logs/$t.log" | grep -o '[0-9]*$' || true)
    took=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$build/logs/$t.log" | grep -o 'in [0-9]*' | grep -o '[0-9]*' || true)
    cov=$(grep -o 'cov: [0-9]*' "$build/logs/$t.log" | tail -n 1 || true)
    echo "fuzz_$t: ${runs:-?} executions in ${took:-?} s, ${cov:-cov: ?}, corpus $(ls "$work/$t" | wc -l) inputs"
  else
    status=1
    echo "fuzz_$t: FAULT FOUND" >&2
    tail -n 60 "$build/logs/$t.log" >&2
    ls -l "$build/artifacts" >&2
  fi
  i=$((i + 1))
done
exit $status
