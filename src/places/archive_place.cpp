/*
 * Reads a game's files out of an install archive held in memory. open_archive_place loads and
 * lists the archive, settles on one member folder, either by walking the given parts or by
 * searching for the game's files, and works out the save folder's name. The archive_place it
 * builds keeps the bytes and the listing, and each read looks up one member in that folder and
 * unpacks it. Where a search finds nothing and the listing was cut short, the listing's own
 * failure is returned, since an incomplete listing cannot prove that something is missing.
 */
#include "places/archive_place.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "amiga_disk/names.h"
#include "archive/whdload_slave.h"
#include "io/binary_file.h"
#include "io/paths.h"
#include "io/shown_text.h"

namespace korvix::io {

namespace {

namespace fs = std::filesystem;

// Install archives run to a few MiB, whole CD installs to some hundreds;
// korvix holds the archive in memory while it reads it.
constexpr std::size_t ARCHIVE_MAX = 1u << 30;

// Host folders and archives are matched as the emulators' drives match
// names: ignoring case by the international rule.
bool same(std::string_view a, std::string_view b) { return amiga_disk::same_name(a, b, true); }

std::string parent_of(const std::string& path) { return archive::folder_of_member(path); }
std::string name_of(const std::string& path) { return archive::name_of_member(path); }

// "Game/data" gives "Game" and "data". An empty path, the archive's top, gives no parts rather
// than one empty part.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (!path.empty() && start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        parts.push_back(path.substr(start, end - start));
        // After the last part this is one past the path's size, which ends the loop.
        start = end + 1;
    }
    return parts;
}

// Every folder of the archive, those without a member of their own too.
std::set<std::string> folders_of(const archive::listing& listing) {
    std::set<std::string> folders{""};
    for (const archive::member& m : listing.members) {
        // The walk upward stops at the first folder already in the set, because its parents went
        // in with it: a file in a/b adds a/b and a, and a later one in a/c adds just a/c.
        std::string folder = m.folder ? m.path : parent_of(m.path);
        while (!folder.empty() && folders.insert(folder).second) folder = parent_of(folder);
    }
    return folders;
}

// Puts the archive and the member path in one pair of quotes; the top folder adds no slash.
std::string shown_folder(const std::string& shown, const std::string& folder) {
    return "'" + escaped(shown) + (folder.empty() ? "" : "/" + shown_latin1(folder)) + "'";
}

// Goes down from the top one part at a time, looking only at folders directly inside the current
// one. The result is spelled as the archive spells it, not as typed: "game" can give "Game". Later
// comparisons of folders are exact and rely on that.
result<std::string> named_folder(const archive::listing& listing, const std::vector<std::string>& parts,
                                 const std::string& shown) {
    const std::set<std::string> folders = folders_of(listing);
    std::string current;
    for (const std::string& part : parts) {
        std::vector<std::string> matches;
        for (const std::string& folder : folders) {
            if (!folder.empty() && parent_of(folder) == current && same(name_of(folder), part)) matches.push_back(folder);
        }
        // The set holds each path once, so two matches are different spellings that compare as
        // equal.
        if (matches.size() > 1) {
            return failure{shown_folder(shown, current) + " holds both '" + shown_latin1(name_of(matches[0])) +
                           "' and '" + shown_latin1(name_of(matches[1])) + "', and the Amiga cannot tell them apart"};
        }
        if (matches.empty()) {
            // A file of that name gets its own message, which helps more than saying that no such
            // folder exists.
            for (const archive::member& m : listing.members) {
                if (!m.folder && parent_of(m.path) == current && same(name_of(m.path), part))
                    return failure{shown_folder(shown, m.path) + " is a file, not a folder"};
            }
            failure missing = listing.cut_short ? *listing.cut_short
                                                : failure{shown_folder(shown, current) + " has no folder '" +
                                                          shown_latin1(part) + "'"};
            // Only a complete listing lets the caller treat the folder as absent.
            missing.not_found = !listing.cut_short;
            return missing;
        }
        current = matches.front();
    }
    return current;
}

