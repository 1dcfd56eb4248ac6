#pragma once

// A FAT12, FAT16 or FAT32 volume over blocks in memory: no device, no file
// access. As for the Amiga volume, the blocks come from a source and every
// block a write changes is kept apart, so that the caller can check the job
// and write the changed blocks back once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fat_fs/disk.h"
#include "io/result.h"

namespace korvix::fat_fs {

enum class fat_type { fat12, fat16, fat32 };
const char* type_name(fat_type type);  // "FAT12", "FAT16", "FAT32"

// A date and time as DOS stores them, in local time.
struct dos_time {
    std::uint16_t date = 0, time = 0;
    std::uint8_t tenths = 0;  // hundredths in 0..199, the creation time's odd seconds
};
// Years before 1980 become 1980-01-01, as DOS cannot store them.
dos_time dos_time_of(int year, int month, int day, int hour, int minute, int second);

// What the boot sector says of the volume, checked.
struct geometry {
    fat_type type = fat_type::fat12;
    std::uint32_t sector_size = 0, cluster_size = 0;  // bytes
    std::uint32_t fat_count = 0;
    std::uint64_t fat_offset = 0, fat_bytes = 0;      // the first FAT, and the size of each
    std::uint32_t active_fat = 0;                     // the FAT read; writes go to every mirrored copy
    bool mirrored = true;
    std::uint64_t root_offset = 0;                    // FAT12 and FAT16: the fixed root folder
    std::uint32_t root_entries = 0;
    std::uint32_t root_cluster = 0;                   // FAT32: the root folder's first cluster
    std::uint64_t data_offset = 0;                    // cluster 2
    std::uint32_t cluster_count = 0;                  // clusters 2 .. cluster_count + 1 hold data
    std::uint64_t fsinfo_offset = 0;                  // FAT32's FSInfo sector; 0 for none
    bool marked_dirty = false;                        // not cleanly unmounted, the boot sector says
};

struct new_file {
    std::string name;  // as the job names it: an 8.3 name in any case
    std::span<const std::uint8_t> data;
};

struct written_file {
    std::string stored_name;  // the 8.3 name on the disk
    bool replaced = false;    // false: created
};

// A folder of the volume, and its path as messages show it ("GAME").
struct folder {
    std::uint32_t cluster = 0;  // its first cluster; 0 for the root
    std::string path;
};

class volume {
public:
    // Reads and checks the boot sector: exFAT, NTFS and a boot sector that
    // does not add up are refused, naming what was found. shown names the
    // volume in messages ('dos.img', 'dos.img/2'). The source must outlive
    // the volume.
    static result<volume> open(const block_source& source, std::string shown);

    const geometry& layout() const { return g_; }

    // A folder by its path parts, each matched as DOS matches names (its 8.3
    // name ignoring case) or by its long name ignoring case.
    result<folder> find_folder(std::span<const std::string> parts) const;

    // A file of a folder, found by its 8.3 name ignoring case, at most
    // max_size bytes of it. A missing file is a failure with not_found set;
    // a folder in its place, or a damaged or looping cluster chain on the
    // way to it, is refused.
    result<std::vector<std::uint8_t>> read_file(const folder& where, const std::string& name,
                                                std::size_t max_size) const;

    // Replaces or creates these files in the folder, all or none. A replaced
    // file keeps its directory entry (and so its long name, whose checksum
    // covers the 8.3 name only) and gets a new chain, allocated before the
    // old one is freed; a new file gets the upper-case 8.3 name in the first
    // free entry, the folder growing by a cluster when it has none. Clusters
    // are taken first-fit from the start (FAT32: from the FSInfo hint),
    // every mirrored FAT copy is written, and FSInfo's free count and hint
    // follow. Refused, changing nothing: no room, a name DOS cannot hold, a
    // folder in a file's place, two job files of one name, and a volume
    // already inconsistent where the job writes (a chain that loops,
    // crosses another or does not fit its file's size, FAT copies that
    // differ there).
    result<std::vector<written_file>> write_files(const folder& where, std::span<const new_file> files,
                                                  dos_time now);

