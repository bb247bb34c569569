/*
 * Lists the graphics controllers that sysfs shows and builds a readable name for each from its PCI
 * vendor and device ids. The sysfs query filters the device folders by class code, reads the ids
 * as hex text and passes them to the naming function; the fixed variant returns its preset list or
 * throws. Neither query keeps results between calls.
 */
#include "platform/encoder/DisplayControllers.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace orvel {

std::string PciDisplayControllerName(uint16_t vendorId, uint16_t deviceId)
{
    // Names in the manner of the system's controller names. Deliberately no "Corporation":
    // the vendor rules look for "ATI" anywhere in the name.
    const char* vendor = nullptr;
    switch (vendorId) {
    case 0x10de: vendor = "NVIDIA"; break;
    case 0x1002:
    case 0x1022: vendor = "AMD"; break;
    case 0x8086: vendor = "Intel"; break;
    case 0x1414: vendor = "Microsoft"; break;
    case 0x15ad: vendor = "VMware"; break;
    case 0x1234: vendor = "QEMU"; break;
    case 0x1af4:
    case 0x1b36: vendor = "Red Hat"; break;
    case 0x80ee: vendor = "VirtualBox"; break;
    case 0x102b: vendor = "Matrox"; break;
    case 0x1a03: vendor = "ASPEED"; break;
    default: break;
    }
    char ids[32];
    // Zero padding keeps both ids four digits wide: 0x10de and 0x0a20 give "[10de:0a20]".
    std::snprintf(ids, sizeof ids, "[%04x:%04x]", vendorId, deviceId);
    return (vendor ? std::string(vendor) : std::string("Unknown")) + " display controller " + ids;
}

std::vector<TDisplayController> TSysfsDisplayControllers::List()
{
    namespace fs = std::filesystem;
    // Base 16 also accepts a leading 0x. On failure v keeps its value, so an unreadable id stays
    // 0.
    auto readHex = [](const fs::path& p, unsigned long& v) {
        std::ifstream f(p);
        std::string s;
        if (!(f >> s))
            return false;
        try {
            v = std::stoul(s, nullptr, 16);
        } catch (const std::exception&) {
            return false;
        }
        return true;
    };
    std::vector<fs::path> devices;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(FRoot, ec))
        devices.push_back(e.path());
    // Directory iteration has no defined order; sorting the paths makes the result repeatable.
    std::sort(devices.begin(), devices.end());
    std::vector<TDisplayController> out;
    for (const auto& d : devices) {
        unsigned long cls = 0, vendor = 0, device = 0;
        // The top byte of the 24-bit class code is the base class: 0x030200 >> 16 is 0x03 and
        // passes, 0x040300 gives 0x04 and is skipped.
        if (!readHex(d / "class", cls) || (cls >> 16) != 0x03)
            continue;
        readHex(d / "vendor", vendor);
        readHex(d / "device", device);
        TDisplayController c;
        c.Name = PciDisplayControllerName(static_cast<uint16_t>(vendor), static_cast<uint16_t>(device));
        c.Available = fs::exists(d / "driver", ec);
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<TDisplayController> TFixedDisplayControllers::List()
{
    if (Fails)
        throw std::runtime_error("the display controller query failed");
    return Controllers;
}

} // namespace orvel
