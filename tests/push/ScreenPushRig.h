// A screen push started as the push window starts it, without the window: the encoder
// on a test UI loop and the push job over no graphics controllers (libx264).
#pragma once

#include "core/push/PushJob.h"
#include "platform/base/Dispatcher.h"
#include "platform/encoder/DisplayControllers.h"
#include "platform/encoder/FFEncoder.h"

#include <vector>

namespace orvel::test {

class TNoControllers final : public IDisplayControllers {
public:
    std::vector<TDisplayController> List() override { return {}; }
};

struct TScreenPushRig {
    TScreenPushRig() { Job.InitDevicesAndEncoder({}, {}); }
    // A screen push of the whole desktop to `address`.
    static TPushRequest Request(const std::string& address)
    {
        TPushRequest r;
        r.Kind = TPushKind::Screen;
        r.Address = address;
        return r;
    }

    TManualDispatcher Ui;
    TScopedUiDispatcher UseUi{Ui};
    TFFEncoder Encoder;
    TFFPushEncoder PushEncoder{Encoder};
    TNoControllers Gpus;
    TPushJob Job{PushEncoder, Gpus, "/nonexistent/"};
};

} // namespace orvel::test
