// The refused-address table and the embedded-IPv4 rule. The table is text so
// that it reads as the README's table does; it is parsed once, on first use.
#include "quorvant/commerce/fetch/address_policy.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

namespace quorvant::commerce::detail {

namespace asio = boost::asio;

namespace {

// Decides whether an IP address may be connected to, by matching it against blocks held as text.
// An IPv4 address is tested against the IPv4 networks. An IPv6 address is first searched for a
// carried IPv4 address, which then decides alone; otherwise the IPv6 networks are tested. The text
// is parsed into one shared constant set on the first check, so each entry must be valid network
// notation.
constexpr auto REFUSED = std::to_array<RefusedBlock>({
    {"0.0.0.0/8", "this network"},
    {"10.0.0.0/8", "private use"},
    {"100.64.0.0/10", "shared address space (carrier-grade NAT)"},
    {"127.0.0.0/8", "loopback"},
    {"169.254.0.0/16", "link local"},
    {"172.16.0.0/12", "private use"},
    {"192.0.0.0/24", "IETF protocol assignments (192.0.0.9 and 192.0.0.10 included)"},
    {"192.0.2.0/24", "documentation (TEST-NET-1)"},
    {"192.168.0.0/16", "private use"},
    {"198.18.0.0/15", "benchmarking"},
    {"198.51.100.0/24", "documentation (TEST-NET-2)"},
    {"203.0.113.0/24", "documentation (TEST-NET-3)"},
    {"224.0.0.0/4", "multicast"},
    {"240.0.0.0/4", "reserved, with the limited broadcast 255.255.255.255"},
    {"64:ff9b:1::/48", "local-use IPv4/IPv6 translation"},
    {"100::/64", "discard only"},
    {"100:0:0:1::/64", "dummy prefix"},
    {"2001::/23", "IETF protocol assignments (the anycast and AMT blocks inside included; Teredo 2001::/32 is "
                  "judged by its client address)"},
    {"2001:db8::/32", "documentation"},
    {"3fff::/20", "documentation"},
    {"5f00::/16", "segment routing (SRv6) SIDs"},
    {"fc00::/7", "unique local"},
    {"fe80::/10", "link-local unicast"},
    {"fec0::/10", "site-local (deprecated)"},
    {"ff00::/8", "multicast"},
});

// Descriptive list only: embedded_v4 tests these prefixes with its own byte comparisons, so a
// change here needs the matching change there.
constexpr auto EMBEDDING = std::to_array<RefusedBlock>({
    {"::ffff:0:0/96", "IPv4-mapped: the last 32 bits"},
    {"::ffff:0:0:0/96", "IPv4-translated (SIIT): the last 32 bits"},
    {"::/96", "IPv4-compatible, with :: and ::1: the last 32 bits"},
    {"64:ff9b::/96", "NAT64 well-known prefix: the last 32 bits"},
    {"2002::/16", "6to4: bits 16 to 47"},
    {"2001::/32", "Teredo: the client, the last 32 bits inverted"},
});

struct Tables {
  std::vector<asio::ip::network_v4> v4;
  std::vector<asio::ip::network_v6> v6;
};

// Initialising a function-local static runs once even with concurrent first callers. A malformed
// entry would throw during that first call, which comes from noexcept functions, and so would end
// the program.
const Tables& tables() {
  static const Tables t = [] {
    Tables out;
    for (const auto& b : REFUSED) {
      const std::string text(b.network);
      // A colon occurs only in IPv6 notation, so it picks the parser.
      if (text.find(':') == std::string::npos) {
        out.v4.push_back(asio::ip::make_network_v4(text));
      } else {
        out.v6.push_back(asio::ip::make_network_v6(text));
      }
    }
    return out;
  }();
  return t;
}

bool in_v4(const asio::ip::address_v4& a, const asio::ip::network_v4& n) noexcept {
  const unsigned len = n.prefix_length();
  if (len == 0) return true;
  const std::uint32_t mask = len >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> len);
  return (a.to_uint() & mask) == (n.address().to_uint() & mask);
}

bool in_v6(const asio::ip::address_v6::bytes_type& a, const asio::ip::network_v6& n) noexcept {
  const auto p = n.address().to_bytes();
  unsigned len = n.prefix_length();
  for (std::size_t i = 0; len > 0; ++i) {
    const unsigned bits = std::min(len, 8u);
    // Keeps the top `bits` bits of the byte. A /23 takes 8, 8 and 7 bits: 0xFF, 0xFF, then 0xFF00
    // >> 7 = 0x1FE, cut to 0xFE.
    const auto mask = static_cast<std::uint8_t>(0xFF00u >> bits);
    if ((a[i] & mask) != (p[i] & mask)) return false;
    len -= bits;
  }
  return true;
}

bool refused_v4(const asio::ip::address_v4& a) noexcept {
  const auto& v4 = tables().v4;
  return std::any_of(v4.begin(), v4.end(), [&](const auto& n) { return in_v4(a, n); });
}

// Reads four bytes in network order from `at`, which must be at most 12. Inverted, f5 ff ff fe
// becomes 10.0.0.1.
asio::ip::address_v4 v4_at(const asio::ip::address_v6::bytes_type& b, std::size_t at, bool inverted = false) {
  asio::ip::address_v4::bytes_type v4{};
  for (std::size_t i = 0; i < 4; ++i) v4[i] = static_cast<unsigned char>(inverted ? ~b[at + i] : b[at + i]);
  return asio::ip::address_v4(v4);
}

// Tests the half-open byte range from `from` up to but not including `to`.
bool all_zero(const asio::ip::address_v6::bytes_type& b, std::size_t from, std::size_t to) noexcept {
  return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to),
                     [](unsigned char c) { return c == 0; });
}

// The IPv4 address an embedding prefix carries, if `b` is under one.
std::optional<asio::ip::address_v4> embedded_v4(const asio::ip::address_v6::bytes_type& b) {
  if (all_zero(b, 0, 10) && b[10] == 0xFF && b[11] == 0xFF) return v4_at(b, 12);                  // ::ffff:0:0/96
  if (all_zero(b, 0, 8) && b[8] == 0xFF && b[9] == 0xFF && all_zero(b, 10, 12)) return v4_at(b, 12);  // SIIT
  if (all_zero(b, 0, 12)) return v4_at(b, 12);                                                    // ::/96
  // The zero test on bytes 4 to 11 keeps 64:ff9b:1::/48 out, leaving it to the table.
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && all_zero(b, 4, 12)) return v4_at(b, 12);
  if (b[0] == 0x20 && b[1] == 0x02) return v4_at(b, 2);                                           // 6to4
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x00 && b[3] == 0x00) return v4_at(b, 12, true);     // Teredo
  return std::nullopt;
}

}  // namespace

std::span<const RefusedBlock> refused_blocks() noexcept { return REFUSED; }

std::span<const RefusedBlock> embedding_prefixes() noexcept { return EMBEDDING; }

bool is_refused_address(const asio::ip::address& a) noexcept {
  if (a.is_v4()) return refused_v4(a.to_v4());
  const auto b = a.to_v6().to_bytes();
  // Must come before the table: 2001::/32 lies inside the refused 2001::/23, so the other order
  // would refuse every Teredo address whatever its client.
  if (auto v4 = embedded_v4(b)) return refused_v4(*v4);
  const auto& v6 = tables().v6;
  return std::any_of(v6.begin(), v6.end(), [&](const auto& n) { return in_v6(b, n); });
}

}  // namespace quorvant::commerce::detail
