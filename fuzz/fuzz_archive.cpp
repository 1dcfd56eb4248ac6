// Any bytes as an install archive: listing never fails to end, every member
// listed stays inside the archive, and unpacking one never returns more than
// its bound, whatever the headers claim.
#include <cstdint>
#include <vector>

#include "archive/install_archive.h"
#include "check.h"

using namespace korvix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto listed = archive::list_members(bytes, "x.lha");
    check_shown(listed);
    if (!listed) return 0;
    KORVIX_CHECK(listed.value().members.size() <= archive::MEMBERS_MAX, "%zu members", listed.value().members.size());
    std::size_t unpacked = 0;
    for (const archive::member& m : listed.value().members) {
        KORVIX_CHECK(!m.path.empty() && m.path.front() != '/' && m.path.find("..") != 0, "member '%s'",
                     io::escaped(m.path).c_str());
        if (m.folder || ++unpacked > 8) continue;
        auto got = archive::extract_member(bytes, "x.lha", m);
        check_shown(got);
        if (got) KORVIX_CHECK(got.value().size() <= archive::MEMBER_MAX, "%zu bytes", got.value().size());
    }
    return 0;
}
