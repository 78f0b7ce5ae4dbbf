#pragma once

// Channels and calls for the voice and screen-share tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "frame/frame.h"
#include "frame/records.h"
#include "state/calls.h"
#include "state/server_state.h"
#include "state/voice.h"
#include "state_test_support.h"
#include "store/dm.h"
#include "store/rows.h"
#include "store/store.h"

namespace harbek::server::testing_support {

// A voice channel whose id is `alias` + 65536: its low 16 bits name channel `alias`. Its ids run past those
// already in use.
inline std::uint64_t add_wide_voice_channel(Store& store, std::uint64_t alias) {
  const std::uint64_t id = 65536 + alias;
  // Channel ids follow the highest in use: an empty DM just below takes the ids up to it.
  EXPECT_TRUE(store.meta_set("last_dm_channel_id", std::to_string(id - 2)));
  EXPECT_EQ(store.dm().create_dm(1, {}, 1), id - 1);
  EXPECT_EQ(add_channel(store, ChannelKind::voice, "wide"), id);
  return id;
}

// What a member record tells of its member's voice: where it sits and the flags set, "channel 0" alone for
// a member in no voice.
inline std::string voice_facet(const core::Member& m) {
  std::string out = "channel " + std::to_string(m.channel);
  const std::pair<bool, const char*> flags[] = {{m.mute, " mute"},
                                                {m.deaf, " deaf"},
                                                {m.speaking, " speaking"},
                                                {m.server_mute, " server-mute"},
                                                {m.server_deaf, " server-deaf"}};
  for (const auto& [set, name] : flags) {
    if (set) {
      out += name;
    }
  }
  return out;
}

// What a session has been told of voice, as a client keeps it from AUTH_OK on: each member's voice facet,
// each voice channel's headcount and status, and the live shares. A fresh session's picture is its AUTH_OK,
// its ROSTER_REQ and a STREAM_WATCH of each voice channel it may view; a live session's is what it had and
// every frame after. A join or a leave sends no row, so a client counts the members it is told of: headcounts
// compare only right after a row was sent, and `forget_headcounts` drops them.
struct VoicePicture {
  std::map<std::uint64_t, std::string> facets;
  std::map<std::uint64_t, std::string> rows;
  std::set<std::pair<std::uint64_t, std::uint64_t>> shares;

  static std::string row_text(const core::Channel& c) {
    return "members " + std::to_string(c.members) + " status \"" + c.status + "\"";
  }

  void forget_headcounts() {
    for (auto& [channel, text] : rows) {
      text = text.substr(text.find(" status "));
    }
  }

  void take(const core::Frame& f) {
    constexpr auto kVoice = static_cast<std::uint64_t>(ChannelKind::voice);
    if (const auto* auth = f.get<core::AuthOk>()) {
      facets.clear();
      rows.clear();
      for (const core::Member& m : auth->members) {
        facets[m.id] = voice_facet(m);
      }
      for (const core::Channel& c : auth->channels) {
        if (c.kind == kVoice) {
          rows[c.id] = row_text(c);
        }
      }
    } else if (const auto* event = f.get<core::UserEvent>()) {
      if (event->user) {
        facets[event->user->id] = voice_facet(*event->user);
      }
    } else if (const auto* row = f.get<core::ChanEvent>()) {
      if (row->channel && row->channel->kind == kVoice) {
        rows[row->channel->id] = row_text(*row->channel);
      }
    } else if (const auto* share = f.get<core::StreamState>()) {
      if (share->live) {
        shares.emplace(share->channel, share->user);
      } else {
        shares.erase({share->channel, share->user});
      }
    } else if (const auto* roster = f.get<core::StreamRoster>()) {
      std::erase_if(shares, [&](const auto& s) { return s.first == roster->channel; });
      for (const std::uint64_t user : roster->users) {
        shares.emplace(roster->channel, user);
      }
    }
  }

  template <class Frames>
  void take_all(const Frames& frames) {
    for (const core::Frame& f : frames) {
      take(f);
    }
  }

  bool operator==(const VoicePicture&) const = default;
};

// Where two pictures differ, one line for each member, row or share, with what each tells; empty when equal.
inline std::string picture_difference(const VoicePicture& live, const VoicePicture& fresh) {
  std::string out;
  auto compare = [&](const char* what, const std::map<std::uint64_t, std::string>& a,
                     const std::map<std::uint64_t, std::string>& b) {
    std::set<std::uint64_t> keys;
    for (const auto& [k, v] : a) {
      keys.insert(k);
    }
    for (const auto& [k, v] : b) {
      keys.insert(k);
    }
    for (const std::uint64_t k : keys) {
      const auto x = a.find(k);
      const auto y = b.find(k);
      const std::string told = x == a.end() ? "nothing" : x->second;
      const std::string fresh_told = y == b.end() ? "nothing" : y->second;
      if (told != fresh_told) {
        out +=
            std::string("\n  ") + what + " " + std::to_string(k) + ": told " + told + ", a fresh session " + fresh_told;
      }
    }
  };
  compare("member", live.facets, fresh.facets);
  compare("row of", live.rows, fresh.rows);
  for (const auto& s : live.shares) {
    if (!fresh.shares.contains(s)) {
      out += "\n  share of " + std::to_string(s.second) + " in " + std::to_string(s.first) +
             ": told live, a fresh "
             "session none";
    }
  }
  for (const auto& s : fresh.shares) {
    if (!live.shares.contains(s)) {
      out += "\n  share of " + std::to_string(s.second) + " in " + std::to_string(s.first) +
             ": told none, a fresh "
             "session live";
    }
  }
  return out;
}

// Whether headcounts are compared: only right after a change of view sent the rows.
enum class Headcounts : std::uint8_t { compared, counted_by_the_client };

// Where what a live session was told differs from what a fresh session of its user is, its own facet aside:
// a client keeps its own voice state itself.
inline std::string unlike_fresh(VoicePicture told, VoicePicture fresh, std::uint64_t own, Headcounts headcounts) {
  told.facets.erase(own);
  fresh.facets.erase(own);
  if (headcounts == Headcounts::counted_by_the_client) {
    told.forget_headcounts();
    fresh.forget_headcounts();
  }
  return picture_difference(told, fresh);
}

// A direct call from `from` to `to` on `channel`, put straight into the call table and accepted.
inline void accept_a_call(ServerState& state, std::uint8_t id, std::uint32_t from, std::uint32_t to,
                          std::uint64_t channel) {
  Call call;
  call.id = CallId{id};
  call.from = from;
  call.to = to;
  call.channel = channel;
  ASSERT_TRUE(state.voice().insert_call(call));
  ASSERT_TRUE(state.voice().accept_call(call.id, now_ms()));
}

}  // namespace harbek::server::testing_support
