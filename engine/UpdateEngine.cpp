#include "engine/UpdateEngine.h"

#include "engine/BinFile.h"
#include "engine/CabFile.h"
#include "engine/FormatVersion.h"
#include "engine/IProgress.h"

namespace
{

void ReportError(IProgress* progress, const wxString& text)
{
    progress->SetStatusText(text);
    progress->ShowMessage(text);
}

} // namespace

CUpdateEngine::CUpdateEngine(IProgress* progress) : m_progress(progress) {}

bool CUpdateEngine::ValidateResource(const std::uint8_t* data, std::uint32_t length)
{
    const CCabFile cab(data, length);
    if (!cab.IsValid())
    {
        ReportError(m_progress, "ERROR: Resource CAB-file does not validate.");
        return false;
    }
    if (cab.GetOffset(0) == 0)
    {
        ReportError(m_progress, "ERROR: Resource CAB-file parse error.");
        return false;
    }
    const CBinFile bin(cab.GetData() + cab.GetOffset(0), cab.GetSize(0));
    if (!bin.IsValid())
    {
        ReportError(m_progress, "ERROR: OS BinFile seems broken. Checksum does not match.");
        return false;
    }
    m_imageVersion = bin.GetVersion();
    m_imageBuild = bin.GetBuild();
    m_progress->SetOSVersionText(FormatVersion(bin.GetVersion(), bin.GetBuild()));
    return true;
}
