#include "image_builder.h"

#include <algorithm>
#include <stdexcept>

namespace korvix::image_builder {

namespace {

constexpr std::size_t SIZE = 512;

std::uint32_t load(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void store(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

void seal(std::uint8_t* b, std::size_t checksum_at) {
    store(b + checksum_at, 0);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < SIZE; i += 4) sum += load(b + i);
    store(b + checksum_at, ~sum + 1);
}

int up(int c, bool intl) {
    if (c >= 'a' && c <= 'z') return c - 32;
    if (intl && c >= 224 && c <= 254 && c != 247) return c - 32;
    return c;
}

std::uint32_t hash_of(const std::string& name, bool intl) {
    std::uint32_t h = static_cast<std::uint32_t>(name.size());
    for (unsigned char c : name) h = (h * 13 + static_cast<std::uint32_t>(up(c, intl))) & 0x7FF;
    return h % 72;
}

// Fixed dates, so that images built twice are the same bytes.
constexpr std::uint32_t DAYS = 5000, MINUTES = 600, TICKS = 100;

void stamp(std::uint8_t* b, std::size_t at) {
    store(b + at, DAYS);
    store(b + at + 4, MINUTES);
    store(b + at + 8, TICKS);
}

void put_text(std::uint8_t* b, std::size_t at, const std::string& text) {
    b[at] = static_cast<std::uint8_t>(text.size());
    std::copy(text.begin(), text.end(), b + at + 1);
}

}  // namespace

image::image(std::uint8_t dos_type, std::uint64_t blocks, std::string volume_name)
    : dos_type_(dos_type), blocks_(blocks), used_(blocks, false) {
    if (blocks < 8 || blocks > 0xFFFFFFFFull) throw std::invalid_argument("volume size");
    if (blocks <= (std::uint64_t{1} << 30) / SIZE) dense_.assign(blocks * SIZE, 0);
    root_ = static_cast<std::uint32_t>((2 + blocks - 1) / 2);
    used_[0] = used_[1] = true;
    std::uint8_t* boot = at(0);
    boot[0] = 'D', boot[1] = 'O', boot[2] = 'S', boot[3] = dos_type;

    used_[root_] = true;
    std::uint8_t* r = at(root_);
    store(r + 0x000, 2);
    store(r + 0x00C, 72);
    store(r + 0x138, 0xFFFFFFFF);
    stamp(r, 0x1A4);
    put_text(r, 0x1B0, volume_name);
    stamp(r, 0x1D8);
    stamp(r, 0x1E4);
    store(r + 0x1FC, 1);

    // Bitmap blocks follow the root; extension blocks, each naming 127
    // more, follow those.
    const std::uint64_t pages = (blocks - 2 + 4063) / 4064;
    std::uint64_t next = root_ + 1;
    for (std::uint64_t p = 0; p < pages; ++p) {
        bitmap_pages_.push_back(static_cast<std::uint32_t>(next));
        used_[next++] = true;
    }
    for (std::size_t p = 0; p < std::min<std::size_t>(25, pages); ++p) store(r + 0x13C + 4 * p, bitmap_pages_[p]);
    std::uint8_t* previous = r + 0x1A0;
    for (std::size_t p = 25; p < pages; p += 127) {
        const std::uint32_t ext = static_cast<std::uint32_t>(next);
        used_[next++] = true;
        store(previous, ext);
        for (std::size_t k = 0; k < 127 && p + k < pages; ++k) store(at(ext) + 4 * k, bitmap_pages_[p + k]);
        previous = at(ext) + 508;
    }
    cursor_ = next;
    if ((dos_type & 4) != 0) store(r + 0x1F8, new_cache(root_));
    seal(r, 20);
}

std::uint32_t image::take() {
    for (std::uint64_t tried = 0; tried < blocks_; ++tried) {
        if (cursor_ >= blocks_) cursor_ = 2;
        const std::uint64_t b = cursor_++;
        if (!used_[b]) {
            used_[b] = true;
            cursor_ = b + step_;
            return static_cast<std::uint32_t>(b);
        }
    }
    throw std::runtime_error("the built volume is full");
}

std::uint32_t image::new_cache(std::uint32_t folder) {
    const std::uint32_t cache = take();
    store(at(cache) + 0, 33);
    store(at(cache) + 4, cache);
    store(at(cache) + 8, folder);
    seal(at(cache), 20);
    return cache;
}

std::uint64_t image::free_blocks() const {
    return static_cast<std::uint64_t>(std::count(used_.begin(), used_.end(), false));
}

void image::fill(std::uint32_t parent, const std::string& name, std::uint64_t spare) {
    // A header, and an extension block for each 72 data blocks past the first 72.
    const std::uint64_t room = free_blocks() - spare - 1;
    std::uint64_t data = room;
    while (data > 0 && data + (data - 1) / 72 > room) --data;
    const std::size_t per = (dos_type_ & 1) != 0 ? 512 : 488;
    add_file(parent, name, std::vector<std::uint8_t>(static_cast<std::size_t>(data) * per, 0x3C));
}

std::uint32_t image::add_entry(std::uint32_t parent, const std::string& name, std::uint32_t sec_type,
                               std::uint32_t size, const file_options& options) {
    const std::uint32_t n = take();
    std::uint8_t* h = at(n);
    store(h + 0x000, 2);
    store(h + 0x004, n);
    store(h + 0x140, options.protection);
    store(h + 0x144, size);
    put_text(h, 0x148, options.comment);
    stamp(h, 0x1A4);
    put_text(h, 0x1B0, name);
    store(h + 0x1F4, parent);
    store(h + 0x1FC, sec_type);
    // Append to the end of the bucket's chain.
    std::uint8_t* link = at(parent) + 0x18 + 4 * hash_of(name, (dos_type_ & 6) != 0);
    std::uint32_t last = 0;
    while (load(link) != 0) {
        last = load(link);
        link = at(last) + 0x1F0;
    }
    store(link, n);
    if (last != 0) seal(at(last), 20);
    seal(at(parent), 20);
    seal(h, 20);
    return n;
}

std::uint32_t image::add_folder(std::uint32_t parent, const std::string& name) {
    const std::uint32_t n = add_entry(parent, name, 2, 0, {});
    if ((dos_type_ & 4) != 0) {
        store(at(n) + 0x1F8, new_cache(n));
        seal(at(n), 20);
    }
    cache_entry(parent, n);
    return n;
}

std::uint32_t image::add_file(std::uint32_t parent, const std::string& name, std::span<const std::uint8_t> data,
                              const file_options& options) {
    const bool ffs = (dos_type_ & 1) != 0;
    const std::size_t per = ffs ? 512 : 488;
    const std::uint32_t n = add_entry(parent, name, 0xFFFFFFFD, static_cast<std::uint32_t>(data.size()), options);
    const std::size_t count = (data.size() + per - 1) / per;
    std::uint8_t* table = at(n);
    std::uint32_t previous_data = 0;
    for (std::size_t k = 0; k < count; ++k) {
        if (k > 0 && k % 72 == 0) {
            const std::uint32_t ext = take();
            std::uint8_t* e = at(ext);
            store(e + 0x000, 16);
            store(e + 0x004, ext);
            store(e + 0x1F4, n);
            store(e + 0x1FC, 0xFFFFFFFD);
            store(table + 0x1F8, ext);
            if (table != at(n)) seal(table, 20);
            table = e;
        }
        const std::uint32_t d = take();
        store(table + 0x134 - 4 * (k % 72), d);
        store(table + 0x008, static_cast<std::uint32_t>(k % 72 + 1));
        if (k == 0) store(at(n) + 0x010, d);
        const std::size_t from = k * per, length = std::min(per, data.size() - from);
        std::uint8_t* b = at(d);
        if (ffs) {
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from), length, b);
        } else {
            store(b + 0x00, 8);
            store(b + 0x04, n);
            store(b + 0x08, static_cast<std::uint32_t>(k + 1));
            store(b + 0x0C, static_cast<std::uint32_t>(length));
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(from), length, b + 24);
            seal(b, 20);
            if (previous_data != 0) {
                store(at(previous_data) + 0x10, d);
                seal(at(previous_data), 20);
            }
            previous_data = d;
        }
    }
    if (table != at(n)) seal(table, 20);
    seal(at(n), 20);
    cache_entry(parent, n);
    return n;
}

