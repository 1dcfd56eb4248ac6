// The folder commit's protocol in memory: a run cut off at every step, with
// any of the names it had not yet flushed lost or kept and its unflushed
// files torn, and then the next run's recovery, which must leave every job
// wholly old or wholly new and nothing behind.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "places/folder_commit.h"

using namespace korvix;
using namespace korvix::io;

namespace {

using bytes = std::vector<std::uint8_t>;

// Runs the folder commit on a folder held in memory, works out from its log what a power cut would
// have left on disk, and lets recovery run on that. commit_folder drives memory_folder, which
// applies each change at once and logs it; after_cut replays the first part of that log over the
// starting files, and the result becomes the files of a fresh memory_folder for recover_folder.
// The planned jobs and the verdict on what is left come from two_jobs. Further tests cover failed
// writes and renames, the single file, and the record's encoding, where every cut or changed byte
// must be noticed.
bytes filled(std::size_t size, std::uint8_t seed) {
    bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return data;
}

// A folder in memory that logs every call that changes it, so that a test
// can build what a power cut at any moment leaves.
class memory_folder final : public folder_medium {
public:
    // One shape serves all kinds of event: a is the name created, removed or renamed from, b the
    // name renamed to, data the bytes of a create, and names the files of a flush_files. Fields a
    // kind does not use stay empty.
    struct event {
        enum class kind { create, flush_files, flush_folders, rename, remove } what;
        std::string a, b;
        bytes data;
        std::vector<std::string> names;
    };

    // The folder as the running program sees it, with each change in place at once. What would
    // have reached the disk can only be told from the log.
    std::map<std::string, bytes> files;
    std::vector<event> log;
    std::set<std::string> fail_writes_of;  // targets whose temporary cannot be written
    // Counts down with each rename. At 0 the rename fails and the count stays there, so later ones
    // fail too; from -1 it only moves further from 0.
    int renames_before_failure = -1;       // -1: none fails

