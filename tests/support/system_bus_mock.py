#!/usr/bin/python3
"""Drives the python-dbusmock services of a private system bus for the agent's tests.

  system_bus_mock.py has NAME              exit 0 once NAME owns a name on the bus
  system_bus_mock.py battery true|false    UPower's OnBattery
  system_bus_mock.py metered N             NetworkManager's Metered (NMMetered: 1 yes, 2 no, ...)
  system_bus_mock.py sleep true|false      logind's PrepareForSleep signal
  system_bus_mock.py inhibitors            logind's inhibitors, one "what|who|why|mode" a line
The bus is the one DBUS_SYSTEM_BUS_ADDRESS names.
"""
import sys

import dbus

MOCK = 'org.freedesktop.DBus.Mock'
PROPS = 'org.freedesktop.DBus.Properties'


def set_property(bus, name, path, iface, prop, value):
    obj = bus.get_object(name, path)
    try:
        dbus.Interface(obj, PROPS).Set(iface, prop, value)
    except dbus.exceptions.DBusException:
        dbus.Interface(obj, MOCK).AddProperty(iface, prop, value)


def main(argv):
    bus = dbus.SystemBus()
    cmd = argv[1]
    if cmd == 'has':
        return 0 if bus.name_has_owner(argv[2]) else 1
    if cmd == 'battery':
        set_property(bus, 'org.freedesktop.UPower', '/org/freedesktop/UPower',
                     'org.freedesktop.UPower', 'OnBattery', dbus.Boolean(argv[2] == 'true'))
        return 0
    if cmd == 'metered':
        set_property(bus, 'org.freedesktop.NetworkManager', '/org/freedesktop/NetworkManager',
                     'org.freedesktop.NetworkManager', 'Metered', dbus.UInt32(int(argv[2])))
        return 0
    if cmd == 'sleep':
        obj = bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1')
        dbus.Interface(obj, MOCK).EmitSignal('org.freedesktop.login1.Manager', 'PrepareForSleep',
                                             'b', [dbus.Boolean(argv[2] == 'true')])
        return 0
    if cmd == 'inhibitors':
        obj = bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1')
        for what, who, why, mode, _uid, _pid in dbus.Interface(
                obj, 'org.freedesktop.login1.Manager').ListInhibitors():
            print(f'{what}|{who}|{why}|{mode}')
        return 0
    print(f'unknown command {cmd}', file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
