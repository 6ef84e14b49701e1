# A read-only pyftpdlib account on 127.0.0.1 whose downloads are held to a
# given number of bytes per second, so that a transfer lasts long enough to
# be watched. Prints the port it listens on and runs until it is killed.
#   slow_ftp_server.py <root> <user> <password> <bytes per second>
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

root, user, password, rate = sys.argv[1:5]
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elr")


class SlowDTPHandler(ThrottledDTPHandler):
    write_limit = int(rate)


class Handler(FTPHandler):
    pass


Handler.authorizer = authorizer
Handler.dtp_handler = SlowDTPHandler
server = FTPServer(("127.0.0.1", 0), Handler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever()