    result<std::string> write_temporary(std::size_t, const std::string& target,
                                        std::span<const std::uint8_t> data) override {
        // The failure comes before anything is created or logged, so a refused write leaves no
        // trace of its own.
        if (fail_writes_of.count(target)) return failure{"cannot write '" + target + "': No space left on device"};
        // The counter keeps names apart within one folder: the first temporary for PLAYER is
        // ".PLAYER.tmp0", and the next for any target ends in 1.
        const std::string name = "." + target + ".tmp" + std::to_string(counter_++);
        create(name, bytes(data.begin(), data.end()));
        return name;
    }
    result<done> flush_files(std::span<const std::string> names) override {
        // Nothing changes in memory. The entry matters to after_cut, where it makes the contents
        // of these files safe from tearing but not yet their names.
        log.push_back({event::kind::flush_files, {}, {}, {}, {names.begin(), names.end()}});
        return done{};
    }
    result<done> flush_folders() override {
        log.push_back({event::kind::flush_folders, {}, {}, {}, {}});
        return done{};
    }
    result<done> rename(const std::string& from, const std::string& to) override {
        if (renames_before_failure == 0) return failure{"cannot replace '" + to + "': Input/output error"};
        --renames_before_failure;
        auto found = files.find(from);
        if (found == files.end()) return failure{"no '" + from + "'"};
        // A file already under the new name is replaced in the same step, as a POSIX rename does
        // it, so there is no moment without one.
        files[to] = std::move(found->second);
        files.erase(from);
        log.push_back({event::kind::rename, from, to, {}, {}});
        return done{};
    }
    result<done> remove(const std::string& name) override {
        // Removing a name that is not there succeeds and is logged all the same.
        files.erase(name);
        log.push_back({event::kind::remove, name, {}, {}, {}});
        return done{};
    }
    result<std::optional<bytes>> read(const std::string& name, std::size_t max_size) override {
        auto found = files.find(name);
        // A missing file is an empty optional and not a failure. A file longer than max_size comes
        // back cut to that length, without a sign that there was more.
        if (found == files.end()) return std::optional<bytes>();
        bytes data = found->second;
        if (data.size() > max_size) data.resize(max_size);
        return std::optional<bytes>(data);
    }
    result<done> create_record(std::span<const std::uint8_t> data) override {
        // The record is created directly under its final name, not renamed into place, so a cut
        // can leave it there torn. Recovery has to tell that from its contents.
        create(record_name(), bytes(data.begin(), data.end()));
        return done{};
    }
    std::string record_name() const override { return ".record"; }
    void remove_leftovers() override {
        // Temporaries are known by ".tmp" anywhere in the name, which no target, backup or record
        // used here contains. erase returns the next element, so the loop must not step on again
        // after it.
        for (auto it = files.begin(); it != files.end();) {
            it = it->first.find(".tmp") != std::string::npos ? files.erase(it) : std::next(it);
        }
    }
    std::string shown(const std::string& name) const override { return "'" + name + "'"; }
    result<done> may_rename() override { return done{}; }

private:
    void create(const std::string& name, bytes data) {
        // The contents are copied into the folder first and only then moved into the log; the
        // other way round the file would be empty.
        files[name] = data;
        log.push_back({memory_folder::event::kind::create, name, {}, std::move(data), {}});
    }
    unsigned counter_ = 0;
};

// How the unflushed bytes of a file reach the disk in a cut.
enum class tearing { whole, none, half, sectors };

// What a power cut after the first `cut` events leaves: the names as the
// last folder flush left them, with each later change of a name kept where
// `kept` says, and each file whose bytes were not flushed torn.
std::map<std::string, bytes> after_cut(const std::map<std::string, bytes>& start,
                                       const std::vector<memory_folder::event>& log, std::size_t cut,
                                       const std::vector<bool>& kept, tearing tear, std::mt19937& random) {
    // Files are kept by index and names only point to them, much like inodes. A rename therefore
    // moves the name, while the contents and whether they were flushed stay with the file.
    std::vector<bytes> contents;
    std::vector<bool> durable;
    std::map<std::string, std::size_t> names, durable_names;
    // What was there before the run counts as fully on disk, so it is never torn.
    for (const auto& [name, data] : start) {
        names[name] = contents.size();
        contents.push_back(data);
        durable.push_back(true);
    }
    durable_names = names;
    struct change {
        memory_folder::event::kind what;
        std::string a, b;
        std::size_t file = 0;
    };
    // Changes of names since the last folder flush, in order; the place in this list is the index
    // into kept.
    std::vector<change> pending;
    using kind = memory_folder::event::kind;
    for (std::size_t i = 0; i < cut; ++i) {
        const memory_folder::event& e = log[i];
        switch (e.what) {
        case kind::create:
            names[e.a] = contents.size();
            pending.push_back({kind::create, e.a, {}, contents.size()});
            contents.push_back(e.data);
            durable.push_back(false);
            break;
        case kind::flush_files:
            // at() throws if a file is flushed that has no name at this point, so a commit that
            // flushes too early fails the test.
            for (const std::string& name : e.names) durable[names.at(name)] = true;
            break;
        case kind::flush_folders:
            // A folder flush makes every name change so far permanent, so none of them can be lost
            // any more.
            durable_names = names;
            pending.clear();
            break;
        case kind::rename:
            names[e.b] = names.at(e.a);
            names.erase(e.a);
            pending.push_back({kind::rename, e.a, e.b});
            break;
        case kind::remove:
            names.erase(e.a);
            pending.push_back({kind::remove, e.a, {}});
            break;
        }
    }
    std::map<std::string, std::size_t> left = durable_names;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        // A change beyond the end of kept counts as kept, so an empty vector keeps them all.
        if (i < kept.size() && !kept[i]) continue;
        const change& c = pending[i];
        if (c.what == kind::create) left[c.a] = c.file;
        // If the create was lost there is nothing to rename, and the target keeps its old file.
        // With the create of ".PLAYER.tmp0" dropped and its rename kept, PLAYER stays as it was.
        if (c.what == kind::rename && left.count(c.a)) {
            left[c.b] = left[c.a];
            left.erase(c.a);
        }
        if (c.what == kind::remove) left.erase(c.a);
    }
    std::map<std::string, bytes> cut_files;
    for (const auto& [name, file] : left) {
        bytes data = contents[file];
        // Only contents that were never flushed are torn. With tearing::whole they stay complete,
        // which covers a disk that wrote them in time by luck.
        if (!durable[file]) {
            if (tear == tearing::none) data.clear();
            if (tear == tearing::half) data.resize(data.size() / 2);
            if (tear == tearing::sectors) {
                for (std::size_t at = 0; at < data.size(); at += 512) {
                    // Each 512-byte piece is either kept or zeroed, and the last may be shorter: a
                    // file of 950 bytes has the pieces 0 to 511 and 512 to 949. Its length stays
                    // right, so only a look at the contents can reveal this.
                    if (random() % 2) std::fill(data.begin() + at, data.begin() + std::min(at + 512, data.size()), 0);
                }
            }
        }
        cut_files[name] = std::move(data);
    }
    return cut_files;
}

