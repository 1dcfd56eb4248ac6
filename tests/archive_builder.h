#pragma once

// Install archives for the tests: stored (-lh0-) LHA members written here,
// so that names, sizes and checksums can be set as no archiver would; LHA
// with compressed members and ZIP made by the archivers, where installed.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace korvix::test {

struct lha_member {
    std::string name;  // stored as given: ISO-8859-1, parts joined by '/'
    std::vector<std::uint8_t> data;
    std::uint32_t claimed_size = 0;  // the original size in the header when not 0
    bool wrong_crc = false;
    bool wrong_header_sum = false;
    std::string method = "-lh0-";  // another one names a method without packing the data by it
};

// A WHDLoad slave as an AmigaDOS executable of one code hunk: the slave
// structure of this version with ws_name naming `name` (no name when
// empty), and the structure's other fields zero. memory_longword sets both
// memory bits on the hunk's size, which then has a longword of its own.
inline std::vector<std::uint8_t> whdload_slave(const std::string& name, std::uint16_t version = 17,
                                               bool memory_longword = false) {
    std::vector<std::uint8_t> code{0x70, 0xFF, 0x4E, 0x75, 'W', 'H', 'D', 'L', 'O', 'A', 'D', 'S'};
    code.push_back(static_cast<std::uint8_t>(version >> 8));
    code.push_back(static_cast<std::uint8_t>(version));
    code.resize(48, 0);
    if (!name.empty()) {
        code[36] = 0;
        code[37] = static_cast<std::uint8_t>(code.size());
        code.insert(code.end(), name.begin(), name.end());
        code.push_back(0);
    }
    while (code.size() % 4) code.push_back(0);
    std::vector<std::uint8_t> file;
    auto put = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<std::uint8_t>(v >> shift));
    };
    const std::uint32_t longs = static_cast<std::uint32_t>(code.size() / 4);
    put(0x3F3);
    put(0);
    put(1);
    put(0);
    put(0);
    if (memory_longword) {
        put(longs | 0xC0000000);
        put(0x00010001);
    } else {
        put(longs);
    }
    put(0x3E9);
    put(longs);
    file.insert(file.end(), code.begin(), code.end());
    put(0x3F2);  // HUNK_END
    return file;
}

inline std::uint16_t lha_crc16(const std::vector<std::uint8_t>& data) {
    std::uint16_t crc = 0;
    for (std::uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

// Level-0 headers: size, sum, "-lh0-", packed and original size, DOS time,
// attribute, level, name, CRC-16 of the data; the archive ends in a 0 byte.
inline std::vector<std::uint8_t> stored_lha(const std::vector<lha_member>& members) {
    std::vector<std::uint8_t> out;
    auto put32 = [](std::vector<std::uint8_t>& to, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) to.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    for (const lha_member& m : members) {
        std::vector<std::uint8_t> header;
        for (char c : m.method) header.push_back(static_cast<std::uint8_t>(c));
        put32(header, static_cast<std::uint32_t>(m.data.size()));
        put32(header, m.claimed_size ? m.claimed_size : static_cast<std::uint32_t>(m.data.size()));
        put32(header, 0x5A210000);  // 2025-01-01
        header.push_back(0x20);
        header.push_back(0);
        header.push_back(static_cast<std::uint8_t>(m.name.size()));
        for (char c : m.name) header.push_back(static_cast<std::uint8_t>(c));
        const std::uint16_t crc = static_cast<std::uint16_t>(lha_crc16(m.data) ^ (m.wrong_crc ? 0x1234 : 0));
        header.push_back(static_cast<std::uint8_t>(crc));
        header.push_back(static_cast<std::uint8_t>(crc >> 8));
        std::uint8_t sum = 0;
        for (std::uint8_t b : header) sum = static_cast<std::uint8_t>(sum + b);
        out.push_back(static_cast<std::uint8_t>(header.size()));
        out.push_back(static_cast<std::uint8_t>(sum + (m.wrong_header_sum ? 1 : 0)));
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), m.data.begin(), m.data.end());
    }
    out.push_back(0);
    return out;
}

inline bool have_archiver(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command in folder; true when it succeeded.
inline bool run_in(const std::filesystem::path& folder, const std::string& command) {
    return std::system(("cd '" + folder.string() + "' && " + command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace korvix::test
