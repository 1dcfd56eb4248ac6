// The checks a commit runs. On a volume of a floppy's size the whole volume,
// before and after the job: every block reached from the root is read with
// its checksum, every entry stands in the bucket its name hashes to and names
// its folder as parent, every chain is whole, no block is used twice, the
// bitmap marks exactly the blocks in use, and no block the job does not own
// differs from the source. On a larger volume the same rules over what the
// job touched only (its folders, their files, the bitmap bits of their
// blocks), so that a job's reads do not grow with the volume.

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "amiga_disk/bitmap.h"
#include "amiga_disk/blocks.h"
#include "amiga_disk/directory.h"
#include "amiga_disk/file.h"
#include "amiga_disk/layout.h"
#include "amiga_disk/names.h"
#include "amiga_disk/volume.h"
#include "amiga_disk/walk.h"
#include "io/shown_text.h"

namespace korvix::amiga_disk {

namespace {

// An HD floppy.
constexpr std::uint64_t FULLY_READ_BLOCKS = 3520;

class checker {
public:
    // lead starts every message of a failed rule.
    checker(const block_view& view, bool ffs, bool intl, bool dircache, const block_bits& written,
            block_bits& owned, std::string lead)
        : view_(view), ffs_(ffs), intl_(intl), dircache_(dircache), written_(written), owned_(owned),
          lead_(std::move(lead)) {}

    failure fail(const std::string& reason) const { return failure{lead_ + reason}; }

    result<done> claim(std::uint64_t n) {
        if (n < RESERVED_BLOCKS || n >= view_.count()) return fail(number_text("block %llu lies outside the volume", n));
        if (!used_.insert(n)) return fail(number_text("block %llu is used twice", n));
        return done{};
    }

    // The folder's entries; folders found go on the stack, and into listing
    // when there is one, every entry found sound. known: the same folder as
    // the source held it, found sound: an entry whose header block and
    // extension blocks the job did not change reads as it did there, so its
    // chain is taken from there rather than read again.
    result<done> folder(std::uint64_t number, const block& bytes, std::vector<std::uint64_t>& stack,
                        listed_folder* listing = nullptr, const listed_folder* known = nullptr) {
        prefetch_entries(view_, bytes);
        // The folder as the source held it is most often what it holds now.
        if (listing && known) {
            listing->listed.reserve(known->listed.size());
            listing->blocks.reserve(known->blocks.size());
        }
        if (dircache_)
            if (auto ok = caches(number, bytes); !ok) return ok;
        for (std::size_t bucket = 0; bucket < HASH_SIZE; ++bucket) {
            if (listing) listing->bucket_start[bucket] = listing->listed.size();
            if (auto ok = bucket_entries(view_, bytes, bucket, bucket_); !ok) return ok;
            for (const entry& e : bucket_) {
                if (auto ok = claim(e.number); !ok) return ok;
                entries_.insert(e.number);
                const listed_entry* was = known && !view_.is_changed(e.number) ? known->find(e.number) : nullptr;
                const chain_blocks was_chain = was ? known->chain(*was) : chain_blocks{};
                if (was && std::any_of(was_chain.extensions.begin(), was_chain.extensions.end(),
                                       [&](std::uint64_t x) { return view_.is_changed(x); }))
                    was = nullptr;
                const std::uint8_t length = (*e.bytes)[header::name];
                if (length == 0 || length > header::MAX_NAME)
                    return fail(number_text("the name of block %llu is %llu bytes long", e.number, length));
                if (name_bucket(e.name, intl_) != bucket)
                    return fail("'" + io::shown_latin1(e.name) + "' stands in the wrong hash bucket" +
                                number_text(" (%llu, not %llu)", bucket, name_bucket(e.name, intl_)));
                if (get_u32(*e.bytes, header::parent) != number)
                    return fail("'" + io::shown_latin1(e.name) + "'" +
                                number_text(" names block %llu as its folder, not %llu",
                                            get_u32(*e.bytes, header::parent), number));
                switch (e.sec_type) {
                    case ST_USERDIR: stack.push_back(e.number); break;
                    case ST_FILE:
                        if (auto ok = file(e, was ? &was_chain : nullptr); !ok) return ok;
                        break;
                    case ST_SOFTLINK:
                    case ST_LINKDIR:
                    case ST_LINKFILE: break;  // a link owns only its own block
                    default: return fail("'" + io::shown_latin1(e.name) + "' is of an unknown kind");
                }
                if (listing)
                    listing->add(e, bucket,
                                 e.sec_type != ST_FILE ? chain_blocks{}
                                 : was                 ? was_chain
                                                       : chain_blocks{chain_.data, chain_.extensions});
            }
        }
        if (listing) listing->bucket_start[HASH_SIZE] = listing->listed.size();
        return done{};
    }

