// Reading a saved result back: the JSON that export_commerce_to_json writes
// (or any rendering of model_dump_json, with or without absent fields) turned
// into a CommerceIntelligence again, so that a report or a CSV can be made
// without running the enrichment. Entry points: load_commerce_from_json,
// parse_commerce_json. Neighbour: commerce_export.hpp.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "quorvant/errors.hpp"
#include "quorvant/models.hpp"

namespace quorvant::commerce {

/// A saved result that cannot be read back. `field()` is the path of the value
/// at fault ("items[2].price.amount", "summary", or empty for the whole text)
/// and `reason()` what is wrong with it ("expected float", "missing",
/// "unknown value \"x\"", "invalid JSON"); what() is "field: reason", or the
/// reason alone.
class ResultFormatError : public ValueError {
 public:
  ResultFormatError(std::string field, std::string reason);
  [[nodiscard]] const std::string& field() const noexcept { return field_; }
  [[nodiscard]] const std::string& reason() const noexcept { return reason_; }

 private:
  std::string field_;
  std::string reason_;
};

/// Reads the JSON text of a whole result. Fields are those of the records'
/// rendering: the non-optional ones must be present (but merchant_name, where
/// missing or null is read as ""), optional ones may be missing or null, keys the records do not have are ignored, enumerations are
/// their value text. Integer fields need JSON integers that fit 64 bits (a
/// match score: an int); prices take any JSON number as the host's float()
/// reads it, NaN and Infinity included. Throws ResultFormatError on
/// invalid JSON (including invalid UTF-8), a missing field, a value of the
/// wrong kind or an unknown enumeration value. Pure and thread-safe.
///   parse_commerce_json(result.model_dump_json(2, true)) == result
[[nodiscard]] models::CommerceIntelligence parse_commerce_json(std::string_view text);

/// Reads the file at `path` with parse_commerce_json. Throws
/// std::filesystem::filesystem_error when the file cannot be read.
[[nodiscard]] models::CommerceIntelligence load_commerce_from_json(const std::filesystem::path& path);

}  // namespace quorvant::commerce
