// Buckets and cursors: order, nested buckets, deletion during a walk, awkward key bytes.
#include <gtest/gtest.h>

#include "fixture.h"

namespace ardentis::store::testing {
namespace {

using Keys = std::vector<std::string>;

// Renders a cursor result as text so that one string comparison checks its kind, key and value
// together: bucket "aa" gives "aa/", value "ab" gives "ab=vab".
std::string describe(const std::optional<Entry>& e) {
  if (!e) return "<end>";
  return e->isBucket() ? e->key + "/" : e->key + "=" + *e->value;
}

// Bucket "b": values and nested buckets whose names are prefixes of / contain NULs and 0xFF, so
// that the encoding's order and subtree skipping are exercised.
class CursorTest : public StoreTest {
 protected:
  // Fills the bucket in one transaction. Each failed step returns its error, which fails the
  // update, and the fatal assertion then keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(db("c").update([](Tx& tx) -> Status {
      auto b = tx.createBucketIfMissing("b");
      if (!b) return std::unexpected(b.error());
      // The explicit lengths matter: built from a plain literal, "a\0" would stop at the NUL and
      // become a second "a".
      for (std::string k : {std::string("a"), std::string("a\0", 2), std::string("a\xff", 2),
                            std::string("ab"), std::string("c")}) {
        // Each value is "v" plus its key, so a walk can check a value knowing only the key.
        if (auto st = b->put(k, "v" + k); !st) return st;
      }
      // These names sort between the values: "a\x01" and "aa" fall after "a\0" and before "ab",
      // and "b" falls between "a\xff" and "c". A walk therefore has to cross from values into
      // buckets and back.
      for (std::string n : {std::string("a\x01", 2), std::string("aa"), std::string("b")}) {
        auto nb = b->createBucketIfMissing(n);
        if (!nb) return std::unexpected(nb.error());
        // Deep content that must never show up among b's entries.
        auto deep = nb->createBucketIfMissing("deep");
        if (!deep) return std::unexpected(deep.error());
        if (auto st = deep->put("zz", "deep"); !st) return st;
        if (auto st = nb->put("inner", "i"); !st) return st;
      }
      // A sibling top-level bucket sorting right after "b".
      auto other = tx.createBucketIfMissing(std::string("b\0", 2));
      if (!other) return std::unexpected(other.error());
      return other->put("x", "other");
    }));
  }
  // b's entries in byte order.
  const Keys want = {
      "a", std::string("a\0", 2), std::string("a\x01", 2), "aa", "ab", std::string("a\xff", 2), "b",
      "c"};
  // Runs parallel to want: indexes 2, 3 and 6 are the buckets "a\x01", "aa" and "b". Keys compare
  // as unsigned bytes, which is why "a\xff" comes after "ab".
  const std::vector<bool> wantBucket = {false, false, true, true, false, false, true, false};
};

TEST_F(CursorTest, ForwardAndBackwardWalksSeeDirectEntriesOnly) {
  ASSERT_TRUE(db("c").view([&](Tx& tx) -> Status {
    auto b = tx.bucket("b");
    EXPECT_TRUE(b.has_value());
    Cursor c = b->cursor();
    Keys fwd, back;
    for (auto e = c.first(); e; e = c.next()) {
      fwd.push_back(e->key);
      size_t i = fwd.size() - 1;
      // Keeps the index inside wantBucket if the walk yields too many entries; the comparison with
      // want below then reports the surplus.
      if (i < want.size()) {
        EXPECT_EQ(e->isBucket(), wantBucket[i]) << describe(e);
        if (!e->isBucket()) {
          EXPECT_EQ(*e->value, "v" + e->key);
        }
      }
    }
    // Inserting at the front turns the descending walk into ascending order, so both directions
    // are compared with the same list.
    for (auto e = c.last(); e; e = c.prev()) back.insert(back.begin(), e->key);
    EXPECT_EQ(fwd, want);
    EXPECT_EQ(back, want);
    // The count takes in values and nested buckets at this level, 5 + 3 = 8, and nothing from
    // inside the nested ones.
    EXPECT_EQ(b->count(), want.size());
    EXPECT_EQ(tx.bucketNames(), (Keys{"b", std::string("b\0", 2)}));
    return {};
  }));
}

