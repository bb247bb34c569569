// Finding a section's item by name in the desk check's tests.
#pragma once

#include "client/check/CheckReport.h"

#include <string>

namespace orvel::test {

// The section's first item of that name; nullptr when it has none.
inline const TCheckItem* ItemNamed(const TCheckSection& s, const std::string& name)
{
    for (const auto& i : s.Items)
        if (i.Name == name)
            return &i;
    return nullptr;
}

} // namespace orvel::test
