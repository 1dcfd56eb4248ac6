#pragma once

// The states a power cut can leave, from the tree as it stood before a run
// and the record of that run's calls (tests/power_cut_record.h).
//
// What the disk is taken to keep, on purpose more pessimistic than ext4 with
// data=ordered, so that the states cover what any journaling or
// non-journaling Linux file system can leave:
// - The bytes of a file (write, truncate, fallocate, and the copies the
//   kernel makes) are durable once that file has been fsync'ed or
//   fdatasync'ed, by any of its descriptors.
// - A name (create, rename, unlink, mkdir, link, symlink) is durable once
//   the folder that holds it has been fsync'ed; a rename between two folders
//   once both have. The fsync of a file does not make its name durable,
//   though ext4 does so for a new file.
// - syncfs and sync make everything durable; sync_file_range makes nothing
//   durable (it neither waits for the device nor writes a file's metadata).
// - Until then, each change may or may not have reached the disk, whatever
//   the others did: a later rename may be kept while an earlier one is
//   lost, and a write may have reached only some of its 512-byte sectors,
//   kept here as a cut at a sector boundary of the file.
// - A name change is kept as what it leaves in its folder: a rename puts the
//   file it moved under the new name even where the file's own creation was
//   lost (the file is then found only under the new name).
// - Permission bits are taken as set when the file is made: they are no
//   part of a job being whole.
//
// A crash state is a point of the run (just before a flush returns, or the
// end) with a choice among the changes not yet durable there: every prefix
// of them in the order made (which is every moment between two flushes with
// nothing lost), each such prefix with its last write torn, all of them but
// the renames, and seeded random subsets with torn writes. States that leave
// the same tree are told once. A state also tells whether the report had
// been printed by then: a job the user was told is done must survive.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <linux/falloc.h>
#include <linux/fs.h>

#include "power_cut_record.h"

namespace korvix::test::power_cut {

namespace fs = std::filesystem;
using record::kind;

// What stands at a name.
struct item {
    enum class type { file, folder, link };
    type what = type::file;
    std::vector<std::uint8_t> bytes;  // a file's
    std::string target;               // a link's
    unsigned mode = 0644;
    bool operator==(const item&) const = default;
};

using tree = std::map<std::string, item>;  // absolute name -> what stands there

// A tree on the disk under root (root itself left out), with the device and
// inode of each entry, by which the record names files.
struct scanned_tree {
    tree items;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> ids;
};

inline std::vector<std::uint8_t> file_content(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline scanned_tree scan(const fs::path& root) {
    scanned_tree scanned;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0) continue;
        item it;
        it.mode = info.st_mode & 07777;
        if (S_ISDIR(info.st_mode)) {
            it.what = item::type::folder;
        } else if (S_ISLNK(info.st_mode)) {
            it.what = item::type::link;
            it.target = fs::read_symlink(entry.path()).string();
        } else {
            it.bytes = file_content(entry.path());
        }
        scanned.items[entry.path().string()] = std::move(it);
        scanned.ids[entry.path().string()] = {info.st_dev, info.st_ino};
    }
    return scanned;
}

