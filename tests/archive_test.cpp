// The install archive read as bytes in memory: members listed and unpacked
// as the independent readers see them, and every refusal naming the archive
// and the member.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "archive/install_archive.h"
#include "archive/whdload_slave.h"
#include "archive_builder.h"

using namespace korvix;
using namespace korvix::test;
namespace fs = std::filesystem;

namespace {

using bytes = std::vector<std::uint8_t>;

// The bytes depend on position and seed, so misplaced or swapped data shows in a comparison. i *
// 131 alone repeats after 256 bytes; i / 251 shifts the pattern as it goes: with seed 1, byte 0 is
// 17 and byte 256 is 18.
bytes patterned(std::size_t size, unsigned seed) {
    bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 131 + seed * 17 + i / 251) & 0xFF);
    return data;
}

bytes file_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    return bytes(s.begin(), s.end());
}

// The missing parent folders are made first, since opening a stream creates none. The stream is a
// temporary, closed when the statement ends, so an archiver run afterwards sees the whole file.
void write_file(const fs::path& file, const bytes& data) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                static_cast<std::streamsize>(data.size()));
}

// The pointer leads into listing.members, so the listing has to outlive it and stay unchanged.
// With two members of one path the first is returned; with none, nullptr.
const archive::member* named(const archive::listing& listing, const std::string& path) {
    for (const archive::member& m : listing.members) {
        if (m.path == path) return &m;
    }
    return nullptr;
}

class install_archive : public testing::Test {
protected:
    void SetUp() override {
        // Skipping here leaves root empty, and TearDown still runs after a skipped SetUp, which is
        // why it tests root before removing anything.
        if (!archive::can_read_archives()) GTEST_SKIP() << "built without libarchive";
        std::string name = "/tmp/korvix-archive-XXXXXX";
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        root = name;
    }
    void TearDown() override {
        if (!root.empty()) fs::remove_all(root);
    }
    fs::path root;
};

// WHDLoad names an install's save folder after ws_name when it is given no
// SaveDir; a slave too old to have one, or bytes that are no slave, name
// nothing.
TEST(whdload_slave, its_name_is_read_from_the_structure_in_its_code_hunk) {
    using archive::slave_name;
    // Here the hunk header takes 8 longwords, so the code starts at byte 32 of the file, and the
    // name lies at offset 48 of the code, right after the structure.
    EXPECT_EQ(slave_name(whdload_slave("Zeza Deluxe")), "Zeza Deluxe");
    // Version 10 is the lowest here that gives a name. The extra memory longword moves the code
    // from byte 32 to 36, which a reader with a fixed header size would miss. The literal is split
    // because \xC9 would otherwise take the following d as another hex digit.
    EXPECT_EQ(slave_name(whdload_slave("Zeza \xC9" "dition", 10, true)), "Zeza \xC9" "dition");
    EXPECT_EQ(slave_name(whdload_slave("Zeza", 9)), std::nullopt);
    // With no name the pointer at offset 36 stays zero, which has to read as no name, not as text
    // at the start of the structure.
    EXPECT_EQ(slave_name(whdload_slave("")), std::nullopt);
    std::vector<std::uint8_t> cut = whdload_slave("Zeza");
    // 40 bytes keep the header and 8 bytes of code, so the hunk is shorter than the table states.
    cut.resize(40);
    EXPECT_EQ(slave_name(cut), std::nullopt);
    std::vector<std::uint8_t> not_code = whdload_slave("Zeza");
    // Byte 27 is the low byte of the seventh longword, turning the hunk type 0x3E9 into 0x3EA.
    not_code[27] = 0xEA;  // HUNK_DATA
    EXPECT_EQ(slave_name(not_code), std::nullopt);
    std::vector<std::uint8_t> far = whdload_slave("Zeza");
    // The 16-bit pointer changes from 0x0030 to 0x7F30, or 32560, while the hunk has 56 bytes.
    far[32 + 36] = 0x7F;  // ws_name past the hunk, which starts after 8 longwords
    EXPECT_EQ(slave_name(far), std::nullopt);
    EXPECT_EQ(slave_name(std::vector<std::uint8_t>(600, 0)), std::nullopt);
    // A hunk table claiming more hunks than the file could hold is not walked.
    std::vector<std::uint8_t> huge = whdload_slave("Zeza");
    // Byte 16 is the top byte of the fifth longword, the number of the last hunk, which becomes
    // 0x7F000000.
    huge[16] = 0x7F;
    EXPECT_EQ(slave_name(huge), std::nullopt);
}

