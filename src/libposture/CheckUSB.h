// The USB storage condition (category 11): it passes when no volume of the
// machine lies on a USB storage device. It is the dynamic condition: besides
// the scan made when its requirement is checked, it can listen for devices
// that arrive and report a USB storage volume to its requirement at once.
//
// Listening is shared by every listening check of the process: one listener
// thread reads the kernel's device events (a NETLINK_KOBJECT_UEVENT socket)
// and watches the mount table, and signals the arrival event, which the
// posture thread's event loop waits on; there the arrival handler scans the
// volumes again. Everything but the event belongs to the posture thread.
#pragma once

#include <list>
#include <string>

#include "libposture/Check.h"

class CheckUSB : public Check {
public:
    CheckUSB();
    // Stops listening for this check; the listener ends with the last one.
    ~CheckUSB() override;

    bool isDynamic() override;
    // With a dynamic callback set it starts listening, else it scans.
    int doCheck() override;

    // 1 when no volume is on the USB bus, else 0; the USB volumes found are
    // kept in usbDrives().
    int checkUSBStatic();
    // 1 when this check listens (a listener that runs already is shared),
    // 0 when the listener could not be set up.
    int startUSBDynamic();

    // The volumes (mount points) that the last scan found on the USB bus.
    static const std::list<std::string>& usbDrives();
};
