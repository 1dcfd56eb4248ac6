#include "amiga_disk/volume.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>

#include "amiga_disk/bitmap.h"
#include "amiga_disk/blocks.h"
#include "amiga_disk/directory.h"
#include "amiga_disk/file.h"
#include "amiga_disk/layout.h"
#include "amiga_disk/names.h"
#include "amiga_disk/walk.h"
#include "io/shown_text.h"

namespace korvix::amiga_disk {

result<block> memory_source::read(std::uint64_t n) const {
    if (n >= block_count()) return failure{"block past the end of the image"};
    block b;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(n * BLOCK_SIZE), BLOCK_SIZE, b.begin());
    return b;
}

result<std::vector<block>> block_source::read_run(std::uint64_t first, std::uint64_t count) const {
    std::vector<block> run;
    run.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t n = first; n < first + count; ++n) {
        auto b = read(n);
        if (!b) return b.error();
        run.push_back(b.value());
    }
    return run;
}

result<block> layered_source::read(std::uint64_t n) const {
    auto laid = laid_.find(n);
    if (laid != laid_.end()) return laid->second;
    return base_->read(n);
}

result<done> block_source::glance(std::uint64_t n, block& into) const {
    auto got = read(n);
    if (!got) return got.error();
    into = got.value();
    return done{};
}

result<done> layered_source::glance(std::uint64_t n, block& into) const {
    auto laid = laid_.find(n);
    if (laid == laid_.end()) return base_->glance(n, into);
    into = laid->second;
    return done{};
}

result<std::vector<block>> layered_source::read_run(std::uint64_t first, std::uint64_t count) const {
    auto run = base_->read_run(first, count);
    if (!run) return run;
    for (auto laid = laid_.lower_bound(first); laid != laid_.end() && laid->first < first + count; ++laid)
        run.value()[static_cast<std::size_t>(laid->first - first)] = laid->second;
    return run;
}

const block* layered_source::held(std::uint64_t n) const {
    auto laid = laid_.find(n);
    return laid != laid_.end() ? &laid->second : base_->held(n);
}

namespace {

// The blocks of over laid on those of under, over's bytes winning where
// both hold a block. The smaller map's nodes move into the larger: a level
// set's blocks are a quarter megabyte. What the new blocks leave behind of
// the old is dropped; what the old leave of the new is copied over them.
void lay_over(std::map<std::uint64_t, block>& under, std::map<std::uint64_t, block> over) {
    if (over.size() >= under.size()) {
        under.swap(over);
        under.merge(over);
    } else {
        under.merge(over);
        for (const auto& [n, b] : over) under[n] = b;
    }
}

}  // namespace

void layered_source::lay(std::map<std::uint64_t, block> blocks) {
    lay_over(laid_, std::move(blocks));
    ++generation_;
}

amiga_date amiga_date_from_seconds(std::int64_t local_seconds) {
    constexpr std::int64_t EPOCH = 2922LL * 86400;  // 1970-01-01 to 1978-01-01
    const std::int64_t since = std::max<std::int64_t>(local_seconds - EPOCH, 0);
    const std::int64_t in_day = since % 86400;
    return {static_cast<std::uint32_t>(since / 86400), static_cast<std::uint32_t>(in_day / 60),
            static_cast<std::uint32_t>(in_day % 60 * 50)};
}

volume::volume(volume&&) noexcept = default;
volume& volume::operator=(volume&&) noexcept = default;
volume::~volume() = default;

block_view volume::view() const { return block_view(*source_, shown_, &changed_, *held_); }
block_view volume::source_view() const { return block_view(*source_, shown_, nullptr, *held_); }

namespace {

std::string dos_type_text(std::uint8_t flags) {
    char text[16];
    std::snprintf(text, sizeof text, "DOS\\%u", flags);
    return text;
}

}  // namespace

