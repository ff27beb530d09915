/*
 * Exercises five steps that clean up a product's title and merchant name. Each test builds a fresh
 * ParseState per row, fills the fields that matter to one step, calls that step and compares the
 * fields it changed in place. The steps are run singly, so a row shows the effect of one step and
 * not of the chain. Rows come in pairs around a limit, such as 3 and 4 characters, and those
 * limits count code points rather than bytes.
 */
#include "quorvant/commerce/metadata/detail/parse_state.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using quorvant::commerce::detail::ParseState;
namespace d = quorvant::commerce::detail;
using Opt = std::optional<std::string>;

// Blank means blank after Unicode stripping, so a merchant of one ideographic space between two
// ordinary ones falls back to the domain. The title has no such fallback: an empty one stays
// empty.
TEST(SeedTitleAndMerchant, StripsDecodesAndFallsBackToDomain) {
  struct Case {
    const char* title;
    const char* merchant;
    const char* want_title;
    const char* want_merchant;
  } cases[] = {
      {"  Tom &amp; Jerry  ", "Shop", "Tom & Jerry", "Shop"},
      {"\u00a0Lamp\u2003", " North Store\t", "Lamp", "North Store"},
      {"Lamp", "", "Lamp", "shop.example.com"},
      {"Lamp", " \u3000 ", "Lamp", "shop.example.com"},
      // Stripping comes before decoding: an encoded blank stays as its character.
      {"&nbsp;Lamp", "Shop", "\u00a0Lamp", "Shop"},
      {"", "", "", "shop.example.com"},
  };
  for (const auto& c : cases) {
    ParseState s;
    s.match.title = c.title;
    s.match.merchant = c.merchant;
    // The same for all rows, so finding this text in want_merchant shows that the fallback was
    // taken.
    s.domain = "shop.example.com";
    d::seed_title_and_merchant(s);
    EXPECT_EQ(s.title, c.want_title) << c.title;
    EXPECT_EQ(s.merchant_name, c.want_merchant) << c.merchant;
  }
}

// A title is weak when it has at most 3 code points, equals the merchant name regardless of case,
// or is a generic word. "Shoes" has five letters and differs from "Shop", so it is weak for being
// generic. Candidates are tried in order and must not be generic themselves: "Shop Now" is passed
// over for the page title, and with "Home" there as well the old title stays. The chosen text is
// entity-decoded.
TEST(ReplaceWeakTitle, WeakTitlesGiveWayToOgTitleThenTitleElement) {
  struct Case {
    const char* title;
    const char* merchant;
    Opt og_title;
    // Absent and empty are separate rows because both must leave the old title in place.
    Opt page_title;
    const char* want;
  } cases[] = {
      {"Abc", "Shop", "Rocket &amp; Skates", std::nullopt, "Rocket & Skates"},  // 3 characters: weak
      {"Abcd", "Shop", "Rocket Skates", std::nullopt, "Abcd"},                   // 4 characters: not weak
      {"\u65e5\u672c\u8a9e", "Shop", "Rocket Skates", std::nullopt, "Rocket Skates"},  // 3 code points, 9 bytes
      {"\u00c4\u00d6\u00dc\u00df", "Shop", "Rocket Skates", std::nullopt, "\u00c4\u00d6\u00dc\u00df"},
      {"ACME shop", "acme SHOP", "Rocket Skates", "Other", "Rocket Skates"},  // equals merchant: weak
      {"Shoes", "Shop", "Shop Now", "Rocket &amp; Skates", "Rocket & Skates"},  // generic og:title
      {"Shoes", "Shop", "Shop Now", "Home", "Shoes"},                           // both generic: stays
      {"Shoes", "Shop", std::nullopt, std::nullopt, "Shoes"},
      {"Shoes", "Shop", std::nullopt, "", "Shoes"},
      {"Shoes", "Shop", std::nullopt, "Rocket Skates", "Rocket Skates"},
      {"Rocket Skates", "Shop", "Other Title", "Third", "Rocket Skates"},  // strong title stays
  };
  for (const auto& c : cases) {
    ParseState s;
    s.title = c.title;
    s.merchant_name = c.merchant;
    // The tag is set only when the row has one, so the other rows test a missing key and not an
    // empty value.
    if (c.og_title) s.meta.set("og:title", *c.og_title);
    s.page_title = c.page_title;
    d::replace_weak_title(s);
    EXPECT_EQ(s.title, c.want) << c.title << " / " << c.og_title.value_or("(none)");
  }
}

