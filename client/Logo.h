// The product logo, drawn in code so the program carries no picture file.
#pragma once

#include <QImage>

namespace orvel {

// A square picture of the logo, `size` pixels wide, on a transparent background.
QImage RenderLogo(int size = 512);

} // namespace orvel
