// The machine's hardware as the posture engine reports it: a device inventory
// (BIOS, memory, logical disks, USB devices, network printers, processor) for
// the hardware-inventory check, and a classification of the logical disks for
// the disk-encryption check. Every value is a text under a fixed report key.
#pragma once

#include <list>
#include <map>
#include <set>
#include <string>

#include "libcommoncpp/WMIInterface.h"
#include "libposture/LogicalDiskInfo.h"

struct InventoryItem {
    std::string name;
    std::string category;  // "BIOS", "CPU", "Memory", "Disk", "USB" or "NetworkDevice"
    std::string id;        // the device's identifier where it has one
    std::map<std::string, WmiValue> attributes;

    // The hardware check's order: category, then id (bytes).
    bool operator<(const InventoryItem& other) const {
        return category != other.category ? category < other.category : id < other.id;
    }
};

class IDeviceInventory {
public:
    // Appends the items of every reader; always 0.
    virtual int GetDeviceInventory(std::list<InventoryItem>& items) = 0;
    // Inserts one record per classified logical disk; 0, or 1 when the disk
    // query failed.
    virtual int GetDiskInventory(std::set<LogicalDiskInfo>& disks) = 0;
    virtual ~IDeviceInventory() = default;
};

// A new inventory with its connection made (a failed connection still gives
// an object, whose readers then fail). The caller deletes it.
IDeviceInventory* CreateDeviceInventory();

class CDeviceInventoryWin : public IDeviceInventory {
public:
    CDeviceInventoryWin() = default;
    // Closes the process-wide processor-load sampler.
    ~CDeviceInventoryWin() override;

    int GetDeviceInventory(std::list<InventoryItem>& items) override;
    int GetDiskInventory(std::set<LogicalDiskInfo>& disks) override;

    // The readers: 0, or -1 with nothing appended by the failing step.
    int getBIOSInfo(std::list<InventoryItem>& items);
    int getMemoryInfo(std::list<InventoryItem>& items);
    int getDiskInfo(std::list<InventoryItem>& items);
    int getUSBInfo(std::list<InventoryItem>& items);
    int getNWPrintersInfo(std::list<InventoryItem>& items);
    int getCPUInfo(std::list<InventoryItem>& items);

private:
    WMIInterface m_wmi;
};

// The processor load of the whole machine between two samples, process-wide:
// initCPUUsage takes the first sample (nothing when already open),
// getCPUUsage the next and answers the busy share in percent as "%f" text.
// A failure closes the sampler so that the next inventory opens it afresh.
int initCPUUsage();
int getCPUUsage(std::string& percent);
void closeCPUUsage();

// Decimal text to "%f" text: bytes to GiB (times 2^-30), MHz to GHz.
std::string convertBytesToGB(const std::string& bytes);
std::string convertMHzToGHz(const std::string& mhz);

// The report key of a property name; "Unknown Tag" for one without.
std::string getKovaKey(const std::string& property);
// Names of the decimal DriveType and MemoryType codes.
std::string getDriveTypeName(const std::string& code);
std::string getMemoryTypeName(const std::string& code);
// The device type of a device-class GUID (compared exactly), "Unknown" for
// any other class.
std::string getDeviceClassType(const std::string& class_guid);
