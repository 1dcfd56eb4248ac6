// Builds an Amiga floppy image holding the files of a folder, for trying
// korvix on an image and for tests that need one made outside korvix:
//   make_image OUT DOS_TYPE BLOCKS FOLDER [INNER]
// DOS_TYPE 0-5 (0 OFS, 1 FFS, 2 and 3 with INTL), BLOCKS 1760 (DD) or 3520
// (HD), INNER a folder on the disk to put the files in (the root without it).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image_builder.h"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: make_image OUT DOS_TYPE BLOCKS FOLDER [INNER]\n");
        return 2;
    }
    namespace fs = std::filesystem;
    const auto dos_type = static_cast<std::uint8_t>(std::atoi(argv[2]));
    const auto blocks = static_cast<std::uint64_t>(std::atoll(argv[3]));
    korvix::image_builder::image disk(dos_type, blocks);
    std::uint32_t folder = disk.root();
    if (argc > 5) folder = disk.add_folder(folder, argv[5]);

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(argv[4])) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in), {}};
        disk.add_file(folder, file.filename().string(), data);
    }
    const std::vector<std::uint8_t> bytes = disk.bytes();
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return out ? 0 : 1;
}