// Two jobs: the players (two files) and the level set (a list, kept as a
// backup too, and three levels).
struct two_jobs {
    std::map<std::string, bytes> old_files, new_files;
    std::vector<planned_file> planned;
    std::vector<std::vector<std::string>> targets{{"PLAYER", "FAME"}, {"LIST", "L1", "L2", "L3"}};
    bytes old_list;

    two_jobs() {
        // The seed runs from 1 to 6 and sets both size and contents. For L1, with seed 4, the old
        // and the new file are both 1100 bytes long, so comparing sizes would not tell them apart.
        std::uint8_t seed = 1;
        for (const auto& job : targets) {
            for (const std::string& name : job) {
                old_files[name] = filled(700 + seed * 100, seed);
                new_files[name] = filled(900 + seed * 50, static_cast<std::uint8_t>(seed + 100));
                ++seed;
            }
        }
        old_list = old_files["LIST"];
        for (std::size_t j = 0; j < targets.size(); ++j) {
            for (const std::string& name : targets[j]) {
                // The backup comes directly before the list it saves and belongs to the same job,
                // which makes seven planned files from six targets.
                if (name == "LIST") planned.push_back({"LIST~", j, old_list, true});
                planned.push_back({name, j, new_files[name], false});
            }
        }
    }

    // Each job wholly old or wholly new, a backup only of the old list, and
    // nothing else in the folder.
    void expect_whole(const std::map<std::string, bytes>& files, const std::string& where) const {
        for (const auto& job : targets) {
            // Both flags start true, and each file can only clear them. A missing file clears
            // both, as does a file that is neither version, so a job passes only if all of its
            // files are from the same side.
            bool all_old = true, all_new = true;
            for (const std::string& name : job) {
                const auto found = files.find(name);
                all_old = all_old && found != files.end() && found->second == old_files.at(name);
                all_new = all_new && found != files.end() && found->second == new_files.at(name);
            }
            EXPECT_TRUE(all_old || all_new) << where << ": a job is half written";
        }
        for (const auto& [name, data] : files) {
            // The backup may stand beside either version of the job, but it must hold the old list
            // in full.
            if (name == "LIST~") {
                EXPECT_EQ(data, old_list) << where;
                continue;
            }
            EXPECT_TRUE(old_files.count(name)) << where << ": '" << name << "' is left behind";
        }
    }
};

