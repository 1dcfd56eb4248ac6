// Names inside images as the Amiga spells them (ISO-8859-1) and as they
// are typed (UTF-8), and every name in a message shown so that no byte of it
// acts on the terminal.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e.h"
#include "folders.h"
#include "hdf_builder.h"
#include "image_builder.h"

namespace korvix::test {
namespace {

namespace ib = korvix::image_builder;

// A floppy with the player file in a folder, or with the folder empty.
file_bytes floppy_with_folder(std::uint8_t dos_type, const std::string& folder, bool with_save = true) {
    ib::image disk(dos_type, ib::DD_BLOCKS, "Zeza");
    const std::uint32_t at = disk.add_folder(disk.root(), folder);
    if (with_save) disk.add_file(at, "ZEZA_03", read_bytes(EXAMPLE));
    return disk.bytes();
}

class names : public e2e {
protected:
    // {R} stands for the root folder, {I} for the image.
    std::string placed(std::string text, const fs::path& image) const {
        for (auto [mark, by] : {std::pair{"{I}", image.string()}, std::pair{"{R}", root.string()}})
            for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 3, by);
        return text;
    }
};

const std::string SPIELSTAENDE_LATIN1 = "Spielst\xe4nde";

// korvix ad Intl.adf/Spielstände out, typed as shells send it or in raw
// Latin-1, in any case the disk's rule folds; a character that no Amiga name
// can hold is refused as such, not as a missing folder.
TEST_F(names, folders_on_the_disk_are_typed_in_utf8_and_matched_in_latin1) {
    const fs::path reference = root / "reference";
    fs::create_directory(reference);
    fs::copy_file(EXAMPLE, amiga / "ZEZA_03");
    ASSERT_EQ(korvix({"ad", amiga.string(), reference.string()}).status, 0);

    struct typed_case {
        const char* shows;
        std::uint8_t dos_type;
        std::string typed;
        std::string err;  // empty: the run converts the save
        bool linux_only = false;
    };
    const typed_case cases[] = {
        {"UTF-8, as a shell sends it", ib::FFS_INTL, "Spielstände", ""},
        {"another case of a Latin-1 letter on an international disk", ib::OFS_INTL, "SPIELSTÄNDE", ""},
        {"the raw Latin-1 bytes", ib::FFS_INTL, SPIELSTAENDE_LATIN1, "", true},
        {"a plain disk folds only a to z, and the message shows the name as typed", ib::FFS, "SPIELSTÄNDE",
         "korvix: cannot find folder '{I}/SPIELSTÄNDE' on the disk\n"},
        {"a character outside ISO-8859-1", ib::FFS_INTL, "Spielstände€",
         "korvix: '{I}/Spielstände€' cannot name a folder inside '{I}': '€' is not one of the ISO-8859-1 "
         "characters that Amiga names are made of\n"},
    };
    const fs::path image = root / "Intl.adf";
    for (const typed_case& c : cases) {
        SCOPED_TRACE(c.shows);
        if (c.linux_only && testing_windows_build()) continue;  // wine takes arguments as UTF-8
        fresh_folders();
        write_bytes(image, floppy_with_folder(c.dos_type, SPIELSTAENDE_LATIN1));
        const run_result run = korvix({"ad", image.string() + "/" + c.typed, dos.string()});
        if (c.err.empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            EXPECT_PRED_FORMAT2(same_files, take_snapshot(dos), take_snapshot(reference));
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, placed(c.err, image));
        }
    }
}

