// Size and place of the update prompt: designed at 453×260 for a 1920-pixel-wide screen,
// scaled with the screen width, 10 pixels from the work area's right and bottom edges.
#pragma once

#include <cmath>

namespace orvel {

struct TPromptBounds {
    int Left, Top, Width, Height;
    double Scale;
};

// Nearest integer, halves to even (2.5 → 2, 3.5 → 4).
inline int RoundHalfEven(double v) { return static_cast<int>(std::nearbyint(v)); }

inline constexpr int kPromptLayoutWidth = 413;
inline constexpr int kPromptLayoutHeight = 220;

inline TPromptBounds UpdatePromptBounds(int screenWidth, int workLeft, int workTop, int workWidth, int workHeight)
{
    TPromptBounds b{};
    b.Scale = screenWidth / 1920.0;
    b.Width = RoundHalfEven((kPromptLayoutWidth + 40) * b.Scale);
    b.Height = RoundHalfEven((kPromptLayoutHeight + 40) * b.Scale);
    b.Left = workLeft + workWidth - b.Width - 10;
    b.Top = workTop + workHeight - b.Height - 10;
    return b;
}

} // namespace orvel
