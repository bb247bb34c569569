#include "core/startup/JsonText.h"

namespace orvel {

std::string JsonTextForm(const nlohmann::json& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::string:
        return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
        return value.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        return value.dump();
    default:
        return {};
    }
}

std::string JsonMemberText(const nlohmann::json& object, const char* name)
{
    if (!object.is_object())
        return {};
    auto it = object.find(name);
    return it == object.end() ? std::string() : JsonTextForm(*it);
}

nlohmann::json ParseJsonOrDiscard(const std::string& text)
{
    // The parser takes a NUL byte for the end of the text, so "[1]\0x" would pass as
    // "[1]"; JSON text never holds a raw NUL (not even inside a string).
    if (text.find('\0') != std::string::npos)
        return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

} // namespace orvel