result<volume> volume::open(const block_source& source, std::string shown) {
    volume v;
    v.source_ = &source;
    v.held_ = std::make_unique<held_blocks>();
    v.shown_ = io::escaped(shown);
    const std::uint64_t count = source.block_count();
    // Every block pointer is a long, and the volume needs a root and a bitmap.
    if (count < 4) return failure{"'" + v.shown_ + "' is too small for an Amiga file system"};
    if (count > 0xFFFFFFFFull)
        return failure{"'" + v.shown_ + "' is larger than the Amiga file system can address"};
    auto boot_block = source.read(0);
    if (!boot_block) return failure{"cannot read the boot block of '" + v.shown_ + "': " + boot_block.error().message};
    const block& boot = boot_block.value();
    if (boot[0] != 'D' || boot[1] != 'O' || boot[2] != 'S')
        return failure{"'" + v.shown_ + "' holds no Amiga file system: its boot block does not start with DOS"};
    v.flags_ = boot[3];
    if (v.flags_ == boot::LONG_NAMES || v.flags_ == boot::LONG_NAMES + 1)
        return failure{"'" + v.shown_ + "' uses the long-name file system " + dos_type_text(v.flags_) +
                       ", which korvix does not support"};
    if (v.flags_ > 5)
        return failure{"'" + v.shown_ + "' uses an unknown file system " + dos_type_text(v.flags_) +
                       "; korvix reads DOS\\0 to DOS\\5"};
    // The boot block's root pointer is unreliable in real images: the root
    // always stands in the middle of the volume.
    v.root_ = (RESERVED_BLOCKS + count - 1) / 2;
    const block_view view = v.view();
    auto root_block = view.read(v.root_, block_kind::root);
    if (!root_block) return root_block.error();
    const block& rb = *root_block.value();
    if (get_u32(rb, header::sec_type) != ST_ROOT)
        return view.damaged(v.root_, block_kind::root, "its secondary type is not that of a root");
    if (get_u32(rb, header::hash_table_size) != HASH_SIZE)
        return view.damaged(v.root_, block_kind::root, "its hash table is not 72 entries long");
    if (get_u32(rb, root::bitmap_flag) != root::BITMAP_VALID) {
        v.bitmap_read_ = true;
        v.bitmap_problem_ = "its bitmap is marked invalid; let the Amiga validate the disk (insert it, wait "
                            "until the drive stops), then run korvix again";
    }
    return v;
}

void volume::read_bitmap() const {
    if (bitmap_read_) return;
    bitmap_read_ = true;
    const block_view v = view();
    auto rb = v.read(root_, block_kind::root);
    auto map = rb ? bitmap::load(v, root_, *rb.value()) : result<bitmap>(rb.error());
    if (map)
        bitmap_ = std::make_unique<bitmap>(std::move(map.value()));
    else
        bitmap_problem_ = map.error().message;
}

bool volume::ffs() const { return (flags_ & boot::FFS) != 0; }
bool volume::intl() const { return (flags_ & (boot::INTL | boot::DIRCACHE)) != 0; }
bool volume::dircache() const { return (flags_ & boot::DIRCACHE) != 0; }
std::uint64_t volume::root_block() const { return root_; }

const std::map<std::uint64_t, block>& volume::changed_blocks() const { return changed_; }

result<done> volume::writable() const {
    read_bitmap();
    if (dircache())
        return failure{"cannot write to '" + shown_ + "': it keeps directory caches (" + dos_type_text(flags_) +
                       "), which korvix does not update; copy the files to a disk without them"};
    if (!bitmap_problem_.empty()) return failure{"cannot write to '" + shown_ + "': " + bitmap_problem_};
    // The bitmap block where blocks are first taken from (a floppy's only
    // one): damage there refuses the job before anything else does.
    if (auto ok = bitmap_->need(view(), root_); !ok) return unwritable(ok.error());
    return done{};
}

failure volume::unwritable(const failure& why) const { return failure{"cannot write to '" + shown_ + "': " + why.message}; }

result<std::uint64_t> volume::free_blocks() const {
    if (auto ok = writable(); !ok) return ok.error();
    if (auto all = bitmap_->need_all(view()); !all) return unwritable(all.error());
    return bitmap_->free_count();
}

result<const block*> volume::folder_block(folder_id folder) const {
    const block_view v = view();
    if (folder == root_) return v.read(root_, block_kind::root);
    auto got = v.read(folder, block_kind::header);
    if (got && get_u32(*got.value(), header::sec_type) != ST_USERDIR)
        return v.damaged(folder, block_kind::header, "it is not a folder");
    return got;
}

std::string volume::path_of(folder_id folder, const std::string& name) const {
    std::vector<std::string> parts{name};
    const block_view v = view();
    // Bounded: a parent chain that loops or breaks just ends the path.
    for (std::size_t depth = 0; folder != root_ && depth < 64; ++depth) {
        auto got = v.read(folder, block_kind::header);
        if (!got) break;
        parts.push_back(stored_name(*got.value(), header::name, header::MAX_NAME));
        folder = get_u32(*got.value(), header::parent);
    }
    std::string path = shown_;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part)
        if (!part->empty()) path += "/" + io::shown_latin1(*part);
    return path;
}