// Makes the tree under root the given one; a file that stands at the same
// name keeps its inode and has only its differing bytes rewritten, as a
// hard-disk image that a journal names by its inode must.
inline void lay_out(const tree& wanted, const fs::path& root) {
    const tree now = scan(root).items;
    for (auto it = now.rbegin(); it != now.rend(); ++it) {
        const auto want = wanted.find(it->first);
        if (want == wanted.end() || want->second.what != it->second.what ||
            (it->second.what == item::type::link && want->second.target != it->second.target)) {
            std::error_code ignored;
            fs::remove_all(it->first, ignored);
        }
    }
    for (const auto& [name, it] : wanted) {
        if (it.what == item::type::folder) {
            fs::create_directory(name);
        } else if (it.what == item::type::link) {
            if (!fs::is_symlink(fs::symlink_status(name))) fs::create_symlink(it.target, name);
            continue;
        } else {
            const auto old = now.find(name);
            const bool in_place = old != now.end() && old->second.what == item::type::file;
            const std::vector<std::uint8_t> nothing;
            const std::vector<std::uint8_t>& had = in_place ? old->second.bytes : nothing;
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (in_place ? 0 : O_TRUNC), 0600);
            constexpr std::size_t CHUNK = 4096;
            for (std::size_t at = 0; fd >= 0 && at < it.bytes.size(); at += CHUNK) {
                const std::size_t count = std::min(CHUNK, it.bytes.size() - at);
                const auto from = it.bytes.begin() + static_cast<std::ptrdiff_t>(at);
                if (at + count <= had.size() && std::equal(from, from + static_cast<std::ptrdiff_t>(count),
                                                           had.begin() + static_cast<std::ptrdiff_t>(at)))
                    continue;
                if (::pwrite(fd, it.bytes.data() + at, count, static_cast<off_t>(at)) != static_cast<ssize_t>(count)) break;
            }
            if (fd >= 0 && had.size() > it.bytes.size()) (void)!::ftruncate(fd, static_cast<off_t>(it.bytes.size()));
            if (fd >= 0) ::close(fd);
        }
        fs::permissions(name, static_cast<fs::perms>(it.mode));
    }
}

// One point of the run and what reached the disk there: for each step of
// the record before the point, not at all, whole, or its first bytes.
struct crash_state {
    std::size_t point = 0;
    std::vector<std::uint64_t> kept;  // per step: LOST, WHOLE or a byte count
    std::string shows;
    bool reported = false;  // standard output had been written
};

constexpr std::uint64_t LOST = 0, WHOLE = std::numeric_limits<std::uint64_t>::max();

class replay {
public:
    replay(const scanned_tree& before, const std::vector<record::entry>& entries, const fs::path& root)
        : root_(root.string()) {
        std::map<std::pair<std::uint64_t, std::uint64_t>, int> ids;
        for (const auto& [name, it] : before.items) {
            const auto id = before.ids.at(name);
            if (!ids.count(id)) {
                ids[id] = static_cast<int>(nodes_.size());
                nodes_.push_back(it);
            }
            names_[name] = ids[id];
        }
        const auto known = [&](std::uint64_t dev, std::uint64_t ino) {
            const auto at = ids.find({dev, ino});
            return at == ids.end() ? -1 : at->second;
        };
        const auto fresh = [&](const record::entry& e, item it) {
            ids[{e.dev, e.ino}] = static_cast<int>(nodes_.size());
            nodes_.push_back(std::move(it));
            return static_cast<int>(nodes_.size()) - 1;
        };
        for (const record::entry& e : entries) {
            step s;
            s.entry = &e;
            switch (e.what) {
                case kind::create:
                    s.node = fresh(e, item{item::type::file, {}, {}, static_cast<unsigned>(e.extra)});
                    if (!e.path.empty()) s.folders = {parent(e.path)};
                    break;
                case kind::mkdir:
                    s.node = fresh(e, item{item::type::folder, {}, {}, static_cast<unsigned>(e.extra)});
                    s.folders = {parent(e.path)};
                    break;
                case kind::symlink:
                    s.node = fresh(e, item{item::type::link, {}, e.path, 0777});
                    s.folders = {parent(e.path2)};
                    break;
                case kind::link:
                    s.node = known(e.dev, e.ino);
                    s.folders = {parent(e.path2)};
                    break;
                case kind::rename:
                    s.node = known(e.dev, e.ino);
                    s.node2 = e.ino2 ? known(e.dev2, e.ino2) : -1;
                    s.folders = {parent(e.path), parent(e.path2)};
                    break;
                case kind::unlink:
                    s.node = known(e.dev, e.ino);
                    s.folders = {parent(e.path)};
                    break;
                case kind::sync_range:
                    continue;  // a hint to write back, never durability
                default:
                    s.node = known(e.dev, e.ino);
                    break;
            }
            const bool elsewhere = std::any_of(s.folders.begin(), s.folders.end(), [&](const std::string& folder) {
                return folder != root_ && !under_root(folder);
            });
            if (elsewhere || ((s.is_data() || s.is_name()) && s.node < 0)) outside_.push_back(describe(s));
            steps_.push_back(std::move(s));
        }
        mark_durability();
    }

