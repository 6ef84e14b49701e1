# A read-only FTP account on 127.0.0.1 for the tests: serves one folder,
# prints the port it listens on, and runs until it is killed. With a fourth
# argument, downloads are held to that many bytes per second, so that a
# transfer lasts long enough to be watched.
# With --host=<address> first, it listens there instead (::1 for IPv6).
# With --tls=<pem> (certificate and key), TLS is required on the control and
# data connections (pyftpdlib's TLS_FTPHandler).
#   ftp_server.py [--host=<address>] [--tls=<pem>] <root> <user> <password> [<bytes per second>]
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

host = "127.0.0.1"
if len(sys.argv) > 1 and sys.argv[1].startswith("--host="):
    host = sys.argv.pop(1)[len("--host="):]
certificate = None
if len(sys.argv) > 1 and sys.argv[1].startswith("--tls="):
    certificate = sys.argv.pop(1)[len("--tls="):]
root, user, password = sys.argv[1:4]
authorizer = DummyAuthorizer()
authorizer.add_user(user, password, root, perm="elr")


if certificate:
    from pyftpdlib.handlers import TLS_FTPHandler

    class Handler(TLS_FTPHandler):
        certfile = certificate
        tls_control_required = True
        tls_data_required = True

else:

    class Handler(FTPHandler):
        pass


Handler.authorizer = authorizer
if len(sys.argv) > 4:

    class SlowDTPHandler(ThrottledDTPHandler):
        write_limit = int(sys.argv[4])

    Handler.dtp_handler = SlowDTPHandler
server = FTPServer((host, 0), Handler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever()
