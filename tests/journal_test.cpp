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
const image_identity IDENTITY{IMAGE_BLOCKS * BLOCK, 7, 4711};

struct operation {
    enum class kind { write, flush, create_journal, flush_journal, remove_journal, flush_folder } what;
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
        if (fail_next_write) {
            fail_next_write = false;
            return failure{"cannot write 'image': No space left on device"};
        }
        std::copy(data.begin(), data.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
        log.push_back({operation::kind::write, offset, bytes(data.begin(), data.end())});
        return done{};
    }
    result<done> flush() override { return logged(operation::kind::flush); }
    result<std::optional<bytes>> read_journal() override { return journal; }
    result<done> create_journal(std::span<const std::uint8_t> data) override {
        journal = bytes(data.begin(), data.end());
        log.push_back({operation::kind::create_journal, 0, *journal});
        return done{};
    }
    result<done> flush_journal() override { return logged(operation::kind::flush_journal); }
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
    bool refuse = false, fail_next_write = false;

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

std::vector<disk_after_cut> states_after(const bytes& old_image, const std::vector<operation>& log, std::size_t done) {
    using kind = operation::kind;
    bytes durable = old_image;
    std::vector<const operation*> pending;  // image writes since the last flush
    std::optional<bytes> durable_journal, latest_journal;
    bool journal_settled = true;  // the journal's latest state is on the disk
    for (std::size_t i = 0; i < done; ++i) {
        const operation& op = log[i];
        switch (op.what) {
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

TEST(journal, a_commit_writes_the_changed_blocks_in_runs_between_its_journal_and_its_removal) {
    const bytes old_image = image_of(1);
    recording_medium medium(old_image, std::nullopt);
    ASSERT_TRUE(commit_in_place(medium, IDENTITY, changes()));
    EXPECT_TRUE(medium.image == with_changes(old_image));
    EXPECT_FALSE(medium.journal);

    using kind = operation::kind;
    std::vector<std::pair<kind, std::uint64_t>> steps;
    for (const operation& op : medium.log) steps.push_back({op.what, op.what == kind::write ? op.data.size() / BLOCK : 0});
    const std::vector<std::pair<kind, std::uint64_t>> expected{
        {kind::create_journal, 0}, {kind::flush_journal, 0}, {kind::write, 2}, {kind::write, 1}, {kind::write, 1},
        {kind::flush, 0},          {kind::remove_journal, 0}, {kind::flush_folder, 0}};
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

TEST(journal, a_torn_journal_is_removed_at_every_cut_and_the_image_left_alone) {
    const bytes old_image = image_of(1);
    recording_medium committed(old_image, std::nullopt);
    ASSERT_TRUE(commit_in_place(committed, IDENTITY, changes()));
    const bytes& whole = committed.log.front().data;
    for (std::size_t cut = 0; cut < whole.size(); cut += BLOCK) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        recording_medium after(old_image, bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
        auto recovered = recover(after, IDENTITY, false);
        ASSERT_TRUE(recovered);
        EXPECT_EQ(recovered.value().what, recovery::outcome::removed_torn);
        EXPECT_FALSE(after.journal);
        EXPECT_TRUE(after.image == old_image);
    }
    // One flipped bit anywhere is a torn journal too.
    bytes flipped = whole;
    flipped[whole.size() / 2] ^= 0x10;
    EXPECT_EQ(decode_journal(flipped).what, decoded_journal::state::torn);
    EXPECT_EQ(decode_journal(whole).what, decoded_journal::state::whole);
}

TEST(journal, a_journal_of_another_file_or_version_is_left_alone_and_looking_changes_nothing) {
    const bytes old_image = image_of(1), new_image = with_changes(old_image);
    recording_medium committed(old_image, std::nullopt);
    ASSERT_TRUE(commit_in_place(committed, IDENTITY, changes()));
    const bytes whole = committed.log.front().data;

    struct case_row {
        const char* shows;
        image_identity identity;
        bool only_look;
        recovery::outcome expected;
        bool journal_stays;
    } rows[] = {
        {"another inode: a copy of the image", {IDENTITY.size, IDENTITY.device, 99}, false,
         recovery::outcome::other_image, true},
        {"another size", {IDENTITY.size + BLOCK, IDENTITY.device, IDENTITY.inode}, false,
         recovery::outcome::other_image, true},
        {"a dry run only looks", IDENTITY, true, recovery::outcome::would_roll_back, true},
        {"a real run rolls back", IDENTITY, false, recovery::outcome::rolled_back, false},
    };
    for (const case_row& row : rows) {
        SCOPED_TRACE(row.shows);
        recording_medium after(new_image, whole);
        auto recovered = recover(after, row.identity, row.only_look);
        ASSERT_TRUE(recovered);
        EXPECT_EQ(recovered.value().what, row.expected);
        EXPECT_EQ(after.journal.has_value(), row.journal_stays);
        EXPECT_TRUE(after.image == (row.expected == recovery::outcome::rolled_back ? old_image : new_image));
        if (row.expected == recovery::outcome::would_roll_back) {
            EXPECT_EQ(recovered.value().changes.size(), 4u);
        }
    }

    // A version this korvix does not know, sealed with its right checksum,
    // is never taken for torn, and so never removed.
    bytes newer = whole;
    newer[journal_header::version + 3] = 2;
    const std::size_t body = newer.size() - journal_trailer::size;
    const std::uint32_t sum = journal_checksum(std::span(newer).first(body));
    for (std::size_t i = 0; i < 4; ++i) newer[body + i] = static_cast<std::uint8_t>(sum >> (24 - 8 * i));
    recording_medium after(new_image, newer);
    auto recovered = recover(after, IDENTITY, false);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered.value().what, recovery::outcome::unknown_version);
    EXPECT_TRUE(after.journal == newer);
    EXPECT_TRUE(after.image == new_image);

}

TEST(journal, a_refusal_before_the_first_write_or_a_failed_write_leaves_the_old_image_and_no_journal) {
    const bytes old_image = image_of(1);
    for (bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "refused before writing" : "the first write fails");
        recording_medium medium(old_image, std::nullopt);
        medium.refuse = refuse;
        medium.fail_next_write = !refuse;
        auto committed = commit_in_place(medium, IDENTITY, changes());
        EXPECT_FALSE(committed);
        EXPECT_TRUE(medium.image == old_image);
        EXPECT_FALSE(medium.journal);
    }
}

}  // namespace
