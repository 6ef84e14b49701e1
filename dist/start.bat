# Starts the game. The launcher runs this file with /bin/sh, in the game's
# folder, in a session of its own with its output discarded, and closes.
# Put the game's own command here, for instance:
exec ./game "$@"
