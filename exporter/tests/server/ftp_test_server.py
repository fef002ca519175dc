#!/usr/bin/python3
"""A private FTP server for the connection's tests: one account on one folder, on 127.0.0.1 and
a free port, which it prints on its first line. It can be told to misbehave during uploads and to
send listings no real folder has."""
import argparse
import logging
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import BufferedIteratorProducer, DTPHandler, FTPHandler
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
parser.add_argument("--stall-stor-after", type=int, default=-1,
                    help="stop reading an upload after this many bytes, the control connection still answering")
parser.add_argument("--logins", help="a file that gets one line per accepted login")
parser.add_argument("--listing", choices=("endless", "long-line", "long-name"),
                    help="answer every folder listing with one that never ends, a line that never ends, "
                         "or an entry whose name is longer than any file system's before a plain one")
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
        elif 0 <= args.stall_stor_after <= self.tot_bytes_received:
            self.file_obj.flush()
            self.modify_ioloop_events(0)

    handle_read_event = handle_read

    def handle_close(self):
        if args.refuse_stor_at_end and self.receive and not self._closed:
            self._resp = ("552 Requested file action aborted: exceeded storage allocation.", logging.debug)
            self.close()
            return
        super().handle_close()


def scripted_listing(mlsd):
    """Lines of the --listing kind, in MLSD or LIST form."""
    def line(name):
        fmt = "type=file;size=1; %s\r\n" if mlsd else "-rw-r--r-- 1 ann ann 1 Jan 01  2020 %s\r\n"
        return (fmt % name).encode()
    if args.listing == "endless":
        n = 0
        while True:
            yield b"".join(line("take %d.bin" % (n + i)) for i in range(1000))
            n += 1000
    elif args.listing == "long-line":
        yield line("x")[:-len("x\r\n")]
        while True:
            yield b"x" * 65536
    else:
        yield line("n" * 5000)
        yield line("kept.bin")


class Control(FTPHandler):
    dtp_handler = Data
    permit_foreign_addresses = False

    def ftp_MLSD(self, path):
        if not args.listing:
            return super().ftp_MLSD(path)
        self.push_dtp_data(BufferedIteratorProducer(scripted_listing(True)), isproducer=True, cmd="MLSD")
        return path

    def ftp_LIST(self, path):
        if not args.listing:
            return super().ftp_LIST(path)
        self.push_dtp_data(BufferedIteratorProducer(scripted_listing(False)), isproducer=True, cmd="LIST")
        return path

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
