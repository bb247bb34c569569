// The machine's graphics controllers, for the choice of the H.264 encoder: the PCI
// display devices as sysfs lists them, or a fixed answer for tests and machines
// without sysfs.
//
// Any thread; each List call reads afresh.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orvel {

// A graphics controller as the system reports it.
struct TDisplayController {
    std::string Name;
    bool Available = true; // running (a driver drives it)
};

class IDisplayControllers {
public:
    virtual ~IDisplayControllers() = default;
    // May throw; the caller counts a failing query as no controllers.
    virtual std::vector<TDisplayController> List() = 0;
};

// The PCI display devices (class 0x03) under a sysfs device folder, in address order,
// named by their vendor; available when a driver is bound. A missing folder: none.
class TSysfsDisplayControllers final : public IDisplayControllers {
public:
    explicit TSysfsDisplayControllers(std::string root = "/sys/bus/pci/devices") : FRoot(std::move(root)) {}
    std::vector<TDisplayController> List() override;

private:
    std::string FRoot;
};

// The simulated answer: the controllers given, or a failing query.
class TFixedDisplayControllers final : public IDisplayControllers {
public:
    TFixedDisplayControllers() = default;
    explicit TFixedDisplayControllers(std::vector<TDisplayController> controllers, bool fails = false)
        : Controllers(std::move(controllers)), Fails(fails)
    {
    }
    std::vector<TDisplayController> List() override;

    std::vector<TDisplayController> Controllers;
    bool Fails = false; // List throws std::runtime_error
};

// "<Vendor> display controller [vvvv:dddd]", "Unknown" for a vendor not in the table.
std::string PciDisplayControllerName(uint16_t vendorId, uint16_t deviceId);

} // namespace orvel
