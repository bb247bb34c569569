// Device and format discovery: cameras by name, formats by their position in the
// device's format list, and the session's format store.
#include "core/camera/CameraSession.h"
#include "platform/base/DebugOut.h"

#include <algorithm>

namespace orvel {

std::vector<std::string> TCameraSession::EnumDevices()
{
    std::vector<TCaptureDeviceInfo> devices;
    if (FBackend->ListDevices(TCaptureKind::Video, devices))
        return {};
    std::vector<std::string> names;
    for (const auto& d : devices)
        names.push_back(d.Name);
    return names;
}

std::shared_ptr<ICaptureDevice> TCameraSession::FindDevice(const std::string& deviceName, bool raise)
{
    std::vector<TCaptureDeviceInfo> devices;
    if (FBackend->ListDevices(TCaptureKind::Video, devices)) {
        if (raise)
            throw ECameraError("无法枚举视频输入设备");
        return nullptr;
    }
    if (devices.empty()) {
        if (raise)
            throw ECameraError("没有可用的视频输入设备");
        return nullptr;
    }
    // A device path (as the push names a camera) finds that device only: two cameras of
    // one model share their name.
    const bool byPath = std::any_of(devices.begin(), devices.end(), [&](const auto& d) { return d.Path == deviceName; });
    for (const auto& d : devices) {
        if ((byPath ? d.Path : d.Name) != deviceName)
            continue;
        TCaptureError error;
        if (auto device = FBackend->OpenDevice(d, error))
            return device;
        // A device with the right name that does not open is passed over.
    }
    if (raise)
        throw ECameraError(Format("未找到摄像头设备：%s", deviceName.c_str()));
    return nullptr;
}

std::string TCameraSession::SpokenName(const std::string& deviceName)
{
    // The user knows a camera by its name, also where it is opened by its path.
    std::vector<TCaptureDeviceInfo> devices;
    if (!FBackend->ListDevices(TCaptureKind::Video, devices))
        for (const auto& d : devices)
            if (d.Path == deviceName)
                return d.Name;
    return deviceName;
}

TCameraFormatArray TCameraSession::EnumFormats(const std::string& deviceName)
{
    {
        TFormatStore store = FFormats.Get();
        if (deviceName == store.DeviceName && !store.Formats.empty())
            return store.Formats;
        FFormats.Set({});
    }
    TCameraFormatArray result;
    std::shared_ptr<ICaptureDevice> device = FindDevice(deviceName, false);
    if (!device)
        return result;
    const std::vector<TCaptureFormat>& formats = device->Formats();
    for (size_t i = 0; i < formats.size(); ++i) {
        const TCaptureFormat& c = formats[i];
        if (c.SampleRate != 0 || c.Width <= 0 || c.Height <= 0)
            continue; // not a picture format; its index stays taken
        TCameraFormat f;
        f.Width = c.Width;
        f.Height = c.Height;
        f.Description = c.Description();
        f.FormatIndex = static_cast<int32_t>(i);
        f.FrameRate = c.FrameRate();
        f.PixelFormat = c.PixelFormat;
        result.push_back(f);
    }
    FFormats.Set({deviceName, result});
    return result;
}

} // namespace orvel
