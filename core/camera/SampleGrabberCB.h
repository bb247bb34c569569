// The buffer callback that an open installs in the sample grabber: forwards every frame
// to the camera's DoFrame on the platform's streaming thread.
//
// Created by StartByFormat (open worker) with the connected size; the grabber holds the
// only lasting reference, which ends when the teardown resets the callback.
#pragma once

#include "core/camera/DirectShowCamera.h"
#include "platform/capture/Capture.h"

namespace orvel {

class TSampleGrabberCB final : public ISampleGrabberCB {
public:
    TSampleGrabberCB(TDirectShowCamera* camera, int32_t width, int32_t height)
        : FCamera(camera), FWidth(width), FHeight(height)
    {
    }
    HRESULT SampleCB(double, void*) override { return S_OK; }
    HRESULT BufferCB(double, uint8_t* buffer, long bufferLen) override
    {
        // The length guards the frame path against short buffers; nothing here may fail
        // the graph, so the result is always S_OK.
        if (FCamera && buffer)
            FCamera->DoFrame(FWidth, FHeight, buffer, bufferLen);
        return S_OK;
    }

private:
    TDirectShowCamera* FCamera;
    int32_t FWidth;
    int32_t FHeight;
};

} // namespace orvel