    result<done> file(const entry& e, const chain_blocks* known) {
        if (!known)
            if (auto ok = read_chain(view_, *e.bytes, ffs_, chain_); !ok) return ok;
        const chain_blocks chain = known ? *known : chain_blocks{chain_.data, chain_.extensions};
        const bool written = written_.contains(e.number);
        if (written) owned_.insert(e.number);
        for (const auto blocks : {chain.extensions, chain.data})
            for (std::uint64_t n : blocks) {
                if (auto ok = claim(n); !ok) return ok;
                if (written) owned_.insert(n);
            }
        // On OFS the data blocks have headers of their own to check; FFS
        // data blocks are plain bytes. A floppy's are all read; on a larger
        // volume only the written files' are, since every file's would be
        // the whole partition, and a block of another file that differs from
        // the source fails below anyway.
        if (!ffs_ && (written || view_.count() <= FULLY_READ_BLOCKS)) {
            if (known) {
                chain_.data.assign(known->data.begin(), known->data.end());
                chain_.extensions.assign(known->extensions.begin(), known->extensions.end());
                chain_.size = get_u32(*e.bytes, header::byte_size);
            }
            if (auto data = read_data(view_, *e.bytes, chain_, ffs_, SIZE_MAX); !data) return data.error();
        }
        return done{};
    }

    result<done> caches(std::uint64_t number, const block& bytes) {
        std::uint64_t next = get_u32(bytes, header::extension);
        while (next != 0) {
            if (used_.contains(next)) return fail(number_text("directory cache block %llu is used twice", next));
            auto cache = view_.read(next, block_kind::dircache);
            if (!cache) return cache.error();
            if (get_u32(*cache.value(), dircache::parent) != number)
                return view_.damaged(next, block_kind::dircache, "it names another folder");
            if (auto ok = claim(next); !ok) return ok;
            next = get_u32(*cache.value(), dircache::next);
        }
        return done{};
    }

