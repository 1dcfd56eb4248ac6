#include "cli/jobs.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "amiga/player_file.h"
#include "amiga/report.h"
#include "convert/amiga_to_dos.h"
#include "convert/dos_to_amiga.h"
#include "io/interruption.h"
#include "levels/level_set.h"

namespace korvix::cli {

namespace {

// Reads a file through the place that holds it.
result<io::bytes> read_input(io::workspace& places, const path& file, std::size_t min_size, std::size_t max_size) {
    auto where = places.locate(file);
    if (!where) return where.error();
    return where.value().where.read(where.value().name, min_size, max_size);
}

// Reads a fixed-size block: a shorter file is refused, bytes past the block are ignored.
template <std::size_t N>
result<std::array<std::uint8_t, N>> read_block(io::workspace& places, const path& file) {
    auto data = read_input(places, file, N, N);
    if (!data) return data.error();
    std::array<std::uint8_t, N> block;
    std::copy_n(data.value().begin(), N, block.begin());
    return block;
}

template <std::size_t N>
io::bytes as_bytes(const std::array<std::uint8_t, N>& block) {
    return io::bytes(block.begin(), block.end());
}

path level_file_name(const path& prefix, std::size_t n) {
    path name = prefix;
    name += amiga_level_suffix(n);
    return name;
}

// A file that was just read, as its place shows it in a message.
std::string shown_quoted(io::workspace& places, const path& file) {
    auto where = places.locate(file);
    return io::quoted(where ? where.value().where.shown(where.value().name) : file);
}

// Said in one write, as the dry run's lines are: standard error is
// unbuffered, and a level set's 113 lines would otherwise be hundreds of
// writes.
void tell(std::ostream& err, const std::string& text) { err << text << std::flush; }

std::string dry_run_lines(const std::vector<io::committed_file>& files) {
    std::string text;
    for (const io::committed_file& file : files) {
        text += "korvix: would ";
        text += file.replaced ? "replace " : "create ";
        text += io::quoted(file.shown) + ", " + io::byte_count(file.size);
        if (file.backup) text += ", keeping the old file as " + io::quoted(*file.backup);
        text += '\n';
    }
    return text;
}

}  // namespace

result<job_plan> plan_amiga_to_dos(io::workspace& places, const path& amiga_player_file,
                                   const path& dos_player_list, const path& dos_hall_of_fame) {
    auto amiga = read_block<AMIGA_PLAYER_FILE_SIZE>(places, amiga_player_file);
    if (!amiga) return amiga.error();
    const dos_player_files dos = korvix::convert_amiga_to_dos(amiga.value());
    return job_plan{{{dos_player_list, as_bytes(dos.player_list)},
                     {dos_hall_of_fame, as_bytes(dos.hall_of_fame)}},
                    player_info_text(amiga.value())};
}

result<job_plan> plan_dos_to_amiga(io::workspace& places, const path& amiga_player_file,
                                   const path& dos_player_list, const path& dos_hall_of_fame) {
    auto players = read_block<DOS_PLAYER_LIST_SIZE>(places, dos_player_list);
    if (!players) return players.error();
    auto fame = read_block<DOS_HALL_OF_FAME_SIZE>(places, dos_hall_of_fame);
    if (!fame) return fame.error();
    const auto amiga = korvix::convert_dos_to_amiga(players.value(), fame.value());
    return job_plan{{{amiga_player_file, as_bytes(amiga)}}, player_info_text(amiga)};
}

result<job_plan> plan_levels_amiga_to_dos(io::workspace& places, const path& amiga_level_list,
                                          const path& amiga_level_prefix, const path& dos_level_list,
                                          const path& dos_level_data, std::size_t list_offset) {
    const std::size_t list_end = list_offset + LEVEL_LIST_SIZE;
    auto list_file = read_input(places, amiga_level_list, list_end, list_end);
    if (!list_file) return list_file.error();

    // The level set ends at the first level file that does not exist; a
    // folder without the first one holds no level set at all, and an empty
    // one must not replace the DOS levels.
    std::vector<level_data> levels;
    levels.reserve(LEVEL_COUNT);
    for (std::size_t n = 1; n <= LEVEL_COUNT; ++n) {
        const path name = level_file_name(amiga_level_prefix, n);
        auto level_file = read_input(places, name, LEVEL_DATA_SIZE, LEVEL_DATA_SIZE);
        if (!level_file) {
            if (!level_file.error().not_found) return level_file.error();
            if (n == 1) {
                return failure{"no level files in " + io::quoted(amiga_level_prefix.parent_path()) + " (" +
                               io::quoted(name) + " does not exist); the level set is not written"};
            }
            break;
        }
        levels.push_back(from_amiga_level_file(level_file.value()));
    }

    const level_list list = read_level_list(list_file.value(), list_offset);
    // Added one by one: a list in braces would copy the whole level data.
    job_plan plan;
    plan.outputs.push_back({dos_level_list, io::bytes(list.begin(), list.end())});
    plan.outputs.push_back({dos_level_data, join_level_data(levels)});
    return plan;
}

result<job_plan> plan_levels_dos_to_amiga(io::workspace& places, const path& amiga_level_list,
                                          const path& amiga_level_prefix, const path& dos_level_list,
                                          const path& dos_level_data, std::size_t list_offset) {
    auto list = read_block<LEVEL_LIST_SIZE>(places, dos_level_list);
    if (!list) return list.error();
    // The list is patched into the file in memory, so the file is read whole.
    auto list_file = read_input(places, amiga_level_list, list_offset + LEVEL_LIST_SIZE, LEVEL_LIST_FILE_MAX_SIZE + 1);
    if (!list_file) return list_file.error();
    if (list_file.value().size() > LEVEL_LIST_FILE_MAX_SIZE) {
        return failure{shown_quoted(places, amiga_level_list) +
                       " is over 16 MiB, so it is not the level-list file korvix expects"};
    }
    // More than a whole set is read as the game reads it: its first levels.
    constexpr std::size_t FULL_SET = LEVEL_COUNT * LEVEL_DATA_SIZE;
    auto data = read_input(places, dos_level_data, 0, FULL_SET);
    if (!data) return data.error();
    if (data.value().size() % LEVEL_DATA_SIZE != 0) {
        return failure{shown_quoted(places, dos_level_data) + " does not hold whole levels: " +
                       io::byte_count(data.value().size()) + ", a multiple of " +
                       std::to_string(LEVEL_DATA_SIZE) + " needed"};
    }

    job_plan plan;
    const std::size_t levels = level_count(data.value());
    plan.outputs.reserve(levels + 1);
    plan.outputs.push_back({amiga_level_list, with_level_list(std::move(list_file.value()), list_offset, list.value())});
    for (std::size_t i = 0; i < levels; ++i) {
        plan.outputs.push_back({level_file_name(amiga_level_prefix, i + 1),
                                to_amiga_level_file(level_in(data.value(), i))});
    }
    return plan;
}

int print_text(std::ostream& out, const std::string& text) {
    errno = 0;
    out << text << std::flush;
    if (out) return 0;
    const int error_number = errno ? errno : EIO;
    out.clear();
    return error_number;
}

bool carry_out(const job_context& io, std::span<const job> jobs) {
    // What opening and reading the places found to tell (an image put back
    // as it was before an interrupted run, an overlay read) comes first.
    const auto tell_notices = [&] {
        std::string text;
        for (const std::string& notice : io.places.take_read_notices()) text += "korvix: " + notice + '\n';
        if (!text.empty()) tell(io.err, text);
    };
    const auto failed = [&](const failure& why) {
        tell_notices();
        std::string text;
        for (const std::string& notice : why.told_before) {
            if (io.places.first_telling(notice)) text += "korvix: " + notice + '\n';
        }
        if (!why.interrupted && io.places.first_telling(why.message)) text += "korvix: " + why.message + '\n';
        if (!text.empty()) tell(io.err, text);
        return false;
    };

    // Every job reads and checks its inputs before any is committed.
    struct staged_job {
        io::place* where = nullptr;
        std::vector<io::staged_file> files;
        std::optional<std::string> report;
        std::optional<io::commit_outcome> outcome;
    };
    std::vector<staged_job> staged(jobs.size());
    bool ok = true;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const auto prepared = [&]() -> result<done> {
            auto where = io.places.locate(jobs[i].destination);
            if (!where) return where.error();
            io::place& place = where.value().where;
            // Taken before any input is read, so that no other run changes
            // them between the reading and the writing.
            if (auto locked = place.lock(); !locked) return locked.error();
            auto plan = jobs[i].plan();
            if (!plan) return plan.error();
            staged[i].files.reserve(plan.value().outputs.size());
            for (output_file& output : plan.value().outputs) {
                auto target = io.places.locate(output.target);
                if (!target) return target.error();
                if (&target.value().where != &place) {
                    return failure{"cannot write " + io::quoted(output.target) + " with the other files of its job"};
                }
                staged[i].files.push_back({target.value().name, std::move(output.data)});
            }
            staged[i].where = &place;
            staged[i].report = std::move(plan.value().report);
            return done{};
        }();
        if (!prepared) {
            ok = failed(prepared.error());
            staged[i].files.clear();
            continue;
        }
        tell_notices();
        if (io::interruption()) return false;
    }

