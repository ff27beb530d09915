// The commerce module's whole public surface in one include: vocabulary,
// link/price/merchant normalisation, page metadata, fetching (the AsyncFetcher
// seam, the libcurl fetcher, page archives), the pipeline and export.
// Entry point: CommerceEnricher::process (pipeline/commerce_enricher.hpp).
#pragma once

#include "quorvant/commerce/vocabulary/vocabulary.hpp"

#include "quorvant/commerce/normalise/merchant_classifier.hpp"
#include "quorvant/commerce/normalise/price_normalizer.hpp"
#include "quorvant/commerce/normalise/url_unwrapper.hpp"

#include "quorvant/commerce/metadata/destination_metadata_parser.hpp"

#include "quorvant/commerce/fetch/concurrency_gate.hpp"
#include "quorvant/commerce/fetch/curl_fetcher.hpp"
#include "quorvant/commerce/fetch/destination_fetcher.hpp"
#include "quorvant/commerce/fetch/page_archive.hpp"

#include "quorvant/commerce/pipeline/commerce_enricher.hpp"

#include "quorvant/commerce/export/commerce_export.hpp"
#include "quorvant/commerce/export/commerce_import.hpp"
#include "quorvant/commerce/export/html_report.hpp"