    const block_bits& used() const { return used_; }
    const block_bits& entries() const { return entries_; }

private:
    const block_view& view_;
    bool ffs_, intl_, dircache_;
    const block_bits& written_;  // header blocks of the files the job wrote
    block_bits& owned_;          // the blocks the job may have changed
    std::string lead_;
    block_bits used_;            // every block claimed so far
    block_bits entries_;         // the header blocks of the entries met
    // Kept between buckets and files, so that a walk allocates little.
    std::vector<entry> bucket_;
    file_chain chain_;
};

// What the checks know of a volume and its job.
struct job_facts {
    const block_view& now;     // the volume with the job's changes
    const block_view& before;  // the source alone
    std::uint64_t root;
    bool ffs, intl, dircache;
    const block_bits& files;    // the header blocks the job wrote
    const block_bits& folders;  // the folders it wrote into
    const std::map<std::uint64_t, block>& changed;
};

// The root block, checked as a root with a valid bitmap.
result<const block*> checked_root(const block_view& v, std::uint64_t root, const checker& c) {
    auto rb = v.read(root, block_kind::root);
    if (!rb) return rb;
    if (get_u32(*rb.value(), header::sec_type) != ST_ROOT || get_u32(*rb.value(), header::hash_table_size) != HASH_SIZE)
        return c.fail("the root block is not a root");
    if (get_u32(*rb.value(), root::bitmap_flag) != root::BITMAP_VALID) return c.fail("the bitmap is marked invalid");
    return rb;
}

// The bitmap's own blocks count as owned, asked of the map: a large
// volume's are thousands.
result<done> unowned_unchanged(const job_facts& f, const block_bits& owned, const checker& c,
                               const bitmap* map = nullptr) {
    for (const auto& [n, bytes] : f.changed) {
        if (owned.contains(n) || (map && map->owns(n))) continue;
        auto before = f.before.raw(n, block_kind::header, true);
        if (!before || *before.value() != bytes)
            return c.fail(number_text("block %llu changed, though no file written owns it", n));
    }
    return done{};
}

// Every block reached from the root of v, and the bitmap against them all.
result<done> check_whole(const job_facts& f, const block_view& v, const std::string& lead) {
    const bool with_changes = &v == &f.now;
    // The job owns the root, the bitmap, the folders it wrote into and the
    // files it wrote with all their blocks; nothing else may differ.
    block_bits owned = f.folders;
    owned.insert(f.root);
    const block_bits none;
    checker c(v, f.ffs, f.intl, f.dircache, with_changes ? f.files : none, owned, lead);
    auto rb = checked_root(v, f.root, c);
    if (!rb) return rb.error();
    auto map = bitmap::load(v, f.root, *rb.value());
    if (!map) return map.error();
    if (auto all = map.value().need_all(v); !all) return all.error();
    if (auto ok = c.claim(f.root); !ok) return ok;
    for (std::uint64_t n : map.value().own_blocks()) {
        if (auto ok = c.claim(n); !ok) return ok;
        owned.insert(n);
    }

    std::vector<std::uint64_t> stack{f.root};
    while (!stack.empty()) {
        const std::uint64_t number = stack.back();
        stack.pop_back();
        auto bytes = number == f.root ? rb : v.read(number, block_kind::header);
        if (!bytes) return bytes.error();
        if (auto ok = c.folder(number, *bytes.value(), stack); !ok) return ok;
    }

    const block_bits& used = c.used();
    for (std::uint64_t b = RESERVED_BLOCKS; b < v.count(); ++b) {
        const bool in_use = used.contains(b);
        if (in_use && map.value().is_free(b)) return c.fail(number_text("block %llu is in use but marked free", b));
        if (!in_use && !map.value().is_free(b))
            return c.fail(number_text("block %llu is marked in use but belongs to no file", b));
    }
    if (!with_changes) return done{};
    return unowned_unchanged(f, owned, c);
}

// What one side of a job (the volume before it, or after) holds in the
// folders the job wrote into.
struct touched_side {
    block_bits used;                     // their entries and every block of their files
    std::vector<listed_folder> folders;  // in the folders' order
};

// The bitmap blocks one side of the checks has read, by number: a job
// touches a few of them.
using read_pages = std::vector<std::pair<std::uint64_t, const block*>>;

// Whether blocks are marked free in the view's bitmap; the pages read are
// kept, and the one met last at hand, since a folder's blocks mostly share one.
class marks {
public:
    marks(const block_view& v, const bitmap& map, read_pages& pages) : v_(v), map_(map), pages_(pages) {}

    result<bool> free(std::uint64_t b) {
        if (page_ == nullptr || b < first_ || b >= first_ + bitmap_block::COVERS)
            if (auto ok = turn_to(b); !ok) return ok.error();
        return bitmap::free_in_page(*page_, b);
    }

private:
    result<done> turn_to(std::uint64_t b) {
        const std::uint64_t page = map_.page_of(b);
        auto known = std::find_if(pages_.begin(), pages_.end(), [page](const auto& p) { return p.first == page; });
        if (known == pages_.end()) {
            auto got = v_.read(page, block_kind::bitmap);
            if (!got) return got.error();
            known = pages_.emplace(pages_.end(), page, got.value());
        }
        page_ = known->second;
        first_ = b - (b - RESERVED_BLOCKS) % bitmap_block::COVERS;
        return done{};
    }

