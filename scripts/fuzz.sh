#!/usr/bin/env bash
# Longer fuzzing runs than the test command's short ones.
#   scripts/fuzz.sh [-t SECONDS] [-j JOBS] [TARGET...]
#       runs each target (all when none is named) for SECONDS (default 600),
#       JOBS at a time (default 1)
#   scripts/fuzz.sh --merge [TARGET...]
#       adds the inputs that found new coverage to the kept corpus,
#       minimised (fuzz/corpus/<target>/; review and commit them)
# Targets: reply_reader passive_reply size_reply version_word display_options
# zip_extract minisig settings. Inputs found run to run collect in build/fuzz/fuzz/corpus/,
# crashes in build/fuzz/fuzz/artifacts/ (rerun one: build/fuzz/fuzz/<target>_fuzz FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=600
jobs=1
merge=0
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
        -t) seconds=$2; shift 2 ;;
        -j) jobs=$2; shift 2 ;;
        --merge) merge=1; shift ;;
        -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
        *) targets+=("$1"); shift ;;
    esac
done
[ ${#targets[@]} -gt 0 ] || targets=(reply_reader passive_reply size_reply version_word display_options zip_extract minisig settings)

cmake --preset fuzz -G Ninja >/dev/null
cmake --build --preset fuzz -j 2

bin=$root/build/fuzz/fuzz
mkdir -p "$bin/artifacts"
run_one() {
    local t=$1
    mkdir -p "$bin/corpus/$t"
    if [ $merge -eq 1 ]; then
        "$bin/${t}_fuzz" -merge=1 "$root/fuzz/corpus/$t" "$bin/corpus/$t"
    else
        # Absolute paths: the ZIP target works in a folder of its own.
        "$bin/${t}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 \
            -timeout=30 -max_len=65536 -artifact_prefix="$bin/artifacts/$t-" \
            "$bin/corpus/$t" "$root/fuzz/corpus/$t" 2>&1 | tee "$bin/$t.log" | grep -E "^(#.*(DONE|pulse)|stat::|==|SUMMARY)" || true
    fi
}
export -f run_one
export bin root seconds merge
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
if ls "$bin"/artifacts/* >/dev/null 2>&1; then
    echo "crashes kept in $bin/artifacts:"; ls "$bin/artifacts"
    exit 1
fi