TEST(folder_commit, a_cut_at_any_moment_leaves_each_job_old_or_new_once_the_next_run_recovers) {
    const two_jobs jobs;
    memory_folder run;
    run.files = jobs.old_files;
    // An undisturbed run comes first: it shows that the commit works at all and supplies the log
    // that is cut below.
    const folder_commit outcome = commit_folder(run, jobs.planned, 2);
    // Each entry of jobs holds an error if that job failed, so an empty one means success.
    ASSERT_FALSE(outcome.jobs[0]);
    ASSERT_FALSE(outcome.jobs[1]);
    std::map<std::string, bytes> done = jobs.new_files;
    done["LIST~"] = jobs.old_list;
    ASSERT_EQ(run.files, done);

    // The seed is fixed, so a failing state comes up again on the next run of the test.
    std::mt19937 random(25);
    std::set<intent_recovery::outcome> seen;
    std::size_t states = 0;
    // Both ends are included: 0 is a cut before anything happened, and the log's full length one
    // after the last step.
    for (std::size_t cut = 0; cut <= run.log.size(); ++cut) {
        // Every prefix of the unflushed name changes, and random subsets.
        std::vector<std::vector<bool>> choices;
        // A prefix stands for a disk that wrote the name changes in order and stopped; the random
        // subsets below stand for one that wrote them in any order.
        for (std::size_t prefix = 0; prefix <= 12; ++prefix) {
            std::vector<bool> kept(64, false);
            std::fill(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(prefix), true);
            choices.push_back(kept);
        }
        // With 13 prefixes, this one and 20 random subsets there are 34 choices, and four ways of
        // tearing make 136 states for each cut.
        choices.push_back(std::vector<bool>(64, true));
        for (int r = 0; r < 20; ++r) {
            std::vector<bool> kept(64);
            for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = random() % 2;
            choices.push_back(kept);
        }
        for (const std::vector<bool>& kept : choices) {
            for (tearing tear : {tearing::whole, tearing::none, tearing::half, tearing::sectors}) {
                const std::string where = "cut after " + std::to_string(cut) + " of " + std::to_string(run.log.size());
                memory_folder next;
                next.files = after_cut(jobs.old_files, run.log, cut, kept, tear, random);
                auto recovered = recover_folder(next, false);
                ASSERT_TRUE(recovered) << where << ": " << recovered.error().message;
                seen.insert(recovered.value().what);
                // A cut before the record was written leaves no record, only
                // temporaries, which the next run's commit removes beside its
                // targets.
                next.remove_leftovers();
                jobs.expect_whole(next.files, where);
                // A recovery cut off itself is recovered again by the run after.
                auto again = recover_folder(next, false);
                ASSERT_TRUE(again);
                // The first recovery must have dealt with the record for good, so a second one
                // finds no work.
                EXPECT_EQ(again.value().what, intent_recovery::outcome::nothing) << where;
                ++states;
            }
        }
    }
    // At 136 states a cut this takes at least eight cuts, so the loops cannot have passed over an
    // almost empty log.
    EXPECT_GT(states, 1000u);
    // All three outcomes must have come up, or the cuts would not have reached every branch of the
    // recovery that they are meant to test.
    EXPECT_TRUE(seen.count(intent_recovery::outcome::completed));
    EXPECT_TRUE(seen.count(intent_recovery::outcome::discarded));
    EXPECT_TRUE(seen.count(intent_recovery::outcome::nothing));
}

TEST(folder_commit, a_recovery_cut_off_is_completed_by_the_run_after_it) {
    const two_jobs jobs;
    memory_folder run;
    run.files = jobs.old_files;
    (void)commit_folder(run, jobs.planned, 2);
    // Cut just before the renames: every temporary and the record durable.
    std::size_t before_renames = 0;
    while (run.log[before_renames].what != memory_folder::event::kind::rename) ++before_renames;
    std::mt19937 random(26);
    memory_folder first;
    // The cut falls before the event at that index, so the first rename is not yet done. The empty
    // list keeps every name change made so far.
    first.files = after_cut(jobs.old_files, run.log, before_renames, {}, tearing::whole, random);
    ASSERT_TRUE(recover_folder(first, false));
    // This log holds only the steps of the recovery itself, since first was a fresh folder, so the
    // cuts now fall within the recovery.
    for (std::size_t cut = 0; cut <= first.log.size(); ++cut) {
        memory_folder second;
        // The same starting state is built again for each cut; tearing::whole draws no random
        // numbers, so it does not vary.
        std::map<std::string, bytes> start = after_cut(jobs.old_files, run.log, before_renames, {}, tearing::whole, random);
        // The harshest cut: every name change since the last folder flush is lost, and files not
        // flushed are left empty.
        second.files = after_cut(start, first.log, cut, std::vector<bool>(64, false), tearing::none, random);
        ASSERT_TRUE(recover_folder(second, false));
        // No remove_leftovers comes before this check, so the second recovery alone has to leave
        // the folder without temporaries or a record.
        jobs.expect_whole(second.files, "recovery cut after " + std::to_string(cut));
    }
}

TEST(folder_commit, a_job_whose_file_cannot_be_written_is_left_out_and_the_other_commits) {
    const two_jobs jobs;
    memory_folder run;
    run.files = jobs.old_files;
    // L2 is the fifth target of six, so its job fails after other files of that job were planned
    // ahead of it.
    run.fail_writes_of = {"L2"};
    const folder_commit outcome = commit_folder(run, jobs.planned, 2);
    EXPECT_FALSE(outcome.jobs[0]);
    ASSERT_TRUE(outcome.jobs[1]);
    EXPECT_EQ(outcome.jobs[1]->message, "cannot write 'L2': No space left on device");
    std::map<std::string, bytes> expected = jobs.old_files;
    expected["PLAYER"] = jobs.new_files.at("PLAYER");
    expected["FAME"] = jobs.new_files.at("FAME");
    // Comparing the whole folder also shows that the failed job left no temporary, no backup and
    // no record.
    EXPECT_EQ(run.files, expected);
}