    const block_view& v_;
    const bitmap& map_;
    read_pages& pages_;
    const block* page_ = nullptr;
    std::uint64_t first_ = 0;  // the first block page_ covers; none yet while page_ is none
};

// The folders the job wrote into as v holds them: their entries and files
// read and checked as the whole check does, and every block they use marked
// in use. Their subfolders are not entered.
result<touched_side> check_touched(const job_facts& f, const block_view& v, const bitmap& map, block_bits& owned,
                                   read_pages& pages, const std::string& lead, bool list = false,
                                   const touched_side* known = nullptr) {
    const bool with_changes = &v == &f.now;
    const block_bits none;
    const block_bits& written = with_changes ? f.files : none;
    touched_side side;
    const checker c(v, f.ffs, f.intl, f.dircache, written, owned, lead);
    auto rb = checked_root(v, f.root, c);
    if (!rb) return rb.error();
    for (std::uint64_t folder : f.folders.sorted()) {
        checker one(v, f.ffs, f.intl, f.dircache, written, owned, lead);
        auto bytes = folder == f.root ? rb : v.read(folder, block_kind::header);
        if (!bytes) return bytes.error();
        if (folder != f.root && get_u32(*bytes.value(), header::sec_type) != ST_USERDIR)
            return v.damaged(folder, block_kind::header, "it is not a folder");
        std::vector<std::uint64_t> subfolders;
        listed_folder& listing = side.folders.emplace_back();
        listing.number = folder;
        const listed_folder* was = known ? &known->folders[side.folders.size() - 1] : nullptr;
        if (auto ok = one.folder(folder, *bytes.value(), subfolders, list ? &listing : nullptr, was); !ok)
            return ok.error();
        marks bitmap_of_v(v, map, pages);
        for (std::uint64_t n : one.used().sorted()) {
            // One folder's blocks are each claimed once already.
            if (f.folders.size() > 1 && !side.used.insert(n)) return c.fail(number_text("block %llu is used twice", n));
            auto free = bitmap_of_v.free(n);
            if (!free) return free.error();
            if (free.value()) return c.fail(number_text("block %llu is in use but marked free", n));
        }
        if (f.folders.size() == 1) side.used = one.used();
        listing.entries = one.entries();
        if (list) listing.index();
    }
    return side;
}

// What check_touched found of the source, kept from check_before for
// check_changes: the same walk over the same blocks.
struct before_side {
    block_bits folders;              // the job's folders when it was found
    std::uint64_t generation = 0;    // the source's when it was found
    std::optional<failure> problem;  // what check_before fails with, if it does
    touched_side side;
    read_pages pages;
};

// The job's changes against the volume before them, over what it touched;
// the source's side as check_before found it, when it did.
result<done> check_changes_locally(const job_facts& f, const bitmap& map, const before_side* known,
                                   const std::string& lead, std::shared_ptr<before_side>& after_side) {
    block_bits owned = f.folders;
    owned.insert(f.root);
    read_pages pages_now, pages_before;
    auto after = check_touched(f, f.now, map, owned, pages_now, lead, true, known ? &known->side : nullptr);
    if (!after) return after.error();
    block_bits not_owned;
    std::optional<touched_side> found;
    if (!known) {
        auto walked = check_touched(f, f.before, map, not_owned, pages_before, lead);
        if (!walked) return walked.error();
        found = std::move(walked.value());
    } else {
        pages_before = known->pages;
    }
    const touched_side* before = known ? &known->side : &*found;
    const block_bits none;
    const checker c(f.now, f.ffs, f.intl, f.dircache, none, not_owned, lead);

    // Both sides list the same folders in the same order.
    for (std::size_t k = 0; k < before->folders.size(); ++k) {
        const block_bits& old_entries = before->folders[k].entries;
        const block_bits& new_entries = after.value().folders[k].entries;
        for (std::uint64_t n : old_entries.missing_from(new_entries))
            return c.fail(number_text("the entry of block %llu left its folder", n));
        for (std::uint64_t n : new_entries.missing_from(old_entries))
            if (!f.files.contains(n))
                return c.fail(number_text("block %llu joined a folder, though the job wrote no such file", n));
    }
    // A block taken must have been free, a block given up must be free now.
    marks was(f.before, map, pages_before), is(f.now, map, pages_now);
    for (std::uint64_t n : after.value().used.missing_from(before->used)) {
        auto was_free = was.free(n);
        if (!was_free) return was_free.error();
        if (!was_free.value()) return c.fail(number_text("block %llu was taken, though it was marked in use", n));
    }
    for (std::uint64_t n : before->used.missing_from(after.value().used)) {
        auto is_free = is.free(n);
        if (!is_free) return is_free.error();
        if (!is_free.value()) return c.fail(number_text("block %llu is marked in use but belongs to no file", n));
    }
    // No other bit of the bitmap changed. The pages changed are found among
    // the changes, not the changes among a large volume's thousands of pages,
    // and taken in the map's order.
    const std::vector<std::uint64_t>& pages = map.pages();
    std::vector<std::size_t> changed_pages;
    for (const auto& [n, _] : f.changed)
        if (auto p = map.page_index(n)) changed_pages.push_back(*p);
    std::sort(changed_pages.begin(), changed_pages.end());
    for (std::size_t p : changed_pages) {
        auto now = f.now.read(pages[p], block_kind::bitmap);
        if (!now) return now.error();
        auto was = f.before.raw(pages[p], block_kind::bitmap);
        if (!was) return was.error();
        const std::uint64_t first = RESERVED_BLOCKS + p * bitmap_block::COVERS;
        for (std::uint64_t b = first; b < first + bitmap_block::COVERS && b < f.now.count(); ++b) {
            // A long alike on both sides holds no change: 32 bits passed at once.
            const std::size_t at = bitmap_block::map + static_cast<std::size_t>((b - first) / 32) * 4;
            if ((b - first) % 32 == 0 && get_u32(*now.value(), at) == get_u32(*was.value(), at)) {
                b += 31;
                continue;
            }
            if (bitmap::free_in_page(*now.value(), b) == bitmap::free_in_page(*was.value(), b)) continue;
            if (!after.value().used.contains(b) && !before->used.contains(b))
                return c.fail(number_text("the bitmap changed for block %llu, which no file written uses", b));
        }
    }
    // A job that wrote into a subfolder changes only the root's dates.
    if (!f.folders.contains(f.root)) {
        auto now = f.now.read(f.root, block_kind::root);
        auto was = f.before.read(f.root, block_kind::root);
        if (!now || !was ||
            !std::equal(now.value()->begin() + header::table, now.value()->begin() + root::changed,
                        was.value()->begin() + header::table))
            return c.fail("the root block changed beyond its dates");
    }
    if (auto ok = unowned_unchanged(f, owned, c, &map); !ok) return ok;
    // Once the changes are laid over the source, the next job's source
    // side is this one.
    after_side = std::make_shared<before_side>();
    after_side->folders = f.folders;
    after_side->side = std::move(after.value());
    return done{};
}

}  // namespace

result<done> volume::check() const {
    const block_view now = view(), before = source_view();
    const job_facts f{now, before, root_, ffs(), intl(), dircache(), written_files_, written_folders_, changed_};
    return check_whole(f, now, "'" + shown_ + "' fails the check: ");
}

namespace {

// The source's side of the checks over these folders, found once for
// check_before, check_changes and the write that looks its names up.
std::shared_ptr<const before_side> find_before(const job_facts& f, const bitmap& map, std::uint64_t generation) {
    auto found = std::make_shared<before_side>();
    found->folders = f.folders;
    found->generation = generation;
    block_bits not_owned;
    auto side = check_touched(f, f.before, map, not_owned, found->pages, "", true);
    if (side)
        found->side = std::move(side.value());
    else
        found->problem = side.error();
    return found;
}

// What was found of the source, while it still holds: the same folders,
// and no blocks laid over the source since.
const before_side* known_before(const std::shared_ptr<const void>& kept, const block_bits& folders,
                                std::uint64_t generation) {
    const auto* known = static_cast<const before_side*>(kept.get());
    return known && known->generation == generation && known->folders.sorted() == folders.sorted() ? known : nullptr;
}

// What is found of the source's folders: walked once a generation of the
// source and kept, for the other checks and the write to find again.
const before_side& source_side(std::shared_ptr<const void>& kept, const job_facts& f, const bitmap& map,
                               std::uint64_t generation) {
    if (const before_side* known = known_before(kept, f.folders, generation)) return *known;
    auto found = find_before(f, map, generation);
    kept = found;
    return *found;
}

}  // namespace

const listed_folder* volume::walk_source(folder_id folder) const {
    read_bitmap();
    if (source_->block_count() <= FULLY_READ_BLOCKS || !bitmap_ || !changed_.empty()) return nullptr;
    const block_view now = view(), before = source_view();
    block_bits folders;
    folders.insert(folder);
    const job_facts f{now, before, root_, ffs(), intl(), dircache(), written_files_, folders, changed_};
    const before_side& found = source_side(before_side_, f, *bitmap_, source_->generation());
    return found.problem ? nullptr : &found.side.folders.front();
}

result<done> volume::check_before() const {
    read_bitmap();
    const block_view now = view(), before = source_view();
    const job_facts f{now, before, root_, ffs(), intl(), dircache(), written_files_, written_folders_, changed_};
    if (before.count() <= FULLY_READ_BLOCKS || !bitmap_) return check_whole(f, before, "");
    const before_side& known = source_side(before_side_, f, *bitmap_, source_->generation());
    if (known.problem) return *known.problem;
    return done{};
}

result<done> volume::check_read() const {
    if (source_->block_count() > FULLY_READ_BLOCKS) return done{};
    const block_view now = view(), before = source_view();
    const job_facts f{now, before, root_, ffs(), intl(), dircache(), written_files_, written_folders_, changed_};
    return check_whole(f, before, "");
}

result<done> volume::check_changes() const {
    read_bitmap();
    if (source_->block_count() <= FULLY_READ_BLOCKS || !bitmap_) return check();
    const block_view now = view(), before = source_view();
    const job_facts f{now, before, root_, ffs(), intl(), dircache(), written_files_, written_folders_, changed_};
    const before_side* known = known_before(before_side_, written_folders_, source_->generation());
    std::shared_ptr<before_side> after;
    auto checked = check_changes_locally(f, *bitmap_, known && !known->problem ? known : nullptr,
                                         "'" + shown_ + "' fails the check: ", after);
    after_side_ = after;
    return checked;
}

void volume::carry_walk_over() {
    auto* after = static_cast<before_side*>(after_side_.get());
    const std::shared_ptr<void> kept = std::exchange(after_side_, nullptr);
    if (!after || known_before(kept, written_folders_, after->generation) == nullptr) return;
    // The entries are pointed at as the source holds them now, which must
    // be as the job left them.
    for (listed_folder& folder : after->side.folders)
        for (listed_entry& l : folder.listed) {
            const block* now = source_->held(l.found.number);
            if (now == nullptr || *now != *l.found.bytes) return;
            l.found.bytes = now;
        }
    after->generation = source_->generation();
    before_side_ = kept;
}

}  // namespace korvix::amiga_disk
