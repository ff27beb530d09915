# Explicit source lists of the library and the tool. Each block belongs to one
# subsystem; keep entries sorted within a block.

set(QUORVANT_PLATFORM_SOURCES
  src/quorvant/platform/charset.cpp
  src/quorvant/platform/html_unescape.cpp
  src/quorvant/platform/json.cpp
  src/quorvant/platform/numbers.cpp
  src/quorvant/platform/input_file.cpp
  src/quorvant/platform/output_file.cpp
  src/quorvant/platform/page_search.cpp
  src/quorvant/platform/regex.cpp
  src/quorvant/platform/scan.cpp
  src/quorvant/platform/text.cpp
  src/quorvant/platform/url.cpp
  src/quorvant/platform/utf8.cpp
)

set(QUORVANT_HOST_SOURCES
  src/quorvant/models.cpp
  src/quorvant/relevance.cpp
)

set(QUORVANT_COMMERCE_SOURCES
  src/quorvant/commerce/vocabulary/vocabulary.cpp
  src/quorvant/commerce/normalise/detail/price_match.cpp
  src/quorvant/commerce/normalise/merchant_classifier.cpp
  src/quorvant/commerce/normalise/price_normalizer.cpp
  src/quorvant/commerce/normalise/url_unwrapper.cpp
  src/quorvant/commerce/metadata/embedded_data.cpp
  src/quorvant/commerce/metadata/extended/extended_profile.cpp
  src/quorvant/commerce/metadata/extended/lenient_json.cpp
  src/quorvant/commerce/metadata/extended/page_rules.cpp
  src/quorvant/commerce/metadata/extended/markup_reader.cpp
  src/quorvant/commerce/metadata/extended/structured_rules.cpp
  src/quorvant/commerce/metadata/fallbacks.cpp
  src/quorvant/commerce/metadata/page_metadata.cpp
  src/quorvant/commerce/metadata/page_patterns.cpp
  src/quorvant/commerce/metadata/parse_metadata.cpp
  src/quorvant/commerce/metadata/structured_data.cpp
  src/quorvant/commerce/metadata/titles.cpp
  src/quorvant/commerce/fetch/address_policy.cpp
  src/quorvant/commerce/fetch/curl_fetcher.cpp
  src/quorvant/commerce/fetch/destination_fetcher.cpp
  src/quorvant/commerce/fetch/page_archive.cpp
  src/quorvant/commerce/pipeline/commerce_enricher.cpp
  src/quorvant/commerce/export/commerce_export.cpp
  src/quorvant/commerce/export/commerce_import.cpp
  src/quorvant/commerce/export/html_report.cpp
)

set(QUORVANT_SOURCES
  ${QUORVANT_PLATFORM_SOURCES}
  ${QUORVANT_HOST_SOURCES}
  ${QUORVANT_COMMERCE_SOURCES}
)

# The tool proper leaves out the subcommands that fetch (FETCHING_SOURCES),
# which the fetching program beside it runs.
set(QUORVANT_CLI_FETCHING_SOURCES
  src/cli/cmd_enrich.cpp
  src/cli/cmd_fetch.cpp
  src/cli/fetch_log.cpp
)

set(QUORVANT_CLI_SOURCES
  src/cli/main.cpp
  src/cli/jsonl.cpp
  src/cli/match_input.cpp
  src/cli/process.cpp
  src/cli/cmd_embedded.cpp
  src/cli/cmd_enrich.cpp
  src/cli/cmd_fetch.cpp
  src/cli/fetch_log.cpp
  src/cli/cmd_links.cpp
  src/cli/cmd_page.cpp
  src/cli/cmd_price.cpp
  src/cli/cmd_report.cpp
)