// A generic title is replaced by the merchant name if that has more than 5 code points and does
// not occur in the domain; the domain then becomes the merchant name. Otherwise the last non-empty
// path segment is used, with "-" and "_" turned into spaces and the words title-cased. Percent
// escapes are left encoded. With a short merchant name and no segment, as for "/", nothing
// changes.
TEST(RescueGenericTitle, DerivesTitleFromPathOrMerchant) {
  struct Case {
    const char* title;
    const char* merchant;
    // Serves twice: the merchant name is looked for in it, and it is the replacement when that
    // name moves to the title.
    const char* domain;
    const char* path;
    const char* want_title;
    const char* want_merchant;
  } cases[] = {
      {"Shoes", "Nord", "shop.example.com", "/products/blue-suede_shoes/", "Blue Suede Shoes", "Nord"},
      {"Shoes", "Nord", "shop.example.com", "/", "Shoes", "Nord"},
      {"Shoes", "Nord", "shop.example.com", "", "Shoes", "Nord"},
      {"Shoes", "Nord", "shop.example.com", "/p/shoe.html", "Shoe.Html", "Nord"},
      {"click here", "Nord", "shop.example.com", "//a//caf%C3%A9-x_y//", "Caf%C3%A9 X Y", "Nord"},
      {"HOME", "", "shop.example.com", "/o'neil's-3rd-gen", "O'Neil'S 3Rd Gen", ""},
      {"Shoes", "Northwind Traders", "shop.example.com", "/x", "Northwind Traders", "shop.example.com"},
      {"Shoes", "Nordic", "shop.example.com", "/x", "Nordic", "shop.example.com"},  // 6 characters
      {"Shoes", "Example", "shop.example.com", "/lamp", "Lamp", "Example"},        // name in the domain
      {"Shoes", "\u00e9\u00e9\u00e9\u00e9\u00e9", "shop.example.com", "/lamp", "Lamp",
       "\u00e9\u00e9\u00e9\u00e9\u00e9"},  // 5 code points, 10 bytes
      {"Blue Shoes", "Nord", "shop.example.com", "/products/x", "Blue Shoes", "Nord"},  // not generic
  };
  for (const auto& c : cases) {
    ParseState s;
    s.title = c.title;
    s.merchant_name = c.merchant;
    s.domain = c.domain;
    s.parsed_url.path = c.path;
    d::rescue_generic_title(s);
    EXPECT_EQ(s.title, c.want_title) << c.title << " " << c.path;
    EXPECT_EQ(s.merchant_name, c.want_merchant) << c.title << " " << c.path;
  }
}

TEST(SwapSingleWordTitle, OneWordTitleTradesPlacesWithLongMerchantName) {
  struct Case {
    const char* title;
    const char* merchant;
    Opt brand;
    const char* want_title;
    const char* want_merchant;
    // Comparing optionals tells an unset brand from an empty one: an empty title that is swapped
    // leaves the brand set to "", while a row without a swap leaves it unset.
    Opt want_brand;
  } cases[] = {
      {"Acme", "Rocket Skates Deluxe Edition", std::nullopt, "Rocket Skates Deluxe Edition", "Acme", "Acme"},
      {"Acme", "Rocket Skates Deluxe Edition", "Brandy", "Rocket Skates Deluxe Edition", "Acme", "Brandy"},
      {"Acme", "Rocket Skates Deluxe", "", "Rocket Skates Deluxe", "Acme", "Acme"},  // empty brand is filled
      {"", "Three Word Name", std::nullopt, "Three Word Name", "", ""},
      {" Acme ", "Three\u00a0Word\nName", std::nullopt, "Three\u00a0Word\nName", " Acme ", " Acme "},
      {"Acme", "Two Words", std::nullopt, "Acme", "Two Words", std::nullopt},
      {"Acme Skates", "Three Word Name", std::nullopt, "Acme Skates", "Three Word Name", std::nullopt},
      {"Acme", "", std::nullopt, "Acme", "", std::nullopt},
  };
  for (const auto& c : cases) {
    ParseState s;
    s.title = c.title;
    s.merchant_name = c.merchant;
    s.brand = c.brand;
    d::swap_single_word_title(s);
    EXPECT_EQ(s.title, c.want_title) << c.title << " / " << c.merchant;
    EXPECT_EQ(s.merchant_name, c.want_merchant) << c.title << " / " << c.merchant;
    EXPECT_EQ(s.brand, c.want_brand) << c.title << " / " << c.merchant;
  }
}

// The order is the reverse of the seeding step: entities are decoded first, so "&nbsp;" and
// "&#10;" turn into whitespace in time to be collapsed or trimmed.
TEST(FinalTitleCleanup, DecodesThenCollapsesWhitespace) {
  struct Case {
    const char* title;
    const char* want;
  } cases[] = {
      {"  Rocket\n\tSkates  &amp;  Co ", "Rocket Skates & Co"},
      {"&nbsp;Lamp&#10;Shade&nbsp;", "Lamp Shade"},  // decoded blanks collapse too
      {"&amp;amp;", "&amp;"},                        // decoded once here
      {"", ""},
  };
  for (const auto& c : cases) {
    ParseState s;
    s.title = c.title;
    d::final_title_cleanup(s);
    EXPECT_EQ(s.title, c.want) << c.title;
  }
}

}  // namespace