    // Steps that changed something outside root, or a file the tree before
    // did not hold: the record or the tree is not what the test meant.
    const std::vector<std::string>& outside() const { return outside_; }

    std::size_t steps() const { return steps_.size(); }

    // The tree with every step landed: what the run itself left.
    tree everything() const {
        crash_state all{steps_.size(), std::vector<std::uint64_t>(steps_.size(), WHOLE), "the run finished"};
        return lay(all);
    }

    // The states to try, each leaving a tree that no earlier one left.
    std::vector<crash_state> crash_states(unsigned seed, int random_per_point) const {
        std::mt19937 random(seed);
        std::vector<crash_state> states;
        std::set<std::string> seen;
        const auto offer = [&](crash_state s) {
            if (seen.insert(key(s)).second) states.push_back(std::move(s));
        };
        for (std::size_t point = 0; point <= steps_.size(); ++point) {
            if (point < steps_.size() && !steps_[point].is_flush()) continue;
            crash_state base{point, std::vector<std::uint64_t>(point, LOST), ""};
            std::vector<std::size_t> pending;
            for (std::size_t i = 0; i < point; ++i) {
                base.reported = base.reported || steps_[i].entry->what == kind::output;
                if (steps_[i].durable_at < point) base.kept[i] = WHOLE;
                else if (!steps_[i].is_flush()) pending.push_back(i);
            }
            const auto with = [&](const std::vector<std::pair<std::size_t, std::uint64_t>>& landed) {
                crash_state s = base;
                for (const auto& [i, keep] : landed) s.kept[i] = keep;
                s.shows = show(s, pending);
                offer(std::move(s));
            };
            std::vector<std::pair<std::size_t, std::uint64_t>> prefix;
            with(prefix);
            for (std::size_t i : pending) {
                const std::vector<std::uint64_t> cuts = sector_cuts(steps_[i]);
                if (!cuts.empty()) {
                    prefix.emplace_back(i, cuts[cuts.size() / 2]);
                    with(prefix);
                    prefix.pop_back();
                }
                prefix.emplace_back(i, WHOLE);
                with(prefix);
            }
            std::vector<std::pair<std::size_t, std::uint64_t>> no_renames;
            for (std::size_t i : pending)
                if (steps_[i].entry->what != kind::rename) no_renames.emplace_back(i, WHOLE);
            with(no_renames);
            for (int r = 0; r < random_per_point && !pending.empty(); ++r) {
                std::vector<std::pair<std::size_t, std::uint64_t>> landed;
                for (std::size_t i : pending) {
                    if (random() % 2) continue;
                    const std::vector<std::uint64_t> cuts = sector_cuts(steps_[i]);
                    landed.emplace_back(i, !cuts.empty() && random() % 4 == 0 ? cuts[random() % cuts.size()] : WHOLE);
                }
                with(landed);
            }
        }
        return states;
    }

    // The tree a crash state leaves under root.
    tree lay(const crash_state& s) const {
        const resolved r = resolve(s);
        tree out;
        for (const auto& [name, id] : r.names) {
            item it = nodes_[static_cast<std::size_t>(id)];
            const auto landed = r.data.find(id);
            if (landed != r.data.end())
                for (const auto& [i, keep] : landed->second) apply(steps_[i], keep, it);
            out[name] = std::move(it);
        }
        return out;
    }

private:
    struct step {
        const record::entry* entry = nullptr;
        int node = -1, node2 = -1;
        std::vector<std::string> folders;  // where the names it changes stand
        std::size_t durable_at = std::numeric_limits<std::size_t>::max();

        bool is_data() const {
            return entry->what == kind::write || entry->what == kind::truncate || entry->what == kind::fallocate;
        }
        bool is_flush() const {
            return entry->what == kind::fsync || entry->what == kind::fdatasync || entry->what == kind::syncfs ||
                   entry->what == kind::sync_all;
        }
        bool is_name() const { return !folders.empty(); }
    };

