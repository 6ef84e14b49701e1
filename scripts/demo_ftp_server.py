# The demo's update server: a read-only FTP account on 127.0.0.1 serving one
# folder. Prints the port it listens on, then runs until it is stopped.
#   /usr/bin/python3 demo_ftp_server.py FOLDER USER PASSWORD [BYTES_PER_SECOND]
# With a rate, downloads are held to it, so that on loopback the progress of
# a download can be watched as over a real line.
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

root, user, password = sys.argv[1:4]
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elr")
handler = FTPHandler
handler.authorizer = authorizer
if len(sys.argv) > 4:
    ThrottledDTPHandler.write_limit = int(sys.argv[4])
    handler.dtp_handler = ThrottledDTPHandler
server = FTPServer(("127.0.0.1", 0), handler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever()
