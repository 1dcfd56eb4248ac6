#include "places/pure_zip.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "archive/file_mods.h"
#include "archive/install_archive.h"
#include "archive/zip_writer.h"
#include "floppy/overlays.h"
#include "io/binary_file.h"
#include "io/paths.h"
#include "io/shown_text.h"
#include "places/folder_place.h"

namespace korvix::io {

namespace {

namespace fs = std::filesystem;

// Game zips run to some hundreds of MiB; korvix holds one in memory while
// it reads it, as it does an install archive.
constexpr std::size_t ZIP_MAX = 1u << 30;

std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::string parent_of(const std::string& path) { return archive::folder_of_member(path); }
std::string name_of(const std::string& path) { return archive::name_of_member(path); }

std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

bool is_file(const fs::path& path) {
    std::error_code ignored;
    return fs::is_regular_file(path, ignored);
}

bool is_folder(const fs::path& path) {
    std::error_code ignored;
    return fs::is_directory(path, ignored);
}

// One zip held in memory, its members by their upper-case path, as DOS
// names them.
struct held_zip {
    bytes data;
    std::map<std::string, archive::member> files;
};

result<held_zip> hold_zip(bytes data, const std::string& shown) {
    held_zip zip;
    zip.data = std::move(data);
    auto listing = archive::list_members(zip.data, shown);
    if (!listing) return listing.error();
    // A save zip whose end cannot be read would lose its other entries on
    // the next write; a game zip would hide its files.
    if (listing.value().cut_short) return *listing.value().cut_short;
    for (archive::member& m : listing.value().members) {
        if (!m.folder) zip.files.emplace(upper(m.path), std::move(m));
    }
    return zip;
}

result<held_zip> hold_read_zip(result<bytes> data, const fs::path& file) {
    if (!data) return data.error();
    if (data.value().size() > ZIP_MAX) {
        return failure{quoted(file) + " is larger than the " + std::to_string(ZIP_MAX >> 20) +
                       " MiB korvix reads of a ZIP archive"};
    }
    return hold_zip(std::move(data.value()), utf8_text(file));
}

// The save zip's record of deletions and renames, as DOSBox Pure reads it:
// a deletion of a file that is back in the save zip is forgotten.
using archive::file_mods;

result<file_mods> mods_of(const held_zip& save, const fs::path& save_path) {
    auto found = save.files.find(archive::FILE_MODS_ENTRY);
    if (found == save.files.end()) return file_mods{};
    auto text = archive::extract_member(save.data, utf8_text(save_path), found->second);
    if (!text) return text.error();
    file_mods mods =
        archive::parse_file_mods(std::string_view(reinterpret_cast<const char*>(text.value().data()), text.value().size()));
    for (auto it = mods.by_target.begin(); it != mods.by_target.end();) {
        const bool back = it->second.what == archive::file_mod::kind::deleted && save.files.count(it->first);
        it = back ? mods.by_target.erase(it) : std::next(it);
    }
    return mods;
}

class pure_zip_place final : public place {
public:
    pure_zip_place(fs::path game_path, held_zip game, std::string folder, fs::path save_path,
                   std::unique_ptr<folder_place> saves, std::optional<held_zip> save, file_mods mods,
                   std::optional<failure> no_save_folder, std::string made_in)
        : game_path_(std::move(game_path)), game_(std::move(game)), folder_(std::move(folder)),
          save_path_(std::move(save_path)), save_(std::move(save)), mods_(std::move(mods)),
          no_save_folder_(std::move(no_save_folder)), saves_(std::move(saves)),
          made_in_(std::move(made_in)) {
        if (save_) read_notices_.push_back("reading " + quoted(game_path_) + " with its save zip " + quoted(save_path_));
    }

    fs::path shown(const std::string& name) const override {
        const std::string path = joined(folder_, upper(name));
        const bool saved = save_ && save_->files.count(path);
        return (saved ? save_path_ : game_path_) / path_from_utf8(latin1_to_utf8(saved ? path : game_name(path)));
    }

    result<bytes> read(const std::string& name, std::size_t min_size, std::size_t max_size) override {
        const std::string path = joined(folder_, upper(name));
        const held_zip* from = &game_;
        std::string member = path;
        if (auto mod = mods_.by_target.find(path); mod != mods_.by_target.end()) {
            if (mod->second.what == archive::file_mod::kind::deleted) {
                failure gone{"cannot open " + quoted(shown(name)) + ": DOSBox Pure marks the file as deleted"};
                gone.not_found = true;
                return gone;
            }
            member = mod->second.source;
        } else if (save_ && save_->files.count(path)) {
            from = &*save_;
        }
        auto found = from->files.find(member);
        if (found == from->files.end()) {
            failure missing{"cannot open " + quoted(shown(name)) + ": No such file or directory"};
            missing.not_found = true;
            return missing;
        }
        const std::string shown_zip = utf8_text(from == &game_ ? game_path_ : save_path_);
        auto data = archive::extract_member(from->data, shown_zip, found->second);
        if (!data) return data.error();
        if (data.value().size() < min_size) return too_short(shown(name), data.value().size(), min_size);
        if (data.value().size() > max_size) data.value().resize(max_size);
        return data;
    }