TEST(folder_commit, a_failed_rename_leaves_the_record_for_the_next_run) {
    const two_jobs jobs;
    memory_folder run;
    run.files = jobs.old_files;
    run.renames_before_failure = 4;  // PLAYER, FAME, LIST~, LIST, then L1 fails
    const folder_commit outcome = commit_folder(run, jobs.planned, 2);
    // The first job's two renames were done before the failure, so it counts as committed although
    // the run as a whole did not finish.
    EXPECT_FALSE(outcome.jobs[0]);
    ASSERT_TRUE(outcome.jobs[1]);
    EXPECT_EQ(outcome.jobs[1]->message,
              "cannot replace 'L1': Input/output error (new: 'LIST'; still old: 'L1', 'L2', 'L3'); the next korvix run "
              "that opens the folder puts the rest in place");
    // The fault is taken away first, since the count stopped at 0 and recovery's own renames would
    // fail as well.
    run.renames_before_failure = -1;
    auto recovered = recover_folder(run, false);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered.value().what, intent_recovery::outcome::completed);
    // Four of the seven renames were done before the failure, so L1, L2 and L3 are the three left
    // to put in place.
    EXPECT_EQ(recovered.value().files, 3u);
    std::map<std::string, bytes> done = jobs.new_files;
    done["LIST~"] = jobs.old_list;
    EXPECT_EQ(run.files, done);
}

TEST(folder_commit, one_file_needs_no_record) {
    memory_folder run;
    run.files = {{"ONE", filled(10, 1)}};
    const bytes data = filled(20, 2);
    const planned_file one[] = {{"ONE", 0, data, false}};
    EXPECT_FALSE(commit_folder(run, one, 1).jobs[0]);
    // A single rename replaces the file in one step, so no half-done state exists that a record
    // would have to describe.
    for (const memory_folder::event& e : run.log) EXPECT_NE(e.a, ".record");
    EXPECT_EQ(run.files.at("ONE"), data);
}

TEST(intent_record, a_record_is_whole_only_at_its_exact_length_and_checksum) {
    const std::vector<intended_rename> renames = {{".A.tmp0", "A", 100, 0x1234}, {"/far/.B.tmp1", "/far/B", 7, 9}};
    const std::vector<std::uint8_t> record = encode_intent(renames);
    const decoded_intent decoded = decode_intent(record);
    ASSERT_EQ(decoded.what, decoded_intent::state::whole);
    EXPECT_EQ(decoded.renames, renames);
    // Every shorter length is tried, from no bytes at all to one byte short.
    for (std::size_t cut = 0; cut < record.size(); ++cut) {
        EXPECT_EQ(decode_intent(std::span(record).first(cut)).what, decoded_intent::state::torn) << cut;
    }
    for (std::size_t at = 0; at < record.size(); ++at) {
        std::vector<std::uint8_t> flipped = record;
        // One bit is changed in each byte in turn, the checksum's own bytes included. The test
        // asks only that the record is not taken as whole, not which other state it gets.
        flipped[at] ^= 0x10;
        EXPECT_NE(decode_intent(flipped).what, decoded_intent::state::whole) << at;
    }
}

TEST(intent_record, a_later_version_with_its_checksum_right_is_left_alone) {
    std::vector<std::uint8_t> record = encode_intent(std::vector<intended_rename>{{".A.tmp0", "A", 1, 2}});
    record[intent_header::version + 3] = 2;
    const std::size_t trailer = record.size() - intent_trailer::size;
    // The checksum covers everything before the trailer, so it is computed after the version was
    // changed. It is stored high byte first, with shifts of 24, 16, 8 and 0.
    const std::uint32_t crc = data_checksum(std::span(record).first(trailer));
    for (int i = 0; i < 4; ++i) record[trailer + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    EXPECT_EQ(decode_intent(record).what, decoded_intent::state::unknown_version);

    memory_folder folder;
    folder.files = {{".record", record}, {".A.tmp0", {1}}};
    auto recovered = recover_folder(folder, false);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(recovered.value().what, intent_recovery::outcome::unknown_version);
    // Both the record and the temporary it names must still be there, for a korvix that knows this
    // version to finish the job.
    EXPECT_EQ(folder.files.size(), 2u) << "nothing touched";
}

}  // namespace