// A partition's volume name is typed and matched as a folder's is.
TEST_F(names, a_volume_name_typed_in_utf8_chooses_its_partition) {
    const fs::path image = root / "Work.hdf";
    const std::uint32_t ffs = dos_type('D', 'O', 'S', 1);
    write_bytes(image, build_hdf({{.drive_name = "DH0", .bytes = partition_stub(128, ffs, "W\xf6rk")},
                                  {.drive_name = "DH1", .bytes = partition_stub(256, ffs, "Work")}}));
    const run_result run = korvix({"ad", image.string() + "/WÖRK/Saves", dos.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, placed("korvix: cannot find folder '{I}/DH0/Saves' on the disk\n", image));
}

// A name the disk holds is shown in UTF-8, spelt as the disk spells it.
TEST_F(names, messages_show_names_from_the_disk_in_utf8) {
    const fs::path image = root / "Intl.adf";
    write_bytes(image, floppy_with_folder(ib::FFS_INTL, SPIELSTAENDE_LATIN1, false));
    const run_result run = korvix({"ad", image.string() + "/SPIELSTÄNDE", dos.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, placed("korvix: cannot find file '{I}/Spielstände/ZEZA_03' on the disk\n", image));
}

// Every name a message shows, from the command line, a folder or an image,
// with its control bytes escaped: a newline, a colour sequence, DEL, and a
// C1 control, which some terminals act on too.
TEST_F(names, control_bytes_in_names_are_escaped_in_every_message) {
    const std::string hostile = "a\nb\x1b[31mc\x7f";
    const std::string shown = "a\\x0ab\\x1b[31mc\\x7f";
    struct hostile_case {
        const char* shows;
        std::function<std::vector<std::string>(const fs::path& root)> arrange;  // the arguments of the run
        std::string err;  // {R} stands for the root folder
        bool host_names = false;  // the file system must hold such names (wine's does not)
    };
    const auto hdf_with = [](const std::string& drive, const std::string& volume) {
        return build_hdf({{.drive_name = drive, .bytes = partition_stub(128, dos_type('D', 'O', 'S', 3), volume)},
                          {.drive_name = "DH1", .bytes = partition_stub(256, dos_type('D', 'O', 'S', 1), "Work")}});
    };
    const hostile_case cases[] = {
        {"a folder on the command line",
         [&](const fs::path& r) {
             return std::vector<std::string>{"ad", (r / hostile).string(), (r / "dos").string()};
         },
         "korvix: cannot open '{R}/" + shown + "/ZEZA_03': No such file or directory\n", true},
        {"an image file's name",
         [&](const fs::path& r) {
             write_bytes(r / (hostile + ".adf"), patterned(1000, 1));
             return std::vector<std::string>{"ad", (r / (hostile + ".adf")).string(), (r / "dos").string()};
         },
         "korvix: '{R}/" + shown + ".adf' is not an Amiga disk image: 1000 bytes, not a whole number of "
         "512-byte blocks\n", true},
        {"a folder's name on the disk",
         [&](const fs::path& r) {
             write_bytes(r / "Game.adf", floppy_with_folder(ib::FFS, hostile, false));
             return std::vector<std::string>{"ad", (r / "Game.adf").string() + "/" + hostile, (r / "dos").string()};
         },
         "korvix: cannot find file '{R}/Game.adf/" + shown + "/ZEZA_03' on the disk\n"},
        {"partition and volume names of a hard-disk image, and a typed partition",
         [&](const fs::path& r) {
             write_bytes(r / "Work.hdf", hdf_with("DH\x1b[31m0", "Wo\nrk\x7f\x9b"));
             return std::vector<std::string>{"ad", (r / "Work.hdf").string() + "/DH\n9", (r / "dos").string()};
         },
         "korvix: '{R}/Work.hdf' has no partition 'DH\\x0a9'; it has DH\\x1b[31m0 (Wo\\x0ark\\x7f\\xc2\\x9b), "
         "DH1 (Work)\n"},
        {"the partition named in the advice to name one",
         [&](const fs::path& r) {
             write_bytes(r / "Work.hdf", hdf_with("DH\x7f", "Work\x1b"));
             return std::vector<std::string>{"ad", (r / "Work.hdf").string(), (r / "dos").string()};
         },
         "korvix: '{R}/Work.hdf' has several partitions; name one after the image, as in '{R}/Work.hdf/DH\\x7f': "
         "it has DH\\x7f (Work\\x1b), DH1 (Work)\n"},
    };
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.shows);
        if (c.host_names && testing_windows_build()) continue;
        const run_result run = korvix(c.arrange(root));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, placed(c.err, {}));
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
}  // namespace korvix::test