// The one folder that holds the game's player file or level list.
result<std::string> game_folder(const archive::listing& listing, const std::string& shown) {
    // A set, so that a folder with both files counts once.
    std::set<std::string> holding;
    for (const archive::member& m : listing.members) {
        if (!m.folder && (same(name_of(m.path), "ZEZA_03") || same(name_of(m.path), "ZEZA_02"))) {
            holding.insert(parent_of(m.path));
        }
    }
    // A single folder is taken even if the listing was cut short; that matters only when none was
    // found.
    if (holding.size() == 1) return *holding.begin();
    if (holding.empty()) {
        if (listing.cut_short) return *listing.cut_short;
        return failure{"'" + escaped(shown) + "' holds neither ZEZA_03 nor ZEZA_02 in any folder"};
    }
    std::string list;
    for (const std::string& folder : holding) list += (list.empty() ? "" : ", ") + shown_folder(shown, folder);
    return failure{"'" + escaped(shown) + "' holds the game in several folders: " + list +
                   "; name the one to use after the archive's name"};
}

bool is_slave(const archive::member& m) {
    const std::string name = name_of(m.path);
    // The name must be longer than the six characters of the suffix, so a file called just
    // ".slave" does not count and cutting the suffix off leaves something.
    return !m.folder && name.size() > 6 && same(std::string_view(name).substr(name.size() - 6), ".slave");
}

// The install's .slave: the first in the data folder or the nearest folder
// above it that holds one.
const archive::member* slave_of(const archive::listing& listing, const std::string& data_folder) {
    // From Game/data this looks in Game/data, then Game, then the top, which is tested before
    // giving up. Among several slaves in one folder, the listing's order decides.
    for (std::string folder = data_folder;; folder = parent_of(folder)) {
        for (const archive::member& m : listing.members) {
            if (is_slave(m) && parent_of(m.path) == folder) return &m;
        }
        if (folder.empty()) return nullptr;
    }
}

// WHDLoad's SaveDir, as Amiberry derives it without its game database: the
// name of the folder that holds the .slave; failing one, the install's top
// folder, and for an archive without folders, the archive's name.
std::string save_dir_of(const archive::listing& listing, const std::string& data_folder, const fs::path& archive) {
    if (const archive::member* slave = slave_of(listing, data_folder)) {
        const std::string folder = parent_of(slave->path);
        // A slave at the top has no folder to give its name, so Game.lha gives "Game".
        return folder.empty() ? latin1_from_typed(utf8_text(archive.stem())).text : name_of(folder);
    }
    if (!data_folder.empty()) return split(data_folder).front();
    return latin1_from_typed(utf8_text(archive.stem())).text;
}

// The names WHDLoad derives the save folder from when it is given no
// SaveDir. A slave that cannot be unpacked or read still has its file's
// name.
std::vector<std::string> slave_names_of(const archive::listing& listing, const std::string& data_folder,
                                        const io::bytes& data, const std::string& shown) {
    const archive::member* slave = slave_of(listing, data_folder);
    if (!slave) return {};
    std::vector<std::string> names;
    // The name inside the slave goes first; if unpacking fails, the names made from the file still
    // follow.
    if (auto bytes = archive::extract_member(data, shown, *slave)) {
        // A name that no Amiga folder can take is not the one WHDLoad made.
        auto name = archive::slave_name(bytes.value());
        if (name && name->find_first_of("/:") == std::string::npos) names.push_back(*name);
    }
    const std::string file = name_of(slave->path);
    // Game.slave gives "Game" and then "Game.slave"; a name already in the list is not added
    // twice.
    for (const std::string& name : {file.substr(0, file.size() - 6), file}) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

}  // namespace

archive_place::archive_place(fs::path archive, io::bytes data, std::string shown, archive::listing listing,
                             install_info install, std::string data_folder)
    : archive_(std::move(archive)), data_(std::move(data)), shown_(std::move(shown)), listing_(std::move(listing)),
      install_(std::move(install)), data_folder_(std::move(data_folder)) {}

