#include "places/image_place.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "amiga_disk/volume.h"
#include "floppy/overlay_files.h"
#include "floppy/overlays.h"
#include "io/binary_file.h"
#include "places/folder_place.h"
#include "io/paths.h"
#include "io/shown_text.h"

namespace korvix::disk_image {

namespace {

namespace fs = std::filesystem;

// Amiga dates are local time: the clock's seconds as they read here.
amiga_disk::amiga_date local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    using namespace std::chrono;
    const sys_days date = year{local.tm_year + 1900} / month(static_cast<unsigned>(local.tm_mon + 1)) /
                          day(static_cast<unsigned>(local.tm_mday));
    const long long seconds = date.time_since_epoch().count() * 86400LL + local.tm_hour * 3600 + local.tm_min * 60 +
                              std::min(local.tm_sec, 59);
    return amiga_disk::amiga_date_from_seconds(seconds);
}

// The volume of an opened image and the folder the place stands for. The
// volume reads the image's blocks with the run's earlier jobs laid over
// them, so all three travel together.
struct opened_folder {
    opened_image image;
    std::unique_ptr<amiga_disk::layered_source> blocks;
    amiga_disk::volume volume;
    amiga_disk::folder_id folder;
};

result<opened_folder> open_folder(const image_path& where, bool dry_run, const io::overlay_choice& overlays) {
    auto image = open_image(where.image, where.parts, dry_run, overlays);
    if (!image) return image.error();
    auto blocks = std::make_unique<amiga_disk::layered_source>(*image.value().blocks);
    auto volume = amiga_disk::volume::open(*blocks, image.value().shown);
    if (!volume) return volume.error();
    auto folder = volume.value().find_folder(image.value().folder_parts);
    if (!folder) return folder.error();
    const amiga_disk::folder_id id = folder.value();
    return opened_folder{std::move(image.value()), std::move(blocks), std::move(volume.value()), id};
}

class image_place final : public io::place {
public:
    image_place(fs::path folder, image_path where, io::overlay_choice overlays, opened_folder opened, bool dry_run)
        : folder_(std::move(folder)), where_(std::move(where)), overlays_(std::move(overlays)),
          opened_(std::move(opened)), dry_run_(dry_run) {
        if (opened_.value().image.recovery_notice) read_notices_.push_back(*opened_.value().image.recovery_notice);
        const track_container* tracks = opened_.value().image.tracks.get();
        if (tracks && tracks->role == container_role::overlay) {
            read_notices_.push_back("reading " + io::quoted(where_.image) + " through its overlay " +
                                    io::quoted(tracks->path));
        }
    }

    // Names on the disk are ISO-8859-1.
    fs::path shown(const std::string& name) const override {
        return folder_ / io::path_from_utf8(io::latin1_to_utf8(name));
    }

    result<io::bytes> read(const std::string& name, std::size_t min_size, std::size_t max_size) override {
        if (!opened_) return opened_.error();
        const amiga_disk::volume& volume = opened_.value().volume;
        auto data = volume.read_file(opened_.value().folder, name, max_size);
        if (!data) return data.error();
        if (!read_checked_) {
            read_checked_ = true;
            if (auto sound = volume.check_read(); !sound)
                read_notices_.push_back("warning: " + io::quoted(where_.image) + " is inconsistent (" +
                                    sound.error().message +
                                    "), though the files read from it are intact; let the Amiga validate the disk "
                                    "(or run a disk-repair tool) before korvix writes to it");
        }
        if (data.value().size() < min_size) return io::too_short(shown(name), data.value().size(), min_size);
        return data;
    }

    // The image's folder carries the lock, as a folder of files does: the
    // image file itself is replaced by every commit, and a lock on it would
    // go with the old file.
    result<done> lock() override {
        if (auto locked = image_folder_.lock_for(where_.image); !locked) return locked;
        return lock_overlay_folder();
    }

    result<std::vector<io::committed_file>> commit(std::span<const io::staged_file> files,
                                                   const io::commit_settings& settings) override {
        const io::job_files job = files;
        return std::move(commit_jobs(std::span(&job, 1), settings).front());
    }

