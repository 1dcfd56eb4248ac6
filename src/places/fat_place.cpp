/*
 * Presents one folder inside a FAT disk image as an io::place. recognise_dos_image first judges a
 * file by its first and last sectors, and open_fat then stacks the image's blocks, a layer of this
 * run's changes, a window on the chosen partition and the FAT volume. fat_place reads through that
 * stack. On commit it gathers the sectors changed by the jobs that pass their check and hands them
 * to commit_image in one round. A failed commit makes the place reopen the image, and if that
 * fails too, later reads and commits return the error.
 */
#include "places/fat_place.h"

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "fat_fs/volume.h"
#include "hard_disk/in_place.h"
#include "io/binary_file.h"
#include "io/file_ops.h"
#include "io/paths.h"
#include "io/shown_text.h"
#include "places/folder_place.h"
#include "places/recognise.h"

namespace korvix::disk_image {

namespace {

namespace fs = std::filesystem;
using amiga_disk::block;
using amiga_disk::BLOCK_SIZE;

// DOS dates are local time.
fat_fs::dos_time local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    // The Windows call takes the destination first, the POSIX one below takes it second.
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    // tm_year counts from 1900 and tm_mon from 0, so a tm_year of 95 with a tm_mon of 11 means
    // December 1995. The day and the times need no shift.
    return fat_fs::dos_time_of(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                               local.tm_sec);
}

// One partition of the disk, numbered from its own first block.
class window_source final : public amiga_disk::block_source {
public:
    // The disk is kept as a bare pointer, so it must outlive the window.
    window_source(const amiga_disk::block_source& disk, std::uint64_t first, std::uint64_t count)
        : disk_(&disk), first_(first), count_(count) {}
    std::uint64_t block_count() const override { return count_; }
    result<block> read(std::uint64_t n) const override {
        if (n >= count_) return failure{"block past the end of the partition"};
        return disk_->read(first_ + n);
    }
    result<std::vector<block>> read_run(std::uint64_t first, std::uint64_t count) const override {
        // The subtraction cannot wrap, as first is already known to lie below count_, whereas
        // first + count could. With a count_ of 100, a run of 10 from block 90 passes and a run of
        // 11 is refused.
        if (first >= count_ || count > count_ - first) return failure{"block past the end of the partition"};
        return disk_->read_run(first_ + first, count);
    }

private:
    const amiga_disk::block_source* disk_;
    std::uint64_t first_, count_;
};

// The image, the run's changes laid over its sectors, the chosen volume
// and the folder the place stands for: they point at each other, so they
// travel together, each on the heap.
struct opened_fat {
    opened_image image;  // as a hard-disk image without a partition table: sectors from the file's start
    std::unique_ptr<amiga_disk::layered_source> sectors;
    std::unique_ptr<window_source> partition;
    fat_fs::chosen_volume chosen;
    std::unique_ptr<fat_fs::volume> volume;
    fat_fs::folder folder;
    std::string shown_volume;  // 'dos.img', or 'dos.img/2' for a partition named
};

// The one hook for the whole program, made on the first call. It starts as an empty function,
// which open_fat tests for before calling it.
laid_fat_blocks& laid_blocks() {
    static laid_fat_blocks laid;
    return laid;
}

// Builds the stack from the bottom up, as each layer reads the one before it. Any step that fails
// returns its error and the half-built stack is dropped.
result<opened_fat> open_fat(const image_path& where, const fat_fs::dos_disk& disk, bool dry_run) {
    // What an interrupted commit left is dealt with before a sector is read.
    auto real = io::final_target(where.image, "cannot open");
    if (!real) return real.error();
    auto recovered = recover_image(real.value(), dry_run);
    if (!recovered) return recovered.error();
    // Taken after recovery, so that it describes the file as recovery left it.
    auto stamp = stamp_of(where.image);
    if (!stamp) return stamp.error();
    auto file = file_blocks::open(where.image, 0, disk.data_blocks);
    if (!file) return file.error();
    // Two sets of blocks may stand in for the file's own: those recovery hands back as pending,
    // then those from the hook. Where both hold the same number the hook's block wins, as the
    // assignment below overwrites.
    std::map<std::uint64_t, block> over = std::move(recovered.value().pending);
    if (const laid_fat_blocks& laid = laid_blocks()) {
        if (auto handed = laid(where.image)) {
            for (const auto& [n, b] : *handed) over[n] = b;
        }
    }
    if (!over.empty()) file.value()->lay_over(std::make_shared<const std::map<std::uint64_t, block>>(std::move(over)));
    const std::string shown = io::utf8_text(where.image);
    // The bare pointer from file.value().get() is taken before the owner moves into image.blocks
    // below; moving the owner leaves the blocks where they are, so the pointer stays good.
    opened_fat opened{opened_image{image_kind::bare_partition, where.image, io::escaped(shown), nullptr, std::nullopt,
                                   where.parts, stamp.value(), nullptr, file.value().get(),
                                   std::move(recovered.value().notice)},
                      nullptr, nullptr, {}, nullptr, {}, io::escaped(shown)};
    opened.image.blocks = std::move(file.value());
    opened.sectors = std::make_unique<amiga_disk::layered_source>(*opened.image.blocks);
    auto chosen = fat_fs::choose_volume(*opened.sectors, where.parts, shown);
    if (!chosen) return chosen.error();
    opened.chosen = chosen.value();
    // Partition 2 of dos.img, asked for by number, is shown as 'dos.img/2'; a volume chosen
    // without a number keeps the plain image name.
    if (chosen.value().named) opened.shown_volume += "/" + std::to_string(chosen.value().number);
    opened.partition = std::make_unique<window_source>(*opened.sectors, chosen.value().first_block,
                                                       chosen.value().block_count);
    auto volume = fat_fs::volume::open(*opened.partition, opened.shown_volume);
    if (!volume) return volume.error();
    opened.volume = std::make_unique<fat_fs::volume>(std::move(volume.value()));
    const std::span<const std::string> parts(where.parts);
    // A named partition uses up the first part: '2', 'GAME' looks for GAME in partition 2. Without
    // a number every part is a folder name, so nothing is skipped.
    auto folder = opened.volume->find_folder(parts.subspan(chosen.value().named ? 1 : 0));
    if (!folder) return folder.error();
    opened.folder = std::move(folder.value());
    return opened;
}

// Holds the opened stack for the whole run, so that a later job sees what earlier ones wrote.
// opened_ is a result because a commit can turn it into an error; whatever uses it after
// construction must test it first.
class fat_place final : public io::place {
public:
    fat_place(fs::path folder, image_path where, fat_fs::dos_disk disk, opened_fat opened, bool dry_run)
        : folder_(std::move(folder)), where_(std::move(where)), disk_(disk), opened_(std::move(opened)),
          dry_run_(dry_run) {
        // The constructor is given an opened image, so opened_ holds a value here without a test.
        const opened_fat& o = opened_.value();
        if (o.image.recovery_notice) read_notices_.push_back(*o.image.recovery_notice);
        // Linux keeps the mark on a volume while it has it mounted, and may
        // hold changes of its own that korvix cannot see. DOSBox neither
        // reads nor sets it; korvix leaves it as it is, for fsck.fat.
        if (o.volume->layout().marked_dirty) {
            read_notices_.push_back(io::quoted(where_.image) +
                                    " is marked as not cleanly unmounted, as Linux marks a volume it has mounted: if "
                                    "it is mounted now, unmount it before running korvix; korvix leaves the mark as "
                                    "it is");
        }
        if (!o.chosen.named && o.chosen.fat_partitions > 1) {
            read_notices_.push_back(io::quoted(where_.image) + " has " + std::to_string(o.chosen.fat_partitions) +
                                    " FAT partitions; korvix uses the first, partition " +
                                    std::to_string(o.chosen.number) + " (" +
                                    fat_fs::type_name(o.volume->layout().type) +
                                    "); name another by its number, as in '" + o.image.shown + "/2'");
        }
    }

