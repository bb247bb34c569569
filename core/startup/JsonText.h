// The "text form" of a JSON value, as the page messages and the version reply are read:
// a string gives its content, a number the text of the number, true/false "true"/"false",
// null "null", and an object or array gives empty text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace orvel {

std::string JsonTextForm(const nlohmann::json& value);

// The text form of member `name` of `object`; empty when the member is missing.
std::string JsonMemberText(const nlohmann::json& object, const char* name);

// Parses `text`; nullopt-like empty result (is_discarded) when it is not JSON (a text
// holding a NUL byte is not).
nlohmann::json ParseJsonOrDiscard(const std::string& text);

} // namespace orvel
