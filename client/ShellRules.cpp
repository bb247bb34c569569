/*
 * Turns saved sizes and web addresses into decisions without touching a window or the browser.
 * Placement centres a saved size by means of banker's rounding, or falls back to the whole work
 * area. The permission decision compares two parsed origins, so its strictness rests on what
 * ParseOrigin rejects.
 */
#include "client/ShellRules.h"

#include "platform/base/AsciiText.h"

#include <algorithm>
#include <cctype>

namespace orvel {

int32_t HalveToEven(int64_t v)
{
    // Plain division rounds towards zero, so negatives need their own branch: -3 gives q = -2 with
    // 1 left over, and -2 is even and stays; 7 gives q = 3, which is odd and becomes 4.
    int64_t q = v >= 0 ? v / 2 : -((-v + 1) / 2); // floor(v / 2)
    if (v - 2 * q == 0)
        return int32_t(q);
    // Exactly q + 0.5: the even neighbour wins.
    return int32_t(q % 2 == 0 ? q : q + 1);
}

TPlacement ComputePlacement(const TRect& workArea, int32_t savedWidth, int32_t savedHeight)
{
    TPlacement p;
    // A size that cannot be a window (a damaged Win.ini) counts as no saved size.
    if (savedWidth <= 0 || savedHeight <= 0) {
        p.Bounds = workArea;
        p.Maximized = true;
        return p;
    }
    // Only the height is cut. On a 1920 wide work area a saved width of 1280 starts 320 in, while
    // 2000 starts at -40 and overhangs both sides equally.
    const int32_t height = std::min(savedHeight, workArea.Height);
    p.Bounds.Width = savedWidth;
    p.Bounds.Height = height;
    p.Bounds.Top = workArea.Top + HalveToEven(int64_t(workArea.Height) - height);
    p.Bounds.Left = workArea.Left + HalveToEven(int64_t(workArea.Width) - savedWidth);
    return p;
}

double PanelScale(int32_t screenWidth) { return screenWidth / 1920.0; }

namespace {

int32_t DefaultPort(const std::string& scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return -1;
}
} // namespace

std::optional<TOrigin> ParseOrigin(const std::string& url)
{
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0)
        return std::nullopt;
    TOrigin o;
    o.Scheme = ToLowerAscii(url.substr(0, colon));
    for (char c : o.Scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    // This turns away "about:blank", and also "localhost:8080", whose host is read as a scheme.
    if (url.compare(colon, 3, "://") != 0)
        return std::nullopt;
    const size_t start = colon + 3;
    const size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // User information goes before the port is split off because it may hold a colon itself:
    // "user:pw@host:8080" becomes "host:8080". The last '@' ends it.
    if (size_t at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);

    std::string host = authority;
    std::string port;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        host = authority.substr(0, close + 1);
        std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return std::nullopt;
            port = rest.substr(1);
        }
    } else if (size_t c = authority.rfind(':'); c != std::string::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
        // Only a bracketed IPv6 address holds a colon; "a:b:443" names no host, and
        // reading it as host "a:b" would give an origin that cannot be written back.
        if (host.find(':') != std::string::npos)
            return std::nullopt;
    }
    if (host.empty())
        return std::nullopt;
    o.Host = ToLowerAscii(host);
    if (port.empty()) {
        o.Port = DefaultPort(o.Scheme);
    } else {
        // Five digits at most keep std::stoi from throwing on overflow; 99999 still gets through
        // and fails the range check below.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        o.Port = std::stoi(port);
        if (o.Port > 65535)
            return std::nullopt;
    }
    return o;
}

bool SameOrigin(const std::string& a, const std::string& b)
{
    auto oa = ParseOrigin(a);
    auto ob = ParseOrigin(b);
    // An address that does not parse matches nothing, not even itself.
    return oa && ob && *oa == *ob;
}

TPermissionState DecidePermission(TPermissionKind kind, const std::string& requestUri, const std::string& openUrl)
{
    if ((kind == TPermissionKind::Microphone || kind == TPermissionKind::Camera) &&
        SameOrigin(requestUri, openUrl))
        return TPermissionState::Allow;
    return TPermissionState::Default;
}

} // namespace orvel
