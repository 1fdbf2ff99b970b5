'''A stand-in of the desktop portal's Settings interface for python3-dbusmock: it answers the appearance
namespace's "color-scheme" (0 no preference, 1 prefer dark, 2 prefer light) as current desktops do, starting at
the parameter "color-scheme" (default 0). SetColorScheme(u) changes it and sends SettingChanged, as a desktop does
when the person switches its style.'''

import dbus

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Settings'
SYSTEM_BUS = False

NAMESPACE = 'org.freedesktop.appearance'


def value(self, namespace, key):
    if namespace != NAMESPACE or key != 'color-scheme':
        raise dbus.exceptions.DBusException('no such setting', name='org.freedesktop.portal.Error.NotFound')
    return dbus.UInt32(self.scheme)


def read(self, namespace, key):
    # Read answers the value wrapped once more in a variant (ReadOne does not).
    return dbus.UInt32(value(self, namespace, key), variant_level=2)


def read_one(self, namespace, key):
    return dbus.UInt32(value(self, namespace, key), variant_level=1)


def read_all(self, namespaces):
    return dbus.Dictionary({NAMESPACE: dbus.Dictionary({'color-scheme': dbus.UInt32(self.scheme, variant_level=1)},
                                                       signature='sv')}, signature='sa{sv}')


def set_color_scheme(self, scheme):
    self.scheme = int(scheme)
    self.EmitSignal(MAIN_IFACE, 'SettingChanged', 'ssv',
                    [NAMESPACE, 'color-scheme', dbus.UInt32(self.scheme, variant_level=1)])


def load(mock, parameters):
    mock.scheme = int(parameters.get('color-scheme', 0))
    mock.AddProperty(MAIN_IFACE, 'version', dbus.UInt32(2))
    mock.AddMethods(MAIN_IFACE, [
        ('Read', 'ss', 'v', read),
        ('ReadOne', 'ss', 'v', read_one),
        ('ReadAll', 'as', 'a{sa{sv}}', read_all),
        ('SetColorScheme', 'u', '', set_color_scheme),
    ])
