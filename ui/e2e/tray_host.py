'''A stand-in of the desktop's tray host for a world's private session bus: it owns org.kde.StatusNotifierWatcher,
so the program's tray icon registers there as it does with a desktop's panel, and prints one line per item that
registers ("item <bus name> <object path>"), which the test reads to find the item's menu and click it through
com.canonical.dbusmenu, as a panel does when the person picks an item.'''

import sys

from gi.repository import Gio, GLib

WATCHER = 'org.kde.StatusNotifierWatcher'
PATH = '/StatusNotifierWatcher'
INTERFACE = Gio.DBusNodeInfo.new_for_xml(f'''<node><interface name="{WATCHER}">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>''').interfaces[0]

items = []


def on_call(connection, sender, path, interface, method, parameters, invocation):
    if method == 'RegisterStatusNotifierItem':
        (service,) = parameters.unpack()
        # An item names either its object path (its bus name is the caller's) or a bus name of its own.
        bus, item_path = (sender, service) if service.startswith('/') else (service, '/StatusNotifierItem')
        items.append(f'{bus}{item_path}')
        print(f'item {bus} {item_path}', flush=True)
        connection.emit_signal(None, PATH, WATCHER, 'StatusNotifierItemRegistered',
                               GLib.Variant('(s)', (f'{bus}{item_path}',)))
    invocation.return_value(None)


def on_get_property(connection, sender, path, interface, name):
    if name == 'RegisteredStatusNotifierItems':
        return GLib.Variant('as', items)
    if name == 'IsStatusNotifierHostRegistered':
        return GLib.Variant('b', True)
    return GLib.Variant('i', 0)


def on_bus(connection, name):
    connection.register_object(PATH, INTERFACE, on_call, on_get_property, None)


def on_name(connection, name):
    print('watching', flush=True)


def on_lost(connection, name):
    sys.exit(f'the name {name} was not had')


Gio.bus_own_name(Gio.BusType.SESSION, WATCHER, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
GLib.MainLoop().run()