    // Names on the disk are ASCII, or bytes of a code page shown as ISO-8859-1.
    fs::path shown(const std::string& name) const override {
        return folder_ / io::path_from_utf8(io::latin1_to_utf8(name));
    }

    // The upper limit goes to the volume with the read, while the lower one can be checked only
    // once the size is known.
    result<io::bytes> read(const std::string& name, std::size_t min_size, std::size_t max_size) override {
        if (!opened_) return opened_.error();
        auto data = opened_.value().volume->read_file(opened_.value().folder, name, max_size);
        if (!data) return data.error();
        if (data.value().size() < min_size) return io::too_short(shown(name), data.value().size(), min_size);
        return data;
    }

    // The image's folder carries the lock, as for every image.
    result<done> lock() override { return image_folder_.lock_for(where_.image); }

    result<std::vector<io::committed_file>> commit(std::span<const io::staged_file> files,
                                                   const io::commit_settings& settings) override {
        // A single job goes through commit_jobs as a round of one. That returns one outcome for
        // each job, so front() exists.
        const io::job_files job = files;
        return std::move(commit_jobs(std::span(&job, 1), settings).front());
    }

    // Every job is written into the volume in memory and checked in turn,
    // each over the ones before it; then the image is written once for them
    // all, behind one journal that holds every job's sectors.
    std::vector<io::commit_outcome> commit_jobs(std::span<const io::job_files> jobs,
                                                const io::commit_settings& settings) override {
        notices_.clear();
        // Each outcome starts as a success with no files, which is what a job without files keeps.
        std::vector<io::commit_outcome> outcomes(jobs.size(), std::vector<io::committed_file>{});
        if (!opened_) {
            for (auto& outcome : outcomes) outcome = opened_.error();
            return outcomes;
        }
        opened_fat& o = opened_.value();
        // Numbered as the image file numbers its sectors.
        std::map<std::uint64_t, block> round;
        // The jobs whose sectors are in the round. If the image cannot be written, just these take
        // its error; a job refused earlier keeps its own.
        std::vector<std::size_t> staged;
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            if (jobs[j].empty()) continue;
            std::vector<fat_fs::new_file> new_files;
            for (const io::staged_file& file : jobs[j]) new_files.push_back({file.name, file.data});
            auto written = o.volume->write_files(o.folder, new_files, local_now());
            if (!written) {
                // Drops this job's changes only. Earlier jobs are already laid over the sectors
                // and copied into the round, so they still go ahead.
                o.volume->discard();
                outcomes[j] = written.error();
                continue;
            }
            if (auto checked = o.volume->check_changes(o.folder, new_files); !checked) {
                o.volume->discard();
                outcomes[j] = failure{"the changed volume of " + io::quoted(where_.image) +
                                      " fails the check, so nothing was written: " + checked.error().message};
                continue;
            }
            std::map<std::uint64_t, block> laid;
            // The volume numbers blocks from its partition's start, the image from its own. With a
            // partition that begins at block 63, volume block 5 becomes image block 68, the same
            // sum window_source::read makes.
            for (const auto& [n, b] : o.volume->changed_blocks()) laid.emplace(o.chosen.first_block + n, b);
            // A sector changed by two jobs is kept once, as the later job left it. That loses
            // nothing, since the later job worked on the volume with the earlier changes in it.
            for (const auto& [n, b] : laid) round[n] = b;
            // The next job reads the volume as this one leaves it.
            o.sectors->lay(laid);
            o.volume->rebase();
            std::vector<io::committed_file> done_files;
            for (std::size_t i = 0; i < jobs[j].size(); ++i) {
                // Results are matched to the job's files by index. The name reported is the one
                // the volume stored, which need not be the name asked for.
                done_files.push_back({shown(written.value()[i].stored_name), written.value()[i].replaced,
                                      jobs[j][i].data.size(), std::nullopt});
            }
            outcomes[j] = std::move(done_files);
            staged.push_back(j);
        }
        if (staged.empty()) return outcomes;

