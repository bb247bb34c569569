// Where the bar (or the full push window) appears in a picture of the pushed part of the
// screen drawn at some size: the place its thumbnail and preview blank, so that a picture
// of the screen never shows a smaller copy of itself.
#include "client/PushBar.h"

#include <QRect>

#include <string>

#include <gtest/gtest.h>

using namespace orvel;

namespace {

std::string Text(const QRect& r)
{
    return r.isEmpty() ? "empty"
                       : std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
                             std::to_string(r.height());
}

TEST(OwnPlaceInPicture, IsTheWindowsPartInThePushedAreaScaledToTheDrawnPicture)
{
    struct {
        const char* What;
        QRect Pushed, Own, Drawn, Want;
    } const cases[] = {
        {"inside an area, drawn at its size off the widget's corner", {101, 50, 640, 360}, {201, 100, 100, 50},
         {10, 20, 640, 360}, {110, 70, 100, 50}},
        {"the bar at the top of the desktop, in the 96 x 54 thumbnail", {0, 0, 1920, 1080}, {690, 0, 540, 58},
         {0, 0, 96, 54}, {34, 0, 28, 3}},
        {"widths and heights scaled apart", {0, 0, 200, 100}, {20, 10, 40, 20}, {0, 0, 100, 100}, {10, 10, 20, 20}},
        {"letterboxed: the picture drawn in the middle", {0, 0, 640, 480}, {0, 0, 640, 58}, {12, 0, 72, 54},
         {12, 0, 72, 7}},
        {"partly on the next monitor: only the pushed one's part", {0, 0, 960, 1080}, {800, 0, 540, 58},
         {0, 0, 480, 540}, {400, 0, 80, 29}},
        {"partly above and left of an area", {100, 100, 400, 300}, {50, 80, 100, 40}, {0, 0, 200, 150},
         {0, 0, 25, 10}},
        {"over the whole area: all of the picture", {101, 50, 640, 360}, {0, 0, 1380, 920}, {0, 0, 320, 180},
         {0, 0, 320, 180}},
        {"a sliver still blanks a whole pixel", {0, 0, 10, 10}, {1, 1, 1, 1}, {0, 0, 3, 3}, {0, 0, 1, 1}},
        {"on the other monitor: nothing", {960, 0, 960, 1080}, {0, 0, 540, 58}, {0, 0, 96, 54}, {}},
        {"the pushed area unknown (one window): nothing", {}, {0, 0, 540, 58}, {0, 0, 96, 54}, {}},
        {"nothing drawn: nothing", {0, 0, 1920, 1080}, {690, 0, 540, 58}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(Text(OwnPlaceInPicture(c.Pushed, c.Own, c.Drawn)), Text(c.Want));
    }
}

} // namespace