    struct resolved {
        std::map<std::string, int> names;  // reachable names under root
        std::map<int, std::vector<std::pair<std::size_t, std::uint64_t>>> data;  // node -> its landed data steps
    };

    static std::string parent(const std::string& name) { return fs::path(name).parent_path().string(); }

    bool under_root(const std::string& name) const {
        return name.size() > root_.size() && name.compare(0, root_.size(), root_) == 0 && name[root_.size()] == '/';
    }

    void mark_durability() {
        std::vector<std::set<std::string>> waiting(steps_.size());  // folders still to flush, per name step
        for (std::size_t i = 0; i < steps_.size(); ++i) {
            step& s = steps_[i];
            waiting[i] = std::set<std::string>(s.folders.begin(), s.folders.end());
            if (s.entry->what == kind::chmod || s.entry->what == kind::output) s.durable_at = i;
            if (!s.is_flush()) continue;
            const bool everything = s.entry->what == kind::syncfs || s.entry->what == kind::sync_all;
            const bool folder = s.entry->extra == 1;
            for (std::size_t j = 0; j < i; ++j) {
                step& earlier = steps_[j];
                if (earlier.durable_at <= i || earlier.is_flush()) continue;
                if (everything) {
                    earlier.durable_at = i;
                } else if (folder && earlier.is_name()) {
                    waiting[j].erase(s.entry->path);
                    if (waiting[j].empty()) earlier.durable_at = i;
                } else if (!folder && earlier.is_data() && earlier.node == s.node && s.node >= 0) {
                    earlier.durable_at = i;
                }
            }
        }
    }

    resolved resolve(const crash_state& s) const {
        std::map<std::string, int> names = names_;
        std::map<int, std::vector<std::pair<std::size_t, std::uint64_t>>> data;
        const auto move = [&](const std::string& from, const std::string& to, int id) {
            const auto at = names.find(from);
            if (at != names.end() && at->second == id) names.erase(at);
            names[to] = id;
            if (id < 0 || nodes_[static_cast<std::size_t>(id)].what != item::type::folder) return;
            std::vector<std::pair<std::string, int>> inside;
            for (auto it = names.lower_bound(from + "/"); it != names.end() && it->first.rfind(from + "/", 0) == 0;)
                inside.emplace_back(it->first, it->second), it = names.erase(it);
            for (const auto& [name, child] : inside) names[to + name.substr(from.size())] = child;
        };
        for (std::size_t i = 0; i < s.point; ++i) {
            const std::uint64_t keep = s.kept[i];
            if (keep == LOST) continue;
            const step& st = steps_[i];
            const record::entry& e = *st.entry;
            switch (e.what) {
                case kind::create:
                case kind::mkdir:
                    if (!e.path.empty()) names[e.path] = st.node;
                    break;
                case kind::symlink:
                case kind::link:
                    names[e.path2] = st.node;
                    break;
                case kind::rename:
                    if (e.extra & RENAME_EXCHANGE) {
                        names[e.path] = st.node2;
                        names[e.path2] = st.node;
                    } else {
                        move(e.path, e.path2, st.node);
                    }
                    break;
                case kind::unlink: {
                    const auto at = names.find(e.path);
                    if (at != names.end() && (at->second == st.node || st.node < 0)) names.erase(at);
                    break;
                }
                default:
                    if ((st.is_data() || e.what == kind::chmod) && st.node >= 0) data[st.node].emplace_back(i, keep);
                    break;
            }
        }
        resolved r;
        for (const auto& [name, id] : names) {
            if (id < 0 || !under_root(name)) continue;
            // A name whose folder is gone is found by nothing.
            bool reachable = true;
            for (std::string up = parent(name); reachable && under_root(up); up = parent(up)) {
                const auto at = names.find(up);
                reachable = at != names.end() && at->second >= 0 &&
                            nodes_[static_cast<std::size_t>(at->second)].what == item::type::folder;
            }
            if (reachable) r.names[name] = id;
        }
        for (const auto& [name, id] : r.names)
            if (data.count(id)) r.data[id] = data[id];
        return r;
    }

