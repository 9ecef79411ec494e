/*
 * Checks the rules of the list and the cache in memory, without files, threads or a clock: where
 * the time matters it is passed in, counted from kNow. Most rules stand in tables of cases, each
 * run on a list or cache built anew, with the order of the entries compared as well as their
 * presence, since eviction depends on it. The last tests hold the D-Bus form against values that
 * GLib itself parses from text.
 */
#include <functional>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "gatewarden/src/authlist/AuthList.hpp"
#include "gatewarden/src/authlist/AuthListVariant.hpp"

namespace gatewarden::authlist {
namespace {

constexpr std::uint32_t kNow = 1700000000;

AuthEntry entry(const std::string& tag, std::uint32_t status, std::optional<std::uint32_t> expiry = std::nullopt) {
  AuthEntry e;
  e.idTag = tag;
  e.status = status;
  e.expiryDate = expiry;
  return e;
}

// Keeps the order of the list, so that a comparison also catches an entry at the wrong place.
std::vector<std::string> tagsOf(const AuthList& list) {
  std::vector<std::string> tags;
  for (const auto& e : list.entries) {
    tags.push_back(e.idTag);
  }
  return tags;
}

// Pads to two digits: 7 gives "T07" and 12 gives "T12".
std::string tagNo(int i) { return (i < 10 ? "T0" : "T") + std::to_string(i); }

// T00..T49, accepted, filled through the policy as the cache would be.
RemoteAuthCache fullCache(std::uint32_t policy) {
  // The entries come in order and the limit of 50 is just reached, so T00 is the oldest and the
  // next new tag forces an eviction.
  RemoteAuthCache cache;
  for (int i = 0; i < 50; ++i) {
    cache.update(entry(tagNo(i), AuthStatus::Accepted), policy, 50, kNow);
  }
  return cache;
}

TEST(AuthEntryAnswer, FollowsStatusAndExpiry) {
  struct Case {
    AuthEntry e;
    // none means that the entry does not settle the question, as with status 4 and 7; it is not a
    // refusal, and the caller has to ask elsewhere.
    std::optional<bool> answer;
  } cases[] = {
      {entry("a", 0), true},
      {entry("a", 0, kNow + 1), true},
      {entry("a", 0, kNow), false},  // expiring now is no longer valid
      {entry("a", 0, kNow - 1), false},
      {entry("a", 1), false},
      {entry("a", 2), false},
      {entry("a", 3), false},
      {entry("a", 4), std::nullopt},
      {entry("a", 7), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.e.status) + " expiry " +
                 ::testing::PrintToString(c.e.expiryDate.value_or(0)));
    EXPECT_EQ(answerOf(c.e, kNow), c.answer);
  }
}

TEST(AuthEntryEquality, IgnoresLastUpdateAndCounter) {
  AuthEntry a = entry("a", 0, 5);
  AuthEntry b = a;
  b.lastUpdate = 9;
  b.counter = 3;
  EXPECT_EQ(a, b);
  // The parent tag does take part in the comparison, unlike the two members changed before.
  b.parentIdTag = "p";
  EXPECT_NE(a, b);
  // The text that googletest prints in a failure; it leaves out the expiry, although 5 is set
  // here.
  EXPECT_EQ(::testing::PrintToString(a), "idTag: a status: 0");
}

TEST(LocalAuthListUpdate, AppliesFullAndDifferentialUpdates) {
  // `tags` and `statuses` run side by side in list order. For the incoming X 0, Y 0, X 2 they are
  // X, Y and 2, 0: the second X overwrites the data of the first and keeps its place.
  struct Case {
    const char* name;
    bool differential;
    std::vector<AuthEntry> incoming;
    std::vector<std::string> tags;
    std::vector<std::uint32_t> statuses;
  } cases[] = {
      {"full replaces everything", false, {entry("X", 0)}, {"X"}, {0}},
      {"full keeps status 1", false, {entry("X", 1)}, {"X"}, {1}},
      {"full naming a tag twice keeps the later data at the first place", false,
       {entry("X", 0), entry("Y", 0), entry("X", 2)}, {"X", "Y"}, {2, 0}},
      {"differential status 1 removes the tag", true, {entry("B", 1)}, {"A", "C"}, {0, 4}},
      {"differential status 1 of an unknown tag changes nothing", true, {entry("Q", 1)}, {"A", "B", "C"}, {0, 0, 4}},
      {"differential replaces in place and appends", true, {entry("B", 2), entry("D", 0)},
       {"A", "B", "C", "D"}, {0, 2, 4, 0}},
      {"differential with nothing keeps the list", true, {}, {"A", "B", "C"}, {0, 0, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalAuthList list;
    // The start of each case. Status 1 as an incoming entry has two meanings: in a full update it
    // is stored, in a differential one it takes the tag out.
    list.update(3, false, {entry("A", 0), entry("B", 0), entry("C", 4)});
    list.update(9, c.differential, c.incoming);
    // The version moves from 3 to 9 even when the update changes no entry.
    EXPECT_EQ(list.version, 9);
    EXPECT_EQ(tagsOf(list), c.tags);
    std::vector<std::uint32_t> statuses;
    for (const auto& e : list.entries) {
      statuses.push_back(e.status);
    }
    EXPECT_EQ(statuses, c.statuses);
  }
}

// The three functions run in turn on one cache: `setup` builds it, `act` makes the calls under
// test, `check` sees the result as const. Expectations may stand in `act` too, where an interim
// state matters.
struct CachePolicyCase {
  const char* name;
  std::uint32_t policy;
  std::function<RemoteAuthCache()> setup;
  std::function<void(RemoteAuthCache&)> act;
  std::function<void(const RemoteAuthCache&)> check;
};

TEST(RemoteAuthCachePolicy, KeepsAndEvictsEntriesByPolicy) {
  // Gives a function instead of a cache, so that the fifty entries are filled in when the case
  // runs. The numbers passed are those of the policies: 0 least recently used, 1 least frequently
  // used, 2 first in first out, 3 the same with valid entries spared.
  const auto full = [](std::uint32_t policy) { return [policy] { return fullCache(policy); }; };
  const CachePolicyCase cases[] = {
      {"LRU: a hit moves the first entry to the end, so a new tag evicts the second", CachePolicy::LeastRecentlyUsed,
       full(0),
       [](RemoteAuthCache& c) {
         // The hit puts T00 behind T49, which leaves T01 in front. NEW then pushes T01 out: T02
         // leads, T00 stands at 48 and NEW at 49.
         EXPECT_EQ(c.lookup("T00", 0, kNow + 5), true);
         c.update(entry("NEW", 0), 0, 50, kNow + 6);
       },
       [](const RemoteAuthCache& c) {
         EXPECT_EQ(c.entries.size(), 50u);
         EXPECT_EQ(c.find("T01"), nullptr);
         EXPECT_EQ(c.entries.front().idTag, "T02");
         EXPECT_EQ(c.entries[48].idTag, "T00");
         EXPECT_EQ(c.entries[48].lastUpdate, kNow + 5);
         EXPECT_EQ(c.entries.back().idTag, "NEW");
       }},
      {"LRU: a refused hit does not reorder", CachePolicy::LeastRecentlyUsed,
       [] {
         RemoteAuthCache c;
         // Expires in the second of the lookup and is therefore refused. Only an accepting hit
         // counts as use, so A stays before B and would be evicted first.
         c.update(entry("A", 0, kNow), 0, 50, kNow);
         c.update(entry("B", 0), 0, 50, kNow);
         return c;
       },
       [](RemoteAuthCache& c) { EXPECT_EQ(c.lookup("A", 0, kNow), false); },
       [](const RemoteAuthCache& c) { EXPECT_EQ(tagsOf(c), (std::vector<std::string>{"A", "B"})); }},
      {"LFU: new entries start at 0, hits count, an update sets 1, eviction spares the new entry",
       CachePolicy::LeastFrequentlyUsed,
       [] {
         // A limit of 3 makes D the first tag without room. Before it comes the counters are A 1,
         // B 0 and C 1.
         RemoteAuthCache c;
         for (const char* tag : {"A", "B", "C"}) {
           c.update(entry(tag, 0), 1, 3, kNow);
         }
         return c;
       },
       [](RemoteAuthCache& c) {
         EXPECT_EQ(c.find("A")->counter, 0u);
         c.lookup("A", 1, kNow + 1);
         c.lookup("A", 1, kNow + 2);
         c.lookup("C", 1, kNow + 2);
         EXPECT_EQ(c.find("A")->counter, 2u);
         EXPECT_EQ(c.find("A")->lastUpdate, kNow + 2);
         // Writing a known tag sets its counter to 1, here down from 2; only a tag that is new to
         // the cache starts at 0.
         c.update(entry("A", 0, kNow + 100), 1, 3, kNow + 3);
         EXPECT_EQ(c.find("A")->counter, 1u);
         // D starts at 0, the smallest, yet B (0, the first such) goes.
         c.update(entry("D", 0), 1, 3, kNow + 4);
       },
       [](const RemoteAuthCache& c) {
         // A was hit and updated and still leads: this policy does not move entries.
         EXPECT_EQ(tagsOf(c), (std::vector<std::string>{"A", "C", "D"}));
         EXPECT_EQ(c.find("D")->counter, 0u);
       }},
      {"LFU: the entry just written stays although every other counter is higher",
       CachePolicy::LeastFrequentlyUsed,
       [] {
         // Each of the three has one hit. D enters at 0, the lowest count, but must not be its own
         // victim, or no new tag could ever get in; among the three equal ones the first, A, goes.
         RemoteAuthCache c;
         for (const char* tag : {"A", "B", "C"}) {
           c.update(entry(tag, 0), 1, 3, kNow);
           c.lookup(tag, 1, kNow);
         }
         return c;
       },
       // D comes in with counter 0, below the 1 of A, B and C.
       [](RemoteAuthCache& c) { c.update(entry("D", 0), 1, 3, kNow + 1); },
       [](const RemoteAuthCache& c) {
         EXPECT_EQ(tagsOf(c), (std::vector<std::string>{"B", "C", "D"}));
         EXPECT_EQ(c.find("D")->counter, 0u);
       }},
      {"LFU: a counter stays at its maximum", CachePolicy::LeastFrequentlyUsed,
       [] {
         RemoteAuthCache c;
         c.update(entry("A", 0), 1, 50, kNow);
         // The largest 32-bit value. Another hit would wrap it to 0 and make the most used entry
         // the next to be evicted.
         c.entries[0].counter = 4294967295u;
         return c;
       },
       [](RemoteAuthCache& c) { c.lookup("A", 1, kNow); },
       [](const RemoteAuthCache& c) { EXPECT_EQ(c.entries[0].counter, 4294967295u); }},
      {"policy 3 drops refused and expired entries before it evicts a valid one",
       CachePolicy::FirstInFirstOutValidFirst,
       [] {
         // The entries are changed in place, since an update would move them to the end.
         RemoteAuthCache c = fullCache(3);
         c.entries[10].status = AuthStatus::Invalid;
         c.entries[20].status = AuthStatus::Blocked;
         c.entries[30].expiryDate = kNow;
         return c;
       },
       [](RemoteAuthCache& c) { c.update(entry("NEW", 0), 3, 50, kNow); },
       [](const RemoteAuthCache& c) {
         // Fifty less T10, T20 and T30, plus NEW, makes 48. That is room enough, so the valid T00
         // stays although it is the oldest.
         EXPECT_EQ(c.entries.size(), 48u);
         EXPECT_EQ(c.entries.front().idTag, "T00");
         EXPECT_EQ(c.find("T10"), nullptr);
         EXPECT_EQ(c.find("T30"), nullptr);
         EXPECT_EQ(c.entries.back().idTag, "NEW");
       }},
      {"policy 3 refreshing a known tag drops nothing", CachePolicy::FirstInFirstOutValidFirst,
       [] {
         RemoteAuthCache c = fullCache(3);
         c.entries[10].status = AuthStatus::Invalid;
         return c;
       },
       [](RemoteAuthCache& c) { c.update(entry("T05", 0), 3, 50, kNow); },
       [](const RemoteAuthCache& c) {
         // A known tag needs no room, so the refused T10 survives; the clean-up belongs to the
         // arrival of a new tag.
         EXPECT_EQ(c.entries.size(), 50u);
         EXPECT_EQ(c.entries.back().idTag, "T05");
       }},
      {"LRU: an updated tag moves to the end", CachePolicy::LeastRecentlyUsed, full(0),
       [](RemoteAuthCache& c) { c.update(entry("T03", 2), 0, 50, kNow); },
       [](const RemoteAuthCache& c) {
         // The count shows that the old T03 was replaced and not doubled; a refusal (status 2) is
         // kept in the cache as well.
         EXPECT_EQ(c.entries.size(), 50u);
         EXPECT_EQ(c.entries.back().idTag, "T03");
         EXPECT_EQ(c.entries.back().status, 2u);
       }},
      {"FIFO: an updated tag moves to the end and the oldest goes for a new one", CachePolicy::FirstInFirstOut,
       full(2),
       [](RemoteAuthCache& c) {
         c.update(entry("T00", 0), 2, 50, kNow);
         // A lookup does not move an entry under this policy: T01 is the oldest once T00 was
         // written again, and goes for NEW.
         c.lookup("T01", 2, kNow);
         c.update(entry("NEW", 0), 2, 50, kNow);
       },
       [](const RemoteAuthCache& c) {
         EXPECT_EQ(c.entries.front().idTag, "T02");
         EXPECT_EQ(c.entries[48].idTag, "T00");
         EXPECT_EQ(c.entries.back().idTag, "NEW");
       }},
      {"an unknown policy changes no entry", 9, full(0),
       [](RemoteAuthCache& c) { c.update(entry("NEW", 0), 9, 50, kNow); },
       [](const RemoteAuthCache& c) {
         // Neither is NEW added nor an old entry evicted for it.
         EXPECT_EQ(c.entries.size(), 50u);
         EXPECT_EQ(c.find("NEW"), nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteAuthCache cache = c.setup();
    c.act(cache);
    c.check(cache);
  }
}

TEST(RemoteAuthCachePurge, RemovesEntriesUpdatedBeforeTheCutoff) {
  RemoteAuthCache cache;
  cache.update(entry("old", 0), 0, 50, kNow - 100);
  cache.update(entry("edge", 0), 0, 50, kNow - 50);
  cache.update(entry("new", 0), 0, 50, kNow);
  // Put in directly, so it has no lastUpdate; an entry of unknown age is kept.
  cache.entries.push_back(entry("never", 0));
  // "edge" was updated exactly at the cutoff and stays: the purge takes what is strictly older.
  // Its result tells whether anything went, so the same call again gives false.
  EXPECT_TRUE(cache.purgeOlderThan(kNow - 50));
  EXPECT_EQ(tagsOf(cache), (std::vector<std::string>{"edge", "new", "never"}));
  EXPECT_FALSE(cache.purgeOlderThan(kNow - 50));
}

// The same list written in GVariant text, parsed by GLib itself.
std::size_t parsedSize(const char* text) {
  // Comes with a floating reference, which the ref_sink below turns into one that can be dropped.
  // The text must be well formed, as GLib treats a parse error here as a fault of the program.
  GVariant* value = g_variant_new_parsed(text);
  const std::size_t size = g_variant_get_size(value);
  g_variant_unref(g_variant_ref_sink(value));
  return size;
}

TEST(AuthListStorageSize, EqualsTheSerialisedSizeOfTheDBusValue) {
  AuthEntry withBoth = entry("04A1B2C3", 0, 1893456000);
  withBoth.parentIdTag = "PARENT-1";
  AuthEntry withParent = entry("X", 2);
  withParent.parentIdTag = "P";
  // The expected text has no place for the counter, so a size that included it would not match.
  withParent.counter = 8;  // neither counter nor lastUpdate travel
  withParent.lastUpdate = 5;
  const struct {
    std::vector<AuthEntry> entries;
    const char* text;
  } cases[] = {
      {{}, "@a(sa(ua{sv})) []"},
      {{entry("TAG", 1)}, "@a(sa(ua{sv})) [('TAG', [(uint32 1, @a{sv} {})])]"},
      {{withBoth, withParent, entry("Z", 0, 7)},
       "@a(sa(ua{sv})) [('04A1B2C3', [(uint32 0, {'expiryDate': <uint32 1893456000>, 'parentIdTag': <'PARENT-1'>})]),"
       " ('X', [(uint32 2, {'parentIdTag': <'P'>})]), ('Z', [(uint32 0, {'expiryDate': <uint32 7>})])]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(serialisedSize(c.entries), parsedSize(c.text));
    // Checked for the empty list too, where no entry could supply the type; its text needs the "@"
    // annotation for the same reason.
    EXPECT_EQ(toAuthListVariant(c.entries).get_type_string(), "a(sa(ua{sv}))");
  }
}

TEST(EntryFromInfos, TakesTheKnownKeysAndRefusesWrongTypes) {
  const auto infos = [](const char* text) {
    // ref_sink turns the floating reference into an owned one, and `false` hands that over to the
    // wrapper without taking another, so that it is freed once.
    return Glib::VariantBase(g_variant_ref_sink(g_variant_new_parsed(text)), false);
  };
  // The unknown key 'x' is passed over; only a known key with the wrong type is an error.
  AuthEntry full = entryFromInfos("T", 0, infos("{'expiryDate': <uint32 9>, 'parentIdTag': <'P'>, 'x': <1>}"));
  EXPECT_EQ(full.expiryDate, 9u);
  EXPECT_EQ(full.parentIdTag, "P");
  AuthEntry bare = entryFromInfos("T", 4, infos("@a{sv} {}"));
  EXPECT_FALSE(bare.expiryDate);
  EXPECT_FALSE(bare.parentIdTag);
  EXPECT_EQ(bare.status, 4u);
  // The value 9 would fit, but the type has to be uint32: nothing is converted.
  EXPECT_THROW(entryFromInfos("T", 0, infos("{'expiryDate': <int32 9>}")), std::invalid_argument);
  EXPECT_THROW(entryFromInfos("T", 0, infos("{'parentIdTag': <uint32 9>}")), std::invalid_argument);
  EXPECT_THROW(entryFromInfos("T", 0, infos("(1, 2)")), std::invalid_argument);
}

}  // namespace
}  // namespace gatewarden::authlist