    // The jobs of each place go in one round, in their order.
    for (std::size_t i = 0; i < staged.size(); ++i) {
        io::place* place = staged[i].where;
        if (!place || staged[i].outcome) continue;
        std::vector<std::size_t> of_place;
        std::vector<io::job_files> files;
        for (std::size_t k = i; k < staged.size(); ++k) {
            if (staged[k].where != place) continue;
            of_place.push_back(k);
            files.push_back(staged[k].files);
        }
        std::vector<io::commit_outcome> outcomes = place->commit_jobs(files, io.settings);
        for (std::size_t n = 0; n < of_place.size(); ++n) staged[of_place[n]].outcome = std::move(outcomes[n]);
        std::string notices;
        for (const std::string& notice : place->notices()) notices += "korvix: " + notice + '\n';
        if (!notices.empty()) tell(io.err, notices);
    }

    for (staged_job& job : staged) {
        if (!job.outcome) continue;
        if (!*job.outcome) {
            ok = failed(job.outcome->error());
            continue;
        }
        if (io.settings.dry_run) {
            tell(io.err, dry_run_lines(job.outcome->value()));
        } else {
            io.places.note_commit();
        }
        if (!job.report) continue;
        if (const int error_number = print_text(io.out, *job.report)) {
            ok = failed({std::string("cannot print the report") + (io.settings.dry_run ? "" : " (the files are written)") +
                         ": " + std::generic_category().message(error_number)});
        }
    }
    return ok;
}

}  // namespace korvix::cli
