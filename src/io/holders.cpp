#include "io/holders.h"

namespace korvix::io {

result<done> refuse_if_open_elsewhere(const std::filesystem::path&, const std::string&) { return done{}; }

}  // namespace korvix::io
