#include "core/update/UpdateManifest.h"

#include "platform/base/AsciiText.h"

#include <pugixml.hpp>

#include <fstream>
#include <sstream>

namespace orvel {

namespace {

// All character data below the element, as the DOM's text of a node gives it.
void CollectText(const pugi::xml_node& node, std::string& out)
{
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            out += child.value();
        else if (child.type() == pugi::node_element)
            CollectText(child, out);
    }
}

std::string* FieldByName(TRecFile& rec, const char* name)
{
    struct TField {
        const char* Name;
        std::string TRecFile::*Member;
    };
    static const TField kFields[] = {
        {"Name", &TRecFile::F_Name},       {"Size", &TRecFile::F_Size}, {"RegType", &TRecFile::F_RegType},
        {"Version", &TRecFile::F_Version}, {"OS", &TRecFile::F_OS},     {"Dest", &TRecFile::F_Dest},
        {"Run", &TRecFile::F_Run},         {"Time", &TRecFile::F_Time}, {"SHA256", &TRecFile::F_SHA256},
    };
    for (const TField& f : kFields)
        if (std::string(name) == f.Name)
            return &(rec.*f.Member);
    return nullptr;
}

} // namespace

TFilesList ParseManifest(const std::string& xml)
{
    pugi::xml_document doc;
    pugi::xml_parse_result result = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
    if (!result)
        throw TUpdateError(std::string("update manifest is not valid XML: ") + result.description() + " at offset " +
                           std::to_string(result.offset));
    pugi::xml_node root = doc.document_element();
    if (!root)
        throw TUpdateError("update manifest has no root element");

    TFilesList list;
    for (const pugi::xml_node& item : root.children()) {
        if (item.type() != pugi::node_element || std::string(item.name()) != "File")
            continue;
        TRecFile rec;
        for (const pugi::xml_node& field : item.children()) {
            if (field.type() != pugi::node_element)
                continue;
            if (std::string* target = FieldByName(rec, field.name())) {
                std::string text;
                CollectText(field, text);
                *target = TrimAscii(text, XmlSpace);
            }
        }
        list.push_back(std::move(rec));
    }
    return list;
}

TFilesList ReadManifestFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw TUpdateError("cannot open update manifest " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw TUpdateError("cannot read update manifest " + file.string());
    return ParseManifest(text.str());
}

} // namespace orvel
