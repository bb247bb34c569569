#include "platform/capture/V4l2Capture.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace orvel {

namespace {

struct TV4l2Node {
    std::string Path;
    std::string Card;
};

class TV4l2Bag final : public IPropertyBag {
public:
    explicit TV4l2Bag(TV4l2Node n) : FNode(std::move(n)) {}
    HRESULT Read(const std::string& name, std::string& value) override
    {
        if (name == "FriendlyName")
            value = FNode.Card;
        else if (name == "DevicePath")
            value = FNode.Path;
        else
            return E_INVALIDARG;
        return S_OK;
    }

private:
    TV4l2Node FNode;
};

class TV4l2Moniker final : public IMoniker {
public:
    explicit TV4l2Moniker(TV4l2Node n) : FNode(std::move(n)) {}
    HRESULT BindToStorage(std::shared_ptr<IPropertyBag>& bag) override
    {
        bag = std::make_shared<TV4l2Bag>(FNode);
        return S_OK;
    }
    HRESULT BindToFilter(std::shared_ptr<IBaseFilter>&) override { return E_NOTIMPL; }

private:
    TV4l2Node FNode;
};

class TV4l2EnumMoniker final : public IEnumMoniker {
public:
    explicit TV4l2EnumMoniker(std::vector<TV4l2Node> n) : FNodes(std::move(n)) {}
    HRESULT Next(std::shared_ptr<IMoniker>& m) override
    {
        if (FPos >= FNodes.size()) {
            m.reset();
            return S_FALSE;
        }
        m = std::make_shared<TV4l2Moniker>(FNodes[FPos++]);
        return S_OK;
    }

private:
    std::vector<TV4l2Node> FNodes;
    size_t FPos = 0;
};

} // namespace

TV4l2CaptureBackend::TV4l2CaptureBackend(std::string devDir) : FDevDir(std::move(devDir)) {}

HRESULT TV4l2CaptureBackend::CreateClassEnumerator(const TGuid& category, std::shared_ptr<IEnumMoniker>& e)
{
    e.reset();
    if (category == CLSID_AudioInputDeviceCategory)
        return S_FALSE;
    if (!(category == CLSID_VideoInputDeviceCategory))
        return E_INVALIDARG;
    std::vector<std::string> paths;
    std::error_code ec;
    for (auto& entry : std::filesystem::directory_iterator(FDevDir, ec)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("video", 0) == 0)
            paths.push_back(entry.path().string());
    }
    // Node order: video0, video1, ..., video10.
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::vector<TV4l2Node> nodes;
    for (auto& p : paths) {
        int fd = ::open(p.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        v4l2_capability cap{};
        if (::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
            uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
            if (caps & V4L2_CAP_VIDEO_CAPTURE)
                nodes.push_back({p, std::string(reinterpret_cast<const char*>(cap.card))});
        }
        ::close(fd);
    }
    if (nodes.empty())
        return S_FALSE;
    e = std::make_shared<TV4l2EnumMoniker>(std::move(nodes));
    return S_OK;
}

} // namespace orvel