    // Every job is written into the volume in memory and checked in turn,
    // each over the ones before it; then the image is written once for them
    // all: a floppy or an overlay replaced once, a hard-disk image behind one
    // journal that holds every job's blocks.
    std::vector<io::commit_outcome> commit_jobs(std::span<const io::job_files> jobs,
                                                const io::commit_settings& settings) override {
        notices_.clear();
        std::vector<std::optional<failure>> failed(jobs.size());
        std::vector<std::vector<io::committed_file>> written(jobs.size());
        const auto outcomes = [&] {
            std::vector<io::commit_outcome> all;
            for (std::size_t j = 0; j < jobs.size(); ++j) {
                if (failed[j]) all.emplace_back(*failed[j]);
                else all.emplace_back(std::move(written[j]));
            }
            return all;
        };
        if (!opened_) {
            for (auto& f : failed) f = opened_.error();
            return outcomes();
        }
        // The blocks the jobs change. While nothing was laid over the image
        // before, the layers hold exactly these, and are not copied again.
        const bool laid_before = !opened_.value().blocks->laid().empty();
        std::map<std::uint64_t, amiga_disk::block> round;
        bool any = false;
        for (std::size_t j = 0; j < jobs.size(); ++j) {
            if (jobs[j].empty()) continue;
            auto staged = stage(jobs[j]);
            if (!staged) {
                failed[j] = staged.error();
                continue;
            }
            written[j] = std::move(staged.value());
            amiga_disk::volume& volume = opened_.value().volume;
            if (laid_before)
                for (const auto& [n, b] : volume.changed_blocks()) round[n] = b;
            // The next job reads the image as this one leaves it, from the
            // blocks held: the free-block map is not read again.
            volume.lay_changes(*opened_.value().blocks);
            any = true;
        }
        if (!any) return outcomes();

        const bool floppy = opened_.value().image.floppy || opened_.value().image.tracks;
        // The backup keeps the image as it was before the run, so only the
        // run's first commit of it makes one, or says it would.
        io::commit_settings these = settings;
        these.backup = settings.backup && !image_written_;
        // A floppy is written whole, from its bytes as read, with every block
        // the run has changed; a hard-disk image gets only the round's.
        const auto& laid = opened_.value().blocks->laid();
        auto committed = commit_image(opened_.value().image, floppy || !laid_before ? laid : round, these);
        if (!committed) {
            // The image may be replaced after all (its folder failed to
            // flush): read it again rather than trust the blocks held.
            opened_ = open_folder(where_, dry_run_, overlays_);
            for (std::size_t j = 0; j < jobs.size(); ++j) {
                if (!failed[j] && !jobs[j].empty()) failed[j] = committed.error();
            }
            return outcomes();
        }
        image_written_ = true;
        const bool tracks = opened_.value().image.tracks != nullptr;
        if (!settings.dry_run && tracks) {
            // An overlay (or an extended ADF) was written whole, its tracks
            // merged anew: a later read takes the new file. A plain or packed
            // floppy is read on from the blocks held, so a packed one is not
            // unpacked again.
            opened_ = open_folder(where_, dry_run_, overlays_);
        }
        if (!settings.dry_run) {
            if (!tracks) {
                auto stamp = stamp_of(where_.image);
                if (stamp)
                    opened_.value().image.stamp = stamp.value();
                else
                    opened_ = stamp.error();
            }
            // Once a run: the overlay outlives every commit of the image.
            if (!overlays_told_ && overlays_.how == io::overlay_choice::mode::none) {
                overlays_told_ = true;
                for (const fs::path& overlay : find_overlays(where_.image)) {
                    notices_.push_back(overlay_hides_change(overlay, where_.image));
                }
            }
        }
        const track_container* container = opened_ ? opened_.value().image.tracks.get() : nullptr;
        const bool overlay = container && container->role == container_role::overlay;
        if (auto told = backup_notice(committed.value(), settings.dry_run, overlay ? "overlay" : "image")) {
            notices_.push_back(*told);
        }
        return outcomes();
    }

