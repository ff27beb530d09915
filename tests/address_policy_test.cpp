/*
 * Runs one predicate, is_refused_address, over a table of address literals and compares its
 * verdict with the one written beside each. The rows pass through a single loop that parses the
 * text with Boost.Asio, so IPv4 and IPv6 go in as address objects by the same call, and no state
 * is carried from one row to the next. A new block needs rows on both sides of its edges, or a
 * prefix one bit too wide or too narrow goes unnoticed.
 */
#include "quorvant/commerce/fetch/address_policy.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using quorvant::commerce::detail::is_refused_address;

// Each refused block with its edges, the reachable neighbours just outside,
// and every embedding form carrying a refused and an allowed IPv4 address.
TEST(AddressPolicy, RefusedAddresses) {
  struct Case {
    const char* address;
    bool refused;
  };
  // Edges follow from the prefix: a /12 block at 172.16 fixes the upper four bits of the second
  // byte, so that byte runs from 16 to 31, and the rows with 15 and 32 are its neighbours. In the
  // embedded forms a hex group holds two IPv4 bytes: a9fe is 169.254. Teredo stores the client's
  // address with its bits inverted, so the last groups 80ff:fffe become 7f00:0001, the loopback
  // address.
  const Case cases[] = {
      // IPv4 blocks and their neighbours
      {"0.0.0.0", true}, {"0.255.255.255", true}, {"1.0.0.0", false},
      {"10.0.0.1", true}, {"11.0.0.1", false},
      {"100.63.255.255", false}, {"100.64.0.0", true}, {"100.127.255.255", true}, {"100.128.0.0", false},
      {"127.0.0.1", true}, {"127.255.0.9", true},
      {"169.254.169.254", true}, {"169.255.0.1", false},
      {"172.15.255.255", false}, {"172.16.0.1", true}, {"172.31.255.255", true}, {"172.32.0.1", false},
      {"192.0.0.1", true}, {"192.0.0.9", true}, {"192.0.0.10", true}, {"192.0.0.171", true}, {"192.0.1.1", false},
      {"192.0.2.1", true}, {"192.31.196.1", false}, {"192.52.193.1", false}, {"192.88.99.1", false},
      {"192.168.1.1", true}, {"192.169.1.1", false}, {"192.175.48.1", false},
      {"198.17.255.255", false}, {"198.18.0.1", true}, {"198.19.255.255", true}, {"198.20.0.0", false},
      {"198.51.100.7", true}, {"203.0.113.7", true}, {"203.0.114.1", false},
      {"223.255.255.255", false}, {"224.0.0.1", true}, {"239.1.1.1", true}, {"240.0.0.1", true},
      {"255.255.255.255", true}, {"8.8.8.8", false}, {"93.184.216.34", false},
      // IPv6 blocks and their neighbours
      {"::1", true}, {"::", true}, {"100::1", true}, {"100:0:0:1::1", true}, {"100:0:0:2::1", false},
      {"2001:1::1", true}, {"2001:3::1", true}, {"2001:20::1", true}, {"2001:1ff::1", true},
      {"2001:200::1", false}, {"2001:db8::1", true}, {"2001:db9::1", false},
      {"3fff::1", true}, {"3fff:fff::1", true}, {"3fff:1000::1", false}, {"5f00::1", true},
      {"2620:4f:8000::1", false}, {"2606:4700::1111", false},
      {"fc00::1", true}, {"fd12:3456::1", true}, {"fe80::1", true}, {"febf::1", true},
      {"fec0::1", true}, {"feff::1", true}, {"ff02::1", true}, {"64:ff9b:1::1", true}, {"64:ff9b:1:ffff::8.8.8.8", true},
      // IPv4 inside IPv6: judged by the IPv4 address carried
      {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false},
      {"::ffff:0:127.0.0.1", true}, {"::ffff:0:198.18.0.1", true}, {"::ffff:0:8.8.8.8", false},
      {"::127.0.0.1", true}, {"::169.254.169.254", true}, {"::8.8.8.8", false},
      {"64:ff9b::7f00:1", true}, {"64:ff9b::a9fe:a9fe", true}, {"64:ff9b::808:808", false},
      {"2002:7f00:1::", true}, {"2002:a00:1:1234::5", true}, {"2002:808:808::1", false},
      {"2001:0:4136:e378:8000:63bf:80ff:fffe", true},   // Teredo client 127.0.0.1
      {"2001:0:4136:e378:8000:63bf:5601:5601", true},   // Teredo client 169.254.169.254
      {"2001:0:4136:e378:8000:63bf:f7f7:f7f7", false},  // Teredo client 8.8.8.8
  };
  for (const auto& c : cases) {
    // make_address throws on text that is no address, so a mistyped row fails the test instead of
    // passing as refused.
    EXPECT_EQ(is_refused_address(boost::asio::ip::make_address(c.address)), c.refused) << c.address;
  }
}

}  // namespace
