#!/usr/bin/env python3
"""A desktop session manager that only logs out: the X session management protocol through the
ICE and SM libraries that the toolkit's own X platform loads (ctypes, no headers).

Usage: logout-manager.py FOLDER
Writes FOLDER/address (the value of SESSION_MANAGER for clients) and, once a client has
registered, FOLDER/registered. When FOLDER/logout appears it asks every client to save itself for
a shutdown; each client that answers is told to die, as at the end of a logout. What it hears is
printed, one line each: "registered", "save-yourself-done <success>", "closed"."""
import ctypes
import os
import select
import sys
import time

folder = sys.argv[1]
ice = ctypes.CDLL("libICE.so.6")
sm = ctypes.CDLL("libSM.so.6")
P = ctypes.c_void_p

# Bool (*)(char *hostname): clients of this user on this machine are welcome.
HostAuth = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_char_p)
RegisterClient = ctypes.CFUNCTYPE(ctypes.c_int, P, P, ctypes.c_char_p)
Ignored2 = ctypes.CFUNCTYPE(None, P, P)
Ignored3 = ctypes.CFUNCTYPE(None, P, P, ctypes.c_int)
SaveYourselfRequest = ctypes.CFUNCTYPE(None, P, P, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int)
SaveYourselfDone = ctypes.CFUNCTYPE(None, P, P, ctypes.c_int)
CloseConnection = ctypes.CFUNCTYPE(None, P, P, ctypes.c_int, P)
Properties = ctypes.CFUNCTYPE(None, P, P, ctypes.c_int, P)
NewClient = ctypes.CFUNCTYPE(ctypes.c_int, P, P, ctypes.POINTER(ctypes.c_ulong), P, P)

clients = []
closed = []


def say(line):
    print(line, flush=True)


sm.SmsGenerateClientID.restype = P


@RegisterClient
def register_client(conn, data, previous):
    ident = sm.SmsGenerateClientID(ctypes.c_void_p(conn))
    sm.SmsRegisterClientReply(ctypes.c_void_p(conn), ctypes.c_void_p(ident))
    clients.append(conn)
    open(os.path.join(folder, "registered"), "w").close()
    say("registered")
    return 1


@SaveYourselfDone
def save_yourself_done(conn, data, success):
    say("save-yourself-done %d" % success)
    # Everyone has saved: the session ends.
    sm.SmsDie(ctypes.c_void_p(conn))


@CloseConnection
def close_connection(conn, data, count, reasons):
    closed.append(conn)
    say("closed")


host_auth = HostAuth(lambda host: 1)
ignored2 = Ignored2(lambda *a: None)
ignored3 = Ignored3(lambda *a: None)
save_request = SaveYourselfRequest(lambda *a: None)
properties = Properties(lambda *a: None)
callbacks_in_use = [register_client, ignored2, ignored3, save_request, ignored2, save_yourself_done,
                    close_connection, properties, properties, ignored2]


@NewClient
def new_client(conn, data, mask, callbacks, failure):
    table = ctypes.cast(callbacks, ctypes.POINTER(P * 20)).contents
    for i, fn in enumerate(callbacks_in_use):
        table[2 * i] = ctypes.cast(fn, P).value
        table[2 * i + 1] = None
    mask[0] = (1 << 10) - 1
    return 1


# A client that goes away is an ordinary end here, not a reason to exit.
IOError = ctypes.CFUNCTYPE(None, P)
quiet = IOError(lambda conn: None)
ice.IceSetIOErrorHandler(quiet)

error = ctypes.create_string_buffer(256)
if not sm.SmsInitialize(b"quavix-test", b"1.0", new_client, None, host_auth, 256, error):
    sys.exit("SmsInitialize: %s" % error.value.decode())
count = ctypes.c_int()
listeners = ctypes.POINTER(P)()
if not ice.IceListenForConnections(ctypes.byref(count), ctypes.byref(listeners), 256, error):
    sys.exit("IceListenForConnections: %s" % error.value.decode())
ice.IceComposeNetworkIdList.restype = ctypes.c_char_p
for i in range(count.value):
    ice.IceSetHostBasedAuthProc(ctypes.c_void_p(listeners[i]), host_auth)
# The local transport only: no network listener is ever handed out.
ids = ice.IceComposeNetworkIdList(count, listeners).decode().split(",")
local = [i for i in ids if i.startswith("local/")] or ids
with open(os.path.join(folder, "address.new"), "w") as f:
    f.write(",".join(local))
os.rename(os.path.join(folder, "address.new"), os.path.join(folder, "address"))

ice.IceAcceptConnection.restype = P
ice.IceConnectionNumber.argtypes = [P]
ice.IceProcessMessages.argtypes = [P, P, P]
listen_fds = {ice.IceGetListenConnectionNumber(ctypes.c_void_p(listeners[i])): listeners[i] for i in range(count.value)}
connections = {}
asked = False
while True:
    readable, _, _ = select.select(list(listen_fds) + list(connections), [], [], 0.1)
    for fd in readable:
        if fd in listen_fds:
            status = ctypes.c_int()
            conn = ice.IceAcceptConnection(ctypes.c_void_p(listen_fds[fd]), ctypes.byref(status))
            if conn:
                connections[ice.IceConnectionNumber(conn)] = conn
        else:
            conn = connections[fd]
            if ice.IceProcessMessages(conn, None, None) != 0:
                del connections[fd]
                ice.IceCloseConnection(ctypes.c_void_p(conn))
                if conn not in closed:
                    say("closed")
                    closed.append(conn)
    if not asked and clients and os.path.exists(os.path.join(folder, "logout")):
        asked = True
        for conn in clients:
            # A global save for a shutdown, interaction allowed, not fast: a user's logout.
            sm.SmsSaveYourself(ctypes.c_void_p(conn), 0, 1, 2, 0)
    if asked and not connections:
        break
