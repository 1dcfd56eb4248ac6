#include "cli/jobs.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "amiga/player_file.h"
#include "amiga/report.h"
#include "convert/amiga_to_dos.h"
#include "convert/dos_to_amiga.h"
#include "levels/level_set.h"

namespace korvix::cli {

namespace {

// Reads a fixed-size block: a shorter file is refused, bytes past the block are ignored.
template <std::size_t N>
result<std::array<std::uint8_t, N>> read_block(const path& file) {
    auto data = io::read_file(file, N, N);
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

std::string already_written(const std::vector<path>& written) {
    if (written.empty()) return "";
    std::string text = " (already written: " + io::quoted(written[0]);
    if (written.size() == 2) text += " and " + io::quoted(written[1]);
    if (written.size() > 2) text += " and " + std::to_string(written.size() - 1) + " more";
    return text + ")";
}

// Checks each output as far as it can be without writing, and says what
// would be written.
result<done> preview(const job_context& io, const std::vector<output_file>& outputs) {
    for (const output_file& output : outputs) {
        auto checked = io::preview_replace(output.target);
        if (!checked) return checked.error();
        const io::replace_preview& what = checked.value();
        io.err << "korvix: would " << (what.replaces ? "replace " : "create ") << io::quoted(what.target) << ", "
               << output.data.size() << " bytes";
        if (what.replaces && io.settings.backup) {
            io.err << ", keeping the old file as " << io::quoted(io::backup_name(what.target));
        }
        io.err << '\n';
    }
    return done{};
}

// Writes each output in order; a failure names the files already written.
result<done> write_outputs(const job_context& io, const std::vector<output_file>& outputs) {
    std::vector<path> written;
    for (const output_file& output : outputs) {
        auto target = io::replace_file(output.target, output.data, {.backup = io.settings.backup});
        if (!target) return failure{target.error().message + already_written(written)};
        written.push_back(target.value());
    }
    return done{};
}

}  // namespace

result<job_plan> plan_amiga_to_dos(const path& amiga_player_file, const path& dos_player_list,
                                   const path& dos_hall_of_fame) {
    auto amiga = read_block<AMIGA_PLAYER_FILE_SIZE>(amiga_player_file);
    if (!amiga) return amiga.error();
    const dos_player_files dos = korvix::convert_amiga_to_dos(amiga.value());
    return job_plan{{{dos_player_list, as_bytes(dos.player_list)},
                     {dos_hall_of_fame, as_bytes(dos.hall_of_fame)}},
                    player_info_text(amiga.value())};
}

result<job_plan> plan_dos_to_amiga(const path& amiga_player_file, const path& dos_player_list,
                                   const path& dos_hall_of_fame) {
    auto players = read_block<DOS_PLAYER_LIST_SIZE>(dos_player_list);
    if (!players) return players.error();
    auto fame = read_block<DOS_HALL_OF_FAME_SIZE>(dos_hall_of_fame);
    if (!fame) return fame.error();
    const auto amiga = korvix::convert_dos_to_amiga(players.value(), fame.value());
    return job_plan{{{amiga_player_file, as_bytes(amiga)}}, player_info_text(amiga)};
}

result<job_plan> plan_levels_amiga_to_dos(const path& amiga_level_list, const path& amiga_level_prefix,
                                          const path& dos_level_list, const path& dos_level_data,
                                          std::size_t list_offset) {
    const std::size_t list_end = list_offset + LEVEL_LIST_SIZE;
    auto list_file = io::read_file(amiga_level_list, list_end, list_end);
    if (!list_file) return list_file.error();

    // The level set ends at the first level file that does not exist.
    std::vector<level_data> levels;
    for (std::size_t n = 1; n <= LEVEL_COUNT; ++n) {
        auto level_file = io::read_file(level_file_name(amiga_level_prefix, n), LEVEL_DATA_SIZE,
                                        LEVEL_DATA_SIZE);
        if (!level_file) {
            if (level_file.error().not_found) break;
            return level_file.error();
        }
        levels.push_back(from_amiga_level_file(level_file.value()));
    }

    const level_list list = read_level_list(list_file.value(), list_offset);
    return job_plan{{{dos_level_list, io::bytes(list.begin(), list.end())},
                     {dos_level_data, join_level_data(levels)}},
                    std::nullopt};
}

result<job_plan> plan_levels_dos_to_amiga(const path& amiga_level_list, const path& amiga_level_prefix,
                                          const path& dos_level_list, const path& dos_level_data,
                                          std::size_t list_offset) {
    auto list = read_block<LEVEL_LIST_SIZE>(dos_level_list);
    if (!list) return list.error();
    // The list is patched into the file in memory, so the file is read whole.
    auto list_file = io::read_file(amiga_level_list, list_offset + LEVEL_LIST_SIZE);
    if (!list_file) return list_file.error();
    // Resolved first, so that a refusal names the file as it is named on disk.
    auto data_name = io::resolve_name(dos_level_data);
    if (!data_name) return data_name.error();
    auto data = io::read_file(data_name.value(), 0);
    if (!data) return data.error();
    if (data.value().size() % LEVEL_DATA_SIZE != 0) {
        return failure{io::quoted(data_name.value()) + " does not hold whole levels: " +
                       std::to_string(data.value().size()) + " bytes, a multiple of " +
                       std::to_string(LEVEL_DATA_SIZE) + " needed"};
    }

    job_plan plan;
    plan.outputs.push_back({amiga_level_list, with_level_list(list_file.value(), list_offset, list.value())});
    const std::vector<level_data> levels = split_level_data(data.value());
    for (std::size_t i = 0; i < levels.size(); ++i) {
        plan.outputs.push_back({level_file_name(amiga_level_prefix, i + 1),
                                as_bytes(to_amiga_level_file(levels[i]))});
    }
    return plan;
}

bool carry_out(const job_context& io, const result<job_plan>& plan) {
    auto failed = [&](const failure& why) {
        io.err << "korvix: " << why.message << '\n';
        return false;
    };
    if (!plan) return failed(plan.error());
    const std::vector<output_file>& outputs = plan.value().outputs;
    auto outcome = io.settings.dry_run ? preview(io, outputs) : write_outputs(io, outputs);
    if (!outcome) return failed(outcome.error());

    if (plan.value().report) {
        errno = 0;
        io.out << *plan.value().report << std::flush;
        if (!io.out) {
            const int error_number = errno ? errno : EIO;
            return failed({"cannot print the report: " + std::generic_category().message(error_number)});
        }
    }
    return true;
}

bool convert_amiga_to_dos(const job_context& io, const path& amiga_player_file,
                          const path& dos_player_list, const path& dos_hall_of_fame) {
    return carry_out(io, plan_amiga_to_dos(amiga_player_file, dos_player_list, dos_hall_of_fame));
}

bool convert_dos_to_amiga(const job_context& io, const path& amiga_player_file,
                          const path& dos_player_list, const path& dos_hall_of_fame) {
    return carry_out(io, plan_dos_to_amiga(amiga_player_file, dos_player_list, dos_hall_of_fame));
}

bool copy_levels_amiga_to_dos(const job_context& io, const path& amiga_level_list,
                              const path& amiga_level_prefix, const path& dos_level_list,
                              const path& dos_level_data, std::size_t list_offset) {
    return carry_out(io, plan_levels_amiga_to_dos(amiga_level_list, amiga_level_prefix, dos_level_list,
                                                  dos_level_data, list_offset));
}

bool copy_levels_dos_to_amiga(const job_context& io, const path& amiga_level_list,
                              const path& amiga_level_prefix, const path& dos_level_list,
                              const path& dos_level_data, std::size_t list_offset) {
    return carry_out(io, plan_levels_dos_to_amiga(amiga_level_list, amiga_level_prefix, dos_level_list,
                                                  dos_level_data, list_offset));
}

}  // namespace korvix::cli