    std::vector<std::string> notices() const override { return notices_; }

    std::vector<std::string> take_read_notices() override { return std::exchange(read_notices_, {}); }

private:
    // Writes one job's files into the volume in memory. Nothing of a job
    // reaches the image file unless the volume is sound where the job
    // touched it, before the job and after; a job that fails leaves the
    // volume as the jobs before it left it.
    result<std::vector<io::committed_file>> stage(io::job_files files) {
        amiga_disk::volume& volume = opened_.value().volume;
        std::vector<amiga_disk::new_file> new_files;
        new_files.reserve(files.size());
        for (const io::staged_file& file : files) new_files.push_back({file.name, file.data});
        auto written = volume.write_files(opened_.value().folder, new_files, local_now());
        if (!written) {
            discard_changes();
            return written.error();
        }
        if (auto before = volume.check_before(); !before) {
            discard_changes();
            return failure{io::quoted(where_.image) + " is already inconsistent (" + before.error().message +
                           "); nothing was written. Let the Amiga validate the disk (or run a disk-repair tool) "
                           "and try again"};
        }
        if (auto checked = volume.check_changes(); !checked) {
            discard_changes();
            return failure{"the changed volume of " + io::quoted(where_.image) +
                           " fails the check, so nothing was written: " + checked.error().message};
        }
        std::vector<io::committed_file> done_files;
        done_files.reserve(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            done_files.push_back({shown(written.value()[i].stored_name), written.value()[i].replaced,
                                  files[i].data.size(), std::nullopt});
        }
        return done_files;
    }

    // Back to the blocks as the image holds them, with the earlier jobs'
    // changes laid over them.
    void discard_changes() {
        opened_folder& opened = opened_.value();
        auto volume = amiga_disk::volume::open(*opened.blocks, opened.image.shown);
        if (volume) {
            opened.volume = std::move(volume.value());
        } else {
            opened_ = volume.error();
        }
    }

    // An overlay kept in another folder is written there, under that
    // folder's lock.
    result<done> lock_overlay_folder() {
        if (!opened_ || overlay_folder_) return overlay_folder_ ? overlay_folder_->lock_for(overlay_path_) : done{};
        const track_container* tracks = opened_.value().image.tracks.get();
        if (!tracks || tracks->role != container_role::overlay) return done{};
        std::error_code ignored;
        const fs::path image_folder = where_.image.parent_path().empty() ? "." : where_.image.parent_path();
        const fs::path overlay_folder = tracks->path.parent_path().empty() ? "." : tracks->path.parent_path();
        if (fs::equivalent(image_folder, overlay_folder, ignored)) return done{};
        overlay_folder_ = std::make_unique<io::folder_place>(tracks->path.parent_path(), dry_run_);
        overlay_path_ = tracks->path;
        return overlay_folder_->lock_for(tracks->path);
    }

    fs::path folder_;
    image_path where_;
    io::overlay_choice overlays_;
    result<opened_folder> opened_;
    bool dry_run_ = false;
    io::folder_place image_folder_{lock_folder_of(where_.image), dry_run_};
    std::unique_ptr<io::folder_place> overlay_folder_;
    fs::path overlay_path_;
    std::vector<std::string> read_notices_;
    std::vector<std::string> notices_;
    bool overlays_told_ = false;
    bool image_written_ = false;  // a commit of this run wrote the image, or would have
    bool read_checked_ = false;  // once a run, at the first file read
};

}  // namespace

result<std::unique_ptr<io::place>> open_image_place(const fs::path& folder, const image_path& where, bool dry_run,
                                                     const io::overlay_choice& overlays) {
    auto opened = open_folder(where, dry_run, overlays);
    if (!opened) return opened.error();
    return std::unique_ptr<io::place>(
        std::make_unique<image_place>(folder, where, overlays, std::move(opened.value()), dry_run));
}

}  // namespace korvix::disk_image