    result<done> lock() override {
        if (save_path_.empty()) return done{};
        return saves_folder().lock_for(save_path_);
    }

    result<std::vector<committed_file>> commit(std::span<const staged_file> files,
                                               const commit_settings& settings) override {
        if (files.empty()) return std::vector<committed_file>{};
        if (save_path_.empty()) return *no_save_folder_;
        const std::string shown_save = utf8_text(save_path_);

        std::vector<std::string> dropped;
        std::vector<archive::zip_entry> added;
        std::vector<committed_file> report;
        const std::time_t now = std::time(nullptr);
        std::set<std::string> written;
        for (const staged_file& file : files) {
            const std::string path = joined(folder_, upper(file.name));
            const bool replaced = save_ && save_->files.count(path);
            if (replaced) dropped.push_back(save_->files.at(path).path);
            added.push_back({path, file.data, now});
            report.push_back({save_path_ / path_from_utf8(latin1_to_utf8(path)), replaced, file.data.size(), {}});
            // The new file stands in the save zip: a deletion or a rename
            // recorded for its name would hide it again.
            if (std::count(mods_.line_targets.begin(), mods_.line_targets.end(), path)) written.insert(path);
        }
        if (!written.empty()) {
            const std::string text = archive::file_mods_without(mods_, written);
            if (save_ && save_->files.count(archive::FILE_MODS_ENTRY)) dropped.push_back(save_->files.at(archive::FILE_MODS_ENTRY).path);
            if (!text.empty()) added.push_back({archive::FILE_MODS_ENTRY, bytes(text.begin(), text.end()), now});
        }
        const std::span<const std::uint8_t> old = save_ ? std::span<const std::uint8_t>(save_->data)
                                                        : std::span<const std::uint8_t>();
        auto rewritten = archive::rewrite_zip(old, shown_save, dropped, added);
        if (!rewritten) return rewritten.error();
        // Read back before it replaces the old one: a zip korvix could not
        // read again is never written.
        auto check = hold_zip(rewritten.value(), shown_save);
        if (!check) return failure{"the new save zip " + quoted(save_path_) + " does not read back: " + check.error().message};

        const staged_file whole{utf8_text(save_path_.filename()), std::move(rewritten.value())};
        folder_place& folder = saves_folder();
        auto committed = folder.commit(std::span(&whole, 1), settings);
        if (!committed) return committed.error();
        // A game that never saved gets its save zip from korvix: the
        // player is told where, as DOSBox Pure never would.
        if (!save_ && !made_told_) {
            notices_.push_back((settings.dry_run ? "would make the save zip " : "made the save zip ") +
                               quoted(save_path_) + made_in_);
            made_told_ = true;
        }
        for (std::string& notice : folder.notices()) notices_.push_back(std::move(notice));
        if (!committed.value().empty()) report.front().backup = committed.value().front().backup;
        if (!settings.dry_run) {
            auto written_mods = mods_of(check.value(), save_path_);
            if (written_mods) mods_ = std::move(written_mods.value());
            save_ = std::move(check.value());
        }
        return report;
    }

    // Each job rewrites the save zip; what the run has to tell is kept from
    // the first job on, so that the second does not lose the first's.
    std::vector<commit_outcome> commit_jobs(std::span<const job_files> jobs, const commit_settings& settings) override {
        notices_.clear();
        return place::commit_jobs(jobs, settings);
    }

    result<done> finish() override { return saves_ ? saves_->finish() : result<done>(done{}); }
    std::vector<std::string> notices() const override { return notices_; }
    std::vector<std::string> take_read_notices() override { return std::exchange(read_notices_, {}); }

private:
    // The member's path as the game zip spells it.
    std::string game_name(const std::string& path) const {
        auto found = game_.files.find(path);
        return found == game_.files.end() ? path : found->second.path;
    }

    folder_place& saves_folder() { return *saves_; }

