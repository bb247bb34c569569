// The update manifest "Update.xml": one "File" element per file below the root.
//
// Pure functions; any thread.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvel {

// Every failure of an update step that ends the run through the error step. The
// message goes to the debug channel; `userText`, when given, is what the window shows
// instead of the general "cannot connect" text. The kind says what failed where a
// caller decides by it (never by the message's words).
class TUpdateError : public std::runtime_error {
public:
    enum class TKind {
        Other,
        DigestMismatch, // a download's SHA-256 is not the manifest's
        StaleManifest,  // a signed manifest older than one already accepted, or expired
    };
    explicit TUpdateError(const std::string& message, std::string userText = {})
        : std::runtime_error(message), FUserText(std::move(userText))
    {
    }
    TUpdateError(TKind kind, const std::string& message, std::string userText = {})
        : std::runtime_error(message), FUserText(std::move(userText)), FKind(kind)
    {
    }
    const std::string& UserText() const { return FUserText; }
    TKind Kind() const { return FKind; }

private:
    std::string FUserText;
    TKind FKind = TKind::Other;
};

// The manifest is a short list; anything longer is refused before it is parsed.
inline constexpr size_t kMaxManifestBytes = 4 * 1024 * 1024;
// Elements nest this deep at most (the list itself needs three levels).
inline constexpr int kMaxManifestDepth = 32;

// One manifest entry. Fields stay empty when their element does not occur.
struct TRecFile {
    std::string F_Name;    // file name: last part of the address and of the stored path
    std::string F_Size;    // size in bytes, decimal
    std::string F_RegType; // kept, no effect
    std::string F_Version; // compared with the installed version as plain text
    std::string F_OS;      // kept, no effect
    std::string F_Dest;    // relative folder, parts separated by "\"
    std::string F_Run;     // "YES" (exactly): start the file after installing
    std::string F_Time;    // kept, no effect
    // Hex SHA-256 of the file: the download must match it. Required for every entry
    // when the manifest is signed; older unsigned manifests may lack it.
    std::string F_SHA256;
};

using TFilesList = std::vector<TRecFile>;

// Reads the "File" children of the root element in document order; other children of
// the root and unknown children of a "File" are skipped; a later child with a known
// name overwrites an earlier one. Element names are matched exactly. The text of a
// field is the element's text with surrounding blanks removed.
// Throws TUpdateError when the text is not a well-formed XML document, is longer than
// kMaxManifestBytes or nests elements deeper than kMaxManifestDepth. Nothing here
// recurses, so no document can exhaust the stack.
TFilesList ParseManifest(const std::string& xml);
// The whole file, at most kMaxManifestBytes. Throws TUpdateError when it cannot be
// read or is longer.
std::string ReadManifestText(const std::filesystem::path& file);
// ReadManifestText, then ParseManifest.
TFilesList ReadManifestFile(const std::filesystem::path& file);

// Refuses (TUpdateError) a list that names one file twice (the same Dest and Name,
// however the separators are written) or whose Name or Dest holds a control character.
void CheckManifestEntries(const TFilesList& list);

} // namespace orvel