TEST_F(CursorTest, SeekAndMixedSteps) {
  struct Case {
    std::string seek;
    std::string want;
  };
  // A seek lands on the first entry whose key is equal to or greater than the target. "aaa" is
  // absent, so it gives "ab"; "ac" gives "a\xff" because 0xFF is above 'c'; "d" is past the last
  // key and gives the end.
  std::vector<Case> cases = {
      {"", "a=va"},
      {"a", "a=va"},
      {std::string("a\0", 2), std::string("a\0=va\0", 6)},
      {"a\x01", "a\x01/"},
      {"a\x02", "aa/"},
      {"aa", "aa/"},
      {"aaa", "ab=vab"},
      {"ac", "a\xff=va\xff"},
      {"b", "b/"},
      {"ba", "c=vc"},
      {"d", "<end>"},
  };
  ASSERT_TRUE(db("c").view([&](Tx& tx) -> Status {
    Cursor c = tx.bucket("b")->cursor();
    // One cursor serves all cases, so a seek must not depend on where the previous one stopped.
    // The last case leaves it past the end, and the seeks that follow must still work.
    for (const auto& cs : cases) EXPECT_EQ(describe(c.seek(cs.seek)), cs.want) << cs.seek;
    // Steps from a nested bucket go to its siblings, in both directions.
    EXPECT_EQ(describe(c.seek("aa")), "aa/");
    // Stepping back from "aa" has to pass over everything stored inside "a\x01" and stop at that
    // bucket's own entry.
    EXPECT_EQ(describe(c.prev()), "a\x01/");
    EXPECT_EQ(describe(c.next()), "aa/");
    EXPECT_EQ(describe(c.next()), "ab=vab");
    EXPECT_EQ(describe(c.prev()), "aa/");
    EXPECT_EQ(describe(c.prev()), "a\x01/");
    EXPECT_EQ(describe(c.prev()), std::string("a\0=va\0", 6));
    EXPECT_EQ(describe(c.seek("b")), "b/");
    EXPECT_EQ(describe(c.prev()), "a\xff=va\xff");
    EXPECT_EQ(describe(c.seek("c")), "c=vc");
    EXPECT_EQ(describe(c.prev()), "b/");
    // Off the front.
    EXPECT_EQ(describe(c.first()), "a=va");
    EXPECT_EQ(describe(c.prev()), "<end>");
    // Nested bucket contents through the path.
    auto inner = tx.bucket(Keys{"b", "aa"});
    EXPECT_TRUE(inner.has_value());
    Cursor ic = inner->cursor();
    EXPECT_EQ(describe(ic.first()), "deep/");
    EXPECT_EQ(describe(ic.next()), "inner=i");
    EXPECT_EQ(describe(ic.next()), "<end>");
    EXPECT_EQ(describe(ic.last()), "inner=i");
    EXPECT_EQ(*tx.bucket(Keys{"b", "aa", "deep"})->get("zz"), "deep");
    EXPECT_FALSE(tx.bucket(Keys{"b", "a"}).has_value());  // a value, not a bucket
    EXPECT_FALSE(tx.bucket(Keys{"b", "nosuch"}).has_value());
    return {};
  }));
}

TEST_F(CursorTest, EmptyBucketCursor) {
  ASSERT_TRUE(db("c").update([&](Tx& tx) -> Status {
    // The new bucket is used before the transaction commits. With no entries, every way of
    // positioning the cursor must report the end.
    auto e = tx.createBucketIfMissing(Keys{"b", "aa", "empty"});
    EXPECT_TRUE(e.has_value());
    Cursor c = e->cursor();
    EXPECT_FALSE(c.first());
    EXPECT_FALSE(c.last());
    EXPECT_FALSE(c.seek(""));
    EXPECT_FALSE(c.next());
    EXPECT_EQ(e->count(), 0u);
    // A bucket whose last entry is a nested bucket with content of its own.
    auto t = tx.createBucketIfMissing("t2");
    EXPECT_TRUE(t && t->put("a", "1"));
    // "z" does not exist yet, so creating the path also creates the buckets along it. Its content
    // lies deeper than "z" itself, yet last() must give "z".
    EXPECT_TRUE(tx.createBucketIfMissing(Keys{"t2", "z", "y"})->put("k", "v"));
    Cursor tc = t->cursor();
    EXPECT_EQ(describe(tc.last()), "z/");
    EXPECT_EQ(describe(tc.prev()), "a=1");
    EXPECT_EQ(describe(tc.next()), "z/");
    EXPECT_EQ(describe(tc.next()), "<end>");
    return {};
  }));
}

