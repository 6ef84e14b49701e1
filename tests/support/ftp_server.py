# A read-only FTP account on 127.0.0.1 for the tests: serves one folder,
# prints the port it listens on, and runs until it is killed. With a fourth
# argument, downloads are held to that many bytes per second, so that a
# transfer lasts long enough to be watched.
# Options, before the other arguments:
#   --host=<address>  listen there instead (::1 for IPv6);
#   --port=<port>     listen on this port instead of a free one (to come back
#                     where a stopped server was);
#   --tls=<pem>       (certificate and key) require TLS on the control and
#                     data connections (pyftpdlib's TLS_FTPHandler).
#   ftp_server.py [--host=<address>] [--port=<port>] [--tls=<pem>] <root> <user> <password>
#                 [<bytes per second>]
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

options = {}
while len(sys.argv) > 1 and sys.argv[1].startswith("--"):
    name, _, value = sys.argv.pop(1)[2:].partition("=")
    options[name] = value
host = options.get("host", "127.0.0.1")
certificate = options.get("tls")
port = int(options.get("port", "0"))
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
server = FTPServer((host, port), Handler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever()