std::uint32_t image::add_hard_link(std::uint32_t parent, const std::string& name, std::uint32_t target) {
    const bool to_folder = load(at(target) + 0x1FC) == 2;
    const std::uint32_t n = add_entry(parent, name, to_folder ? 4 : 0xFFFFFFFC, 0, {});
    store(at(n) + 0x1D4, target);
    store(at(n) + 0x1D8, load(at(target) + 0x1D8));  // newest first
    seal(at(n), 20);
    store(at(target) + 0x1D8, n);
    seal(at(target), 20);
    cache_entry(parent, n);
    return n;
}

// A record in the folder's directory cache: header, size, protection,
// owner, date as three words, type, name, comment, padded to even length.
void image::cache_entry(std::uint32_t parent, std::uint32_t entry) {
    if ((dos_type_ & 4) == 0) return;
    const std::uint8_t* h = at(entry);
    std::vector<std::uint8_t> record(24);
    store(record.data(), entry);
    store(record.data() + 4, load(h + 0x1FC) == 0xFFFFFFFD ? load(h + 0x144) : 0);
    store(record.data() + 8, load(h + 0x140));
    record[16] = static_cast<std::uint8_t>(DAYS >> 8), record[17] = static_cast<std::uint8_t>(DAYS);
    record[18] = static_cast<std::uint8_t>(MINUTES >> 8), record[19] = static_cast<std::uint8_t>(MINUTES);
    record[20] = static_cast<std::uint8_t>(TICKS >> 8), record[21] = static_cast<std::uint8_t>(TICKS);
    record[22] = h[0x1FF];
    record[23] = h[0x1B0];
    record.insert(record.end(), h + 0x1B1, h + 0x1B1 + h[0x1B0]);
    record.push_back(h[0x148]);
    record.insert(record.end(), h + 0x149, h + 0x149 + h[0x148]);
    if (record.size() % 2 != 0) record.push_back(0);

    std::uint32_t cache = load(at(parent) + 0x1F8);
    while (load(at(cache) + 0x10) != 0) cache = load(at(cache) + 0x10);
    std::size_t end = 24;
    for (std::uint32_t r = 0, count = load(at(cache) + 0x0C); r < count; ++r) {
        const std::uint8_t* rec = at(cache) + end;
        std::size_t size = 24 + rec[23];
        size += 1 + rec[size];
        end += size + size % 2;
    }
    if (end + record.size() > SIZE) {
        const std::uint32_t more = new_cache(parent);
        store(at(cache) + 0x10, more);
        seal(at(cache), 20);
        cache = more;
        end = 24;
    }
    std::copy(record.begin(), record.end(), at(cache) + end);
    store(at(cache) + 0x0C, load(at(cache) + 0x0C) + 1);
    seal(at(cache), 20);
}

