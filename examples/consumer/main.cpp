// Unwraps a search redirect link, reads a price and parses a small product
// page with the installed quorvant-commerce library.
#include <iostream>
#include <string>

#include "quorvant/commerce/commerce.hpp"

// The unwrapped link feeds both the domain lookup and the page parse, the price sample stands
// alone, and each result goes to standard output.
int main() {
  using namespace quorvant::commerce;

  // The target's own ?, = and & are percent-encoded, so the outer q value runs up to &sa=U.
  const std::string link =
      URLUnwrapper::unwrap("https://www.google.com/url?q=https://shop.example/p/lamp%3Fid%3D7%26utm_source%3Dx&sa=U");
  std::cout << "direct link: " << link << '\n';
  std::cout << "domain: " << URLUnwrapper::extract_domain(link) << '\n';

  const auto price = PriceNormalizer::parse("1.299,00 \u20ac");
  // The parse can yield no price, so the result is tested before it is dereferenced.
  std::cout << "price: " << (price ? price->model_dump_json() : "none") << '\n';

  const std::string page = R"(<html><head><title>Lamp | Shop</title>
<script type="application/ld+json">{"@type": "Product", "name": "Brass Lamp", "sku": "L-7",
 "brand": {"name": "Lumen"}, "offers": {"price": "49.90", "priceCurrency": "EUR",
 "availability": "https://schema.org/InStock"}}</script></head><body></body></html>)";
  const PageMetadata meta = DestinationMetadataParser::parse_metadata(page, link, "Lamp", "shop.example");
  std::cout << "metadata: " << meta.to_json() << '\n';
  return 0;
}