const install_info& archive_place::install() {
    if (!slave_named_) install_.slave_names = slave_names_of(listing_, data_folder_, data_, shown_);
    // Set even when no slave was found, so an empty list is not worked out again on the next call.
    slave_named_ = true;
    return install_;
}

// Makes a path for messages, such as Game.lha/Game/data/ZEZA_03. It runs through the archive as if
// that were a folder, so it is not one to open. Member names are ISO-8859-1 and are converted
// first.
fs::path archive_place::shown(const std::string& name) const {
    fs::path path = archive_;
    for (const std::string& part : install_.data_parts) path /= path_from_utf8(latin1_to_utf8(part));
    return path / path_from_utf8(latin1_to_utf8(name));
}

result<bytes> archive_place::read(const std::string& name, std::size_t min_size, std::size_t max_size) {
    const archive::member* found = nullptr;
    for (const archive::member& m : listing_.members) {
        // The folder is compared exactly, as data_folder_ comes from this listing; the name
        // ignores case.
        if (parent_of(m.path) != data_folder_ || !same(name_of(m.path), name)) continue;
        // A later member of the same name replaces an earlier one, as an
        // unpacking does.
        if (found && found->path != m.path) {
            return failure{quoted(shown(name)) + ": the archive holds both '" + shown_latin1(name_of(found->path)) +
                           "' and '" + shown_latin1(name_of(m.path)) + "', and the Amiga cannot tell them apart"};
        }
        found = &m;
    }
    if (!found) {
        if (listing_.cut_short) return *listing_.cut_short;
        failure missing{"cannot open " + quoted(shown(name)) + ": No such file or directory"};
        missing.not_found = true;
        return missing;
    }
    if (found->folder) return failure{"cannot read " + quoted(shown(name)) + ": Is a directory"};
    auto data = archive::extract_member(data_, shown_, *found);
    if (!data) return data.error();
    // The minimum is a requirement and the maximum only a cut: with 10 and 20, a member of 8 bytes
    // fails and one of 25 comes back as its first 20.
    if (data.value().size() < min_size) return too_short(shown(name), data.value().size(), min_size);
    if (data.value().size() > max_size) data.value().resize(max_size);
    return data;
}

result<std::vector<committed_file>> archive_place::commit(std::span<const staged_file> files, const commit_settings&) {
    // With nothing to write there is nothing to refuse, so an empty commit succeeds.
    if (files.empty()) return std::vector<committed_file>{};
    // The message names the first file only, and its advice depends on whether a save folder can
    // be laid over the archive.
    return failure{"cannot write " + quoted(shown(files.front().name)) + ": korvix never writes into an install "
                   "archive" + (takes_save_folder_ ? "; drop --no-overlay to write into its save folder, or name the save "
                                                     "folder with --overlay instead"
                                                   : ", and the DOS side takes no save folder over one; unpack it "
                                                     "and name the folder")};
}

result<std::unique_ptr<archive_place>> open_archive_place(const disk_image::image_path& where) {
    const std::string shown = utf8_text(where.image);
    // Asks for one byte more than the limit, so that an archive over it shows by its size instead
    // of passing as a complete one of exactly 1024 MiB.
    auto data = read_file(where.image, 0, ARCHIVE_MAX + 1);
    if (!data) return data.error();
    if (data.value().size() > ARCHIVE_MAX) {
        return failure{quoted(where.image) + " is larger than the " + std::to_string(ARCHIVE_MAX >> 20) +
                       " MiB korvix reads of an install archive"};
    }
    auto listing = archive::list_members(data.value(), shown);
    if (!listing) return listing.error();
    auto folder = where.parts.empty() ? game_folder(listing.value(), shown)
                                      : named_folder(listing.value(), where.parts, shown);
    if (!folder) return folder.error();
    // Built before the listing is moved into the place below, since save_dir_of still searches it.
    // The slave names stay empty until install() is called.
    install_info install{where.image, save_dir_of(listing.value(), folder.value(), where.image), split(folder.value()),
                         {}};
    return std::make_unique<archive_place>(where.image, std::move(data.value()), shown, std::move(listing.value()),
                                           std::move(install), folder.value());
}

}  // namespace korvix::io