        io::commit_settings these = settings;
        // Once a commit has succeeded, later ones ask for no backup, as the image then already
        // holds this run's changes.
        these.backup = settings.backup && !image_written_;
        auto committed = commit_image(o.image, round, these);
        if (!committed) {
            // The image may be written after all: read it again rather than
            // trust the sectors held.
            opened_ = open_fat(where_, disk_, dry_run_);
            for (std::size_t j : staged) outcomes[j] = committed.error();
            return outcomes;
        }
        image_written_ = true;
        if (!settings.dry_run) {
            // korvix's own write changed the file, so the stamp from opening no longer describes
            // it. A dry run keeps the old one.
            auto stamp = stamp_of(where_.image);
            if (!stamp) {
                // The jobs are still reported as done, since the image was written; it is the next
                // read or commit that meets this error.
                opened_ = stamp.error();
            } else {
                o.image.stamp = stamp.value();
            }
        }
        if (auto told = backup_notice(committed.value(), settings.dry_run)) notices_.push_back(*told);
        return outcomes;
    }

    std::vector<std::string> notices() const override { return notices_; }

    // Empties the list as it returns it, so each notice is handed out once. notices() instead
    // keeps its list until the next commit_jobs clears it.
    std::vector<std::string> take_read_notices() override { return std::exchange(read_notices_, {}); }

private:
    fs::path folder_;
    image_path where_;
    fat_fs::dos_disk disk_;
    result<opened_fat> opened_;
    bool dry_run_ = false;
    // Built from where_ and dry_run_, so it must stay declared after them: members are initialised
    // in the order of their declaration.
    io::folder_place image_folder_{lock_folder_of(where_.image), dry_run_};
    std::vector<std::string> read_notices_;
    std::vector<std::string> notices_;
    bool image_written_ = false;  // a commit of this run wrote the image, or would have
};

}  // namespace