namespace {

// Two entries that one name matches: nobody can tell which one the game reads.
failure ambiguous(const std::string& shown_path, const std::vector<entry>& found) {
    return failure{"'" + shown_path + "' is ambiguous: the folder holds both '" + io::shown_latin1(found[0].name) +
                   "' and '" + io::shown_latin1(found[1].name) + "'"};
}

// The path as messages show it, made only for a message: it reads the
// folders up to the root.
using path_text = std::function<std::string()>;

// The one entry of a folder that a name means, or why there is none.
result<entry> one_entry(const block_view& v, folder_id number, const block& folder, const std::string& name,
                        bool intl, const path_text& shown_path, const char* what) {
    auto found = find_entries(v, folder, name, intl);
    if (!found) return found.error();
    if (found.value().empty())
        return failure{std::string("cannot find ") + what + " '" + shown_path() + "' on the disk", true};
    if (found.value().size() > 1) return ambiguous(shown_path(), found.value());
    entry& e = found.value().front();
    if (get_u32(*e.bytes, header::parent) != number)
        return v.damaged(e.number, block_kind::header, "it names another folder as its parent");
    return std::move(e);
}

}  // namespace

result<folder_id> volume::find_folder(std::span<const std::string> parts) const {
    folder_id folder = root_;
    for (const std::string& part : parts) {
        auto fb = folder_block(folder);
        if (!fb) return fb.error();
        const path_text path = [&] { return path_of(folder, part); };
        auto e = one_entry(view(), folder, *fb.value(), part, intl(), path, "folder");
        if (!e) return e.error();
        if (e.value().sec_type != ST_USERDIR)
            return failure{"'" + path_of(folder, e.value().name) + "' is a " + entry_kind(e.value().sec_type) +
                           ", not a folder"};
        folder = e.value().number;
    }
    return folder;
}

result<std::vector<std::uint8_t>> volume::read_file(folder_id folder, const std::string& name,
                                                    std::size_t max_size) const {
    auto fb = folder_block(folder);
    if (!fb) return fb.error();
    const path_text path = [&] { return path_of(folder, name); };
    const block_view v = view();
    // A job reads a few files of one folder, and a level set a hundred.
    if (read_from_.insert(folder)) prefetch_entries(v, *fb.value());
    auto e = one_entry(v, folder, *fb.value(), name, intl(), path, "file");
    if (!e) return e.error();
    if (e.value().sec_type != ST_FILE)
        return failure{"cannot read '" + path_of(folder, e.value().name) + "': it is a " +
                       entry_kind(e.value().sec_type) + ", not a file"};
    auto chain = read_chain(v, *e.value().bytes, ffs());
    if (!chain) return chain.error();
    return read_data(v, *e.value().bytes, chain.value(), ffs(), max_size);
}

namespace {

struct planned_file {
    const new_file* source = nullptr;
    std::size_t bucket = 0;
    std::optional<entry> existing;
    // Of the replaced file, whose blocks the new data takes first: as the
    // folder's walk found it, or as read here.
    std::optional<chain_blocks> listed;
    file_chain read;
    chain_blocks old() const { return listed ? *listed : chain_blocks{read.data, read.extensions}; }
    std::uint64_t data_blocks = 0, extension_blocks = 0;
};

}  // namespace

