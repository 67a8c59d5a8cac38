# A private message bus with systemd's manager mocked on it (python3-dbusmock's
# systemd template). Arguments: units as NAME=ACTIVESTATE/SUBSTATE. Prints the
# bus address once every unit is there, then waits for its input to end.
import os
import subprocess
import sys
import time

import dbus

SYSTEMD = 'org.freedesktop.systemd1'
PATH = '/org/freedesktop/systemd1'
UNIT = 'org.freedesktop.systemd1.Unit'
MOCK = 'org.freedesktop.DBus.Mock'

# The test's runtime folder may be gone by now; the bus needs none.
daemon_env = {k: v for k, v in os.environ.items() if k != 'XDG_RUNTIME_DIR'}
bus_daemon = subprocess.Popen(
    ['dbus-daemon', '--session', '--nofork', '--nopidfile', '--print-address=1'],
    stdout=subprocess.PIPE, env=daemon_env)
address = bus_daemon.stdout.readline().decode().strip()
env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
mock = subprocess.Popen(['/usr/bin/python3', '-m', 'dbusmock', '--template', 'systemd'],
                        env=env, stdout=subprocess.DEVNULL)
try:
    bus = dbus.bus.BusConnection(address)
    for _ in range(500):
        if bus.name_has_owner(SYSTEMD):
            break
        time.sleep(0.02)
    else:
        sys.exit('systemd mock did not start')
    manager = bus.get_object(SYSTEMD, PATH)
    for spec in sys.argv[1:]:
        name, state = spec.split('=')
        active, sub = state.split('/')
        manager.AddMockUnit(name, dbus_interface=MOCK)
        path = manager.GetUnit(name, dbus_interface=SYSTEMD + '.Manager')
        unit = bus.get_object(SYSTEMD, path)
        unit.UpdateProperties(UNIT, {'ActiveState': active}, dbus_interface=MOCK)
        if sub:
            unit.AddProperty(UNIT, 'SubState', sub, dbus_interface=MOCK)
    print(address, flush=True)
    sys.stdin.read()
finally:
    mock.terminate()
    mock.wait()
    bus_daemon.terminate()
