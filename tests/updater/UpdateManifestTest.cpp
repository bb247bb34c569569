/*
 * Checks how manifest XML becomes a list of file entries and which manifests are refused.
 * ParseManifest works on text in memory and ReadManifestFile on a file; CheckManifestEntries then
 * judges a finished list, so its test builds entries directly without XML. Refusals at each stage
 * are expected as TUpdateError. The shape tests generate their XML in loops, because the depths
 * and sizes they need are too large to write out.
 */
#include "core/update/UpdateManifest.h"

#include "tests/updater/UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

using namespace orvel;

namespace {

// Name|Version|Dest|Run of each entry, enough to tell the fixtures apart.
std::vector<std::string> Brief(const TFilesList& list)
{
    // An empty field keeps its place between the bars: an entry with only name a and version 3
    // gives a|3||.
    std::vector<std::string> out;
    for (const TRecFile& r : list)
        out.push_back(r.F_Name + "|" + r.F_Version + "|" + r.F_Dest + "|" + r.F_Run);
    return out;
}

} // namespace

TEST(Manifest, ReadsFileElementsOfTheRoot)
{
    struct TCase {
        const char* Name;
        const char* Xml;
        std::vector<std::string> Entries;
    };
    // The root's name does not matter, but File and its children must match in case: in the
    // case-sensitive example the file element gives no entry and the lower-case name is skipped,
    // leaving z. White space around a value is trimmed, so the indented a.bin compares equal to
    // the plain one.
    const TCase cases[] = {
        {"comment and other element before the files",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Update><!-- built 2024 --><Info>x</Info>"
         "<File><Name>a.bin</Name><Version>2.0.0.1</Version><Dest>orvel</Dest></File></Update>",
         {"a.bin|2.0.0.1|orvel|"}},
        {"unknown child element ignored",
         "<Root><File><Name>a.bin</Name><Colour>red</Colour><Run>YES</Run></File></Root>",
         {"a.bin|||YES"}},
        {"a repeated child overwrites",
         "<Root><File><Version>1</Version><Name>a</Name><Version>2</Version></File></Root>",
         {"a|2||"}},
        {"empty Dest stays empty",
         "<Root><File><Name>a</Name><Dest></Dest><Version>3</Version></File><File><Name>b</Name><Dest/></File></Root>",
         {"a|3||", "b|||"}},
        {"names are case-sensitive",
         "<Root><file><Name>x</Name></file><File><name>y</name><Name>z</Name></File></Root>",
         {"z|||"}},
        {"pretty-printed text and CDATA",
         "<Root>\n  <File>\n    <Name>\n      a.bin\n    </Name>\n    <Run><![CDATA[YES]]></Run>\n  </File>\n</Root>",
         {"a.bin|||YES"}},
        {"no File element", "<Root><Other/></Root>", {}},
        {"UTF-8 names", "<R><File><Name>说明.txt</Name><Dest>orvel\\文档</Dest></File></R>", {"说明.txt||orvel\\文档|"}},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(Brief(ParseManifest(c.Xml)), c.Entries) << c.Name;
}

TEST(Manifest, KeepsEveryField)
{
    // Every value is kept as text, the size included, and the digest keeps its mixed case.
    auto list = ParseManifest("<Update><File><Name>OrvelTeacher</Name><Size>1234</Size><RegType>0</RegType>"
                              "<Version>2.0.0.3</Version><OS>linux</OS><Dest>orvel</Dest><Run>NO</Run>"
                              "<Time>2024-05-01</Time><SHA256>AbC1</SHA256></File></Update>");
    ASSERT_EQ(list.size(), 1u);
    const TRecFile& r = list[0];
    EXPECT_EQ(r.F_Name, "OrvelTeacher");
    EXPECT_EQ(r.F_Size, "1234");
    EXPECT_EQ(r.F_RegType, "0");
    EXPECT_EQ(r.F_Version, "2.0.0.3");
    EXPECT_EQ(r.F_OS, "linux");
    EXPECT_EQ(r.F_Dest, "orvel");
    EXPECT_EQ(r.F_Run, "NO");
    EXPECT_EQ(r.F_Time, "2024-05-01");
    EXPECT_EQ(r.F_SHA256, "AbC1");
}

TEST(Manifest, DeeplyNestedFieldIsRefusedWithoutRunningOutOfStack)
{
    // Far deeper than a thread's stack would take one call per level: a clear error.
    const int depth = 400000;
    std::string xml = "<U><File><Name>";
    for (int i = 0; i < depth; ++i)
        xml += "<a>";
    xml += "deep.bin";
    for (int i = 0; i < depth; ++i)
        xml += "</a>";
    // The extra b element follows the deep chain inside the same Name, and all tags are closed, so
    // the text is well-formed and bad syntax cannot be the reason for the error.
    xml += "<b>!</b></Name><Version>2</Version></File></U>";
    EXPECT_THROW(ParseManifest(xml), TUpdateError);
}

TEST(Manifest, MalformedTextIsAnError)
{
    // The third text has a complete File but never closes Update: it must throw rather than return
    // the entry read so far. Empty text throws too, unlike a well-formed root without files, which
    // gives an empty list.
    for (const char* xml : {"", "not xml at all", "<Update><File><Name>a</Name></File>", "<a></b>",
                            "<Update><File><Name>a</Nam></File></Update>"})
        EXPECT_THROW(ParseManifest(xml), TUpdateError) << xml;
}

TEST(Manifest, FileThatCannotBeReadIsAnError)
{
    updtest::TTempDir dir;
    EXPECT_THROW(ReadManifestFile(dir.Path() / "Update.xml"), TUpdateError);
    updtest::WriteFile(dir.Path() / "Update.xml", "<U><File><Name>a</Name></File></U>");
    EXPECT_EQ(ReadManifestFile(dir.Path() / "Update.xml").size(), 1u);
}

namespace {
// Wraps inner in depth elements, so Nested(2, "x") gives <a><a>x</a></a>.
std::string Nested(int depth, const std::string& inner)
{
    std::string xml;
    for (int i = 0; i < depth; ++i)
        xml += "<a>";
    xml += inner;
    for (int i = 0; i < depth; ++i)
        xml += "</a>";
    return xml;
}
} // namespace

// A hostile manifest must fail with an error, never exhaust the stack or memory.
TEST(Manifest, HostileShapesAreRefused)
{
    const std::string file = "<File><Name>a</Name></File>";
    // 1,000,000 levels: far beyond what a recursive walk survives on any stack.
    EXPECT_THROW(ParseManifest("<U>" + Nested(1000000, "") + file + "</U>"), TUpdateError);
    EXPECT_THROW(ParseManifest("<U><File><Name>" + Nested(100000, "x") + "</Name></File></U>"), TUpdateError);
    // The deepest accepted: root, File, Name and elements inside the Name up to the limit.
    EXPECT_EQ(ParseManifest("<U><File><Name>" + Nested(kMaxManifestDepth - 4, "deep") + "</Name></File></U>").at(0).F_Name,
              "deep");
    // Root, File and Name add three levels, so this reaches kMaxManifestDepth + 1, while the
    // accepted text above comes to kMaxManifestDepth - 1.
    EXPECT_THROW(ParseManifest("<U><File><Name>" + Nested(kMaxManifestDepth - 2, "deep") + "</Name></File></U>"),
                 TUpdateError);
    // The blanks in the comment alone use up kMaxManifestBytes, so the tags around them push the
    // text over the limit. It is otherwise shallow and well-formed with one valid entry, which
    // leaves size as the reason to refuse it, both from memory and from disk below.
    std::string huge = "<U>" + file + "<!--" + std::string(kMaxManifestBytes, ' ') + "--></U>";
    EXPECT_THROW(ParseManifest(huge), TUpdateError);
    updtest::TTempDir dir;
    updtest::WriteFile(dir.Path() / "Update.xml", huge);
    EXPECT_THROW(ReadManifestFile(dir.Path() / "Update.xml"), TUpdateError);
}

TEST(Manifest, EntriesNamingOneFileTwiceOrHoldingControlCharactersAreRefused)
{
    auto entry = [](const std::string& name, const std::string& dest) {
        TRecFile r;
        r.F_Name = name;
        r.F_Dest = dest;
        return r;
    };
    struct TCase {
        const char* Name;
        TFilesList List;
        bool Accepted;
    };
    // Two entries clash when folder and name together lead to the same path, after both separators
    // are treated alike and empty parts dropped. Folder orvel with name sub\a and folder orvel\sub
    // with name a both mean orvel/sub/a. A repeated name alone is fine: the first case uses a in
    // three different folders.
    const TCase cases[] = {
        {"distinct files", {entry("a", "orvel"), entry("b", "orvel"), entry("a", "orvel\\sub"), entry("a", "")}, true},
        {"names differ only in case (two files here)", {entry("a", "orvel"), entry("A", "orvel")}, true},
        {"same pair twice", {entry("a", "orvel"), entry("a", "orvel")}, false},
        {"same file, other separators", {entry("a", "orvel\\sub"), entry("a", "orvel/sub/")}, false},
        {"same file, folder in the name", {entry("sub\\a", "orvel"), entry("a", "orvel\\sub")}, false},
        {"same file, empty part", {entry("a", "orvel\\\\sub"), entry("a", "orvel\\sub")}, false},
        {"line break in a name", {entry("a\nb", "orvel")}, false},
        {"tab in a folder", {entry("a", "orvel\t")}, false},
        {"DEL in a name", {entry("a\x7f", "orvel")}, false},
    };
    for (const TCase& c : cases) {
        if (c.Accepted)
            EXPECT_NO_THROW(CheckManifestEntries(c.List)) << c.Name;
        else
            EXPECT_THROW(CheckManifestEntries(c.List), TUpdateError) << c.Name;
    }
}
