// The journaled commit over a recording medium: every write and flush is
// logged, so that a test can cut the commit off after any of them, let any
// of the unflushed writes reach the disk or not, and check that recovery
// leaves the image wholly old or wholly new.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "hard_disk/journal.h"

using namespace korvix;
using namespace korvix::disk_image;

namespace {

using bytes = std::vector<std::uint8_t>;
constexpr std::size_t BLOCK = amiga_disk::BLOCK_SIZE;
constexpr std::size_t IMAGE_BLOCKS = 16;
const image_identity IDENTITY{IMAGE_BLOCKS * BLOCK, 4711, "Work.hdf"};

struct operation {
    enum class kind { allocate, write, flush, create_journal, flush_journal, mark_journal, remove_journal, flush_folder } what;
    std::uint64_t offset = 0;
    bytes data;
};

// The image and its journal in memory, as a process sees them; every change
// is logged in order.
class recording_medium final : public commit_medium {
public:
    recording_medium(bytes image, std::optional<bytes> journal) : image(std::move(image)), journal(std::move(journal)) {}

    result<done> read(std::uint64_t offset, std::span<std::uint8_t> into) override {
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
        return done{};
    }
    result<done> write(std::uint64_t offset, std::span<const std::uint8_t> data) override {
        if (failing_writes > 0) {
            --failing_writes;
            return failure{"cannot write 'image': No space left on device"};
        }
        std::copy(data.begin(), data.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
        log.push_back({operation::kind::write, offset, bytes(data.begin(), data.end())});
        return done{};
    }
    result<done> flush() override { return logged(operation::kind::flush); }
    result<done> allocate(std::uint64_t offset, std::uint64_t length) override {
        if (no_room) return failure{"cannot make room for the changed blocks in 'image': No space left on device"};
        log.push_back({operation::kind::allocate, offset, bytes(static_cast<std::size_t>(length))});
        return done{};
    }
    result<std::optional<bytes>> read_journal() override { return journal; }
    result<done> create_journal(std::span<const std::uint8_t> data) override {
        journal = bytes(data.begin(), data.end());
        log.push_back({operation::kind::create_journal, 0, *journal});
        return done{};
    }
    result<done> flush_journal() override { return logged(operation::kind::flush_journal); }
    result<done> mark_journal(std::uint64_t offset, std::span<const std::uint8_t> data) override {
        std::copy(data.begin(), data.end(), journal->begin() + static_cast<std::ptrdiff_t>(offset));
        log.push_back({operation::kind::mark_journal, offset, bytes(data.begin(), data.end())});
        return done{};
    }
    result<done> remove_journal() override {
        journal.reset();
        return logged(operation::kind::remove_journal);
    }
    result<done> flush_folder() override { return logged(operation::kind::flush_folder); }
    result<done> may_write() override {
        if (refuse) return failure{"interrupted"};
        return done{};
    }

    bytes image;
    std::optional<bytes> journal;
    std::vector<operation> log;
    bool refuse = false, no_room = false;
    int failing_writes = 0;

private:
    result<done> logged(operation::kind what) {
        log.push_back({what, 0, {}});
        return done{};
    }
};

bytes image_of(unsigned seed) {
    bytes image(IMAGE_BLOCKS * BLOCK);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + seed * 31 + i / 509);
    return image;
}

// Blocks 2 and 3 (one run), 7 and 15 (the last) take new bytes.
std::map<std::uint64_t, amiga_disk::block> changes() {
    std::map<std::uint64_t, amiga_disk::block> blocks;
    const bytes fresh = image_of(9);
    for (std::uint64_t n : {2, 3, 7, 15}) {
        amiga_disk::block b;
        std::copy_n(fresh.begin() + static_cast<std::ptrdiff_t>(n * BLOCK), BLOCK, b.begin());
        blocks[n * BLOCK] = b;
    }
    return blocks;
}

bytes with_changes(bytes image) {
    for (const auto& [offset, b] : changes()) std::copy(b.begin(), b.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
    return image;
}

// What the disk may hold after a power cut that comes after the first
// `done` operations of the log: every write up to the last flush of its
// kind, and any subset of the later ones; a journal not yet flushed may be
// missing, torn at any 512-byte boundary, or whole; a removal not yet
// flushed may not have happened.
struct disk_after_cut {
    bytes image;
    std::optional<bytes> journal;
};

std::vector<disk_after_cut> states_after(const bytes& old_image, const std::vector<operation>& log, std::size_t done,
                                         const std::optional<bytes>& journal_before = std::nullopt) {
    using kind = operation::kind;
    bytes durable = old_image;
    std::vector<const operation*> pending;  // image writes since the last flush
    std::optional<bytes> durable_journal = journal_before, latest_journal = journal_before;
    bool journal_settled = true;  // the journal's latest state is on the disk
    for (std::size_t i = 0; i < done; ++i) {
        const operation& op = log[i];
        switch (op.what) {
        case kind::allocate: break;
        case kind::mark_journal: break;  // its own flush comes with it, and a torn note is no note
        case kind::write: pending.push_back(&op); break;
        case kind::flush:
            for (const operation* w : pending) std::copy(w->data.begin(), w->data.end(), durable.begin() + static_cast<std::ptrdiff_t>(w->offset));
            pending.clear();
            break;
        case kind::create_journal: latest_journal = op.data; journal_settled = false; break;
        case kind::remove_journal: latest_journal.reset(); journal_settled = false; break;
        case kind::flush_journal:
        case kind::flush_folder: durable_journal = latest_journal; journal_settled = true; break;
        }
    }
    std::vector<std::optional<bytes>> journals{latest_journal};
    if (!journal_settled) {
        journals.push_back(durable_journal);
        if (latest_journal) {
            for (std::size_t cut = 0; cut < latest_journal->size(); cut += BLOCK) {
                journals.push_back(bytes(latest_journal->begin(), latest_journal->begin() + static_cast<std::ptrdiff_t>(cut)));
            }
        }
    }
    // Each pending write lands or not, block by block.
    std::vector<std::pair<std::uint64_t, const std::uint8_t*>> blocks;
    for (const operation* w : pending) {
        for (std::size_t at = 0; at < w->data.size(); at += BLOCK) blocks.push_back({w->offset + at, w->data.data() + at});
    }
    std::vector<disk_after_cut> states;
    for (std::uint32_t subset = 0; subset < (1u << blocks.size()); ++subset) {
        bytes image = durable;
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            if (subset & (1u << b)) std::copy_n(blocks[b].second, BLOCK, image.begin() + static_cast<std::ptrdiff_t>(blocks[b].first));
        }
        for (const auto& journal : journals) states.push_back({image, journal});
    }
    return states;
}

// A whole journal of the commit, as it lies on the disk once flushed.
bytes journal_of_commit(const bytes& old_image) {
    recording_medium committed(old_image, std::nullopt);
    EXPECT_TRUE(commit_in_place(committed, IDENTITY, changes()));
    return committed.log[std::size_t{3}].data;  // after the room for its three runs
}

// The image with some of the changed blocks new, the rest old.
bytes part_new(const bytes& old_image, std::initializer_list<std::uint64_t> new_blocks) {
    bytes image = old_image;
    for (const auto& [offset, b] : changes()) {
        if (std::find(new_blocks.begin(), new_blocks.end(), offset / BLOCK) != new_blocks.end()) {
            std::copy(b.begin(), b.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
        }
    }
    return image;
}

TEST(journal, a_commit_makes_room_then_writes_the_changed_blocks_in_runs_between_its_journal_and_its_removal) {
    const bytes old_image = image_of(1);
    recording_medium medium(old_image, std::nullopt);
    ASSERT_TRUE(commit_in_place(medium, IDENTITY, changes()));
    EXPECT_TRUE(medium.image == with_changes(old_image));
    EXPECT_FALSE(medium.journal);

    using kind = operation::kind;
    std::vector<std::pair<kind, std::uint64_t>> steps;
    for (const operation& op : medium.log) {
        const bool sized = op.what == kind::write || op.what == kind::allocate;
        steps.push_back({op.what, sized ? op.data.size() / BLOCK : 0});
    }
    const std::vector<std::pair<kind, std::uint64_t>> expected{
        {kind::allocate, 2},      {kind::allocate, 1},       {kind::allocate, 1},     {kind::create_journal, 0},
        {kind::flush_journal, 0}, {kind::write, 2},          {kind::write, 1},        {kind::write, 1},
        {kind::flush, 0},         {kind::remove_journal, 0}, {kind::flush_folder, 0}};
    EXPECT_EQ(steps, expected);
}

TEST(journal, recovery_after_a_power_cut_at_any_point_gives_the_old_image_or_the_new) {
    const bytes old_image = image_of(1), new_image = with_changes(old_image);
    recording_medium committed(old_image, std::nullopt);
    ASSERT_TRUE(commit_in_place(committed, IDENTITY, changes()));

    std::size_t states_seen = 0;
    for (std::size_t done = 0; done <= committed.log.size(); ++done) {
        for (const disk_after_cut& state : states_after(old_image, committed.log, done)) {
            SCOPED_TRACE("cut after " + std::to_string(done) + " operations");
            recording_medium after(state.image, state.journal);
            auto recovered = recover(after, IDENTITY, false);
            ASSERT_TRUE(recovered) << recovered.error().message;
            EXPECT_TRUE(after.image == old_image || after.image == new_image);
            EXPECT_FALSE(after.journal);
            if (done == committed.log.size()) {
                EXPECT_TRUE(after.image == new_image) << "a finished commit was undone";
            }
            // Only the blocks that hold new bytes are written back.
            std::size_t written = 0;
            for (const operation& op : after.log) written += op.what == operation::kind::write ? op.data.size() / BLOCK : 0;
            std::size_t differing = 0;
            for (std::size_t b = 0; b < IMAGE_BLOCKS; ++b) {
                differing += !std::equal(state.image.begin() + static_cast<std::ptrdiff_t>(b * BLOCK),
                                         state.image.begin() + static_cast<std::ptrdiff_t>((b + 1) * BLOCK),
                                         old_image.begin() + static_cast<std::ptrdiff_t>(b * BLOCK));
            }
            if (state.journal && decode_journal(*state.journal).what == decoded_journal::state::whole) {
                EXPECT_EQ(written, differing);
            }
            // Recovering twice changes nothing more: a crash during the
            // roll-back is recovered the same way.
            const bytes once = after.image;
            ASSERT_TRUE(recover(after, IDENTITY, false));
            EXPECT_TRUE(after.image == once);
            ++states_seen;
        }
    }
    EXPECT_GE(states_seen, 45u);  // 16 subsets of the four blocks before the flush alone
}

// A power cut during the roll-back itself, at any point: each block is still
// old or new, so the journal still fits, and the next run finishes it.
TEST(journal, a_roll_back_cut_off_at_any_point_is_finished_by_the_next_run) {
    const bytes old_image = image_of(1), half = part_new(old_image, {2, 7, 15});
    const bytes whole = journal_of_commit(old_image);
    recording_medium rolling(half, whole);
    ASSERT_TRUE(recover(rolling, IDENTITY, false));
    std::size_t states_seen = 0;
    for (std::size_t done = 0; done <= rolling.log.size(); ++done) {
        for (const disk_after_cut& state : states_after(half, rolling.log, done, whole)) {
            SCOPED_TRACE("cut after " + std::to_string(done) + " operations of the roll-back");
            recording_medium after(state.image, state.journal);
            auto recovered = recover(after, IDENTITY, false);
            ASSERT_TRUE(recovered) << recovered.error().message;
            EXPECT_NE(recovered.value().what, recovery::outcome::misfit);
            EXPECT_TRUE(after.image == old_image);
            ++states_seen;
        }
    }
    EXPECT_GE(states_seen, 8u);  // the subsets of the three blocks put back before the flush
}

TEST(journal, a_torn_journal_is_removed_at_every_cut_and_the_image_left_alone) {
    const bytes old_image = image_of(1);
    const bytes whole = journal_of_commit(old_image);
    const std::size_t body = whole.size() - journal_note::size;
    for (std::size_t cut = 0; cut < body; cut += BLOCK) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        recording_medium after(old_image, bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
        auto recovered = recover(after, IDENTITY, false);
        ASSERT_TRUE(recovered);
        EXPECT_EQ(recovered.value().what, recovery::outcome::removed);
        EXPECT_FALSE(after.journal);
        EXPECT_TRUE(after.image == old_image);
    }
    // One flipped bit anywhere in the body is a torn journal too; the note
    // that follows it may be cut anywhere, and is then no note.
    bytes flipped = whole;
    flipped[body / 2] ^= 0x10;
    EXPECT_EQ(decode_journal(flipped).what, decoded_journal::state::torn);
    for (std::size_t length : {body, body + 100, whole.size()}) {
        const decoded_journal decoded = decode_journal(std::span(whole).first(length));
        EXPECT_EQ(decoded.what, decoded_journal::state::whole) << length;
        EXPECT_FALSE(decoded.contents.failed);
    }
    EXPECT_EQ(decode_journal(whole).contents.identity, IDENTITY);
}

// The journal is the image's by its size and its file number or its name,
// never its device; and then only while every block holds its old or its
// new bytes.
TEST(journal, a_journal_is_applied_only_to_its_image_in_a_state_its_commit_left) {
    const bytes old_image = image_of(1), new_image = with_changes(old_image);
    const bytes whole = journal_of_commit(old_image);
    // Another program wrote block 7 after the cut: a restored copy, a file
    // added in place, a later job under another name of the image.
    bytes written_since = part_new(old_image, {2, 3});
    written_since[7 * BLOCK + 100] ^= 0x5A;

    using outcome = recovery::outcome;
    struct case_row {
        const char* shows;
        bytes image;
        image_identity identity;
        bool only_look;
        outcome expected;
        std::size_t put_back;  // blocks that hold new bytes and go back
    } rows[] = {
        {"a real run rolls back", new_image, IDENTITY, false, outcome::rolled_back, 4},
        {"only the new blocks go back", part_new(old_image, {3, 15}), IDENTITY, false, outcome::rolled_back, 2},
        {"the image renamed after the cut", new_image, {IDENTITY.size, IDENTITY.inode, "Renamed.hdf"}, false,
         outcome::rolled_back, 4},
        {"the image and its journal copied together", new_image, {IDENTITY.size, 99, IDENTITY.name}, false,
         outcome::rolled_back, 4},
        {"a dry run only looks", part_new(old_image, {2}), IDENTITY, true, outcome::would_roll_back, 1},
        {"cut off before its first write", old_image, IDENTITY, false, outcome::removed, 0},
        {"another file: a copy under another name", new_image, {IDENTITY.size, 99, "Copy.hdf"}, false,
         outcome::other_image, 0},
        {"another size", new_image, {IDENTITY.size + BLOCK, IDENTITY.inode, IDENTITY.name}, false,
         outcome::other_image, 0},
        {"written since by another program", written_since, IDENTITY, false, outcome::misfit, 0},
        {"written since, only looking", written_since, IDENTITY, true, outcome::misfit, 0},
    };
    for (const case_row& row : rows) {
        SCOPED_TRACE(row.shows);
        recording_medium after(row.image, whole);
        auto recovered = recover(after, row.identity, row.only_look);
        ASSERT_TRUE(recovered);
        EXPECT_EQ(recovered.value().what, row.expected);
        EXPECT_EQ(recovered.value().changes.size(), row.put_back);
        const bool rolls = row.expected == outcome::rolled_back || row.expected == outcome::removed;
        EXPECT_EQ(after.journal.has_value(), !rolls);
        EXPECT_TRUE(after.image == (rolls ? old_image : row.image));
        if (row.expected == outcome::misfit) {
            EXPECT_EQ(recovered.value().first_misfit, 7 * BLOCK);
        }
        if (row.expected == outcome::other_image) {
            EXPECT_EQ(recovered.value().journal_identity, IDENTITY);
        }
    }
}

TEST(journal, a_journal_of_a_version_it_does_not_know_is_left_alone) {
    const bytes new_image = with_changes(image_of(1));
    const bytes whole = journal_of_commit(image_of(1));
    // A later version, its body sealed with its right checksum; and the
    // first version's layout, which ended with its checksum, with a block
    // size it never wrote.
    bytes newer = whole;
    newer[journal_header::version + 3] = 3;
    const std::size_t body = whole.size() - journal_note::size - journal_trailer::size;
    const auto seal = [](bytes& journal, std::size_t at) {
        const std::uint32_t sum = journal_checksum(std::span(journal).first(at));
        for (std::size_t i = 0; i < 4; ++i) journal[at + i] = static_cast<std::uint8_t>(sum >> (24 - 8 * i));
    };
    seal(newer, body);
    bytes first(48 + 1032 + 4);
    std::copy(std::begin(JOURNAL_MAGIC), std::end(JOURNAL_MAGIC), first.begin());
    first[11] = 1;
    first[43] = 1;  // one entry
    seal(first, first.size() - 4);
    for (const bytes& journal : {newer, first}) {
        recording_medium after(new_image, journal);
        auto recovered = recover(after, IDENTITY, false);
        ASSERT_TRUE(recovered);
        EXPECT_EQ(recovered.value().what, recovery::outcome::unknown_version);
        EXPECT_TRUE(after.journal == journal);
        EXPECT_TRUE(after.image == new_image);
    }
}

// A journal of the first version, which korvix wrote before and which a run
// cut off then may have left: the header (block size, image size, device,
// file number, entry count), the entries, the checksum.
bytes first_version_journal(std::uint64_t device) {
    const auto put = [](bytes& to, std::size_t at, std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) to[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
    };
    const auto blocks = changes();
    bytes journal(48 + blocks.size() * journal_entry::size + 4);
    std::copy(std::begin(JOURNAL_MAGIC), std::end(JOURNAL_MAGIC), journal.begin());
    put(journal, 8, 1, 4);
    put(journal, 12, BLOCK, 4);
    put(journal, 16, IDENTITY.size, 8);
    put(journal, 24, device, 8);
    put(journal, 32, IDENTITY.inode, 8);
    put(journal, 40, blocks.size(), 4);
    const bytes old_image = image_of(1);
    std::size_t at = 48;
    for (const auto& [offset, b] : blocks) {
        put(journal, at, offset, 8);
        std::copy_n(old_image.begin() + static_cast<std::ptrdiff_t>(offset), BLOCK, journal.begin() + static_cast<std::ptrdiff_t>(at + 8));
        std::copy(b.begin(), b.end(), journal.begin() + static_cast<std::ptrdiff_t>(at + 8 + BLOCK));
        at += journal_entry::size;
    }
    put(journal, at, journal_checksum(std::span(journal).first(at)), 4);
    return journal;
}

// After an upgrade, the journal an older korvix left is put back like one
// of this version's, on the same disk numbered anew by a reboot too.
TEST(journal, a_journal_of_the_first_version_is_put_back) {
    const bytes old_image = image_of(1);
    for (std::uint64_t device : {7, 2049}) {
        recording_medium after(part_new(old_image, {3, 7}), first_version_journal(device));
        auto recovered = recover(after, IDENTITY, false);
        ASSERT_TRUE(recovered) << recovered.error().message;
        EXPECT_EQ(recovered.value().what, recovery::outcome::rolled_back);
        EXPECT_EQ(recovered.value().changes.size(), 2u);
        EXPECT_TRUE(after.image == old_image);
        EXPECT_FALSE(after.journal);
    }
}

TEST(journal, a_refusal_before_the_first_write_or_a_failed_write_leaves_the_old_image_and_no_journal) {
    const bytes old_image = image_of(1);
    struct case_row {
        const char* shows;
        bool refuse, no_room;
        int failing_writes;
    } rows[] = {
        {"refused before writing", true, false, 0},
        {"no room for the blocks", false, true, 0},
        {"the first write fails, and is undone at once", false, false, 1},
    };
    for (const case_row& row : rows) {
        SCOPED_TRACE(row.shows);
        recording_medium medium(old_image, std::nullopt);
        medium.refuse = row.refuse;
        medium.no_room = row.no_room;
        medium.failing_writes = row.failing_writes;
        auto committed = commit_in_place(medium, IDENTITY, changes());
        EXPECT_FALSE(committed);
        EXPECT_TRUE(medium.image == old_image);
        EXPECT_FALSE(medium.journal);
        if (row.no_room) {
            EXPECT_EQ(medium.log.size(), 0u) << "something was written before the room was made";
        }
    }
}

// A run that fails in mid-write and cannot put the image back at once (the
// disk fails it twice) leaves its journal noting why; the next run says
// which run it was, and needs no room to put back a block still old.
TEST(journal, a_failed_runs_journal_is_told_from_a_cut_off_one) {
    const bytes old_image = image_of(1);
    recording_medium medium(old_image, std::nullopt);
    medium.failing_writes = 2;  // the first new run, then the undo's first write
    auto result = commit_in_place(medium, IDENTITY, changes());
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("put back as it was by the next korvix run"), std::string::npos);
    ASSERT_TRUE(medium.journal);
    const decoded_journal decoded = decode_journal(*medium.journal);
    ASSERT_EQ(decoded.what, decoded_journal::state::whole);
    EXPECT_EQ(decoded.contents.failed, "cannot write 'image': No space left on device");

    // Every block still old: the next run writes nothing, full disk or not.
    recording_medium next(medium.image, medium.journal);
    next.failing_writes = 100;
    auto recovered = recover(next, IDENTITY, false);
    ASSERT_TRUE(recovered) << recovered.error().message;
    EXPECT_EQ(recovered.value().what, recovery::outcome::removed);
    EXPECT_FALSE(next.journal);

    // With some blocks new, it puts them back and says the run failed.
    recording_medium half(part_new(old_image, {2, 3}), medium.journal);
    auto rolled = recover(half, IDENTITY, false);
    ASSERT_TRUE(rolled);
    EXPECT_EQ(rolled.value().what, recovery::outcome::rolled_back);
    EXPECT_EQ(rolled.value().failed, "cannot write 'image': No space left on device");
    EXPECT_TRUE(half.image == old_image);

    // A journal of a run cut off has no note.
    EXPECT_FALSE(decode_journal(journal_of_commit(old_image)).contents.failed);
}

}  // namespace