TEST(recognise_archive, by_the_first_bytes_alone) {
    // The heads are built with an explicit length, because a literal read as a C string would end
    // at its first zero byte, as in the boot block. An LHA method needs 7 bytes: 2 for header size
    // and checksum, 5 for the method.
    struct {
        const char* shows;
        std::string head;
        std::optional<archive::archive_kind> kind;
    } cases[] = {
        {"an LHA header names its method at offset 2", std::string("\x22\x5e-lh5-", 7), archive::archive_kind::lha},
        {"a directory member of LHA", std::string("\x22\x5e-lhd-", 7), archive::archive_kind::lha},
        {"an old LArc method", std::string("\x22\x5e-lz4-", 7), archive::archive_kind::lha},
        {"a ZIP's first local header", std::string("PK\x03\x04", 4), archive::archive_kind::zip},
        {"a method without its closing dash", std::string("\x22\x5e-lh5x", 7), std::nullopt},
        {"too short to hold a method", std::string("\x22\x5e-lh5", 6), std::nullopt},
        {"an Amiga boot block", std::string("DOS\x01\0\0\0", 7), std::nullopt},
        {"an empty ZIP, which holds no install", std::string("PK\x05\x06", 4), std::nullopt},
    };
    for (const auto& c : cases) {
        const bytes head(c.head.begin(), c.head.end());
        EXPECT_EQ(archive::recognise_archive(head), c.kind) << c.shows;
    }
}

// Archives made by the Debian archivers hold what was packed, byte for
// byte, with their folders; lhasa and unar agree with the stored members
// written here.
TEST_F(install_archive, members_unpack_as_the_archivers_packed_them) {
    const fs::path tree = root / "tree";
    const bytes player = patterned(2048, 1), level = patterned(70000, 2), slave = patterned(900, 3);
    write_file(tree / "Zeza" / "data" / "ZEZA_03", player);
    write_file(tree / "Zeza" / "data" / "ZEZA_10", level);
    write_file(tree / "Zeza" / "Zeza.slave", slave);

    std::vector<std::pair<std::string, fs::path>> archives;
    write_file(root / "stored.lha", stored_lha({{"Zeza/data/ZEZA_03", player},
                                                {"Zeza/data/ZEZA_10", level},
                                                {"Zeza/Zeza.slave", slave}}));
    archives.emplace_back("stored members written here", root / "stored.lha");
    if (have_archiver("lhasa")) {
        // EXPECT rather than ASSERT: a complaint from an outside reader is recorded, and the
        // korvix checks below still run.
        EXPECT_TRUE(run_in(root, "lhasa t stored.lha")) << "lhasa finds the stored archive damaged";
    }
    if (have_archiver("lsar")) {
        EXPECT_TRUE(run_in(root, "lsar -t stored.lha")) << "unar's lsar finds the stored archive damaged";
    }
    // LArc's stored method, which old Amiga archives still use.
    std::vector<lha_member> larc{{"Zeza/data/ZEZA_03", player}, {"Zeza/data/ZEZA_10", level},
                                 {"Zeza/Zeza.slave", slave}};
    // The members keep their raw bytes; stored_lha writes just the changed method name, which fits
    // because this method leaves data unpacked too.
    for (lha_member& m : larc) m.method = "-lz4-";
    write_file(root / "larc.lha", stored_lha(larc));
    archives.emplace_back("-lz4- members written here", root / "larc.lha");
    if (have_archiver("jlha")) {
        for (const char* method : {"5", "6", "7"}) {
            const std::string name = std::string("lh") + method + ".lha";
            // The command runs inside tree, so the members get paths starting at Zeza, and ../
            // puts the archive in root. ASSERT, because the loop below reads this file.
            ASSERT_TRUE(run_in(tree, std::string("jlha ao") + method + " ../" + name +
                                         " Zeza/Zeza.slave Zeza/data/ZEZA_03 Zeza/data/ZEZA_10"));
            archives.emplace_back(std::string("-lh") + method + "- members by jlha", root / name);
        }
    }
    if (have_archiver("zip")) {
        ASSERT_TRUE(run_in(tree, "zip -qr ../install.zip Zeza"));
        archives.emplace_back("deflated members by zip, with folder entries", root / "install.zip");
    }
    for (const auto& [shows, path] : archives) {
        const bytes data = file_bytes(path);
        ASSERT_TRUE(archive::recognise_archive(data)) << shows;
        auto listed = archive::list_members(data, path.filename().string());
        ASSERT_TRUE(listed) << shows << ": " << listed.error().message;
        EXPECT_FALSE(listed.value().cut_short) << shows;
        // The members are looked up by path, as their order and the folder entries differ between
        // the archives.
        for (const auto& [member, expected] : {std::pair{"Zeza/data/ZEZA_03", player}, std::pair{"Zeza/data/ZEZA_10", level},
                                               std::pair{"Zeza/Zeza.slave", slave}}) {
            const archive::member* m = named(listed.value(), member);
            ASSERT_NE(m, nullptr) << shows << ": " << member;
            auto got = archive::extract_member(data, path.filename().string(), *m);
            ASSERT_TRUE(got) << shows << ": " << got.error().message;
            EXPECT_EQ(got.value(), expected) << shows << ": " << member;
        }
    }
}

TEST_F(install_archive, names_are_kept_as_the_amiga_wrote_them) {
    // "Zéza/data" in ISO-8859-1, a member path with a "." part, and names
    // that start with dots without climbing.
    const bytes data = stored_lha({{"Z\xE9za/./data/ZEZA_03", patterned(10, 1)},
                                   {"..Zeza/...", patterned(10, 2)}});
    auto listed = archive::list_members(data, "x.lha");
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed.value().members.size(), 2u);
    // The part that is a single dot is dropped, and 0xE9 stays one byte, with no conversion to
    // UTF-8.
    EXPECT_EQ(listed.value().members[0].path, "Z\xE9za/data/ZEZA_03");
    // The parts ..Zeza and ... begin with two dots without being equal to them, so they are kept
    // as names.
    EXPECT_EQ(listed.value().members[1].path, "..Zeza/...");
}