std::map<std::uint64_t, image::block> image::bitmap_blocks() const {
    std::map<std::uint64_t, block> pages;
    // A set bit is a free block; the bits past the volume's end stay set.
    for (std::size_t p = 0; p < bitmap_pages_.size(); ++p) {
        std::uint8_t* b = pages[bitmap_pages_[p]].data();
        for (std::size_t i = 0; i < 127; ++i) {
            std::uint32_t word = 0;
            for (std::uint32_t bit = 0; bit < 32; ++bit) {
                const std::uint64_t block = 2 + (p * 127 + i) * 32 + bit;
                if (block >= blocks_ || !used_[block]) word |= 1u << bit;
            }
            store(b + 4 + 4 * i, word);
        }
        seal(b, 0);
    }
    return pages;
}

std::map<std::uint64_t, image::block> image::filled_blocks() const {
    std::map<std::uint64_t, block> out = sparse_;
    for (std::uint64_t n = 0; n * SIZE < dense_.size(); ++n) {
        const auto from = dense_.begin() + static_cast<std::ptrdiff_t>(n * SIZE);
        if (std::any_of(from, from + SIZE, [](std::uint8_t byte) { return byte != 0; }))
            std::copy(from, from + SIZE, out[n].begin());
    }
    for (const auto& [n, b] : bitmap_blocks()) out[n] = b;
    return out;
}

std::vector<std::uint8_t> image::bytes() const {
    std::vector<std::uint8_t> out = dense_;
    if (out.empty()) {
        out.assign(blocks_ * SIZE, 0);
        for (const auto& [n, b] : sparse_) std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(n * SIZE));
    }
    for (const auto& [n, b] : bitmap_blocks()) std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(n * SIZE));
    return out;
}

std::uint32_t get_long(const std::vector<std::uint8_t>& image, std::uint64_t block, std::size_t offset) {
    return load(image.data() + block * SIZE + offset);
}

void set_long(std::vector<std::uint8_t>& image, std::uint64_t block, std::size_t offset, std::uint32_t value,
              int checksum_at) {
    std::uint8_t* b = image.data() + block * SIZE;
    store(b + offset, value);
    if (checksum_at >= 0) seal(b, static_cast<std::size_t>(checksum_at));
}

void break_checksum(std::vector<std::uint8_t>& image, std::uint64_t block) {
    std::uint8_t* b = image.data() + block * SIZE;
    store(b + 20, load(b + 20) ^ 0x00010000);
}

}  // namespace korvix::image_builder