result<std::vector<written_file>> volume::write_files(folder_id folder, std::span<const new_file> files,
                                                      amiga_date now) {
    if (auto ok = writable(); !ok) return ok.error();
    // What the checks found of the source holds while no change lies over it.
    if (!changed_.empty()) before_side_.reset();
    after_side_.reset();
    auto fb = folder_block(folder);
    if (!fb) return fb.error();
    block folder_bytes = *fb.value();
    const block_view v = view();
    auto rb = v.read(root_, block_kind::root);
    if (!rb) return rb.error();
    block root_bytes = *rb.value();
    // The folder walked once, as check_before walks it, and its names
    // looked up in what the walk found; where it found damage the names
    // are looked up in their chains, which fail as they would have.
    const listed_folder* listing = walk_source(folder);

    // Everything is checked and counted before any block changes.
    std::vector<planned_file> plan;
    std::uint64_t needed = 0;
    std::vector<std::uint64_t> to_free;
    for (const new_file& file : files) {
        const path_text path = [&] { return path_of(folder, file.name); };
        if (auto problem = name_problem(file.name))
            return failure{"cannot write '" + path() + "': " + *problem + " cannot stand on an Amiga disk"};
        // Two names that the case rule makes one fall into one bucket: only
        // a bucket's names are compared, not every pair of a level set's 113.
        const std::size_t bucket = name_bucket(file.name, intl());
        for (const planned_file& earlier : plan)
            if (earlier.bucket == bucket && same_name(earlier.source->name, file.name, intl()))
                return failure{"cannot write '" + path() + "' twice in one job"};
        if (file.data.size() > 0xFFFFFFFFull)
            return failure{"cannot write '" + path() + "': it is larger than an Amiga file can be"};
        planned_file p;
        p.source = &file;
        p.bucket = bucket;
        p.data_blocks = data_blocks_for(file.data.size(), ffs());
        p.extension_blocks = extension_blocks_for(p.data_blocks);
        std::optional<chain_blocks> listed_chain;
        result<std::vector<entry>> found = std::vector<entry>{};
        if (listing) {
            for (const listed_entry& l : listing->bucket(bucket)) {
                if (!same_name(l.found.name, file.name, intl())) continue;
                if (found.value().empty()) listed_chain = listing->chain(l);
                found.value().push_back(l.found);
            }
        } else {
            found = find_entries(v, folder_bytes, file.name, intl());
            if (!found) return found.error();
        }
        if (found.value().size() > 1) return ambiguous(path(), found.value());
        needed += p.data_blocks + p.extension_blocks;
        if (found.value().empty()) {
            needed += 1;
        } else {
            entry& e = found.value().front();
            const path_text stored_path = [&] { return path_of(folder, e.name); };
            if (e.sec_type == ST_USERDIR)
                return failure{"cannot write '" + stored_path() +
                               "': a folder of that name stands in its place; rename it first"};
            if (e.sec_type != ST_FILE)
                return failure{"cannot write '" + stored_path() + "': it is a " + std::string(entry_kind(e.sec_type)) +
                               "; replace the link with a copy of the file first"};
            if (get_u32(*e.bytes, header::next_link) != 0)
                return failure{"cannot write '" + stored_path() +
                               "': other entries are hard links to it; delete the links first"};
            if (listed_chain) {
                p.listed = listed_chain;
            } else {
                auto chain = read_chain(v, *e.bytes, ffs());
                if (!chain) return chain.error();
                p.read = std::move(chain.value());
            }
            to_free.insert(to_free.end(), p.old().data.begin(), p.old().data.end());
            to_free.insert(to_free.end(), p.old().extensions.begin(), p.old().extensions.end());
            p.existing = std::move(e);
        }
        plan.push_back(std::move(p));
    }
    std::sort(to_free.begin(), to_free.end());
    to_free.erase(std::unique(to_free.begin(), to_free.end()), to_free.end());
    for (std::uint64_t b : to_free)
        if (auto ok = bitmap_->need(v, b); !ok) return unwritable(ok.error());
    // Enough of the map is read for the new blocks to be found in it, even
    // if every old block were kept and the map marked each of them free.
    auto room = bitmap_->need_room(v, needed + to_free.size(), root_);
    if (!room) return unwritable(room.error());
    if (!room.value()) {
        // Every bitmap block is read: the free count is the volume's. Counted
        // as if the old blocks were freed: a damaged map may mark them free
        // already, and two files may share blocks.
        const std::uint64_t free_now = bitmap_->free_count();
        const std::uint64_t free =
            free_now + static_cast<std::uint64_t>(std::count_if(
                           to_free.begin(), to_free.end(), [this](std::uint64_t b) { return !bitmap_->is_free(b); }));
        if (needed > free) {
            return failure{"no room on '" + shown_ + "': " +
                           (free == free_now
                                ? number_text("needs %llu blocks, has %llu free", needed, free)
                                : number_text("needs %llu blocks, has %llu", needed, free) +
                                      number_text(" (%llu free now and %llu freed by replacing the old files)",
                                                  free_now, free - free_now))};
        }
    }

    // From here on nothing can fail: the room is found in the bitmap blocks
    // read, and the bitmap and the blocks change together, the blocks on
    // copies kept until all of them are ready. A replaced file keeps as many
    // of its blocks as the new data fills, so that a file rewritten at its
    // old size stays where it was; those are taken back before anything new
    // is taken, lest another file of the job get them.
    bitmap& map = *bitmap_;
    for (std::uint64_t b : to_free) map.set_free(b, true);
    block_bits kept;
    for (const planned_file& p : plan) {
        const auto keep = [&](std::span<const std::uint64_t> old, std::uint64_t wanted) {
            for (std::size_t k = 0; k < old.size() && k < wanted; ++k)
                if (kept.insert(old[k])) map.set_free(old[k], false);
        };
        keep(p.old().data, p.data_blocks);
        keep(p.old().extensions, p.extension_blocks);
    }
    // A kept block whose bytes stay as they are is not written at all. It
    // is read in passing: a file's blocks mostly stand in a row, and the
    // source reads ahead.
    const stays_as_it_is stays = [&](std::uint64_t n, const block& made) {
        if (!kept.contains(n)) return false;
        auto now = v.raw(n, block_kind::ofs_data, true);
        return now && made == *now.value();
    };
    std::map<std::uint64_t, block> changes;
    auto take = [&map, this] { return *map.allocate(root_); };
    std::vector<written_file> written;
    std::vector<std::uint64_t> headers;
    for (const planned_file& p : plan) {
        block file_header{};
        std::uint64_t number = 0;
        if (p.existing) {
            number = p.existing->number;
            file_header = *p.existing->bytes;
            put_u32(file_header, header::protection, get_u32(file_header, header::protection) & ~header::ARCHIVED);
        } else {
            number = take();
            put_u32(file_header, header::type, T_HEADER);
            put_u32(file_header, header::own, static_cast<std::uint32_t>(number));
            put_name(file_header, header::name, p.source->name);
            put_u32(file_header, header::parent, static_cast<std::uint32_t>(folder));
            put_u32(file_header, header::sec_type, ST_FILE);
            insert_entry(folder_bytes, file_header, number, p.bucket);
        }
        // AmigaDOS takes each extension block when the data reaches it.
        std::vector<std::uint64_t> data, extensions;
        for (std::uint64_t k = 0; k < p.data_blocks; ++k) {
            if (k >= HASH_SIZE && k % HASH_SIZE == 0) {
                const std::size_t e = extensions.size();
                extensions.push_back(e < p.old().extensions.size() ? p.old().extensions[e] : take());
            }
            data.push_back(k < p.old().data.size() ? p.old().data[static_cast<std::size_t>(k)] : take());
        }
        write_chain(file_header, number, p.source->data, data, extensions, ffs(), changes, stays);
        put_date(file_header, header::date, now);
        set_checksum(file_header, header::checksum);
        changes[number] = file_header;
        headers.push_back(number);
        written.push_back({p.existing ? p.existing->name : p.source->name, p.existing.has_value()});
    }
    put_date(folder_bytes, header::date, now);  // the root's "changed" date stands at the same place
    if (folder == root_) put_date(folder_bytes, root::volume_changed, now);
    set_checksum(folder_bytes, header::checksum);
    changes[folder] = folder_bytes;
    if (folder != root_) {
        put_date(root_bytes, root::volume_changed, now);
        set_checksum(root_bytes, header::checksum);
        changes[root_] = root_bytes;
    }
    // A block an earlier job wrote and this one freed goes back to the
    // source's bytes: it belongs to nothing now.
    for (std::uint64_t b : to_free)
        if (!kept.contains(b)) changed_.erase(b);
    lay_over(changed_, std::move(changes));
    // Bitmap blocks are compared with what the volume holds now.
    map.store(view(), changed_);
    for (std::uint64_t n : headers) written_files_.insert(n);
    written_folders_.insert(folder);
    return written;
}

void volume::lay_changes(layered_source& layers) {
    read_bitmap();  // before the source changes under it
    before_side_.reset();
    // The source reads as the changes say: only those blocks are read again.
    for (const auto& [n, _] : changed_) held_->forget(n);
    layers.lay(std::exchange(changed_, {}));
    held_->follow(source_->generation());
    carry_walk_over();
    written_files_.clear();
    written_folders_.clear();
    if (bitmap_) bitmap_->settle();
}

}  // namespace korvix::amiga_disk