TEST_F(install_archive, refusals_name_the_archive_the_member_and_the_reason) {
    const bytes small = patterned(100, 5);
    // Paths are refused while listing, and one bad path fails the whole listing; size, checksum
    // and method are refused when the member is unpacked. The size row has 100 bytes of data under
    // a header claiming 16777217, so that refusal goes by the claim.
    struct {
        const char* shows;
        std::vector<lha_member> members;
        std::string needed;  // the member unpacked, empty when the listing is refused
        std::string message;
    } cases[] = {
        {"a path that climbs out", {{"Zeza/../../etc/passwd", small}}, "",
         "'Game.lha' member 'Zeza/../../etc/passwd' is refused: its path climbs out of the archive"},
        {"an absolute path", {{"/etc/passwd", small}}, "",
         "'Game.lha' member '/etc/passwd' is refused: its path is absolute"},
        {"an Amiga volume", {{"DH0:Zeza/ZEZA_03", small}}, "",
         "'Game.lha' member 'DH0:Zeza/ZEZA_03' is refused: its path names a volume"},
        {"a member over 16 MiB", {{"Zeza/ZEZA_03", small, (16u << 20) + 1}}, "Zeza/ZEZA_03",
         "'Game.lha' member 'Zeza/ZEZA_03' is refused: 16777217 bytes, more than the 16777216 korvix unpacks"},
        {"data whose checksum is wrong", {{"Zeza/ZEZA_03", small, 0, true}}, "Zeza/ZEZA_03",
         "'Game.lha' member 'Zeza/ZEZA_03' is damaged: "},
        {"a method libarchive does not unpack", {{"Zeza/ZEZA_03", small, 0, false, false, "-lh1-"}}, "Zeza/ZEZA_03",
         "'Game.lha' member 'Zeza/ZEZA_03' cannot be unpacked: Unsupported lzh compression method -lh1-"},
    };
    for (const auto& c : cases) {
        const bytes data = stored_lha(c.members);
        auto listed = archive::list_members(data, "Game.lha");
        if (c.needed.empty()) {
            ASSERT_FALSE(listed) << c.shows;
            EXPECT_EQ(listed.error().message, c.message) << c.shows;
            continue;
        }
        ASSERT_TRUE(listed) << c.shows << ": " << listed.error().message;
        auto got = archive::extract_member(data, "Game.lha", *named(listed.value(), c.needed));
        ASSERT_FALSE(got) << c.shows;
        // The messages are compared as prefixes, because a damage report ends in a detail the
        // table leaves open.
        EXPECT_EQ(got.error().message.substr(0, c.message.size()), c.message) << c.shows;
    }
}

// A damaged header cuts the listing short: the members before it read, and
// a file that may lie after it is told as the damage, not as missing.
TEST_F(install_archive, a_damaged_header_cuts_the_listing_short) {
    // The second header's sum is one too high, its data intact. The third member is sound but lies
    // behind the damage, so it is not listed either.
    const bytes data = stored_lha({{"Zeza/ZEZA_02", patterned(600, 1)},
                                   {"Zeza/ZEZA_03", patterned(2048, 2), 0, false, true},
                                   {"Zeza/ZEZA_10", patterned(100, 3)}});
    auto listed = archive::list_members(data, "Game.lha");
    ASSERT_TRUE(listed) << listed.error().message;
    ASSERT_EQ(listed.value().members.size(), 1u);
    ASSERT_TRUE(listed.value().cut_short);
    EXPECT_TRUE(listed.value().cut_short->message.starts_with("'Game.lha' is damaged after member 'Zeza/ZEZA_02': "))
        << listed.value().cut_short->message;
    auto first = archive::extract_member(data, "Game.lha", listed.value().members[0]);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first.value(), patterned(600, 1));
}

TEST_F(install_archive, an_encrypted_zip_member_is_refused) {
    if (!have_archiver("zip")) GTEST_SKIP() << "zip is not installed";
    write_file(root / "Zeza" / "ZEZA_03", patterned(2048, 1));
    ASSERT_TRUE(run_in(root, "zip -q -P secret locked.zip Zeza/ZEZA_03"));
    const bytes data = file_bytes(root / "locked.zip");
    // The listing succeeds, since this ZIP encryption covers a member's data and leaves its name
    // readable; the refusal comes when the member is unpacked.
    auto listed = archive::list_members(data, "locked.zip");
    ASSERT_TRUE(listed) << listed.error().message;
    const archive::member* m = named(listed.value(), "Zeza/ZEZA_03");
    ASSERT_NE(m, nullptr);
    auto got = archive::extract_member(data, "locked.zip", *m);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "'locked.zip' member 'Zeza/ZEZA_03' is refused: it is encrypted");
}

}  // namespace
