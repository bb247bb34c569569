// The update manifest "Update.xml": one "File" element per file below the root.
//
// Pure functions; any thread.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvel {

// Every failure of an update step that ends the run through the error step.
class TUpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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
    // Optional hex SHA-256 of the file; older manifests lack it. When present the
    // download must match it.
    std::string F_SHA256;
};

using TFilesList = std::vector<TRecFile>;

// Reads the "File" children of the root element in document order; other children of
// the root and unknown children of a "File" are skipped; a later child with a known
// name overwrites an earlier one. Element names are matched exactly. The text of a
// field is the element's text with surrounding blanks removed.
// Throws TUpdateError when the text is not a well-formed XML document.
TFilesList ParseManifest(const std::string& xml);
// The same for a file. Throws TUpdateError when it cannot be read or parsed.
TFilesList ReadManifestFile(const std::filesystem::path& file);

} // namespace orvel
