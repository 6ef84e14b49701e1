# The demo's update server: a read-only FTP account on 127.0.0.1 serving one
# folder. Prints the port it listens on, then runs until it is stopped.
#   /usr/bin/python3 demo_ftp_server.py FOLDER USER PASSWORD [BYTES_PER_SECOND]
# With a rate, downloads are held to it, so that on loopback the progress of
# a download can be watched as over a real line.
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


class SmoothThrottledDTPHandler(ThrottledDTPHandler):
    """pyftpdlib's throttle sends a second's worth at once and then pauses, so
    the launcher's progress would jump in thirds and its last frames would
    come and go within milliseconds. Pausing every 50 ms instead keeps the
    progress moving steadily, as over a real line."""

    slice_seconds = 0.05

    def _throttle_bandwidth(self, len_chunk, max_speed):
        self._datacount += len_chunk
        if self._datacount < max_speed * self.slice_seconds:
            return
        self._datacount = 0
        now = time.monotonic()
        pause = getattr(self, "_slice_end", now) - now
        if pause > 0:
            def resume():
                self.add_channel(events=self.ioloop.READ if self.receive else self.ioloop.WRITE)

            self.del_channel()
            self._cancel_throttler()
            self._throttler = self.ioloop.call_later(pause, resume, _errback=self.handle_error)
        self._slice_end = max(now, getattr(self, "_slice_end", now)) + self.slice_seconds

root, user, password = sys.argv[1:4]
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elr")
handler = FTPHandler
handler.authorizer = authorizer
if len(sys.argv) > 4:
    SmoothThrottledDTPHandler.write_limit = int(sys.argv[4])
    SmoothThrottledDTPHandler.ac_out_buffer_size = 16384
    handler.dtp_handler = SmoothThrottledDTPHandler
server = FTPServer(("127.0.0.1", 0), handler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever()
