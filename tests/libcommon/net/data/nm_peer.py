# A private system bus with NetworkManager mocked on it (python3-dbusmock's
# networkmanager template), set up as one scenario of wireless connections.
# Prints the bus address once the scenario stands, then runs until killed.
#   nm_peer.py stopped            the bus alone, NetworkManager not running
#   nm_peer.py eap|psk SSID       one connected wireless network
#   nm_peer.py mixed SSID         connected Ethernet, a disconnected wireless
#                                 device, a PSK network, then an EAP one
#   nm_peer.py idle               a wireless device that is not connected
import os
import signal
import subprocess
import sys
import time

import dbus

NM = 'org.freedesktop.NetworkManager'
MOCK = 'org.freedesktop.DBus.Mock'
ACTIVATED_DEVICE = 100
DISCONNECTED_DEVICE = 30
ACTIVATED_CONNECTION = 2

scenario = sys.argv[1]
ssid = sys.argv[2].encode() if len(sys.argv) > 2 else b''

children = []


def stop(*_):
    for c in reversed(children):
        c.terminate()
        c.wait()
    sys.exit(0)


signal.signal(signal.SIGTERM, stop)

bus_daemon = subprocess.Popen(
    ['dbus-daemon', '--session', '--nofork', '--nopidfile', '--print-address=1'],
    stdout=subprocess.PIPE)
children.append(bus_daemon)
address = bus_daemon.stdout.readline().decode().strip()
bus = dbus.bus.BusConnection(address)

if scenario != 'stopped':
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
    children.append(subprocess.Popen(
        ['/usr/bin/python3', '-m', 'dbusmock', '--system', '--template', 'networkmanager'],
        env=env, stdout=subprocess.DEVNULL))
    for _ in range(500):
        if bus.name_has_owner(NM):
            break
        time.sleep(0.02)
    else:
        sys.exit('NetworkManager mock did not start')
    mock = dbus.Interface(bus.get_object(NM, '/org/freedesktop/NetworkManager'), MOCK)
    settings = dbus.Interface(bus.get_object(NM, '/org/freedesktop/NetworkManager/Settings'),
                              'org.freedesktop.NetworkManager.Settings')

    def wifi(name, key_mgmt, network):
        profile = {
            'connection': {'id': name, 'type': '802-11-wireless'},
            '802-11-wireless': {'ssid': dbus.ByteArray(network), 'mode': 'infrastructure'},
        }
        if key_mgmt:
            profile['802-11-wireless']['security'] = '802-11-wireless-security'
            profile['802-11-wireless-security'] = {'key-mgmt': key_mgmt}
        if key_mgmt == 'wpa-eap':
            profile['802-1x'] = {'eap': dbus.Array(['peap'], signature='s'), 'identity': 'user'}
        device = mock.AddWiFiDevice(name, name, dbus.UInt32(ACTIVATED_DEVICE))
        connection = settings.AddConnection(profile)
        mock.AddActiveConnection([device], connection, '/', name + 'active',
                                 dbus.UInt32(ACTIVATED_CONNECTION))

    if scenario in ('eap', 'psk'):
        wifi('wlan0', 'wpa-' + scenario, ssid)
    elif scenario == 'mixed':
        mock.AddEthernetDevice('eth0', 'eth0', dbus.UInt32(ACTIVATED_DEVICE))
        mock.AddWiFiDevice('wlan9', 'wlan9', dbus.UInt32(DISCONNECTED_DEVICE))
        wifi('wlan0', 'wpa-psk', b'Home')
        wifi('wlan1', 'wpa-eap', ssid)
    elif scenario == 'idle':
        mock.AddWiFiDevice('wlan0', 'wlan0', dbus.UInt32(DISCONNECTED_DEVICE))

print(address, flush=True)
while True:
    signal.pause()
