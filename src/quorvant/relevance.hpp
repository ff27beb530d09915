// Stand-in for the host's relevance module: labels an enriched match and
// computes the market summary of a result.
#pragma once

#include <vector>

#include "quorvant/models.hpp"

namespace quorvant::relevance {

using models::RelevanceLabel;

/// "high" for a product or marketplace page with a score of 90 or more;
/// "medium" for a product or marketplace page, or a score of 90 or more;
/// "low" otherwise. The second argument is unused (always null).
[[nodiscard]] RelevanceLabel classify_match_relevance(const models::EnrichedCommerceMatch& item,
                                                      const void* context) noexcept;

/// The summary of `items`, seeded with the seed's total and fall-back currency:
/// the currency carried by most priced items (ties to the first seen), its
/// price statistics rounded to two places, in-stock and product-page counts.
[[nodiscard]] models::CommerceSummary recompute_market_summary(
    const std::vector<models::EnrichedCommerceMatch>& items, const models::CommerceSummary& seed);

}  // namespace quorvant::relevance
