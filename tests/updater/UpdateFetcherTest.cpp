// One file's attempts against a scripted transfer: how many there are, the waits
// between them (recorded, never waited), and what a refused rest leaves behind.
#include "core/update/UpdateFetcher.h"

#include "core/update/DownloadFile.h"
#include "core/update/UpdateManifest.h"
#include "tests/updater/UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

using namespace orvel;
using namespace orvel::updtest;
using orvel::test::Sha256Hex;
namespace fs = std::filesystem;
using K = TTransferError::TKind;

namespace {

constexpr const char* kValidator = "\"v1\"";

// Serves one file as the update server would: the rest from ResumeFrom when asked
// with the file's validator, else the whole file. Failures[i] is what the i-th Get
// throws instead (nullopt: it serves).
class TScriptedTransfer final : public IUpdateTransfer {
public:
    std::string Content;
    std::vector<std::optional<K>> Failures;
    bool RefuseRest = false; // a ranged request gets 416
    size_t CutAfter = 0;     // above 0: the link drops after this many bytes of the body
    std::vector<uint64_t> AskedFrom; // each Get's ResumeFrom

    void Get(const std::string&, std::ostream& out, const std::function<void(int64_t)>& onWork,
             const TTransferOptions& options) override
    {
        const size_t call = AskedFrom.size();
        AskedFrom.push_back(options.ResumeFrom);
        if (call < Failures.size() && Failures[call])
            throw TTransferError(*Failures[call], "scripted failure");
        if (options.ResumeFrom > 0 && RefuseRest)
            throw TTransferError(K::RangeRefused, "416 Range Not Satisfiable");
        const uint64_t from = options.ResumeFrom > 0 && options.IfRange == kValidator ? options.ResumeFrom : 0;
        if (options.OnReply)
            options.OnReply({from, kValidator});
        const std::string body = Content.substr(from);
        const size_t n = CutAfter > 0 ? std::min(CutAfter, body.size()) : body.size();
        out.write(body.data(), static_cast<std::streamsize>(n));
        onWork(static_cast<int64_t>(n));
        if (n < body.size())
            throw TTransferError(K::Other, "connection closed");
    }
    void Abort() override {}
    bool IsVerified(const std::string&) const override { return true; }
};

class Fetcher : public ::testing::Test {
protected:
    void SetUp() override
    {
        Transfer.Content = std::string(200000, 'a');
        for (size_t i = 0; i < Transfer.Content.size(); i += 7)
            Transfer.Content[i] = static_cast<char>('a' + i % 26);
        fs::create_directories(PartFile.parent_path());
        Limits.RetryWaitMs = 100;
    }

    TFetchRequest Request(bool resumable) const
    {
        TFetchRequest r;
        r.Name = "a.bin";
        r.Address = "https://updates.invalid/upd/orvel/a.bin";
        r.Size = Transfer.Content.size();
        r.Sha256 = Sha256Hex(Transfer.Content);
        if (resumable)
            r.PartFile = PartFile;
        return r;
    }
    // One Fetch with Limits.Tries attempts; the waits it asked for go to Waits.
    void Fetch(bool resumable = true)
    {
        TUpdateFetcher fetcher(Transfer, Limits, [this](int ms) { Waits.push_back(ms); return false; }, {});
        try {
            fetcher.Fetch(Request(resumable), Target);
        } catch (...) {
            Attempts = fetcher.Attempts();
            throw;
        }
        Attempts = fetcher.Attempts();
    }

    TTempDir Tmp;
    fs::path Target = Tmp.Path() / "Update" / "orvel" / "a.bin";
    fs::path PartFile = Tmp.Path() / "partial" / "a.part";
    TScriptedTransfer Transfer;
    TTransferLimits Limits;
    std::vector<int> Waits;
    int Attempts = 0;
};

} // namespace

// Up to three attempts, a longer wait before each; what another attempt cannot mend is
// not attempted again, nor is a download that cannot continue (the manifest).
TEST_F(Fetcher, TriesAgainAtMostThreeTimesAndOnlyWhatMayPass)
{
    struct TCase {
        const char* Name;
        K Kind; // of every attempt's failure
        bool Resumable;
        int Attempts;
    };
    const TCase cases[] = {
        {"the link drops every time", K::Other, true, 3},
        {"every attempt times out", K::TimedOut, true, 3},
        {"not on the server", K::NotFound, true, 1},
        {"another size announced", K::WrongSize, true, 1},
        {"a download that cannot continue", K::Other, false, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Transfer.AskedFrom.clear();
        Transfer.Failures.assign(5, c.Kind);
        Waits.clear();
        try {
            Fetch(c.Resumable);
            ADD_FAILURE() << "fetched";
        } catch (const TTransferError& e) {
            EXPECT_EQ(e.Kind(), c.Kind);
        }
        EXPECT_EQ(Transfer.AskedFrom.size(), static_cast<size_t>(c.Attempts));
        EXPECT_EQ(Attempts, c.Attempts);
        std::vector<int> waits;
        for (int k = 1; k < c.Attempts; ++k)
            waits.push_back(k * Limits.RetryWaitMs);
        EXPECT_EQ(Waits, waits);
        EXPECT_FALSE(fs::exists(Target));
    }
}

// A rest the server refuses is never asked for again: a later attempt, or the next run
// when none is left, asks for the whole file.
TEST_F(Fetcher, ARefusedRestIsNeverAskedForAgain)
{
    const uint64_t half = Transfer.Content.size() / 2;
    for (int tries : {3, 1}) {
        SCOPED_TRACE(tries == 3 ? "attempts left: the next takes the whole file" : "the last attempt: nothing is kept");
        fs::remove(Target);
        // A first run cut half-way keeps the beginning.
        Transfer.RefuseRest = false;
        Transfer.CutAfter = static_cast<size_t>(half);
        Limits.Tries = 1;
        EXPECT_THROW(Fetch(), TTransferError);
        const TFetchRequest r = Request(true);
        ASSERT_EQ(UsablePartialBytes({PartFile, r.Address, *r.Size, r.Sha256}), half);

        Transfer.RefuseRest = true;
        Transfer.CutAfter = 0;
        Transfer.AskedFrom.clear();
        Limits.Tries = tries;
        if (tries > 1) {
            EXPECT_NO_THROW(Fetch());
            EXPECT_EQ(Transfer.AskedFrom, (std::vector<uint64_t>{half, 0}));
            EXPECT_TRUE(ReadFile(Target) == Transfer.Content);
        } else {
            EXPECT_THROW(Fetch(), TTransferError);
            EXPECT_EQ(Transfer.AskedFrom, std::vector<uint64_t>{half});
        }
        EXPECT_FALSE(fs::exists(PartFile));
        EXPECT_FALSE(fs::exists(PartRecordPath(PartFile)));
    }
}
