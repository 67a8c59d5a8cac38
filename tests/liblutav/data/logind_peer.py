# A private message bus with logind mocked on it (python3-dbusmock's logind
# template). Prints the bus address, then emits one signal per command read
# from stdin and answers "ok":
#   sleep   PrepareForSleep(true)      resume  PrepareForSleep(false)
#   logon   SessionNew("c1", .../session/c1)
import os
import subprocess
import sys
import time

import dbus

LOGIND = 'org.freedesktop.login1'
PATH = '/org/freedesktop/login1'
MANAGER = 'org.freedesktop.login1.Manager'
MOCK = 'org.freedesktop.DBus.Mock'

bus_daemon = subprocess.Popen(
    ['dbus-daemon', '--session', '--nofork', '--nopidfile', '--print-address=1'],
    stdout=subprocess.PIPE)
address = bus_daemon.stdout.readline().decode().strip()
env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
mock = subprocess.Popen(['/usr/bin/python3', '-m', 'dbusmock', '--template', 'logind'],
                        env=env, stdout=subprocess.DEVNULL)
try:
    bus = dbus.bus.BusConnection(address)
    for _ in range(500):
        if bus.name_has_owner(LOGIND):
            break
        time.sleep(0.02)
    else:
        sys.exit('logind mock did not start')
    manager = bus.get_object(LOGIND, PATH)
    print(address, flush=True)
    for line in sys.stdin:
        command = line.strip()
        if command == 'sleep':
            manager.EmitSignal(MANAGER, 'PrepareForSleep', 'b', [True], dbus_interface=MOCK)
        elif command == 'resume':
            manager.EmitSignal(MANAGER, 'PrepareForSleep', 'b', [False], dbus_interface=MOCK)
        elif command == 'logon':
            manager.EmitSignal(MANAGER, 'SessionNew', 'so',
                               ['c1', dbus.ObjectPath(PATH + '/session/c1')], dbus_interface=MOCK)
        elif command == 'quit':
            break
        print('ok', flush=True)
finally:
    mock.terminate()
    mock.wait()
    bus_daemon.terminate()
    bus_daemon.wait()
