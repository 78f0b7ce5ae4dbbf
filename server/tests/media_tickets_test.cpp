/*
 * Covers the minting, signing and reading of LiveKit access tokens, and the room names and URLs
 * taken from the configuration. The larger tests are tables of named cases run through one loop,
 * so a failure prints the case it belongs to. Minted tokens are taken apart by this file's own
 * `read_token`, which recomputes the MAC, and their claims are compared as text;
 * `tickets::read_token` is fed both minted tokens and hand-written claims. Times are passed in as
 * plain seconds, so no result depends on the clock.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto.h"
#include "media/streaming.h"
#include "media/tickets.h"
#include "net/response.h"

namespace harbek::server {
namespace {

// The spaces around the secret matter: a signer that trimmed it would produce another MAC, and
// `signature_holds` would come out false. The lifetime is left at its default, which the call
// ticket case expects to act as 3600 seconds.
LiveKitSection outside_media_server() {
  LiveKitSection s;
  s.url = "wss://media.example:7880";
  s.api_key = "key";
  s.api_secret = " secret ";
  return s;
}

// A token without two dots leaves this at its defaults, so the comparisons on header, claims and
// signature fail as well.
struct TokenParts {
  std::string header;
  std::string claims;
  bool signature_holds = false;
};

// Text that does not decode records a failure and becomes an empty string, so callers can go on
// comparing without testing for a missing value.
std::string decoded_text(const std::string& part) {
  auto bytes = http::base64_any_to_vec(part);
  EXPECT_TRUE(bytes) << "not Base64: " << part;
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Splits a compact token and checks its HS256 signature with OpenSSL, apart from the code under test.
TokenParts read_token(const std::string& token, const std::string& secret) {
  // With no dot at all `first` is npos, and `first + 1` wraps to 0; the second search then starts
  // at the beginning and finds nothing either. One check of `second` therefore covers both no dot
  // and a single dot.
  const std::size_t first = token.find('.');
  const std::size_t second = token.find('.', first + 1);
  EXPECT_NE(second, std::string::npos) << token;
  // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value, so
  // the early return has to be written out before the offsets are used.
  if (second == std::string::npos) {
    return {};
  }
  // The MAC covers the header, the first dot and the claims as encoded text, without the second
  // dot.
  const std::string signed_part = token.substr(0, second);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac, &mac_len);
  auto signature = http::base64_any_to_vec(token.substr(second + 1));
  // The sizes are compared first because this form of `std::equal` takes its length from the
  // signature alone and would read past the computed MAC if the signature were longer.
  const bool holds = signature && signature->size() == mac_len && std::equal(signature->begin(), signature->end(), mac);
  // Looks at the raw text, so '+', '/' and '=' each fail here whatever the decoder accepts. The
  // cast is needed because `isalnum` is undefined for negative char values.
  for (char c : token) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')
        << "not URL-safe unpadded Base64: " << token;
  }
  return {decoded_text(token.substr(0, first)), decoded_text(token.substr(first + 1, second - first - 1)), holds};
}

// The claims are compared as one string, so the order of the keys and the lack of spaces are part
// of what is checked. `mint` is a `std::function` so that minting functions with different
// parameters can share the loop.
TEST(Tickets, claims_are_compact_in_a_fixed_order_under_the_untrimmed_secret) {
  struct Case {
    const char* name;
    std::function<Result<core::CallTicket>(const LiveKitSection&)> mint;
    std::uint64_t expires_in;
    std::string claims;
  };
  // Each expected time follows from this value: not-before is 10 seconds earlier, 1699999990, and
  // expiry adds the lifetime, 1700003600 for the call ticket and 1700000600 for both stream
  // tickets.
  const std::uint64_t now = 1700000000;
  const Case cases[] = {
      {"call ticket", [&](const LiveKitSection& s) { return tickets::mint_ticket(s, "wss://m", "room-a", 7, now); },
       3600,
       R"({"iss":"key","sub":"u7","nbf":1699999990,"exp":1700003600,"video":{"roomJoin":true,"room":"room-a",)"
       R"("canPublish":true,"canSubscribe":true,"canPublishData":true}})"},
      {"viewer's stream ticket",
       [&](const LiveKitSection& s) {
         // A viewer may subscribe but publish neither tracks nor data.
         return tickets::mint_stream_ticket(s, "wss://m", "room-b", 8, tickets::StreamRole::viewer, now);
       },
       600,
       R"({"iss":"key","sub":"u8","nbf":1699999990,"exp":1700000600,"video":{"roomJoin":true,"room":"room-b",)"
       R"("canPublish":false,"canSubscribe":true,"canPublishData":false}})"},
      {"sharer's stream ticket",
       [&](const LiveKitSection& s) {
         // A sharer's right to publish is narrowed to the two screen-share sources, and data stays
         // forbidden, unlike in a call ticket.
         return tickets::mint_stream_ticket(s, "wss://m", "room-b", 9, tickets::StreamRole::sharer, now);
       },
       600,
       R"({"iss":"key","sub":"u9","nbf":1699999990,"exp":1700000600,"video":{"roomJoin":true,"room":"room-b",)"
       R"("canPublish":true,"canSubscribe":true,"canPublishData":false,)"
       R"("canPublishSources":["screen_share","screen_share_audio"]}})"},
  };
  const LiveKitSection section = outside_media_server();
  for (const Case& c : cases) {
    auto ticket = c.mint(section);
    // Has to be an ASSERT, since the lines below dereference the ticket.
    ASSERT_TRUE(ticket) << c.name << ": " << ticket.error().report();
    EXPECT_EQ(ticket->url, "wss://m") << c.name;
    EXPECT_EQ(ticket->expires_in, c.expires_in) << c.name;
    const TokenParts parts = read_token(ticket->token, " secret ");
    EXPECT_EQ(parts.header, R"({"alg":"HS256","typ":"JWT"})") << c.name;
    EXPECT_EQ(parts.claims, c.claims) << c.name;
    EXPECT_TRUE(parts.signature_holds) << c.name << ": the signature does not hold under the raw secret";
  }
}

// A compact token of `claims` signed under the test secret.
std::string signed_claims_token(std::string_view claims) {
  // The claims are signed as given, so a case can hold claims that the minting functions would not
  // write, such as a missing holder or a malformed room.
  const std::string secret = " secret ";
  auto signed_token = tickets::sign(core::crypto::text_bytes(secret), claims);
  EXPECT_TRUE(signed_token);
  return signed_token.value_or("");
}

// What the /rtc proxy reads of a token: which of this server's screen-share rooms it opens, to whom, and
// whether it lets its holder publish; anything that names none is the media server's to judge.
TEST(Tickets, a_token_names_a_screen_share_room_of_this_server_with_its_holder_or_none) {
  using tickets::TokenRoom;
  // With this server id the stream rooms are named `harbek-ab12-v` followed by the channel number;
  // the room names in the table vary around that form.
  const std::string hex = "ab12";
  struct Case {
    const char* name;
    std::string token;
    TokenRoom room;
    // These three fields count only for rooms expected to be `stream`; other cases leave them at
    // their defaults and the loop does not compare them.
    std::uint64_t channel = 0;
    std::uint32_t user = 0;
    bool publish = false;
  };
  // `sub` is a whole JSON member with its trailing comma, or empty to leave the holder out. With
  // `"sub":"u3",` and room `harbek-ab12-v7` the result is
  // {"iss":"key","sub":"u3","video":{"roomJoin":true,"room":"harbek-ab12-v7"}}.
  const auto claims = [](std::string_view sub, std::string_view room, std::string_view more) {
    return signed_claims_token(std::string(R"({"iss":"key",)") + std::string(sub) +
                               R"("video":{"roomJoin":true,"room":")" + std::string(room) + "\"" + std::string(more) +
                               "}}");
  };
  const LiveKitSection section = outside_media_server();
  // Minted at second 1 with a lifetime of 600, so their expiry is 601; the table still expects
  // their rooms to be read, as the reading is given no time to compare with.
  auto viewer = tickets::mint_stream_ticket(section, "wss://m", "harbek-ab12-v5", 8, tickets::StreamRole::viewer, 1);
  auto sharer =
      tickets::mint_stream_ticket(section, "wss://m", "harbek-ab12-v65535", 9, tickets::StreamRole::sharer, 1);
  // A call's room has the bare channel number without the `v`, which is what keeps it from being
  // taken for a stream room.
  auto call = tickets::mint_ticket(section, "wss://m", "harbek-ab12-5", 8, 1);
  ASSERT_TRUE(viewer && sharer && call);
  // Two refusals are told apart. `elsewhere` is for text whose claims cannot be read or whose room
  // does not start with this server's stream prefix; `unreadable` is for a room that has the
  // prefix while its channel or holder is not in the exact expected form. The limits are tried
  // closely: channel 65535 is read and 65536 is not, and holder 4294967296 is one more than 32
  // bits can hold.
  const Case cases[] = {
      {"a viewer's ticket", viewer->token, TokenRoom::stream, 5, 8, false},
      {"a sharer's ticket", sharer->token, TokenRoom::stream, 65535, 9, true},
      {"a call's ticket", call->token, TokenRoom::elsewhere},
      {"no word on publishing, which lets it", claims(R"("sub":"u3",)", "harbek-ab12-v7", ""), TokenRoom::stream, 7, 3,
       true},
      {"another server's room", claims(R"("sub":"u3",)", "harbek-cd34-v7", ""), TokenRoom::elsewhere},
      {"no room", signed_claims_token(R"({"sub":"u3","video":{"roomJoin":true}})"), TokenRoom::elsewhere},
      {"no video", signed_claims_token(R"({"sub":"u3","room":"harbek-ab12-v7"})"), TokenRoom::elsewhere},
      {"a channel with a leading zero", claims(R"("sub":"u3",)", "harbek-ab12-v07", ""), TokenRoom::unreadable},
      {"a channel no session sits in", claims(R"("sub":"u3",)", "harbek-ab12-v65536", ""), TokenRoom::unreadable},
      {"channel 0", claims(R"("sub":"u3",)", "harbek-ab12-v0", ""), TokenRoom::unreadable},
      {"a channel and more", claims(R"("sub":"u3",)", "harbek-ab12-v7x", ""), TokenRoom::unreadable},
      {"no channel", claims(R"("sub":"u3",)", "harbek-ab12-v", ""), TokenRoom::unreadable},
      {"no holder", claims("", "harbek-ab12-v7", ""), TokenRoom::unreadable},
      {"a holder not of this server's naming", claims(R"("sub":"harbek-server",)", "harbek-ab12-v7", ""),
       TokenRoom::unreadable},
      {"a holder with a leading zero", claims(R"("sub":"u03",)", "harbek-ab12-v7", ""), TokenRoom::unreadable},
      {"a holder beyond 32 bits", claims(R"("sub":"u4294967296",)", "harbek-ab12-v7", ""), TokenRoom::unreadable},
      {"a holder given as a number", claims(R"("sub":3,)", "harbek-ab12-v7", ""), TokenRoom::unreadable},
      {"no token", "", TokenRoom::elsewhere},
      {"two parts", "abc.def", TokenRoom::elsewhere},
      {"four parts", viewer->token + ".x", TokenRoom::elsewhere},
      {"claims not Base64", "abc.!!.def", TokenRoom::elsewhere},
      {"claims not JSON", "abc." + core::crypto::base64_url(core::crypto::text_bytes(R"({"video")")) + ".def",
       TokenRoom::elsewhere},
  };
  for (const Case& c : cases) {
    const tickets::TokenReading read = tickets::read_token(c.token, hex);
    EXPECT_EQ(read.room, c.room) << c.name;
    if (c.room == TokenRoom::stream) {
      EXPECT_EQ(read.channel, c.channel) << c.name;
      EXPECT_EQ(read.user, c.user) << c.name;
      EXPECT_EQ(read.publish, c.publish) << c.name;
      // The signature is handed back as the encoded text after the last dot, not as decoded bytes.
      EXPECT_EQ(read.signature, c.token.substr(c.token.rfind('.') + 1)) << c.name;
    }
  }
}

// Issued at 1000, the token is valid from 990 to 1060. Its holder `harbek-server` is not of the
// `u` and number form, so the reading tested above does not take it for a user.
TEST(Tickets, admin_token_grants_the_room_for_a_minute) {
  auto token = tickets::admin_token(outside_media_server(), "harbek-ab-v3", 1000);
  ASSERT_TRUE(token) << token.error().report();
  const TokenParts parts = read_token(*token, " secret ");
  EXPECT_EQ(parts.claims, R"({"iss":"key","sub":"harbek-server","nbf":990,"exp":1060,)"
                          R"("video":{"roomAdmin":true,"room":"harbek-ab-v3"}})");
  EXPECT_TRUE(parts.signature_holds);
}

// In the second case 100000 plus the lifetime would pass 18446744073709551615, so the expiry stays
// at that maximum while `expires_in` still reports the lifetime as configured. In the third, 5
// minus 10 would wrap around, so not-before becomes 0.
TEST(Tickets, lifetimes_saturate_and_not_before_floors_at_zero) {
  struct Case {
    const char* name;
    std::uint64_t ttl;
    std::uint64_t now;
    std::string times;
    std::uint64_t expires_in;
  };
  const Case cases[] = {
      {"a lifetime of 0 is an hour", 0, 100000, R"("nbf":99990,"exp":103600)", 3600},
      {"near the 64-bit limit", 18446744073709551000u, 100000, R"("nbf":99990,"exp":18446744073709551615)",
       18446744073709551000u},
      {"five seconds after 1970", 30, 5, R"("nbf":0,"exp":35)", 30},
      {"a clock before 1970 reads 0", 30, 0, R"("nbf":0,"exp":30)", 30},
  };
  for (const Case& c : cases) {
    LiveKitSection section = outside_media_server();
    section.token_ttl_s = c.ttl;
    auto ticket = tickets::mint_ticket(section, "wss://m", "r", 1, c.now);
    ASSERT_TRUE(ticket) << c.name;
    EXPECT_EQ(ticket->expires_in, c.expires_in) << c.name;
    const std::string claims = read_token(ticket->token, " secret ").claims;
    // Only the two adjacent time claims are searched for, so this test does not depend on the rest
    // of the claims.
    EXPECT_NE(claims.find(c.times), std::string::npos) << c.name << ": " << claims;
  }
}

// `section.url` and the `url` argument are separate demands. The first case passes a good argument
// and is still refused for its section, while the last two have a configured section and fail on
// an argument.
TEST(Tickets, minting_refuses_without_configuration_room_or_url) {
  struct Case {
    const char* name;
    LiveKitSection section;
    std::string url;
    std::string room;
    bool configured;
    const char* refusal;  // null: minted
  };
  // The sections are each one change away from a known one; `managed` copies the blank url, so its
  // success shows that the flag alone lifts the need for a url.
  LiveKitSection blank_url = outside_media_server();
  blank_url.url = "  ";
  LiveKitSection managed = blank_url;
  managed.managed = true;
  LiveKitSection no_secret = outside_media_server();
  no_secret.api_secret.clear();
  LiveKitSection no_key = outside_media_server();
  no_key.api_key.clear();
  const Case cases[] = {
      {"an outside server whose url is blank", blank_url, "wss://m", "r", false, "livekit is not configured"},
      {"a managed child needs no url", managed, "wss://m", "r", true, nullptr},
      {"no secret", no_secret, "wss://m", "r", false, "livekit is not configured"},
      {"no key", no_key, "wss://m", "r", false, "livekit is not configured"},
      {"no room", outside_media_server(), "wss://m", "", true, "a livekit ticket needs a room"},
      {"no url", outside_media_server(), "", "r", true, "a livekit ticket needs a signalling url"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tickets::is_configured(c.section), c.configured) << c.name;
    // Both minting functions must give the same refusals, so each case runs through the two of
    // them.
    const Result<core::CallTicket> minted_both[] = {
        tickets::mint_ticket(c.section, c.url, c.room, 1, 100),
        tickets::mint_stream_ticket(c.section, c.url, c.room, 1, tickets::StreamRole::sharer, 100)};
    for (const auto& minted : minted_both) {
      if (c.refusal) {
        ASSERT_FALSE(minted) << c.name;
        EXPECT_EQ(minted.error().message(), c.refusal) << c.name;
      } else {
        EXPECT_TRUE(minted) << c.name << ": " << minted.error().report();
      }
    }
  }
  // The room given here is fine, so only the missing configuration can cause the refusal.
  auto admin = tickets::admin_token(blank_url, "r", 100);
  ASSERT_FALSE(admin);
  EXPECT_EQ(admin.error().message(), "livekit is not configured");
}

// 70000 does not fit in 16 bits; cut to that width it would appear as 4464. The `v` keeps a
// channel's stream room apart from its call room.
TEST(Tickets, names_rooms_after_the_server_and_channel) {
  const std::string id(64, 'a');
  EXPECT_EQ(tickets::room_name(id, 70000), "harbek-" + id + "-70000");
  EXPECT_EQ(tickets::stream_room_name(id, 12), "harbek-" + id + "-v12");
}

TEST(Tickets, hands_clients_the_public_url_the_proxy_or_the_outside_server) {
  struct Case {
    const char* name;
    std::string public_url;
    bool managed;
    std::string url;
    std::string host;
    std::string expected;
  };
  const Case cases[] = {
      {"public url without its trailing slashes", " wss://media.example/rtc/// ", true, "", "h",
       "wss://media.example/rtc"},
      {"a public url of slashes only", "///", false, "wss://m", "h", ""},
      {"managed: the client's own host", "", true, "", " chat.example:8443 ", "wss://chat.example:8443"},
      {"managed without a host", "", true, "", " ", "wss://127.0.0.1:8443"},
      {"outside: its url, trimmed", "", false, " ws://10.0.0.2:7880 ", "h", "ws://10.0.0.2:7880"},
  };
  for (const Case& c : cases) {
    LiveKitSection s;
    s.public_url = c.public_url;
    s.managed = c.managed;
    s.url = c.url;
    EXPECT_EQ(tickets::signalling_url(s, c.host, 8443), c.expected) << c.name;
  }
}

// wss, https and a bare host lead to https, ws and http to http, and the path is cut. A managed
// server ignores its url and uses loopback with its own port, 7880 when that is 0; a blank url
// leads to loopback too, even when not managed.
TEST(Tickets, room_service_base_keeps_scheme_and_authority_only) {
  struct Case {
    const char* name;
    bool managed;
    std::string url;
    std::uint16_t http_port;
    std::string expected;
  };
  const Case cases[] = {
      {"wss with a path", false, "wss://media.example:7880/rtc", 7880, "https://media.example:7880"},
      {"https", false, "https://media.example/x/y", 7880, "https://media.example"},
      {"ws", false, "ws://10.0.0.2:7880/rtc", 7880, "http://10.0.0.2:7880"},
      {"http", false, "http://127.0.0.1:9", 7880, "http://127.0.0.1:9"},
      {"a bare host", false, " media.example ", 7880, "https://media.example"},
      {"managed, port 0", true, "wss://ignored", 0, "http://127.0.0.1:7880"},
      {"managed, its port", true, "", 7990, "http://127.0.0.1:7990"},
      {"no url", false, " ", 7990, "http://127.0.0.1:7990"},
  };
  for (const Case& c : cases) {
    LiveKitSection s;
    s.managed = c.managed;
    s.url = c.url;
    s.http_port = c.http_port;
    EXPECT_EQ(streaming::http_base(s), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace harbek::server
