// Any bytes as a DOSBox Pure save zip: rewriting it never fails to end and,
// for a zip that lists whole, gives one that lists whole with the new entry
// last;
// any bytes as its FILEMODS.DBP: every target keyed has its line, and
// leaving out every target leaves only the lines that name none.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>
#include <vector>

#include "archive/file_mods.h"
#include "archive/install_archive.h"
#include "archive/zip_writer.h"
#include "check.h"

using namespace korvix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const archive::file_mods mods = archive::parse_file_mods(std::string_view(reinterpret_cast<const char*>(data), size));
    std::set<std::string> all;
    KORVIX_CHECK(mods.line_targets.size() == mods.lines.size(), "%zu lines", mods.lines.size());
    for (const auto& [target, mod] : mods.by_target) {
        KORVIX_CHECK(std::count(mods.line_targets.begin(), mods.line_targets.end(), target), "'%s'",
                     io::escaped(target).c_str());
        all.insert(target);
    }
    const std::string left = archive::file_mods_without(mods, all);
    KORVIX_CHECK(archive::parse_file_mods(left).by_target.empty(), "%zu bytes left", left.size());

    const std::vector<archive::zip_entry> added{{"GAME/PLAYER.LST", io::bytes(64, 1), 1'700'000'000}};
    auto rewritten = archive::rewrite_zip(bytes, "s.zip", {"GAME/HALLFAME.LST"}, added);
    check_shown(rewritten);
    // A save zip is rewritten only once it has listed whole.
    auto before = archive::list_members(bytes, "s.zip");
    if (!rewritten || (!bytes.empty() && (!before || before.value().cut_short))) return 0;
    auto listed = archive::list_members(rewritten.value(), "s.zip");
    KORVIX_CHECK(listed && !listed.value().members.empty() && !listed.value().cut_short, "the new zip lists: %s",
                 !listed ? listed.error().message.c_str()
                 : listed.value().cut_short ? listed.value().cut_short->message.c_str() : "no members");
    KORVIX_CHECK(listed.value().members.back().path == "GAME/PLAYER.LST", "'%s' last",
                 io::escaped(listed.value().members.back().path).c_str());
    return 0;
}