// Takes effect at the next open_fat, which includes the reopening after a failed commit; an image
// already open keeps the blocks it has.
void lay_over_fat_images_with(laid_fat_blocks laid) { laid_blocks() = std::move(laid); }

result<std::optional<fat_fs::dos_disk>> recognise_dos_image(const fs::path& image) {
    auto stamp = stamp_of(image);
    if (!stamp) return stamp.error();
    const std::uint64_t size = stamp.value().size;
    // Without one full sector there is nothing to judge, so the file is no DOS disk rather than an
    // error.
    if (size < BLOCK_SIZE) return std::optional<fat_fs::dos_disk>();
    // The division drops a partial sector at the end: 1300 bytes give two sectors of 512, and the
    // last one read is number 1. A file of a single sector has it read as both first and last.
    auto sectors = file_blocks::open(image, 0, size / BLOCK_SIZE);
    if (!sectors) return sectors.error();
    auto first = sectors.value()->read(0);
    if (!first) return first.error();
    auto last = sectors.value()->read(size / BLOCK_SIZE - 1);
    if (!last) return last.error();
    return fat_fs::recognise_dos_disk(first.value(), last.value(), size, io::utf8_text(image));
}

failure not_a_dos_image(const fs::path& image) {
    const std::string advice = "; the DOS path takes a folder, a FAT disk image or a game zip";
    auto stamp = stamp_of(image);
    auto head = io::read_file(image, 0, RECOGNITION_BYTES);
    // If the file cannot be read, or is not recognised as an Amiga image either, the general
    // refusal at the end is given.
    if (stamp && head) {
        auto kind = recognise_image(head.value(), stamp.value().size, io::utf8_text(image));
        if (kind) {
            // Stands for both hard-disk kinds, partitioned or bare, which leave the switch without
            // changing it.
            const char* what = "an Amiga hard-disk image";
            switch (kind.value()) {
            case image_kind::floppy: what = "an Amiga floppy image"; break;
            case image_kind::packed_floppy: what = "a packed Amiga floppy image"; break;
            case image_kind::extended_floppy: what = "an extended Amiga floppy image (UAE-1ADF)"; break;
            case image_kind::partitioned:
            case image_kind::bare_partition: break;
            }
            return failure{io::quoted(image) + " is " + what + advice};
        }
    }
    return failure{io::quoted(image) + " is not a DOS disk image: it holds neither a FAT volume nor a master boot record" +
                   advice};
}

result<std::unique_ptr<io::place>> open_fat_place(const fs::path& folder, const image_path& where,
                                                   const fat_fs::dos_disk& disk, bool dry_run) {
    // The image is opened before the place is made, so a bad partition number or folder is refused
    // here and not at the first read.
    auto opened = open_fat(where, disk, dry_run);
    if (!opened) return opened.error();
    return std::unique_ptr<io::place>(
        std::make_unique<fat_place>(folder, where, disk, std::move(opened.value()), dry_run));
}

}  // namespace korvix::disk_image
