/*
 * Turns the command line into a container in memory and puts it on disk, exiting with 0 for
 * success or help, 1 when the file cannot be written and 2 when the arguments cannot be used.
 */
#include "tools/mkimage/ImageBuilder.h"

#include <cstdio>
#include <fstream>
#include <iostream>

int main(int argc, char** argv)
{
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    MkImage::CommandLine commandLine;
    std::string error;
    if (!MkImage::ParseCommandLine(args, commandLine, error))
    {
        std::cerr << "cendra-mkimage: " << error << "\n\n" << MkImage::Usage();
        return 2;
    }
    if (commandLine.help)
    {
        std::cout << MkImage::Usage();
        return 0;
    }

    const std::vector<std::uint8_t> bytes = MkImage::BuildContainer(commandLine.options);
    const MkImage::Options& options = commandLine.options;
    // The cut point can only be judged once the container's size is known, so this argument error
    // comes after the build, but before anything is written.
    if (options.fault == MkImage::Fault::Truncate && bytes.size() != options.truncateTo)
    {
        std::cerr << "cendra-mkimage: truncate=" << options.truncateTo
                  << " is not below the container's " << bytes.size() << " bytes\n";
        return 2;
    }

    // Written beside the target and renamed, so that a build never sees half a container.
    const std::string partial = commandLine.output + ".partial";
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    // The close above flushes the stream, so a full disk shows in its state here and the partial
    // file is removed instead of renamed.
    if (!out || std::rename(partial.c_str(), commandLine.output.c_str()) != 0)
    {
        std::remove(partial.c_str());
        std::cerr << "cendra-mkimage: cannot write " << commandLine.output << "\n";
        return 1;
    }
    return 0;
}
