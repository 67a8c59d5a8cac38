'''PackageKit for python3-dbusmock, after the interface files of Debian's
packagekit package (org.freedesktop.PackageKit.xml and
org.freedesktop.PackageKit.Transaction.xml): the root object with its
properties and CreateTransaction, the offline interface, and transactions
that answer GetUpdates, RefreshCache and UpdatePackages with the signals the
daemon sends (Package, ErrorCode, RequireRestart, Finished, Destroy).

Parameters (JSON):
  updates        [[info, package_id, summary], ...] listed by GetUpdates
  updates_later  what GetUpdates lists from its second call on (default: updates)
  fail_download  package ids whose download fails
  fail_install   true: an installation fails
  restart        a package id whose installation needs a system restart
  errors         {method: [error_code, details]}: that method fails so
  refuse         [method, ...]: calling it is refused by PackageKit's policy
  delay_ms       the signals follow the call after this long
  silent         [method, ...]: that method's transaction never ends
  distro         DistroId ("debian;12;x86_64")
  prepared       package ids of an offline update prepared and triggered
'''

import dbus
from gi.repository import GLib
from dbusmock import mockobject

BUS_NAME = 'org.freedesktop.PackageKit'
MAIN_OBJ = '/org/freedesktop/PackageKit'
MAIN_IFACE = 'org.freedesktop.PackageKit'
OFFLINE_IFACE = 'org.freedesktop.PackageKit.Offline'
TRANSACTION_IFACE = 'org.freedesktop.PackageKit.Transaction'
SYSTEM_BUS = True

# pk-enum numbers
INFO_DOWNLOADING, INFO_UPDATING, INFO_FINISHED = 10, 11, 18
EXIT_SUCCESS, EXIT_FAILED = 1, 2
ERROR_PACKAGE_DOWNLOAD_FAILED, ERROR_TRANSACTION_ERROR = 10, 16
RESTART_SYSTEM = 4
FLAG_ONLY_DOWNLOAD = 1 << 3


def load(mock, parameters):
    mock.scenario = parameters
    mock.serial = 0
    mock.searches = 0
    prepared = parameters.get('prepared', [])
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        'VersionMajor': dbus.UInt32(1),
        'VersionMinor': dbus.UInt32(2),
        'VersionMicro': dbus.UInt32(6),
        'BackendName': 'mock',
        'BackendDescription': 'test',
        'BackendAuthor': 'test',
        'Roles': dbus.UInt64(0),
        'Groups': dbus.UInt64(0),
        'Filters': dbus.UInt64(0),
        'MimeTypes': dbus.Array([], signature='s'),
        'Locked': False,
        'NetworkState': dbus.UInt32(2),
        'DistroId': parameters.get('distro', 'debian;12;x86_64'),
    }, signature='sv'))
    mock.AddProperties(OFFLINE_IFACE, dbus.Dictionary({
        'UpdatePrepared': bool(prepared),
        'UpdateTriggered': bool(prepared),
        'UpgradePrepared': False,
        'UpgradeTriggered': False,
        'TriggerAction': 'reboot',
    }, signature='sv'))
    mock.AddMethod(OFFLINE_IFACE, 'GetPrepared', '', 'as', 'ret = %r' % list(prepared))
    mock.AddMethod(MAIN_IFACE, 'CreateTransaction', '', 'o', create_transaction)


def create_transaction(main):
    main.serial += 1
    path = '/%d_mock' % main.serial
    main.AddObject(path, TRANSACTION_IFACE, {
        'Role': dbus.UInt32(0), 'Status': dbus.UInt32(1), 'Percentage': dbus.UInt32(101),
        'AllowCancel': True, 'Uid': dbus.UInt32(0),
    }, [])
    transaction = mockobject.objects[path]
    for name, signature in (('GetUpdates', 't'), ('RefreshCache', 'b'), ('UpdatePackages', 'tas')):
        transaction.AddMethod(TRANSACTION_IFACE, name, signature, '',
                              lambda self, *args, name=name: answer(main, self, name, args))
    transaction.AddMethod(TRANSACTION_IFACE, 'Cancel', '', '', '')
    return dbus.ObjectPath(path)


def answer(main, transaction, method, args):
    scenario = main.scenario
    if method in scenario.get('refuse', []):
        raise dbus.exceptions.DBusException(
            'Not allowed', name='org.freedesktop.PackageKit.Transaction.RefusedByPolicy')
    signals = []
    exit_code = EXIT_SUCCESS
    error = scenario.get('errors', {}).get(method)
    if error:
        signals.append(('ErrorCode', 'us', [dbus.UInt32(error[0]), error[1]]))
        exit_code = EXIT_FAILED
    elif method == 'GetUpdates':
        main.searches += 1
        listed = scenario.get('updates', [])
        if main.searches > 1:
            listed = scenario.get('updates_later', listed)
        for info, package_id, summary in listed:
            signals.append(('Package', 'uss', [dbus.UInt32(info), package_id, summary]))
    elif method == 'UpdatePackages':
        flags, ids = args
        if flags & FLAG_ONLY_DOWNLOAD:
            failing = [i for i in ids if i in scenario.get('fail_download', [])]
            if failing:
                signals.append(('ErrorCode', 'us', [dbus.UInt32(ERROR_PACKAGE_DOWNLOAD_FAILED),
                                                    'could not fetch ' + failing[0]]))
                exit_code = EXIT_FAILED
            else:
                signals += [('Package', 'uss', [dbus.UInt32(INFO_DOWNLOADING), i, '']) for i in ids]
        elif scenario.get('fail_install'):
            signals.append(('ErrorCode', 'us', [dbus.UInt32(ERROR_TRANSACTION_ERROR), 'dpkg failed']))
            exit_code = EXIT_FAILED
        else:
            for i in ids:
                signals.append(('Package', 'uss', [dbus.UInt32(INFO_UPDATING), i, '']))
                if i == scenario.get('restart'):
                    signals.append(('RequireRestart', 'us', [dbus.UInt32(RESTART_SYSTEM), i]))
                signals.append(('Package', 'uss', [dbus.UInt32(INFO_FINISHED), i, '']))
    signals.append(('Finished', 'uu', [dbus.UInt32(exit_code), dbus.UInt32(5)]))
    signals.append(('Destroy', '', []))

    def send():
        for name, signature, values in signals:
            transaction.EmitSignal(TRANSACTION_IFACE, name, signature, values)
        return False

    if method in scenario.get('silent', []):
        return
    # After the reply, as the daemon does.
    GLib.timeout_add(int(scenario.get('delay_ms', 0)), send)
