'''obexd's client (org.bluez.obex) with file transfer sessions, for python-dbusmock.

Each session works on a folder of the host: <root>/<device address>. Parameters: "root" (the
folder), "stall" (a transfer sends its first chunk and then stops), "chunk" (bytes per
progress step). The mock's own methods: SessionCount() and Calls() (the FileTransfer1 calls so
far, as "Method arg...").
'''
import os
import shutil

import dbus
from gi.repository import GLib

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.bluez.obex'
MAIN_OBJ = '/org/bluez/obex'
MAIN_IFACE = 'org.bluez.obex.Client1'
SYSTEM_BUS = False
IS_OBJECT_MANAGER = False

FT_IFACE = 'org.bluez.obex.FileTransfer1'
SESSION_IFACE = 'org.bluez.obex.Session1'
TRANSFER_IFACE = 'org.bluez.obex.Transfer1'

state = {'root': '/tmp', 'stall': False, 'chunk': 65536, 'n': 0, 'sessions': {}, 'calls': []}


def error(name, text=''):
    return dbus.exceptions.DBusException(text, name='org.bluez.obex.Error.' + name)


def load(mock, parameters):
    state['root'] = parameters.get('root', '/tmp')
    state['stall'] = bool(parameters.get('stall', False))
    state['chunk'] = int(parameters.get('chunk', 65536))
    mock.AddMethods(MAIN_IFACE, [
        ('CreateSession', 'sa{sv}', 'o', CreateSessionImpl),
        ('RemoveSession', 'o', '', RemoveSessionImpl),
    ])
    mock.AddMethods(MOCK_IFACE, [
        ('SessionCount', '', 'i', lambda self: len(state['sessions'])),
        ('Calls', '', 'as', CallsImpl),
    ])


def CreateSessionImpl(self, destination, args):
    if args.get('Target', '').lower() != 'ftp':
        raise error('InvalidArguments', 'only ftp')
    folder = os.path.join(state['root'], str(destination))
    if not os.path.isdir(folder):
        raise error('Failed', 'Host is down')
    state['n'] += 1
    path = '/org/bluez/obex/client/session%d' % state['n']
    mockobject.objects[MAIN_OBJ].AddObject(path, SESSION_IFACE, {'Destination': destination, 'Target': 'ftp'}, [])
    obj = mockobject.objects[path]
    state['sessions'][path] = {'root': folder, 'cwd': folder}
    obj.AddMethods(FT_IFACE, [
        ('ChangeFolder', 's', '', ChangeFolderImpl),
        ('CreateFolder', 's', '', CreateFolderImpl),
        ('ListFolder', '', 'aa{sv}', ListFolderImpl),
        ('Delete', 's', '', DeleteImpl),
        ('PutFile', 'ss', 'oa{sv}', PutFileImpl),
    ])
    return dbus.ObjectPath(path)


def session_of(self):
    return state['sessions'][self.path]


def checked_name(name):
    if not name or '/' in name or name in ('.', '..'):
        raise error('InvalidArguments', 'bad name')
    return name


def RemoveSessionImpl(self, path):
    if path not in state['sessions']:
        raise error('InvalidArguments', 'no such session')
    del state['sessions'][path]
    mockobject.objects[MAIN_OBJ].RemoveObject(path)


def CallsImpl(self):
    return dbus.Array(state['calls'], signature='s')


def ChangeFolderImpl(self, folder):
    s = session_of(self)
    state['calls'].append('ChangeFolder ' + folder)
    if folder == '/':
        s['cwd'] = s['root']
        return
    if folder == '..':
        if s['cwd'] != s['root']:
            s['cwd'] = os.path.dirname(s['cwd'])
        return
    target = os.path.join(s['cwd'], checked_name(folder))
    if not os.path.isdir(target):
        raise error('Failed', 'Not Found')
    s['cwd'] = target


def CreateFolderImpl(self, folder):
    s = session_of(self)
    state['calls'].append('CreateFolder ' + folder)
    target = os.path.join(s['cwd'], checked_name(folder))
    if os.path.exists(target):
        raise error('Failed', 'Forbidden')
    os.mkdir(target)
    s['cwd'] = target


def ListFolderImpl(self):
    s = session_of(self)
    state['calls'].append('ListFolder')
    out = []
    for name in sorted(os.listdir(s['cwd'])):
        full = os.path.join(s['cwd'], name)
        out.append(dbus.Dictionary({'Name': name, 'Type': 'folder' if os.path.isdir(full) else 'file',
                                    'Size': dbus.UInt64(0 if os.path.isdir(full) else os.path.getsize(full))},
                                   signature='sv'))
    return dbus.Array(out, signature='a{sv}')


def DeleteImpl(self, name):
    s = session_of(self)
    state['calls'].append('Delete ' + name)
    target = os.path.join(s['cwd'], checked_name(name))
    if os.path.isdir(target):
        shutil.rmtree(target)
    elif os.path.exists(target):
        os.remove(target)
    else:
        raise error('Failed', 'Not Found')


def PutFileImpl(self, source, target):
    s = session_of(self)
    state['calls'].append('PutFile ' + target)
    dest = os.path.join(s['cwd'], checked_name(target))
    data = open(source, 'rb').read()
    state['n'] += 1
    path = '%s/transfer%d' % (self.path, state['n'])
    props = {'Status': 'queued', 'Name': target, 'Size': dbus.UInt64(len(data)),
             'Transferred': dbus.UInt64(0), 'Session': dbus.ObjectPath(self.path), 'Filename': source}
    self.AddObject(path, TRANSFER_IFACE, props, [
        ('Cancel', '', '', CancelImpl),
    ])
    transfer = mockobject.objects[path]
    out = open(dest, 'wb')
    progress = {'sent': 0, 'cancelled': False}
    transfer_state[path] = progress

    def step():
        if progress['cancelled']:
            out.close()
            return False
        if state['stall'] and progress['sent'] > 0:
            return True
        chunk = data[progress['sent']:progress['sent'] + state['chunk']]
        out.write(chunk)
        out.flush()
        progress['sent'] += len(chunk)
        done = progress['sent'] >= len(data)
        # As obexd, the file is whole on disk before the transfer says so.
        if done:
            out.close()
        changed = {'Transferred': dbus.UInt64(progress['sent']), 'Status': 'complete' if done else 'active'}
        transfer.UpdateProperties(TRANSFER_IFACE, changed)
        return not done

    GLib.timeout_add(5, step)
    return (dbus.ObjectPath(path), dbus.Dictionary(props, signature='sv'))


transfer_state = {}


def CancelImpl(self):
    progress = transfer_state.get(self.path)
    if progress is None:
        raise error('NotAuthorized', 'not yours')
    progress['cancelled'] = True
    self.UpdateProperties(TRANSFER_IFACE, {'Status': 'error'})
