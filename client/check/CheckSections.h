// The desk check's sections, one function each, run one after the other on the check's
// thread (the service's probe may run on a thread of its own: it touches nothing shared).
// Each returns its measured items; none throws.
#pragma once

#include "client/check/CheckReport.h"
#include "platform/base/RecordingFolder.h"

#include <string>

namespace orvel {

class IDisplayControllers;

// A camera that another program holds, as the camera and the push items say it.
inline constexpr char KCameraInUse[] = "in use by another program";
inline constexpr char KCameraInUseAction[] =
    "close the program that uses the camera (a video call, another camera tool), then check again";

// What the check reads from the settings files, as the client would at start.
struct TCheckContext {
    std::string AppPath;          // the program folder, with a trailing "/"
    std::string UserDataPath;     // the per-user data folder, with a trailing "/"
    std::string RestBaseUrl;      // ver.ini [Setting] RestIP
    std::string ExtraCAFile;      // ver.ini [Setting] CAFile (absolute), or empty
    std::string SavedVideoDevice; // Win.ini [Setting] VideoDevice
    std::string SavedAudioDevice; // Win.ini [Setting] AudioDevice
    std::string SavedVideoDevicePath; // Win.ini [Setting] VideoDevicePath
    std::string SavedAudioDevicePath; // Win.ini [Setting] AudioDevicePath
    std::string RecordingFolder;  // where the push's recordings go, with a trailing "/"
    bool RecordPush = false;      // Win.ini [Setting] RecordPush: the push window's switch
};

// The desktop session, its screens and (on Wayland) the screen-cast portal. Needs the
// application object.
TCheckSection CheckDesktop();
// The browser engine: installed, its version, how it will draw. Needs the application
// object.
TCheckSection CheckBrowser();
// Cameras: formats, the overlay's and the push's choice, a 2-second capture. Needs an
// installed UI dispatcher that the caller's thread pumps (CheckCamera.cpp pumps it).
TCheckSection CheckCameras(const TCheckContext& context);
// Microphones: the sound server, each source, a 1-second capture of the push's one.
TCheckSection CheckMicrophones(const TCheckContext& context);
// Graphics controllers, the vendor rule's encoder and each encoder of the fallback chain
// opened and fed 30 synthetic 1080p pictures.
TCheckSection CheckEncoders(IDisplayControllers& controllers);
// The service's address: reachable, its certificate, the clock against its Date.
TCheckSection CheckService(const TCheckContext& context);
// The program folder: writable or not, ver.ini's mode, free space for an update.
TCheckSection CheckFolder(const TCheckContext& context);
// The recording folder: there or not, writable, its disk's free space (a warning below
// the free space a recording stops at). It makes nothing; no item is needed for a push.
TCheckSection CheckRecording(const TCheckContext& context);
// Its section for a probe's result (split from the probe for the tests).
TCheckSection RecordingSection(const TRecordingFolder& folder, bool recordPush);
// A 5-second screen push with sound to `url`. Needs an installed UI dispatcher that the
// caller's thread pumps.
TCheckSection CheckPush(const TCheckContext& context, const std::string& url);

// The service's probe, on its own (also for the tests).
struct TServiceProbe {
    bool Https = false;
    std::string Host;
    int Port = 0;
    bool Reachable = false;
    std::string ConnectError;
    int ConnectMs = -1;
    // "ok", "expired", "not-yet-valid", "wrong-host", "unknown-ca", "handshake", "other"
    std::string Tls;
    std::string TlsDetail; // OpenSSL's words, or the handshake's error
    std::string Subject, Issuer, NotAfter;
    int HttpStatus = 0;
    bool HaveDate = false;
    long ClockOffsetS = 0; // the server's clock minus ours
};
TServiceProbe ProbeService(const std::string& url, const std::string& extraCAFile, int timeoutMs);
// Items for a probe's result (split from the probe for the tests).
TCheckSection ServiceSection(const std::string& url, const TServiceProbe& probe);

} // namespace orvel
