# A private system bus with PackageKit played by python3-dbusmock and the
# template beside this file. Arguments: the template's parameters (JSON) and
# the file the mock logs its calls to; an empty JSON text starts the bus
# alone. Prints the bus address once PackageKit is there, then waits for its
# input to end.
import os
import subprocess
import sys
import time

import dbus

NAME = 'org.freedesktop.PackageKit'
TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'packagekit_template.py')

parameters, logfile = sys.argv[1], sys.argv[2]
daemon_env = {k: v for k, v in os.environ.items() if k != 'XDG_RUNTIME_DIR'}
bus_daemon = subprocess.Popen(
    ['dbus-daemon', '--session', '--nofork', '--nopidfile', '--print-address=1'],
    stdout=subprocess.PIPE, env=daemon_env)
address = bus_daemon.stdout.readline().decode().strip()
env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
mock = None
try:
    if parameters:
        mock = subprocess.Popen(['/usr/bin/python3', '-m', 'dbusmock', '--template', TEMPLATE,
                                 '--parameters', parameters, '-l', logfile],
                                env=env, stdout=subprocess.DEVNULL)
        bus = dbus.bus.BusConnection(address)
        for _ in range(500):
            if bus.name_has_owner(NAME):
                break
            time.sleep(0.02)
        else:
            sys.exit('PackageKit mock did not start')
    print(address, flush=True)
    sys.stdin.read()
finally:
    if mock:
        mock.terminate()
        mock.wait()
    bus_daemon.terminate()
