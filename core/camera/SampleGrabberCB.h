// The buffer callback that an open installs in the sample grabber: forwards every frame
// to the frame pipeline on the platform's streaming thread.
//
// Created by the graph session's open with the connected size; the grabber holds the only
// lasting reference, which ends when the teardown resets the callback.
#pragma once

#include "core/camera/FramePipeline.h"
#include "platform/capture/Capture.h"

namespace orvel {

class TSampleGrabberCB final : public ISampleGrabberCB {
public:
    TSampleGrabberCB(TFramePipeline* frames, int32_t width, int32_t height)
        : FFrames(frames), FWidth(width), FHeight(height)
    {
    }
    HRESULT SampleCB(double, void*) override { return S_OK; }
    HRESULT BufferCB(double, uint8_t* buffer, long bufferLen) override
    {
        // The length guards the frame path against short buffers; nothing here may fail
        // the graph, so the result is always S_OK.
        if (buffer)
            FFrames->DoFrame(FWidth, FHeight, buffer, bufferLen);
        return S_OK;
    }

private:
    TFramePipeline* FFrames;
    int32_t FWidth;
    int32_t FHeight;
};

} // namespace orvel
