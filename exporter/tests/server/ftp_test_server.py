#!/usr/bin/python3
"""A private FTP server for the connection's tests: one account on one folder, on 127.0.0.1 and
a free port, which it prints on its first line. It can be told to misbehave during uploads."""
import argparse
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--root", required=True)
parser.add_argument("--user", required=True)
parser.add_argument("--password", required=True)
parser.add_argument("--no-mlsd", action="store_true", help="offer LIST listings only")
parser.add_argument("--refuse-stor-after", type=int, default=-1,
                    help="answer 552 and close the data connection after this many bytes")
parser.add_argument("--refuse-stor-at-end", action="store_true",
                    help="answer 552 instead of 226 once the whole file has arrived")
parser.add_argument("--drop-stor-after", type=int, default=-1,
                    help="close the control connection after this many bytes")
parser.add_argument("--logins", help="a file that gets one line per accepted login")
args = parser.parse_args()
logging.basicConfig(level=logging.CRITICAL)


class Data(DTPHandler):
    def handle_read(self):
        super().handle_read()
        if not self.receive or self._closed:
            return
        if 0 <= args.refuse_stor_after <= self.tot_bytes_received:
            self._resp = ("552 Requested file action aborted: exceeded storage allocation.", logging.debug)
            self.close()
        elif 0 <= args.drop_stor_after <= self.tot_bytes_received:
            self.cmd_channel.close()

    handle_read_event = handle_read

    def handle_close(self):
        if args.refuse_stor_at_end and self.receive and not self._closed:
            self._resp = ("552 Requested file action aborted: exceeded storage allocation.", logging.debug)
            self.close()
            return
        super().handle_close()


class Control(FTPHandler):
    dtp_handler = Data
    permit_foreign_addresses = False

    def on_login(self, username):
        if args.logins:
            with open(args.logins, "a") as f:
                f.write(username + "\n")


if args.no_mlsd:
    Control.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k not in ("MLSD", "MLST")}

authorizer = DummyAuthorizer()
authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")
Control.authorizer = authorizer
Control.passive_ports = None
server = FTPServer(("127.0.0.1", 0), Control)
print(server.socket.getsockname()[1], flush=True)
sys.stdout.close()
server.serve_forever()
