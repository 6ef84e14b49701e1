#!/usr/bin/env bash
# cmake --install into a fresh prefix: the programs, the web view module when
# it is built, the samples and the artwork are there, and the installed
# programs run from there (the launcher on Qt's offscreen platform).
#   install_test.sh BUILD_DIR WITH_WINDOW WITH_WEBVIEW
set -euo pipefail
build=$1 with_window=$2 with_webview=$3
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
expect=(bin/quenautopatch-cli share/man/man1/quenautopatch-cli.1 bin/quenpatch-make
        share/quenautopatch/QuenAutoPatch.ini share/quenautopatch/start.bat
        share/quenautopatch/artwork/138.bmp share/quenautopatch/artwork/140.png)
[ "$with_window" = ON ] && expect+=(bin/quenautopatch)
[ "$with_window" = ON ] && [ "$with_webview" = ON ] && expect+=(bin/libquen_webview.so)
for f in "${expect[@]}"; do
    [ -f "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done

# A game folder made from the installed samples, and a patch for it.
game=$prefix/game
mkdir -p "$game" "$prefix/old" "$prefix/new"
cp "$prefix/share/quenautopatch/QuenAutoPatch.ini" "$prefix/share/quenautopatch/start.bat" "$game/"
echo one >"$prefix/old/a.txt"
echo two >"$prefix/new/a.txt"
"$prefix/bin/quenpatch-make" --version 2 --new "$prefix/new" --old "$prefix/old" \
    --out "$prefix/server" >/dev/null
[ "$(cat "$prefix/server/QuenVerInfo.ver")" = $'2\r' ]

# Nothing listens on port 1: the console front-end reports the failed run
# (the message on standard error) with exit status 1.
sed -i 's/^port = 88 /port = 1  /' "$game/QuenAutoPatch.ini"
status=0
out=$(cd "$game" && "$prefix/bin/quenautopatch-cli" 2>&1) || status=$?
[ "$status" = 1 ] || { echo "cli exit status $status" >&2; exit 1; }
[ "$out" = $'正在連接服務器...\n提示: 連接服務器失敗!' ] || { echo "cli said: $out" >&2; exit 1; }

if [ "$with_window" = ON ]; then
    # The launcher opens and stays open until it is closed.
    (cd "$game" && QT_QPA_PLATFORM=offscreen exec "$prefix/bin/quenautopatch") &
    pid=$!
    for _ in $(seq 30); do
        kill -0 "$pid" 2>/dev/null || { wait "$pid"; echo "the launcher ended by itself" >&2; exit 1; }
        sleep 0.1
    done
    kill "$pid"
    wait "$pid" 2>/dev/null || true
fi
echo "installed and ran from $prefix"