    // Reads the job's folder and files back from the changed blocks, as an
    // independent check of what write_files did.
    result<done> check_changes(const folder& where, std::span<const new_file> files) const;

    // Every block changed so far, by number, with its new bytes.
    const std::map<std::uint64_t, block>& changed_blocks() const { return changed_; }
    // The source now reads as the changed blocks say: the next write starts
    // from there.
    void rebase();
    // Back to the source as it reads now, forgetting every change.
    void discard();

    volume(volume&&) noexcept;
    volume& operator=(volume&&) noexcept;
    ~volume();

private:
    struct entry;
    struct listing;
    // The clusters that the chains walked so far take, a bit each: at most
    // 32 MiB for the largest FAT32 volume, however the chains run.
    class cluster_set {
    public:
        bool insert(std::uint32_t cluster) {
            if (cluster >= bits_.size()) bits_.resize(std::size_t{cluster} + 1);
            if (bits_[cluster]) return false;
            bits_[cluster] = true;
            return true;
        }

    private:
        std::vector<bool> bits_;
    };

    volume() = default;

    // Bytes of the volume as the job sees them: the source with the changes.
    result<std::vector<std::uint8_t>> read_bytes(std::uint64_t offset, std::size_t count) const;
    result<done> write_bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes);
    result<block> cached_block(std::uint64_t n) const;

    // The FAT (table.cpp).
    result<std::uint32_t> fat_entry(std::uint32_t cluster, std::uint32_t copy) const;
    result<std::uint32_t> next_of(std::uint32_t cluster) const { return fat_entry(cluster, g_.active_fat); }
    result<done> set_fat_entry(std::uint32_t cluster, std::uint32_t value);
    result<done> copies_agree(std::uint32_t cluster, const std::string& what) const;
    bool is_end(std::uint32_t value) const;
    std::uint32_t end_mark() const;
    std::uint32_t last_cluster() const { return g_.cluster_count + 1; }
    // The chain from first, walked with a bound and the clusters claimed by
    // the chains walked before (a cluster met twice is a loop or a cross
    // link). what names the file or folder in the message. A read that
    // needs only the first clusters stops after `limit` of them.
    result<std::vector<std::uint32_t>> chain(std::uint32_t first, const std::string& what, cluster_set& claimed,
                                             std::uint64_t limit = UINT64_MAX) const;
    // count free clusters, linked into a chain; job_needs is what the whole
    // job takes, job_taken what it took before this call (free before the
    // job, as the refusal counts them), and replacing whether it replaces a
    // file, for the refusal.
    result<std::vector<std::uint32_t>> allocate(std::size_t count, std::uint64_t job_needs, std::uint64_t job_taken,
                                                bool replacing);
    failure no_room(std::uint64_t needed, std::uint64_t free, bool replacing) const;
    result<std::uint64_t> free_clusters() const;
    std::uint64_t cluster_offset(std::uint32_t cluster) const;

    // Directories (directory.cpp).
    result<listing> list(const folder& where, cluster_set& claimed) const;
    std::string path_of(const folder& where, const std::string& name) const;
    failure damaged(const std::string& what, const std::string& why) const;
    failure inconsistent(const std::string& why) const;

    const block_source* source_ = nullptr;
    std::string shown_;
    geometry g_;
    std::map<std::uint64_t, block> changed_;
    std::uint32_t search_from_ = 2;  // where the next free cluster is looked for
    std::uint32_t last_allocated_ = 0;
    // While a write checks what it replaces, damage found is told as a
    // volume already inconsistent, which no write of korvix made.
    mutable bool writing_ = false;
    // FAT blocks read so far: allocating reads the table entry by entry.
    mutable std::map<std::uint64_t, block> cache_;
};

}  // namespace korvix::fat_fs
