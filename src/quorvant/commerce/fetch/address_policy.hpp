// The addresses the default fetcher refuses to connect to: the table of
// special-purpose blocks and the rule for addresses that carry an IPv4
// address inside an IPv6 one. Used by CurlFetcher (curl_fetcher.hpp) on every
// connection attempt, redirects included.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace quorvant::commerce::detail {

/// One refused block: an IPv4 or IPv6 network and the registry name it has.
struct RefusedBlock {
  std::string_view network;  ///< "a.b.c.d/len" or "v6/len"
  std::string_view name;
};

/// Every refused block: the IPv4 and IPv6 special-purpose blocks that are not
/// globally reachable (more specific blocks inside them, reachable or not,
/// go with them), IPv4 multicast 224.0.0.0/4, IPv6 multicast ff00::/8 and the
/// old site-local fec0::/10.
[[nodiscard]] std::span<const RefusedBlock> refused_blocks() noexcept;

/// The prefixes whose addresses carry an IPv4 address, judged by that address
/// instead of by the table: ::ffff:0:0/96 (mapped), ::ffff:0:0:0/96
/// (translated), ::/96 (compatible), 64:ff9b::/96 (NAT64), 2002::/16 (6to4,
/// bits 16-47) and 2001::/32 (Teredo: the client, stored inverted in the last
/// 32 bits). 64:ff9b:1::/48 is in the table as a whole: its operators choose
/// where the IPv4 address sits.
[[nodiscard]] std::span<const RefusedBlock> embedding_prefixes() noexcept;

/// True for an address the default fetcher refuses: inside a refused block,
/// or carrying a refused IPv4 address under an embedding prefix.
[[nodiscard]] bool is_refused_address(const boost::asio::ip::address& a) noexcept;

}  // namespace quorvant::commerce::detail
