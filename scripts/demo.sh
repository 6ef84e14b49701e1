#!/usr/bin/env bash
# Runs the launcher's main job on a demo: a small game installed at an old
# version, and a real FTP update server on this machine offering the next one.
#   scripts/demo.sh            the launcher window; press Start. Without a
#                              display it runs under Xvfb, presses Start itself
#                              and saves screenshots of the window (before,
#                              during the download, after, and a message box).
#   scripts/demo.sh --xvfb     under Xvfb even when there is a display
#   scripts/demo.sh --console  quenautopatch-cli instead of the window
# It installs what is missing from Debian packages (as root or with sudo),
# builds the project, and keeps everything it makes under build/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

mode=window
case "${1:-}" in
    "") [ -n "${DISPLAY:-}" ] || mode=xvfb ;;
    --xvfb) mode=xvfb ;;
    --console) mode=console ;;
    -h | --help) sed -n '2,11s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
esac

say() { printf '\n== %s\n' "$*"; }

say "installing what is missing"
scripts/install-deps.sh

say "building"
cmake --preset default -G Ninja >/dev/null
cmake --build --preset default -j "$(nproc)" --target quenautopatch quenautopatch-cli quenpatch-make
bin=$source_dir/build/default
launcher=$bin/quenautopatch/quenautopatch
cli=$bin/cli/quenautopatch-cli
make_patch=$bin/quenpatch-make/quenpatch-make

demo=$source_dir/build/demo
rm -rf "$demo"
mkdir -p "$demo/versions" "$demo/server" "$demo/screenshots"

# The demo game, a text game: start.bat "starts" it by writing a line to
# game.log and showing its title page.
make_version() {  # version word, folder
    local v=$1 dir=$2
    mkdir -p "$dir/data"
    cat >"$dir/start.bat" <<'SCRIPT'
# Starts the demo game: notes the start in game.log and shows the title page.
title=$(head -n 1 game.txt)
echo "$(date '+%Y-%m-%d %H:%M:%S') started $title" >>game.log
cat game.txt
SCRIPT
    printf 'Demo Quest %s\n\nA text adventure in three rooms.\n' "$v" >"$dir/game.txt"
    printf '%s\r\n' "$v" >"$dir/QuenVerInfo.ver"
    printf 'sword 10\nshield 5\npotion 2\n' >"$dir/data/items.txt"
}
old=$demo/versions/1.0.1
new=$demo/versions/1.0.2
make_version 1.0.1 "$old"
make_version 1.0.2 "$new"
printf 'hall -> cellar\n' >"$old/data/map.txt"
printf 'hall -> cellar -> tower\n' >"$new/data/map.txt"
printf 'these notes are gone in 1.0.2\n' >"$old/data/notes.txt"
for i in $(seq 1 4000); do echo "Chapter $i: the hero walks on."; done >"$new/data/story.txt"
head -c 3000000 /dev/urandom >"$new/data/music.dat"
chmod 0755 "$old/start.bat" "$new/start.bat"

say "making the update server's files with quenpatch-make"
"$make_patch" --version 1.0.2 --new "$new" --old "$old" --out "$demo/server"

say "starting the update server (pyftpdlib on 127.0.0.1, downloads held to 1 MB/s)"
user=demo
password=$(head -c 6 /dev/urandom | od -An -tx1 | tr -d ' \n')
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
/usr/bin/python3 scripts/demo_ftp_server.py "$demo/server" "$user" "$password" 1000000 \
    >"$demo/ftp.port" 2>"$demo/ftp.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$demo/ftp.port" ] && break; sleep 0.1; done
port=$(head -n 1 "$demo/ftp.port")
[ -n "$port" ] || { echo "the FTP server did not start:" >&2; cat "$demo/ftp.log" >&2; exit 1; }
echo "serving $demo/server on 127.0.0.1:$port"

say "installing the demo game at version 1.0.1 in build/demo/game"
game=$demo/game
cp -a "$old" "$game"
cat >"$game/QuenAutoPatch.ini" <<INI
[server]
address = 127.0.0.1
port = $port
user = $user
password = $password
timeout = 10
INI

launcher_log=$demo/launcher.log
status=0
case $mode in
    console)
        say "running quenautopatch-cli in build/demo/game"
        (cd "$game" && "$cli") || status=$?
        ;;
    window)
        say "opening the launcher: press Start"
        (cd "$game" && "$launcher") >"$launcher_log" 2>&1 || status=$?
        ;;
    xvfb)
        say "no display: running the launcher under Xvfb and pressing Start for you"
        Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$demo/xvfb.log" 2>&1 3>"$demo/xvfb.display" &
        pids+=($!)
        for _ in $(seq 100); do [ -s "$demo/xvfb.display" ] && break; sleep 0.1; done
        display=$(head -n 1 "$demo/xvfb.display")
        [ -n "$display" ] || { echo "Xvfb did not start" >&2; cat "$demo/xvfb.log" >&2; exit 1; }
        # A second copy of the old game whose server cannot be reached (nothing
        # listens on port 1): Start there shows a message box to photograph.
        unreachable=$demo/unreachable
        cp -a "$old" "$unreachable"
        sed "s/^port = .*/port = 1/" "$game/QuenAutoPatch.ini" >"$unreachable/QuenAutoPatch.ini"
        DISPLAY=:$display QT_QPA_PLATFORM=xcb /usr/bin/python3 scripts/demo_window.py \
            "$launcher" "$game" "$demo/screenshots" "$launcher_log" "$unreachable" || status=$?
        ;;
esac

say "result"
# start.bat runs on its own once the launcher has started it.
for _ in $(seq 50); do [ -s "$game/game.log" ] && break; sleep 0.1; done
if [ -s "$game/game.log" ]; then
    echo "the game started: $(tail -n 1 "$game/game.log")"
    echo "installed version: $(head -n 1 "$game/QuenVerInfo.ver" | tr -d '\r')"
    started=1
else
    echo "the game did not start (no build/demo/game/game.log)"
    started=0
fi
if [ "$mode" = xvfb ]; then
    for shot in before download after message-box; do
        if [ -f "$demo/screenshots/$shot.png" ]; then
            echo "screenshot $shot: $demo/screenshots/$shot.png"
        else
            echo "no screenshot $shot"
        fi
    done
fi
[ "$started" = 1 ] && [ "$status" = 0 ] || exit 1
