// Placeholder: filled in by its subsystem's work.
#include "commands.hpp"

namespace quorvant::cli {
void add_page_command(CLI::App& /*app*/, Context& /*ctx*/) {}
}  // namespace quorvant::cli
