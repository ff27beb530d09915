// Placeholder: filled in by its subsystem's work.
#include "commands.hpp"

namespace quorvant::cli {
void add_price_commands(CLI::App& /*app*/, Context& /*ctx*/) {}
}  // namespace quorvant::cli
