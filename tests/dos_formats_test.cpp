// DOSBox Pure's record of changes and the save zip's rewriting, on small
// texts and zips built here.
#include <gtest/gtest.h>

#include <cstdlib>

#include "archive/file_mods.h"
#include "archive/install_archive.h"
#include "archive/zip_writer.h"

using namespace korvix;
using namespace korvix::archive;

namespace {

// Seven lines go in and six come out, because the blank one is not kept. Three targets remain:
// LEVELS.DAT is named twice and its later DELETE overrules the rename, while the rename without a
// source and the unknown SOMETHING line name no target.
TEST(parse_file_mods, lines_as_dosbox_pure_reads_them) {
    const file_mods mods = parse_file_mods(
        "DELETE|GAME\\HALLFAME.LST\r\n"
        "REDIRECTFILE|game\\levels.dat|GAME\\LEVELS.OLD  \n"  // a bare LF, lower case, trailing blanks
        "REDIRECTDIR|SAVES|OLDSAVES\r\n"
        "\r\n"
        "REDIRECTFILE|GAME\\NOSOURCE.DAT|\r\n"  // a rename without its old path means nothing
        "SOMETHING|ELSE\r\n"
        "DELETE|GAME\\LEVELS.DAT");  // the last line for a target wins, with or without its line break
    EXPECT_EQ(mods.lines.size(), 6u);
    ASSERT_EQ(mods.by_target.size(), 3u);
    EXPECT_EQ(mods.by_target.at("GAME/HALLFAME.LST").what, file_mod::kind::deleted);
    EXPECT_EQ(mods.by_target.at("SAVES").what, file_mod::kind::renamed_folder);
    EXPECT_EQ(mods.by_target.at("SAVES").source, "OLDSAVES");
    EXPECT_EQ(mods.by_target.at("GAME/LEVELS.DAT").what, file_mod::kind::deleted);
    // line_targets runs beside lines, one place for each: a line without meaning keeps its place
    // with an empty target, and an overruled line keeps its own, so a later rewrite can find both.
    EXPECT_EQ(mods.line_targets, (std::vector<std::string>{"GAME/HALLFAME.LST", "GAME/LEVELS.DAT", "SAVES", "", "",
                                                           "GAME/LEVELS.DAT"}));
    EXPECT_EQ(parse_file_mods("REDIRECTFILE|A\\B|C\\D").by_target.at("A/B").source, "C/D");
}

TEST(file_mods_without, leaves_out_the_lines_of_written_files_and_keeps_the_rest_as_they_were) {
    const file_mods mods = parse_file_mods("DELETE|GAME\\A\r\nREDIRECTFILE|GAME\\B|GAME\\C\r\nODD LINE\r\n");
    EXPECT_EQ(file_mods_without(mods, {"GAME/B"}), "DELETE|GAME\\A\r\nODD LINE\r\n");
    // With nothing written the text comes back byte for byte, even the line that could not be
    // understood.
    EXPECT_EQ(file_mods_without(mods, {}), "DELETE|GAME\\A\r\nREDIRECTFILE|GAME\\B|GAME\\C\r\nODD LINE\r\n");
    // Targets are compared in one letter case, so x and X are the same file and both lines go.
    EXPECT_EQ(file_mods_without(parse_file_mods("DELETE|X\r\nREDIRECTFILE|x|Y\r\n"), {"X"}), "")
        << "every line of a target goes, not only the one that counts";
}

io::bytes bytes_of(const std::string& text) { return io::bytes(text.begin(), text.end()); }

// Kept entries come first, in their order, then the new ones; a dropped
// entry is matched ignoring case. Each is read back as libarchive lists it.
TEST(rewrite_zip, keeps_entries_drops_the_replaced_and_adds_the_new) {
    if (!can_read_archives()) GTEST_SKIP() << "built without libarchive";
    const std::vector<zip_entry> first{{"GAME/PLAYER.LST", bytes_of("old players"), 1'000'000'000},
                                       {"GAME/NOTES.TXT", bytes_of("notes"), 981'173'106}};
    // Rewriting empty input keeps nothing and so makes a fresh zip out of the new entries alone.
    auto made = rewrite_zip({}, "s.zip", {}, first);
    ASSERT_TRUE(made) << made.error().message;
    const std::vector<zip_entry> second{{"GAME/PLAYER.LST", bytes_of("new players"), 1'700'000'000}};
    // The old PLAYER.LST has to be named here to go; the new entry then takes its place at the
    // end, which moves NOTES.TXT up to the front.
    auto rewritten = rewrite_zip(made.value(), "s.zip", {"game/player.lst"}, second);
    ASSERT_TRUE(rewritten) << rewritten.error().message;

    auto listed = list_members(rewritten.value(), "s.zip");
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed.value().members.size(), 2u);
    EXPECT_EQ(listed.value().members[0].path, "GAME/NOTES.TXT");
    EXPECT_EQ(listed.value().members[1].path, "GAME/PLAYER.LST");
    for (const auto& [m, text] : {std::pair{listed.value().members[0], "notes"}, {listed.value().members[1], "new players"}}) {
        auto data = extract_member(rewritten.value(), "s.zip", m);
        ASSERT_TRUE(data) << data.error().message;
        EXPECT_EQ(data.value(), bytes_of(text)) << m.path;
    }
}

TEST(rewrite_zip, refuses_a_damaged_zip_by_name) {
    if (!can_read_archives()) GTEST_SKIP() << "built without libarchive";
    auto made = rewrite_zip({}, "s.zip", {}, std::vector<zip_entry>{{"A", io::bytes(5000, 7), 0}, {"B", io::bytes(9, 1), 0}});
    ASSERT_TRUE(made);
    // The cut needs a zip of at least 2000 bytes, which the 5000-byte entry provides as long as
    // the writer does not shrink it. The central directory stands at a zip's end, so the cut loses
    // it.
    io::bytes cut(made.value().begin(), made.value().begin() + 2000);
    auto rewritten = rewrite_zip(cut, "s.zip", {}, {});
    ASSERT_FALSE(rewritten);
    // Searching backwards from position 0 can match only at the very start, so the message must
    // begin with the file's name.
    EXPECT_EQ(rewritten.error().message.rfind("'s.zip' ", 0), 0u) << rewritten.error().message;
}

}  // namespace
