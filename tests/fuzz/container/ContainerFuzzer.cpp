// Arbitrary bytes as the embedded OS image: the check must never read outside them, and its
// answer must agree with what it reported.

#include "engine/BinFile.h"
#include "engine/IProgress.h"
#include "engine/UpdateEngine.h"

#include <cstdint>
#include <cstdlib>
#include <vector>
#include <wx/init.h>

namespace
{

class CCountingProgress : public IProgress
{
public:
    int versionTexts = 0;
    std::vector<wxString> errors;

    void SetProgress(int) override { std::abort(); }
    void ShowMessage(const wxString& text) override { errors.push_back(text); }
    void SetStatusText(const wxString& text) override { errors.push_back(text); }
    void SetOSVersionText(const wxString&) override { ++versionTexts; }
    void EnableUpdate(bool) override { std::abort(); }
    void SetInstrumentInfo(const wxString&) override { std::abort(); }
};

void Require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

// The engine is a toolkit timer, which needs the toolkit set up once for the whole run.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    static wxInitializer toolkit;
    return toolkit.IsOk() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > UINT32_MAX)
        return 0;
    const auto length = static_cast<std::uint32_t>(size);

    CCountingProgress progress;
    CUpdateEngine engine(&progress, nullptr);
    if (engine.ValidateResource(data, length))
    {
        Require(progress.versionTexts == 1 && progress.errors.empty());
        Require(engine.GetImageVersion() <= 0xFFFF && engine.GetImageBuild() <= 0xFFFF);
    }
    else
    {
        Require(progress.versionTexts == 0 && progress.errors.size() == 2);
        Require(progress.errors[0] == progress.errors[1]);
        Require(engine.GetImageVersion() == 0xFFFF && engine.GetImageBuild() == 0xFFFF);
    }

    // The same bytes read as a BinFile directly reach the section bounds without first needing a
    // valid table.
    const CBinFile bin(data, length);
    if (bin.IsValid())
        Require(bin.FindCode() != CBinFile::kNoCode && bin.GetSectionCount() <= 16);
    return 0;
}
