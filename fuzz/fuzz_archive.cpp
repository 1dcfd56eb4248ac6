// Any bytes as an install archive: listing never fails to end, every member
// listed stays inside the archive, and unpacking one never returns more than
// its bound, whatever the headers claim.
#include <cstdint>
#include <string_view>
#include <vector>

#include "archive/install_archive.h"
#include "check.h"

using namespace korvix;

namespace {

// A member's path as listed stays below the archive's root: not absolute, no
// volume, no ".." part. A name that merely starts with dots is a name.
bool stays_inside(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.front() == '\\' || path.find(':') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto listed = archive::list_members(bytes, "x.lha");
    check_shown(listed);
    if (!listed) return 0;
    KORVIX_CHECK(listed.value().members.size() <= archive::MEMBERS_MAX, "%zu members", listed.value().members.size());
    std::size_t unpacked = 0;
    for (const archive::member& m : listed.value().members) {
        KORVIX_CHECK(stays_inside(m.path), "member '%s'", io::escaped(m.path).c_str());
        if (m.folder || ++unpacked > 8) continue;
        auto got = archive::extract_member(bytes, "x.lha", m);
        check_shown(got);
        if (got) KORVIX_CHECK(got.value().size() <= archive::MEMBER_MAX, "%zu bytes", got.value().size());
    }
    return 0;
}
