// The facts about the machine that every request to the policy server
// carries: device identifier, host name, addresses, operating system and
// domains. Each query fills the caller's text (getIpAndMacList appends);
// only the build and architecture texts are kept between calls.
#pragma once

#include <string>

class SystemInfo {
public:
    // The product runtime's device identifier; 0, or -1.
    static int GetUDID(std::string& udid);
    // 0, or the system's error code (the text untouched).
    static int getHostName(std::string& name);
    // Parallel lists, comma-separated: each IPv4 and IPv6 address of every
    // adapter but the loopback, with its adapter's MAC in upper case (the
    // first real adapter's MAC stands in for adapters without one and for VPN
    // adapters); an adapter without address gives "0.0.0.0" unless its MAC is
    // that stand-in. Always 0.
    static int getIpAndMacList(std::string& ipList, std::string& macList);
    // "WINDOWS"; 0.
    static int getOSType(std::string& type);
    // "1.<platform>.<product type>.<major>.<minor>.<product>" and, on major
    // version 5, a seventh field; 0, or -1 when the machine presents no version.
    static int getOSVersion(std::string& version);
    static int getOSBuild(std::string& build);
    // The processor architecture number (0 x86, 5 ARM, 9 x64, 12 ARM64).
    static int getOSArch(std::string& arch);
    // "n/a" when the machine gives nothing.
    static void getComputerDomain(std::string& domain);
    static void getUserDomain(std::string& domain);
    static void getComputerName(std::string& name);
    static void getLoggedOnUserName(std::string& name);
};
