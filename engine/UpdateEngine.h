#pragma once

#include <cstdint>

class IProgress;

// The driver that carries the instrument through an OS update. It checks the embedded OS image
// and keeps the image's version and build for the comparison after an update.
// Every operation is called on the GUI thread.
class CUpdateEngine
{
public:
    // The progress sink is the main window; it is not owned and outlives the engine.
    explicit CUpdateEngine(IProgress* progress);
    CUpdateEngine(const CUpdateEngine&) = delete;
    CUpdateEngine& operator=(const CUpdateEngine&) = delete;

    // Checks the container table, the OS BinFile header and every section checksum. On success
    // keeps the image's version and build and shows its version text; on failure reports the error
    // through the progress sink and changes nothing. The bytes are read, never kept or copied.
    bool ValidateResource(const std::uint8_t* data, std::uint32_t length);

    // 0xFFFF until an image has been validated.
    std::uint32_t GetImageVersion() const { return m_imageVersion; }
    std::uint32_t GetImageBuild() const { return m_imageBuild; }

private:
    IProgress* m_progress;
    std::uint32_t m_imageVersion = 0xFFFF;
    std::uint32_t m_imageBuild = 0xFFFF;
};