TEST_F(CursorTest, DeletingDuringWalkNeitherSkipsNorRepeats) {
  // Delete every value while walking forward (through the cursor, through the bucket, and one
  // entry ahead), and delete nested buckets as they come.
  Keys seen;
  ASSERT_TRUE(db("c").update([&](Tx& tx) -> Status {
    auto b = tx.bucket("b");
    Cursor c = b->cursor();
    // The entry under the cursor is gone by the time next() runs, so the step has to find the
    // following key without it.
    for (auto e = c.first(); e; e = c.next()) {
      seen.push_back(e->key);
      if (e->isBucket()) {
        // Removing a nested bucket takes its contents along, so the walk must resume at the next
        // sibling.
        if (auto st = b->deleteBucket(e->key); !st) return st;
      } else if (seen.size() % 2 == 0) {
        // The parity of the visit number picks the way to delete. "a" is visit 1 and goes through
        // the bucket, "a\0" is visit 2 and goes through the cursor; "ab" (5) uses the bucket,
        // "a\xff" (6) and "c" (8) the cursor.
        if (auto st = c.del(); !st) return st;
      } else {
        if (auto st = b->del(e->key); !st) return st;
      }
    }
    EXPECT_EQ(b->count(), 0u);
    return {};
  }));
  EXPECT_EQ(seen, want);
  // The sibling bucket is untouched.
  EXPECT_EQ(store->getKey("c", std::string("b\0", 2), "x"), "other");

  // Backwards, deleting the entry just visited and writing elsewhere meanwhile.
  seen.clear();
  ASSERT_TRUE(db("c").update([&](Tx& tx) -> Status {
    auto b = tx.createBucketIfMissing("r");
    for (const char* k : {"1", "2", "3", "4"}) (void)b->put(k, k);
    Cursor c = b->cursor();
    // Each round also writes to bucket "s" in the same transaction, which must not disturb the
    // cursor's place in "r".
    for (auto e = c.last(); e; e = c.prev()) {
      seen.push_back(e->key);
      if (auto st = c.del(); !st) return st;
      (void)tx.createBucketIfMissing("s")->put(e->key, "moved");
    }
    return {};
  }));
  EXPECT_EQ(seen, (Keys{"4", "3", "2", "1"}));
  EXPECT_EQ(*store->getNumberKeysInBucket("c", "s"), 4);
}

TEST_F(CursorTest, CursorDelRefusesNestedBucket) {
  auto st = db("c").update([&](Tx& tx) -> Status {
    Cursor c = tx.bucket("b")->cursor();
    auto e = c.seek("aa");
    EXPECT_TRUE(e && e->isBucket());
    // The refusal is returned from the callback, so the update fails and hands the same message to
    // the caller.
    return c.del();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "incompatible value");
}

TEST_F(CursorTest, BucketErrors) {
  // A name in a bucket is either a value or a nested bucket, and using it as the other kind is
  // refused. The refusals are only inspected, not returned, so the update itself still succeeds.
  ASSERT_TRUE(db("c").update([&](Tx& tx) -> Status {
    auto b = tx.bucket("b");
    EXPECT_EQ(b->createBucketIfMissing("a").error().message, "incompatible value");
    EXPECT_EQ(b->put("aa", "x").error().message, "incompatible value");
    EXPECT_EQ(b->del("aa").error().message, "incompatible value");
    EXPECT_EQ(b->deleteBucket("a").error().message, "incompatible value");
    EXPECT_EQ(b->deleteBucket("nosuch").error().message, "bucket not found");
    EXPECT_EQ(b->put("", "x").error().message, "key required");
    // Deleting a missing key succeeds, whereas deleting a missing bucket is an error.
    EXPECT_TRUE(b->del("nosuch"));
    EXPECT_FALSE(b->get("aa").has_value());
    EXPECT_EQ(tx.deleteBucket("nosuch").error().message, "bucket not found");
    return {};
  }));
  // A view is read-only: both putting a value and creating a bucket must fail in it.
  auto st = db("c").view([](Tx& tx) -> Status { return tx.bucket("b")->put("k", "v"); });
  ASSERT_FALSE(st);
  EXPECT_FALSE(db("c").view([](Tx& tx) -> Status {
    auto b = tx.createBucketIfMissing("new");
    if (!b) return std::unexpected(b.error());
    return {};
  }));
}

TEST_F(CursorTest, ValuesWithAnyBytesRoundTrip) {
  // The length of 8 counts three raw bytes, a space and the four letters; without it the string
  // would be empty, as the first byte is NUL.
  std::string value("\0\x01\xff text", 8);
  std::string big(300000, 'x');
  ASSERT_TRUE(store->createKey("c", "raw", "k", value));
  ASSERT_TRUE(store->createKey("c", "raw", "big", big));
  ASSERT_TRUE(store->createKey("c", "raw", "empty", ""));
  EXPECT_EQ(store->getKey("c", "raw", "k"), value);
  EXPECT_EQ(store->getKey("c", "raw", "big"), big);
  // getKey also returns an empty string for a missing key, so the map is what shows that the empty
  // value was really stored.
  EXPECT_EQ(*store->getFromDatabase("c", "raw", {"empty"}),
            (std::map<std::string, std::string>{{"empty", ""}}));
}

}  // namespace
}  // namespace ardentis::store::testing
