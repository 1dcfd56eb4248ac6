// The whole volume checked after a job has changed it: every block reached
// from the root is read with its checksum, every entry stands in the bucket
// its name hashes to and names its folder as parent, every chain is whole, no
// block is used twice, the bitmap marks exactly the blocks in use, and no
// block the job does not own differs from the source. On volumes larger
// than a floppy, data blocks are read only for the files the job wrote.

#include <set>
#include <vector>

#include "amiga_disk/bitmap.h"
#include "amiga_disk/blocks.h"
#include "amiga_disk/directory.h"
#include "amiga_disk/file.h"
#include "amiga_disk/layout.h"
#include "amiga_disk/names.h"
#include "amiga_disk/volume.h"
#include "io/shown_text.h"

namespace korvix::amiga_disk {

namespace {

// An HD floppy.
constexpr std::uint64_t FULLY_READ_BLOCKS = 3520;

class checker {
public:
    checker(const block_view& view, bool ffs, bool intl, bool dircache, const std::set<std::uint64_t>& written,
            std::set<std::uint64_t>& owned)
        : view_(view), ffs_(ffs), intl_(intl), dircache_(dircache), written_(written), owned_(owned),
          used_(view.count(), false) {}

    failure fail(const std::string& reason) const { return failure{"'" + view_.shown() + "' fails the check: " + reason}; }

    result<done> claim(std::uint64_t n) {
        if (n < RESERVED_BLOCKS || n >= used_.size()) return fail(number_text("block %llu lies outside the volume", n));
        if (used_[n]) return fail(number_text("block %llu is used twice", n));
        used_[n] = true;
        return done{};
    }

    // The folder's entries; folders found go on the stack.
    result<done> folder(std::uint64_t number, const block& bytes, std::vector<std::uint64_t>& stack) {
        if (dircache_)
            if (auto ok = caches(number, bytes); !ok) return ok;
        for (std::size_t bucket = 0; bucket < HASH_SIZE; ++bucket) {
            auto entries = bucket_entries(view_, bytes, bucket);
            if (!entries) return entries.error();
            for (const entry& e : entries.value()) {
                if (auto ok = claim(e.number); !ok) return ok;
                const std::uint8_t length = e.bytes[header::name];
                if (length == 0 || length > header::MAX_NAME)
                    return fail(number_text("the name of block %llu is %llu bytes long", e.number, length));
                if (name_bucket(e.name, intl_) != bucket)
                    return fail("'" + io::shown_latin1(e.name) + "' stands in the wrong hash bucket" +
                                number_text(" (%llu, not %llu)", bucket, name_bucket(e.name, intl_)));
                if (get_u32(e.bytes, header::parent) != number)
                    return fail("'" + io::shown_latin1(e.name) + "'" +
                                number_text(" names block %llu as its folder, not %llu",
                                            get_u32(e.bytes, header::parent), number));
                switch (e.sec_type) {
                    case ST_USERDIR: stack.push_back(e.number); break;
                    case ST_FILE:
                        if (auto ok = file(e); !ok) return ok;
                        break;
                    case ST_SOFTLINK:
                    case ST_LINKDIR:
                    case ST_LINKFILE: break;  // a link owns only its own block
                    default: return fail("'" + io::shown_latin1(e.name) + "' is of an unknown kind");
                }
            }
        }
        return done{};
    }

    result<done> file(const entry& e) {
        auto chain = read_chain(view_, e.bytes, ffs_);
        if (!chain) return chain.error();
        const bool written = written_.count(e.number) != 0;
        if (written) owned_.insert(e.number);
        for (const auto* blocks : {&chain.value().extensions, &chain.value().data})
            for (std::uint64_t n : *blocks) {
                if (auto ok = claim(n); !ok) return ok;
                if (written) owned_.insert(n);
            }
        // On OFS the data blocks have headers of their own to check; FFS
        // data blocks are plain bytes. A floppy's are all read; on a larger
        // volume only the written files' are, since every file's would be
        // the whole partition, and a block of another file that differs from
        // the source fails below anyway.
        if (!ffs_ && (written || view_.count() <= FULLY_READ_BLOCKS))
            if (auto data = read_data(view_, e.bytes, chain.value(), ffs_, SIZE_MAX); !data) return data.error();
        return done{};
    }

    result<done> caches(std::uint64_t number, const block& bytes) {
        std::uint64_t next = get_u32(bytes, header::extension);
        while (next != 0) {
            if (next < used_.size() && used_[next]) return fail(number_text("directory cache block %llu is used twice", next));
            auto cache = view_.read(next, block_kind::dircache);
            if (!cache) return cache.error();
            if (get_u32(cache.value(), dircache::parent) != number)
                return view_.damaged(next, block_kind::dircache, "it names another folder");
            if (auto ok = claim(next); !ok) return ok;
            next = get_u32(cache.value(), dircache::next);
        }
        return done{};
    }

    const std::vector<bool>& used() const { return used_; }

private:
    const block_view& view_;
    bool ffs_, intl_, dircache_;
    const std::set<std::uint64_t>& written_;  // header blocks of the files the job wrote
    std::set<std::uint64_t>& owned_;          // the blocks the job may have changed
    std::vector<bool> used_;
};

}  // namespace

result<done> volume::check() const {
    const block_view v = view();
    // The job owns the root, the bitmap, the folders it wrote into and the
    // files it wrote with all their blocks; nothing else may differ.
    std::set<std::uint64_t> owned{root_};
    owned.insert(written_folders_.begin(), written_folders_.end());
    checker c(v, ffs(), intl(), dircache(), written_files_, owned);
    auto rb = v.read(root_, block_kind::root);
    if (!rb) return rb.error();
    if (get_u32(rb.value(), header::sec_type) != ST_ROOT || get_u32(rb.value(), header::hash_table_size) != HASH_SIZE)
        return c.fail("the root block is not a root");
    if (get_u32(rb.value(), root::bitmap_flag) != root::BITMAP_VALID) return c.fail("the bitmap is marked invalid");
    auto map = bitmap::load(v, root_, rb.value());
    if (!map) return map.error();
    if (auto ok = c.claim(root_); !ok) return ok;
    for (std::uint64_t n : map.value().own_blocks()) {
        if (auto ok = c.claim(n); !ok) return ok;
        owned.insert(n);
    }

    std::vector<std::uint64_t> stack{root_};
    while (!stack.empty()) {
        const std::uint64_t number = stack.back();
        stack.pop_back();
        auto bytes = number == root_ ? rb : v.read(number, block_kind::header);
        if (!bytes) return bytes.error();
        if (auto ok = c.folder(number, bytes.value(), stack); !ok) return ok;
    }

    const std::vector<bool>& used = c.used();
    for (std::uint64_t b = RESERVED_BLOCKS; b < v.count(); ++b) {
        if (used[b] && map.value().is_free(b)) return c.fail(number_text("block %llu is in use but marked free", b));
        if (!used[b] && !map.value().is_free(b))
            return c.fail(number_text("block %llu is marked in use but nothing uses it", b));
    }
    const block_view original(*source_, shown_, nullptr);
    for (const auto& [n, bytes] : changed_) {
        if (owned.count(n) != 0) continue;
        auto before = original.raw(n, block_kind::header);
        if (!before || before.value() != bytes)
            return c.fail(number_text("block %llu changed, though no file written owns it", n));
    }
    return done{};
}

}  // namespace korvix::amiga_disk