    // Two states leave the same tree when the same files stand at the same
    // names with the same landed steps.
    std::string key(const crash_state& s) const {
        const resolved r = resolve(s);
        std::string k = s.reported ? "reported;" : "";
        for (const auto& [name, id] : r.names) {
            k += name + "=" + std::to_string(id);
            const auto d = r.data.find(id);
            if (d != r.data.end())
                for (const auto& [i, keep] : d->second) k += "," + std::to_string(i) + "/" + std::to_string(keep);
            k += ";";
        }
        return k;
    }

    // The cuts at the file's 512-byte sectors inside a write, as byte counts.
    static std::vector<std::uint64_t> sector_cuts(const step& s) {
        std::vector<std::uint64_t> cuts;
        if (s.entry->what != kind::write) return cuts;
        const std::uint64_t from = s.entry->offset, to = from + s.entry->data.size();
        for (std::uint64_t at = (from / 512 + 1) * 512; at < to; at += 512) cuts.push_back(at - from);
        return cuts;
    }

    static void apply(const step& s, std::uint64_t keep, item& it) {
        const record::entry& e = *s.entry;
        std::vector<std::uint8_t>& bytes = it.bytes;
        if (e.what == kind::chmod) {
            it.mode = static_cast<unsigned>(e.extra);
        } else if (e.what == kind::truncate) {
            bytes.resize(e.length);
        } else if (e.what == kind::write) {
            const std::size_t count = keep == WHOLE ? e.data.size() : static_cast<std::size_t>(keep);
            if (bytes.size() < e.offset + count) bytes.resize(e.offset + count);
            std::copy(e.data.begin(), e.data.begin() + static_cast<std::ptrdiff_t>(count),
                      bytes.begin() + static_cast<std::ptrdiff_t>(e.offset));
        } else if (e.what == kind::fallocate) {
            const std::uint64_t end = e.offset + e.length;
            if (e.extra & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE)) {
                std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(e.offset, bytes.size())),
                          bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(end, bytes.size())), 0);
            }
            if (!(e.extra & FALLOC_FL_KEEP_SIZE) && bytes.size() < end) bytes.resize(end);
        }
    }

    std::string describe(const step& s) const {
        static const char* const NAMES[] = {"",       "create", "truncate", "write", "fallocate", "rename",
                                            "unlink", "mkdir",  "symlink",  "link",  "chmod",     "fsync",
                                            "fdatasync", "syncfs", "sync", "sync_file_range", "output"};
        const record::entry& e = *s.entry;
        std::string text = NAMES[static_cast<int>(e.what)];
        const auto shown = [&](const std::string& name) {
            if (name == root_) return fs::path(root_).filename().string();
            return under_root(name) ? name.substr(root_.size() + 1) : name;
        };
        if (!e.path.empty()) text += " '" + shown(e.path) + "'";
        if (!e.path2.empty()) text += " to '" + shown(e.path2) + "'";
        if (e.what == kind::write) text += " " + std::to_string(e.data.size()) + " bytes at " + std::to_string(e.offset);
        return text;
    }

    std::string show(const crash_state& s, const std::vector<std::size_t>& pending) const {
        std::string text = s.point < steps_.size()
                               ? "cut before step " + std::to_string(s.point) + " (" + describe(steps_[s.point]) + ") returned"
                               : "cut after the last step";
        if (s.reported) text += ", after the report was printed";
        std::string landed, lost;
        for (std::size_t i : pending) {
            std::string one = "#" + std::to_string(i) + " " + describe(steps_[i]);
            if (s.kept[i] != WHOLE && s.kept[i] != LOST) one += " (only its first " + std::to_string(s.kept[i]) + " bytes)";
            (s.kept[i] == LOST ? lost : landed) += "\n    " + one;
        }
        if (!landed.empty()) text += "; of the steps not yet durable these landed:" + landed;
        if (!lost.empty()) text += "\n  and these were lost:" + lost;
        return text;
    }

    std::string root_;
    std::vector<item> nodes_;
    std::map<std::string, int> names_;
    std::vector<step> steps_;
    std::vector<std::string> outside_;
};

}  // namespace korvix::test::power_cut