    fs::path game_path_;
    held_zip game_;
    std::string folder_;  // upper case, '/'-separated; empty for the top
    fs::path save_path_;  // empty when there is none and none can be made
    std::optional<held_zip> save_;
    file_mods mods_;
    std::optional<failure> no_save_folder_;
    std::unique_ptr<folder_place> saves_;  // the save zip's folder; none without a save zip
    std::vector<std::string> notices_, read_notices_;
    std::string made_in_;  // where a new save zip is made, as its notice says
    bool made_told_ = false;
};

// The folder the path names, or without one the one folder that holds a
// DOS file of the game.
result<std::string> game_folder(const held_zip& game, const std::optional<held_zip>& save,
                                const std::vector<std::string>& parts, const fs::path& zip) {
    std::set<std::string> folders{""};
    for (const held_zip* z : {&game, save ? &*save : nullptr}) {
        if (!z) continue;
        for (const auto& [path, m] : z->files) {
            for (std::string folder = parent_of(path); !folder.empty(); folder = parent_of(folder)) folders.insert(folder);
        }
    }
    if (!parts.empty()) {
        std::string folder;
        for (const std::string& part : parts) folder = joined(folder, upper(part));
        if (!folders.count(folder)) {
            failure missing{quoted(zip) + " has no folder '" + shown_latin1(folder) + "'"};
            missing.not_found = true;
            return missing;
        }
        return folder;
    }
    std::set<std::string> holding;
    for (const held_zip* z : {&game, save ? &*save : nullptr}) {
        if (!z) continue;
        for (const auto& [path, m] : z->files) {
            const std::string name = name_of(path);
            if (name.starts_with("PLAYER.L") || name.starts_with("LEVEL.L") || name.starts_with("LEVELS.D")) {
                holding.insert(parent_of(path));
            }
        }
    }
    if (holding.size() <= 1) return holding.empty() ? std::string() : *holding.begin();
    std::string list;
    for (const std::string& folder : holding) {
        list += (list.empty() ? "" : ", ") + quoted(zip / path_from_utf8(latin1_to_utf8(folder)));
    }
    return failure{quoted(zip) + " holds the game's files in several folders: " + list +
                   "; name the one to use after the zip's name"};
}

// DOSBox Pure names the save after the content: the zip's name without
// its extension.
std::vector<fs::path> saves_folders() {
    std::vector<fs::path> folders;
    const std::vector<fs::path> retroarch = disk_image::retroarch_saves_folders();
    if (retroarch.empty()) return folders;
    // Saves sorted by core go into the core's own folder.
    return {retroarch.front(), retroarch.front() / "DOSBox-pure"};
}

}  // namespace

bool is_zip_file(const fs::path& file) {
    auto head = read_file(file, 0, 4);
    return head && archive::recognise_archive(head.value()) == archive::archive_kind::zip;
}

result<std::unique_ptr<place>> open_pure_zip(const disk_image::image_path& where, const fs::path& named_save_zip,
                                             bool dry_run) {
    auto game = hold_read_zip(read_file(where.image, 0, ZIP_MAX + 1), where.image);
    if (!game) return game.error();

    fs::path save_path;
    std::optional<failure> no_save_folder;
    if (!named_save_zip.empty()) {
        save_path = named_save_zip;
    } else {
        std::string content = utf8_text(where.image.stem());
        // "Game.D.zip" asks DOSBox Pure to mount the zip as drive D; the
        // letter is no part of the content's name.
        if (content.size() > 2 && content[content.size() - 2] == '.' && std::isalpha(static_cast<unsigned char>(content.back()))) {
            content.resize(content.size() - 2);
        }
        std::vector<fs::path> found, makeable;
        for (const fs::path& folder : saves_folders()) {
            if (!is_folder(folder)) continue;
            makeable.push_back(folder / path_from_utf8(content + ".pure.zip"));
            // The older name counts only without the newer, as DOSBox Pure
            // looks for it.
            if (is_file(makeable.back())) found.push_back(makeable.back());
            else if (is_file(folder / path_from_utf8(content + ".sav"))) found.push_back(folder / path_from_utf8(content + ".sav"));
        }
        if (found.size() > 1) {
            std::string list;
            for (const fs::path& file : found) list += (list.empty() ? "" : ", ") + quoted(file);
            return failure{quoted(where.image) + " has save zips in several of RetroArch's saves folders: " + list +
                           "; name the one to use with --dos-overlay"};
        }
        if (found.size() == 1) {
            save_path = found.front();
        } else if (!makeable.empty()) {
            // With saves sorted by core, DOSBox Pure saves into its own folder.
            const bool by_core = makeable.size() > 1 && disk_image::retroarch_sorts_saves_by_core();
            save_path = by_core ? makeable.back() : makeable.front();
        } else {
            no_save_folder = failure{"cannot write into " + quoted(where.image) +
                                     ": DOSBox Pure keeps a game zip's changes in RetroArch's saves folder, and there "
                                     "is none; name the save zip to write with --dos-overlay"};
        }
    }
    std::optional<held_zip> save;
    file_mods mods;
    std::unique_ptr<folder_place> saves;
    if (!save_path.empty()) {
        // Read through its folder's place, which first completes what a
        // cut-off run left there, as the job's commit will.
        saves = std::make_unique<folder_place>(save_path.parent_path(), dry_run, true);
    }
    auto saved = saves ? saves->read(utf8_text(save_path.filename()), 0, ZIP_MAX + 1) : result<bytes>(failure{"", true});
    if (!saved && !saved.error().not_found) return saved.error();
    if (saved) {
        auto held = hold_read_zip(std::move(saved), save_path);
        if (!held) return held.error();
        auto read_mods = mods_of(held.value(), save_path);
        if (!read_mods) return read_mods.error();
        save = std::move(held.value());
        mods = std::move(read_mods.value());
    }
    auto folder = game_folder(game.value(), save, where.parts, where.image);
    if (!folder) return folder.error();
    return std::unique_ptr<place>(std::make_unique<pure_zip_place>(where.image, std::move(game.value()),
                                                                   folder.value(), save_path, std::move(saves),
                                                                   std::move(save), std::move(mods),
                                                                   std::move(no_save_folder),
                                                                   named_save_zip.empty() ? " in RetroArch's saves folder"
                                                                                          : ""));
}

}  // namespace korvix::io
