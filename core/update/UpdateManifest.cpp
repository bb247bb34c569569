/*
 * Turns manifest bytes into TRecFile records, with each refusal thrown as TUpdateError.
 * ReadManifestText supplies the text, and ParseManifest checks its length, builds the DOM, checks
 * the depth and only then copies fields. CheckManifestEntries is a separate pass that neither
 * function runs, so a caller that relies on unique, printable paths must run it on the finished
 * list. The functions share no state.
 */
#include "core/update/UpdateManifest.h"

#include "platform/base/AsciiText.h"

#include <pugixml.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace orvel {

namespace {

// Walks the whole document without recursion (a hostile file may nest a million
// elements); true as soon as some node lies deeper than the limit.
bool NestsTooDeep(const pugi::xml_document& doc)
{
    // Depth counts nodes, not just elements: in a root/File/Name document the root is 1, File 2,
    // Name 3 and the text inside Name 4.
    pugi::xml_node n = doc.first_child();
    int depth = 1;
    while (n) {
        if (depth > kMaxManifestDepth)
            return true;
        if (pugi::xml_node child = n.first_child()) {
            n = child;
            ++depth;
            continue;
        }
        // Climbs until some ancestor has a sibling left to visit. Depth 0 means the climb has
        // reached the document node itself, so the whole tree has been seen.
        while (!n.next_sibling()) {
            n = n.parent();
            if (--depth == 0)
                return false;
        }
        n = n.next_sibling();
    }
    return false;
}

// All character data below the element, as the DOM's text of a node gives it: depth
// first in document order, walked without recursion, since a manifest nests elements as
// deep as its sender likes.
void CollectText(const pugi::xml_node& field, std::string& out)
{
    pugi::xml_node n = field.first_child();
    while (n) {
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata)
            out += n.value();
        // An element without children is not entered; it falls through to the sibling step and
        // adds nothing.
        if (n.type() == pugi::node_element && n.first_child()) {
            n = n.first_child();
            continue;
        }
        // The climb must stop at the field itself. Going on to its siblings would append the text
        // of the next fields to this one.
        while (n != field && !n.next_sibling())
            n = n.parent();
        if (n == field)
            break;
        n = n.next_sibling();
    }
}

// Returns a pointer into rec, usable only while rec lives, or null for an unknown element name,
// which ParseManifest takes as "skip this child".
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
    if (xml.size() > kMaxManifestBytes)
        throw TUpdateError("update manifest is larger than " + std::to_string(kMaxManifestBytes) + " bytes");
    pugi::xml_document doc;
    // parse_default keeps CDATA sections as nodes of their own, which is why CollectText looks for
    // two node types.
    pugi::xml_parse_result result = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
    if (!result)
        throw TUpdateError(std::string("update manifest is not valid XML: ") + result.description() + " at offset " +
                           std::to_string(result.offset));
    if (NestsTooDeep(doc))
        throw TUpdateError("update manifest nests elements deeper than " + std::to_string(kMaxManifestDepth) +
                           " levels");
    pugi::xml_node root = doc.document_element();
    if (!root)
        throw TUpdateError("update manifest has no root element");

    TFilesList list;
    // The root's own name is not checked, and a "File" nested deeper than the root's direct
    // children is not found.
    for (const pugi::xml_node& item : root.children()) {
        if (item.type() != pugi::node_element || std::string(item.name()) != "File")
            continue;
        TRecFile rec;
        for (const pugi::xml_node& field : item.children()) {
            if (field.type() != pugi::node_element)
                continue;
            // Assignment replaces the earlier value, so a later empty element with the same name
            // clears the field.
            if (std::string* target = FieldByName(rec, field.name())) {
                std::string text;
                CollectText(field, text);
                *target = TrimAscii(text, XmlSpace);
            }
        }
        // A record is added even when fields are missing; nothing is validated at this point.
        list.push_back(std::move(rec));
    }
    return list;
}

std::string ReadManifestText(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw TUpdateError("cannot open update manifest " + file.string());
    // One byte more than the limit is asked for: a file of exactly 4194304 bytes passes, while a
    // longer one fills the extra byte and is refused without reading the rest.
    std::string text(kMaxManifestBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets eofbit and failbit, which is the normal case, so only
    // badbit counts as an error.
    if (in.bad())
        throw TUpdateError("cannot read update manifest " + file.string());
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxManifestBytes)
        throw TUpdateError("update manifest is larger than " + std::to_string(kMaxManifestBytes) + " bytes");
    return text;
}

TFilesList ReadManifestFile(const std::filesystem::path& file) { return ParseManifest(ReadManifestText(file)); }

void CheckManifestEntries(const TFilesList& list)
{
    // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 names, are not
    // mistaken for control characters.
    auto hasControl = [](const std::string& s) {
        for (unsigned char c : s)
            if (c < 0x20 || c == 0x7F)
                return true;
        return false;
    };
    auto asPath = [](std::string s) {
        for (char& c : s)
            if (c == '\\')
                c = '/';
        return std::filesystem::path(s);
    };
    std::set<std::string> seen;
    for (const TRecFile& e : list) {
        if (hasControl(e.F_Name) || hasControl(e.F_Dest))
            throw TUpdateError("update manifest names a file with a control character");
        // Normalizing is purely textual and touches no disk. Dest "a\.\b" with Name "x" and Dest
        // "a/b" with Name "x" both give the key "a/b/x".
        std::string key = (asPath(e.F_Dest) / asPath(e.F_Name)).lexically_normal().generic_string();
        if (!seen.insert(key).second)
            throw TUpdateError("update manifest lists " + key + " more than once");
    }
}

} // namespace orvel
