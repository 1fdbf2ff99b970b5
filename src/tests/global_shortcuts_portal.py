'''A stand-in of the desktop portal's GlobalShortcuts interface for python3-dbusmock: it takes sessions and
bindings as a desktop would, without asking anyone, and Press(id) sends Activated and then Deactivated for the
session that bound the shortcut, as a key press and its release do. BoundTriggers() lists the preferred triggers
asked for, in binding order.'''

import dbus

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.GlobalShortcuts'
SYSTEM_BUS = False


def create_session(self, options):
    return dbus.ObjectPath(MAIN_OBJ + '/request/mock/' + str(options.get('handle_token', 'session')))


def bind_shortcuts(self, session, shortcuts, parent_window, options):
    for shortcut_id, details in shortcuts:
        self.bound.append((str(session), str(shortcut_id), str(details.get('preferred_trigger', ''))))
    return dbus.ObjectPath(MAIN_OBJ + '/request/mock/' + str(options.get('handle_token', 'bind')))


def press(self, shortcut_id):
    for session, bound_id, _ in self.bound:
        if bound_id == shortcut_id:
            for signal in ('Activated', 'Deactivated'):
                self.EmitSignal(MAIN_IFACE, signal, 'osta{sv}',
                                [dbus.ObjectPath(session), bound_id, dbus.UInt64(0),
                                 dbus.Dictionary({}, signature='sv')])


def bound_triggers(self):
    return dbus.Array([trigger for _, _, trigger in self.bound], signature='s')


def load(mock, parameters):
    mock.bound = []
    mock.AddProperty(MAIN_IFACE, 'version', dbus.UInt32(1))
    mock.AddMethods(MAIN_IFACE, [
        ('CreateSession', 'a{sv}', 'o', create_session),
        ('BindShortcuts', 'oa(sa{sv})sa{sv}', 'o', bind_shortcuts),
        ('Press', 's', '', press),
        ('BoundTriggers', '', 'as', bound_triggers),
    ])
