# A private message bus with systemd's manager mocked on it (python3-dbusmock's
# systemd template). Arguments: units as NAME=ACTIVESTATE/SUBSTATE, after an
# optional --listen=PATH: the bus then listens on that socket and lets every
# user connect, as the system bus does. Prints the bus address once every
# unit is there, then waits for its input to end.
import os
import subprocess
import sys
import tempfile
import time

import dbus

SYSTEM_LIKE = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

SYSTEMD = 'org.freedesktop.systemd1'
PATH = '/org/freedesktop/systemd1'
UNIT = 'org.freedesktop.systemd1.Unit'
MOCK = 'org.freedesktop.DBus.Mock'

# The test's runtime folder may be gone by now; the bus needs none.
daemon_env = {k: v for k, v in os.environ.items() if k != 'XDG_RUNTIME_DIR'}
units = sys.argv[1:]
bus_args = ['--session']
if units and units[0].startswith('--listen='):
    socket_path = units.pop(0)[len('--listen='):]
    os.makedirs(os.path.dirname(socket_path), exist_ok=True)
    config = tempfile.NamedTemporaryFile('w', suffix='.conf', delete=False)
    config.write(SYSTEM_LIKE % socket_path)
    config.close()
    bus_args = ['--config-file=' + config.name]
bus_daemon = subprocess.Popen(
    ['dbus-daemon'] + bus_args + ['--nofork', '--nopidfile', '--print-address=1'],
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
    for spec in units:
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
