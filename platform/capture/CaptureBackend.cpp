// The one place where the capture backend is chosen, and the calls every consumer shares.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/capture/MergedCapture.h"
#include "platform/capture/SimCapture.h"

namespace orvel {

namespace {

// Guards GBackend. It is not re-entrant and is held while the default backend is created, so code
// that runs during that creation must not ask for the current backend.
std::mutex GBackendLock;
std::shared_ptr<ICaptureBackend> GBackend;

std::shared_ptr<ICaptureBackend> CreateDefaultCaptureBackend()
{
    const char* sim = std::getenv("ORVEL_SIM_DEVICES");
    // An empty variable counts as not set.
    if (sim && *sim) {
        std::string error;
        auto b = TSimCaptureBackend::FromFile(sim, error);
        if (!b) {
            // A broken test setting must not silently turn into real hardware.
            std::fprintf(stderr, "ORVEL_SIM_DEVICES: %s; no capture devices\n", error.c_str());
            return std::make_shared<TSimCaptureBackend>();
        }
        if (!b->SystemDevices)
            return b;
        // The virtual devices join the system's, after them.
        return std::make_shared<TMergedCaptureBackend>(
            std::vector<std::shared_ptr<ICaptureBackend>>{CreateSystemCaptureBackend(), b});
    }
    return CreateSystemCaptureBackend();
}

} // namespace

std::shared_ptr<ICaptureBackend> CaptureBackendPtr()
{
    std::lock_guard<std::mutex> g(GBackendLock);
    if (!GBackend)
        GBackend = CreateDefaultCaptureBackend();
    return GBackend;
}

// The reference holds no share in the backend, so it is good only while that backend stays
// installed. Code that must outlast a swap keeps the CaptureBackendPtr() result, as
// OpenDeviceByName does.
ICaptureBackend& CaptureBackend() { return *CaptureBackendPtr(); }

// If this drops the last share in the old backend, its destructor runs under the lock and must not
// ask for the current backend.
void SetCaptureBackend(std::shared_ptr<ICaptureBackend> backend)
{
    std::lock_guard<std::mutex> g(GBackendLock);
    GBackend = std::move(backend);
}

// Saves the pointer as it is, null included: if no backend was chosen yet, the destructor puts
// null back and the next CaptureBackendPtr() makes the choice. Nested scopes have to end in
// reverse order, or an older backend comes back too late.
TScopedCaptureBackend::TScopedCaptureBackend(std::shared_ptr<ICaptureBackend> b)
{
    std::lock_guard<std::mutex> g(GBackendLock);
    FPrevious = GBackend;
    GBackend = std::move(b);
}

TScopedCaptureBackend::~TScopedCaptureBackend()
{
    std::lock_guard<std::mutex> g(GBackendLock);
    GBackend = std::move(FPrevious);
}

std::vector<std::string> EnumDeviceNames(TCaptureKind kind)
{
    std::vector<TCaptureDeviceInfo> devices;
    std::vector<std::string> names;
    CaptureBackend().ListDevices(kind, devices);
    for (auto& d : devices)
        names.push_back(d.Name);
    return names;
}

// Names may repeat: if two devices share the name and the first fails to open, the second is
// tried. When both fail, the error is the second one's.
std::shared_ptr<ICaptureDevice> OpenDeviceByName(TCaptureKind kind, const std::string& name, TCaptureError& error)
{
    std::shared_ptr<ICaptureBackend> backend = CaptureBackendPtr();
    std::vector<TCaptureDeviceInfo> devices;
    error = backend->ListDevices(kind, devices);
    if (error)
        return nullptr;
    error = {TCaptureErrc::NotFound, "no device named " + name};
    for (auto& d : devices) {
        if (d.Name != name)
            continue;
        // A device of the right name that does not open is passed over.
        TCaptureError why;
        if (auto dev = backend->OpenDevice(d, why))
            return dev;
        error = why;
    }
    return nullptr;
}

} // namespace orvel
