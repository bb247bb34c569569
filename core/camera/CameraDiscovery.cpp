// Device and format discovery: cameras by display name, formats by their position in the
// output pin's media-type list, and the session's format store.
#include "core/camera/CameraSession.h"
#include "core/camera/DirectShowCamera.h"
#include "platform/base/DebugOut.h"

namespace orvel {

std::vector<std::string> TCameraSession::EnumDevices() { return EnumDeviceNames(CLSID_VideoInputDeviceCategory); }

std::shared_ptr<IBaseFilter> TCameraSession::FindDevice(const std::string& deviceName, bool raise)
{
    std::shared_ptr<ICaptureBackend> backend = CaptureBackendPtr();
    if (!backend) {
        if (raise)
            throw ECameraError("无法创建设备枚举器");
        return nullptr;
    }
    std::shared_ptr<IEnumMoniker> e;
    HRESULT hr = backend->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, e);
    if (Failed(hr)) {
        if (raise)
            throw ECameraError("无法枚举视频输入设备");
        return nullptr;
    }
    if (hr != S_OK || !e) {
        if (raise)
            throw ECameraError("没有可用的视频输入设备");
        return nullptr;
    }
    for (std::shared_ptr<IMoniker> m; e->Next(m) == S_OK && m; m.reset()) {
        std::shared_ptr<IPropertyBag> bag;
        std::string name;
        if (Failed(m->BindToStorage(bag)) || !bag || Failed(bag->Read("FriendlyName", name)) || name != deviceName)
            continue;
        std::shared_ptr<IBaseFilter> filter;
        if (Succeeded(m->BindToFilter(filter)) && filter)
            return filter;
        // A moniker with the right name that does not bind is passed over.
    }
    if (raise)
        throw ECameraError(Format("未找到摄像头设备：%s", deviceName.c_str()));
    return nullptr;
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

    std::shared_ptr<IBaseFilter> filter = FindDevice(deviceName, false);
    if (!filter)
        return result;
    TPinList pins(filter);
    if (pins.Count() > 0) {
        int pinIndex = pins.FirstOutput();
        if (pinIndex < 0)
            pinIndex = 0;
        TEnumMediaType types(pins.Items(pinIndex));
        auto fill = [&](int i, const TBitmapInfoHeader& bmi, int64_t avg) {
            TCameraFormat f;
            f.Width = bmi.biWidth;
            f.Height = AbsHeight(bmi.biHeight);
            f.Description = types.MediaDescription(i);
            f.MediaTypeIndex = i;
            f.FrameRate = avg > 0 ? 10000000.0 / double(avg) : 30.0;
            f.SubType = CameraSubTypeName(types.Items(i).SubType);
            result.push_back(f);
        };
        for (int i = 0; i < types.Count(); ++i) {
            TVideoInfoHeader vih;
            if (ReadVideoInfo(types.Items(i), vih))
                fill(i, vih.bmiHeader, vih.AvgTimePerFrame);
        }
        if (result.empty()) {
            for (int i = 0; i < types.Count(); ++i) {
                TVideoInfoHeader2 vih2;
                if (ReadVideoInfo2(types.Items(i), vih2))
                    fill(i, vih2.bmiHeader, vih2.AvgTimePerFrame);
            }
            if (!result.empty())
                OutputDebug("该设备仅提供 VideoInfo2 格式，已按 VideoInfo2 解析");
        }
    }
    FFormats.Set({deviceName, result});
    return result;
}

} // namespace orvel
